/*
 * Rebuilds what happened in one refresh from the library's trace text and turns it into sentences.
 * ReadRefreshReport parses each line with ms::ReadRecord and passes the parsed variant to Reader,
 * which updates a single RefreshReport. A masters-from line resets the report, so only the last
 * refresh in the text counts. NoListSentence and CountsSentence then read the finished report and
 * both return empty when nothing was traced.
 */
#include "refresh_report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>
#include <variant>

#include "discovery/master_list.h"
#include "discovery/status_sweep.h"
#include "protocol/host_port.h"
#include "protocol/wire.h"
#include "trace/trace_records.h"

namespace ms_browse {
namespace {

std::string Mebibytes(std::size_t bytes) {
  // Whole mebibytes, rounded down by shifting out 20 bits: 3,145,728 bytes gives '3 MiB'.
  return std::to_string(bytes >> 20) + " MiB";
}

std::string HostOf(const std::string& master) {
  // Only the host is named in a resolve failure; a master text that does not parse is shown as it
  // stands.
  const std::optional<ms::HostPort> parsed =
      ms::ParseHostPort(master, ms::kMasterPort);
  return parsed ? parsed->host : master;
}

// A sentence for one master's outcome, or empty for a list.
std::string MasterSentence(const std::string& master,
                           ms::MasterOutcome outcome) {
  switch (outcome) {
    case ms::MasterOutcome::kList:
      return {};
    case ms::MasterOutcome::kResolveFailed:
      return "the master's name '" + HostOf(master) + "' could not be resolved";
    case ms::MasterOutcome::kConnectRefused:
      return master + " refused the connection (no master running there?)";
    case ms::MasterOutcome::kUnreachable:
      return master + " could not be reached (no route)";
    case ms::MasterOutcome::kConnectFailed:
      return master + " could not be connected to";
    case ms::MasterOutcome::kConnectTimedOut:
      return master + " did not answer the connection within " +
             Seconds(ms::kConnectTimeoutMs);
    case ms::MasterOutcome::kSendFailed:
      return master + " took the connection but the request could not be sent";
    case ms::MasterOutcome::kReceiveFailed:
      return master + " broke the connection before sending a list";
    case ms::MasterOutcome::kClosed:
      // A master closes before any list when it is too busy, or rations
      // what this address (perhaps shared by many players) takes.
      return master +
             " closed the connection without a list (busy, or rationing "
             "this address)";
    case ms::MasterOutcome::kSilent:
      return master + " kept the connection open but sent no list within " +
             Seconds(ms::kMasterWindowMs);
    case ms::MasterOutcome::kOverflow:
      return master + " sent more than " + Mebibytes(ms::kMaxMessageBytes) +
             " without a complete list";
    case ms::MasterOutcome::kSocketFailed:
      return "no socket could be opened for " + master;
    case ms::MasterOutcome::kOutOfMemory:
      return "memory ran out while reading the list from " + master;
    case ms::MasterOutcome::kEmptyList:
      return master + " sent a list of 0 servers";
    case ms::MasterOutcome::kOutpaced:
      return master + " did not answer the connection within " +
             Seconds(ms::kStaggerMs);
    case ms::MasterOutcome::kQuiet:
      return master + " took the connection but sent nothing within " +
             Seconds(ms::kStaggerMs) + " (frozen?); the next master was asked";
  }
  return {};
}

void ReadMaster(const ms::MasterRecord& line, RefreshReport* report) {
  // A note, such as that of a message that was not a list, names no
  // outcome.
  if (!line.outcome) return;
  const std::string master(line.master);
  // A later kList or kEmptyList line can still replace the master recorded here.
  if (*line.outcome == ms::MasterOutcome::kList) {
    report->have_list = true;
    report->list_master = master;
    return;
  }
  // A list passed over for the next master's is not the one shown.
  if (*line.outcome == ms::MasterOutcome::kEmptyList) {
    // Clearing both fields makes the refresh count as listless unless a later kList line sets them
    // again; the empty list's own sentence is still added below.
    report->have_list = false;
    report->list_master.clear();
  }
  report->master_failures.push_back(MasterSentence(master, *line.outcome));
}

void ReadReply(const ms::ReplyRecord& line, RefreshReport* report) {
  // A reply with no drop reason took a slot; late replies and those refused by a full table share
  // one counter.
  if (!line.dropped) {
    ++report->replies;
    return;
  }
  switch (*line.dropped) {
    case ms::ReplyDrop::kEmpty:
      ++report->dropped_empty;
      break;
    case ms::ReplyDrop::kTooLarge:
      ++report->dropped_too_large;
      break;
    case ms::ReplyDrop::kLate:
    case ms::ReplyDrop::kTableFull:
      ++report->dropped_late;
      break;
  }
}

// Adds one line of the trace to the report.
struct Reader {
  RefreshReport* report;

