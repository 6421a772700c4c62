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

// Milliseconds of the wall clock (Unix epoch): what the state file stores
// and the page shows. Read here only.
inline std::int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both clocks read at one moment, to tell the registry's steady times as
// wall-clock ones: a time t is wall_ms - (steady_ms - t); -1 (never) stays.
struct ClockPair {
  std::int64_t steady_ms = NowMs();
  std::int64_t wall_ms = WallNowMs();
  std::int64_t Wall(std::int64_t steady_time_ms) const {
    return steady_time_ms < 0 ? -1 : wall_ms - (steady_ms - steady_time_ms);
  }
};

}  // namespace ms_master
