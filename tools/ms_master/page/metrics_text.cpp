/*
 * Holds the one table of /metrics series and the two walks over it. MetricRows joins the client,
 * server and upkeep rows once, in that order, and both MetricsText and CopyRegistryCounters
 * iterate that same table, so a series added as a row is served, and copied too when it names a
 * Counters member, without further code. Each row reaches its value through a pointer to a Metrics
 * member; MetricsText only reads, while CopyRegistryCounters overwrites only the rows that carry a
 * registry pointer.
 */
#include "page/metrics_text.h"

#include <sstream>
#include <utility>

#include "net/client_limits.h"
#include "protocol/wire.h"

namespace ms_master {
namespace {

// The players' side: exchanges, and the servers they are given.
std::vector<MetricRow> ClientRows() {
  // The rows are built once and kept, so this number is fixed in the help text from the first call
  // of MetricRows on.
  const std::string deadline = std::to_string(kClientDeadline.count());
  // Every row here leaves from_registry null, so none of these counts is copied from the registry.
  return {
      {"ms_master_exchanges_total", "counter",
       "Lists sent to clients that asked with " +
           std::string(ms::kListRequest) + ".",
       &Metrics::exchanges},
      {"ms_master_connections_refused_total", "counter",
       "Connections closed at once by the per-address or total limit.",
       &Metrics::refused_by_limit},
      {"ms_master_lists_rate_limited_total", "counter",
       "List requests closed unanswered: over --list-bytes-rate (or "
       "--list-rate) for their address.",
       &Metrics::lists_rate_limited},
      {"ms_master_connections_dropped_total", "counter",
       "Connections closed without an answer (wrong request or none in " +
           deadline + " s).",
       &Metrics::closed_without_answer},
      {"ms_master_open_connections", "gauge", "Client connections open.",
       &Metrics::open_connections},
      {"ms_master_servers_listed", "gauge",
       "Game servers listed (answered one of their last probes).",
       &Metrics::listed},
      {"ms_master_servers_probed", "gauge",
       "Game servers probed (candidates: file, heartbeats, peers).",
       &Metrics::candidates},
  };
}

// The servers' side: probes and their replies, the panic, heartbeats.
std::vector<MetricRow> ServerRows() {
  // The first nine rows here are the only ones in the whole table with a Counters pointer, so only
  // they are copied from the registry; from the panic row on, and in the other two lists,
  // from_registry stays null.
  return {
      {"ms_master_probes_sent_total", "counter", "Status probes sent.",
       &Metrics::probes_sent, &Counters::probes_sent},
      {"ms_master_probe_replies_total", "counter", "Status replies received.",
       &Metrics::probe_replies, &Counters::probe_replies},
      {"ms_master_probe_timeouts_total", "counter",
       "Probes without an answer in time.", &Metrics::probe_timeouts,
       &Counters::probe_timeouts},
      {"ms_master_probe_replies_from_strangers_total", "counter",
       "Datagrams at the probe sockets from an address that is no "
       "candidate: dropped.",
       &Metrics::replies_from_strangers, &Counters::replies_from_strangers},
      {"ms_master_probe_replies_unasked_total", "counter",
       "Datagrams from a candidate with no probe out, or after its window: "
       "dropped.",
       &Metrics::replies_unasked, &Counters::replies_unasked},
      {"ms_master_probe_replies_wrong_socket_total", "counter",
       "Datagrams from a candidate at another probe socket than its probe "
       "left from: dropped.",
       &Metrics::replies_wrong_socket, &Counters::replies_wrong_socket},
      {"ms_master_probe_replies_malformed_total", "counter",
       "Datagrams from a candidate that are empty or not a status reply: "
       "dropped.",
       &Metrics::replies_malformed, &Counters::replies_malformed},
      {"ms_master_probe_replies_oversize_total", "counter",
       "Datagrams from a candidate over 2048 bytes, longer than a reply may "
       "be: dropped (the server is not listed, and the page says why).",
       &Metrics::replies_oversize, &Counters::replies_oversize},
      {"ms_master_reply_time_jumps_total", "counter",
       "Listed servers whose replies came after their window, but within the "
       "timeout, to two probes in a row and about equally late: the master "
       "waits that long for their replies from then on.",
       &Metrics::reply_time_jumps, &Counters::reply_time_jumps},
      {"ms_master_panic", "gauge",
       "1 while more than half of the listed servers miss their probes at "
       "once: the master takes the fault to be its own link and keeps them "
       "all listed until replies come back.",
       &Metrics::panic},
      {"ms_master_panics_total", "counter",
       "Times the master took its servers' silence to be its own fault.",
       &Metrics::panics},
      {"ms_master_heartbeats_total", "counter",
       "Heartbeats taken: a new or renewed candidate.",
       &Metrics::heartbeats_taken},
      {"ms_master_heartbeats_malformed_total", "counter",
       "Datagrams at the heartbeat port that are not heartbeats.",
       &Metrics::heartbeats_malformed},
      {"ms_master_heartbeats_other_game_total", "counter",
       "Heartbeats naming another game than --gamename.",
       &Metrics::heartbeats_other_game},
      {"ms_master_heartbeats_rate_limited_total", "counter",
       "Heartbeats dropped over the rate of their source address.",
       &Metrics::heartbeats_rate_limited},
      {"ms_master_heartbeats_refused_total", "counter",
       "Heartbeats refused by --servers-per-address or --max-servers.",
       &Metrics::heartbeats_refused},
  };
}

// The master's own upkeep: peers, the servers file, the state file.
std::vector<MetricRow> UpkeepRows() {
  return {
      {"ms_master_peer_lists_total", "counter", "Peers' lists fetched.",
       &Metrics::peer_lists},
      {"ms_master_peer_failures_total", "counter",
       "Fetches of a peer's list that got none.", &Metrics::peer_failures},
      {"ms_master_reloads_total", "counter",
       "Reloads of the servers file that took effect (a change or SIGHUP).",
       &Metrics::reloads},
      {"ms_master_reload_failures_total", "counter",
       "Reloads of the servers file refused: unreadable, a bad line, or kept "
       "aside; the previous list stays.",
       &Metrics::reload_failures},
      {"ms_master_state_writes_total", "counter",
       "Batches written to the state file.", &Metrics::state_writes},
      {"ms_master_state_write_failures_total", "counter",
       "Writes of the state file that failed (the batch is kept).",
       &Metrics::state_write_failures},
      {"ms_master_state_file_damaged", "gauge",
       "1 when the state file was found damaged or truncated while serving: "
       "nothing more is written to it (see the log).",
       &Metrics::state_damaged},
  };
}

}  // namespace

const std::vector<MetricRow>& MetricRows() {
  // C++ runs this initialisation once, even when threads make the first call together; later calls
  // return the same vector, so the row order stays fixed for the process.
  static const std::vector<MetricRow> rows = [] {
    std::vector<MetricRow> all = ClientRows();
    // Client rows come first, then server rows, then upkeep rows, which is the order /metrics
    // serves.
    for (auto part : {ServerRows, UpkeepRows})
      for (MetricRow& row : part()) all.push_back(std::move(row));
    return all;
  }();
  return rows;
}

std::string MetricsText(const Metrics& metrics) {
  std::ostringstream out;
  for (const MetricRow& row : MetricRows()) {
    // Each row becomes three lines of the text format, for example "# HELP ms_master_panic …", "#
    // TYPE ms_master_panic gauge" and "ms_master_panic 0". Help text is written without escaping,
    // so it must stay free of newlines and backslashes.
    out << "# HELP " << row.name << " " << row.help << "\n# TYPE " << row.name
        << " " << row.type << "\n"
        << row.name << " " << (metrics.*row.value).load() << "\n";
  }
  return out.str();
}

void CopyRegistryCounters(const Counters& counters, Metrics& metrics) {
  // Rows with a null from_registry are skipped and keep their value; each mirrored value is
  // overwritten with the registry's count, not added to it.
  for (const MetricRow& row : MetricRows())
    if (row.from_registry) metrics.*row.value = counters.*row.from_registry;
}

}  // namespace ms_master
