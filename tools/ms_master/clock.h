// The one clock of ms-master: steady, so a change of the wall clock moves
// no deadline and no probe.
#pragma once

#include <chrono>
#include <cstdint>

namespace ms_master {

using Clock = std::chrono::steady_clock;

// The registry counts time in these milliseconds.
inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

}  // namespace ms_master