  void operator()(const ms::MastersFromRecord& line) const {
    // A new refresh starts: what came before belongs to an older one.
    *report = RefreshReport();
    // traced is set only here, so a trace with no masters-from line leaves every sentence empty.
    report->traced = true;
    report->source = std::string(line.source);
    report->no_usable_master = line.none_usable;
  }
  void operator()(const ms::MasterRecord& line) const {
    ReadMaster(line, report);
  }
  void operator()(const ms::ListRecord& line) const {
    // A second list line would overwrite these counts, not add to them.
    report->listed = static_cast<int>(line.servers);
    report->lines_skipped = static_cast<int>(line.lines_skipped);
    report->beyond_limit = static_cast<int>(line.beyond_limit);
  }
  void operator()(const ms::ReplyRecord& line) const {
    ReadReply(line, report);
  }
  void operator()(const ms::ResultRecord& line) const {
    report->result = line.code;
  }
  // The other lines are for a person.
  template <typename Other>
  void operator()(const Other&) const {}
};

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string Seconds(std::uint32_t ms) {
  char text[32];
  // %g gives the shortest form, with no trailing zeros: 2500 ms gives '2.5 s'.
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

RefreshReport ReadRefreshReport(const std::string& trace_text) {
  RefreshReport report;
  std::istringstream lines(trace_text);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<ms::TraceRecord> record = ms::ReadRecord(line);
    // Lines ReadRecord cannot parse are skipped, so stray text does not stop the reading.
    if (record) std::visit(Reader{&report}, *record);
  }
  return report;
}

std::string NoListSentence(const RefreshReport& report) {
  if (!report.traced) return {};
  // This is then the whole sentence; no per-master failure is added.
  if (report.no_usable_master)
    return report.source +
           " names no usable master (host or host:port, port 1 to 65535)";
  std::string sentence;
  for (const std::string& failure : report.master_failures) {
    // Failures join in trace order: 'a refused the connection ...; then b sent a list of 0
    // servers'.
    if (!sentence.empty()) sentence += "; then ";
    sentence += failure;
  }
  if (report.have_list && report.listed == 0 && report.beyond_limit == 0) {
    // An empty list kept after the other masters failed was named when it
    // was passed over.
    const std::string empty =
        MasterSentence(report.list_master, ms::MasterOutcome::kEmptyList);
    // The sentence is rebuilt with the same MasterSentence call ReadMaster used, so an exact match
    // shows whether it is already among the failures; it is appended only when absent, so it never
    // appears twice.
    if (std::find(report.master_failures.begin(), report.master_failures.end(),
                  empty) == report.master_failures.end()) {
      if (!sentence.empty()) sentence += "; then ";
      sentence += empty;
    }
  }
  return sentence;
}

std::string CountsSentence(const RefreshReport& report, int answered,
                           int merged) {
  if (!report.traced || !report.have_list) return {};
  const int dropped = report.dropped_empty + report.dropped_too_large;
  // The default answered of -1 falls back to the trace's own reply count.
  const int heard = answered >= 0 ? answered : report.replies;
  if (heard == 0 && dropped == 0)
    return Plural(report.listed, "server", "servers") +
           " listed, none answered within " + Seconds(ms::kCollectWindowMs);
  // Silent is whatever listed servers no distinct answer, merged duplicate or dropped reply
  // accounts for: 40 listed, 36 answered, 1 merged and 1 dropped give 2 silent. Late replies are
  // not subtracted, and a negative result is clamped to 0.
  int silent = report.listed - heard - merged - dropped;
  if (silent < 0) silent = 0;
  std::string sentence = std::to_string(report.listed) + " listed, " +
                         std::to_string(heard) + " answered, " +
                         std::to_string(silent) + " silent";
  if (report.dropped_empty > 0)
    sentence += ", " +
                Plural(report.dropped_empty, "empty reply", "empty replies") +
                " dropped";
  if (report.dropped_too_large > 0)
    sentence += ", " + Plural(report.dropped_too_large, "reply", "replies") +
                " over " + std::to_string(ms::kMaxDatagramBytes) +
                " bytes dropped";
  // Servers past the limit were never queried, so they are reported apart from the silent ones.
  if (report.beyond_limit > 0)
    sentence += "; the list named " + std::to_string(report.beyond_limit) +
                " more beyond the " + std::to_string(ms::kMaxServers) +
                " queried";
  return sentence;
}

}  // namespace ms_browse
