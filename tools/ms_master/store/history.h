// The servers' history as the master keeps it: the samples of one server
// (players and ping over time) and the totals taken each minute, where the
// page reads them from, and which answers become samples.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "registry/server_state.h"

namespace ms_master {

struct Sample {
  std::int64_t at_ms = 0;
  int players = 0;
  int ping_ms = 0;
};

struct TotalSample {
  std::int64_t at_ms = 0;
  int players = 0;
  int servers = 0;  // listed at that minute
};

// Where the page's history comes from: the state keeper, which reads the
// store. Called from the loop (totals) and the HTTP thread (one server).
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  virtual std::vector<TotalSample> Totals(std::int64_t since_unix_ms) = 0;
  // Only a master with a state file keeps each server's history.
  virtual bool KeepsServerHistory() const = 0;
  virtual std::vector<Sample> History(const Endpoint& server,
                                      std::int64_t since_unix_ms) = 0;
};

// Which answered probes become history: at most one sample per server per
// thinning period. Pure; the master feeds it every answer.
class HistoryThinning {
 public:
  explicit HistoryThinning(std::int64_t period_ms) : period_ms_(period_ms) {}
  bool Keep(const Endpoint& server, std::int64_t at_ms);
  void Forget(const Endpoint& server) { last_.erase(server); }

 private:
  std::int64_t period_ms_;
  std::map<Endpoint, std::int64_t> last_;
};

inline constexpr std::int64_t kHistoryThinningMs = 5 * 60 * 1000;

}  // namespace ms_master
