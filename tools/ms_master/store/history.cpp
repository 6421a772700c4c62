// Which answered probes become history.
#include "store/history.h"

namespace ms_master {

bool HistoryThinning::Keep(const Endpoint& server, std::int64_t at_ms) {
  auto [it, inserted] = last_.emplace(server, at_ms);
  if (inserted) return true;
  if (at_ms - it->second < period_ms_) return false;
  it->second = at_ms;
  return true;
}

}  // namespace ms_master
