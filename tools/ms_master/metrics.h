// What ms-master counts. The loop writes, the status page's thread reads:
// each counter on its own is exact, together they are a near snapshot.
#pragma once

#include <atomic>
#include <cstdint>

namespace ms_master {

struct Metrics {
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> refused_by_limit{0};
  std::atomic<std::uint64_t> lists_rate_limited{0};  // over --list-rate
  std::atomic<std::uint64_t> closed_without_answer{0};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> listed{0};
  // Written by the loop when /metrics is scraped.
  std::atomic<std::uint64_t> candidates{0};
  std::atomic<std::uint64_t> probes_sent{0};
  std::atomic<std::uint64_t> probe_replies{0};
  std::atomic<std::uint64_t> probe_timeouts{0};
  // 1 while more than half of the listed servers miss at once and the
  // master keeps them listed, taking the fault to be its own link.
  std::atomic<std::uint64_t> panic{0};
  std::atomic<std::uint64_t> panics{0};  // times it came to that
  // Heartbeats: taken (a new or renewed candidate), and dropped by why.
  std::atomic<std::uint64_t> heartbeats_taken{0};
  std::atomic<std::uint64_t> heartbeats_malformed{0};
  std::atomic<std::uint64_t> heartbeats_other_game{0};
  std::atomic<std::uint64_t> heartbeats_rate_limited{0};
  std::atomic<std::uint64_t> heartbeats_refused{0};  // per-address or total cap
  // Peers' lists fetched, and fetches that got none.
  std::atomic<std::uint64_t> peer_lists{0};
  std::atomic<std::uint64_t> peer_failures{0};
  // Reloads of the servers file after the start (a change or SIGHUP) that
  // took effect, and those refused (unreadable, a bad line, kept aside).
  std::atomic<std::uint64_t> reloads{0};
  std::atomic<std::uint64_t> reload_failures{0};
  // Batches written to the state file, and writes that failed (kept).
  std::atomic<std::uint64_t> state_writes{0};
  std::atomic<std::uint64_t> state_write_failures{0};
  // 1 once the state file was found damaged (or truncated) while serving.
  std::atomic<std::uint64_t> state_damaged{0};
};

}  // namespace ms_master
