// What ms-master counts. The loop writes, the status page's thread reads:
// each counter on its own is exact, together they are a near snapshot.
#pragma once

#include <atomic>
#include <cstdint>

namespace ms_master {

struct Metrics {
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> refused_by_limit{0};
  std::atomic<std::uint64_t> closed_without_answer{0};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> listed{0};
  std::atomic<std::uint64_t> candidates{0};
  std::atomic<std::uint64_t> probes_sent{0};
  std::atomic<std::uint64_t> probe_replies{0};
  std::atomic<std::uint64_t> probe_timeouts{0};
};

}  // namespace ms_master
