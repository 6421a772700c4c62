// What ms-master counts. The loop writes, the status page's thread reads:
// each counter on its own is exact, together they are a near snapshot.
// Every counter here is served on /metrics: page/metrics_text.cpp names
// each one's series, type and help in one table.
#pragma once

#include <atomic>
#include <cstdint>

namespace ms_master {

// One count, exact on its own.
using Counter = std::atomic<std::uint64_t>;

struct Metrics {
  Counter exchanges{0};
  Counter refused_by_limit{0};
  Counter lists_rate_limited{0};  // over --list-rate
  Counter closed_without_answer{0};
  Counter open_connections{0};
  Counter listed{0};
  // Written by the loop when /metrics is scraped.
  Counter candidates{0};
  Counter probes_sent{0};
  Counter probe_replies{0};
  Counter probe_timeouts{0};
  // Datagrams at the probe sockets that counted for nothing, by why.
  Counter replies_from_strangers{0};
  Counter replies_unasked{0};
  Counter replies_wrong_socket{0};
  Counter replies_malformed{0};
  Counter replies_oversize{0};
  // Listed servers whose replies came late twice alike: their reply time
  // estimate went up to it.
  Counter reply_time_jumps{0};
  // 1 while more than half of the listed servers miss at once and the
  // master keeps them listed, taking the fault to be its own link.
  Counter panic{0};
  Counter panics{0};  // times it came to that
  // Heartbeats: taken (a new or renewed candidate), and dropped by why.
  Counter heartbeats_taken{0};
  Counter heartbeats_malformed{0};
  Counter heartbeats_other_game{0};
  Counter heartbeats_rate_limited{0};
  Counter heartbeats_refused{0};  // per-address or total cap
  // Peers' lists fetched, and fetches that got none.
  Counter peer_lists{0};
  Counter peer_failures{0};
  // Reloads of the servers file after the start (a change or SIGHUP) that
  // took effect, and those refused (unreadable, a bad line, kept aside).
  Counter reloads{0};
  Counter reload_failures{0};
  // Batches written to the state file, and writes that failed (kept).
  Counter state_writes{0};
  Counter state_write_failures{0};
  // 1 once the state file was found damaged (or truncated) while serving.
  Counter state_damaged{0};
};

}  // namespace ms_master
