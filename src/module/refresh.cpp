#include "module/refresh.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "discovery/master_list.h"
#include "discovery/status_sweep.h"
#include "module/result_code.h"
#include "module/settings.h"
#include "ms_client.h"
#include "protocol/server_list.h"
#include "trace/trace.h"
#include "trace/trace_records.h"

namespace ms {
namespace {

// Cleans the socket library up once, when the refresh leaves; declared
// before any socket so every socket is closed first.
class SocketLibrary {
 public:
  explicit SocketLibrary(Platform& platform) : platform_(platform) {}
  ~SocketLibrary() { platform_.CleanUp(); }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;

 private:
  Platform& platform_;
};

// Writes the trace on every way out, after the result line.
class TraceWriter {
 public:
  explicit TraceWriter(Trace& trace) : trace_(trace) {}
  ~TraceWriter() { trace_.Write(); }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  std::int32_t Result(std::int32_t code) {
    WriteRecord(trace_, ResultRecord{code});
    return code;
  }

 private:
  Trace& trace_;
};

void TraceMasters(Trace& trace, const Settings& settings) {
  if (!trace.on()) return;
  if (!settings.file_problem.empty())
    WriteRecord(trace,
                FileNotUsedRecord{kSettingsFileName, settings.file_problem});
  try {
    std::string list;
    for (const MasterEndpoint& master : settings.masters) {
      if (!list.empty()) list += ", ";
      list += master.host + ":" + std::to_string(master.port);
    }
    WriteRecord(trace,
                MastersFromRecord{settings.source, list, list.empty(), true});
  } catch (const std::bad_alloc&) {
    WriteRecord(trace, MastersFromRecord{settings.source, {}, false, false});
  }
}

// Puts the masters that failed lately after the others, each group in the
// order given, and says so in the trace.
void RankMasters(Platform& platform, const MasterHistory& history,
                 std::vector<MasterEndpoint>& masters, Trace& trace) {
  if (history.empty() || masters.size() < 2) return;
  const std::uint32_t now_ms = platform.TickMs();
  const auto lately_failed = [&](const MasterEndpoint& master) {
    return history.SinceFailure(master, now_ms).has_value();
  };
  // Moves strings only: nothing here throws.
  const auto first_failed = std::stable_partition(
      masters.begin(), masters.end(),
      [&](const MasterEndpoint& master) { return !lately_failed(master); });
  if (first_failed == masters.begin()) return;
  for (auto master = first_failed; master != masters.end(); ++master) {
    char name[255 + 7];
    char note[64];
    std::snprintf(name, sizeof name, "%s:%u", master->host.c_str(),
                  static_cast<unsigned>(master->port));
    std::snprintf(
        note, sizeof note, "failed %u s ago, asked after the others",
        static_cast<unsigned>(*history.SinceFailure(*master, now_ms) / 1000));
    WriteRecord(trace, MasterRecord{name, {}, std::nullopt, note});
  }
}

// Keeps what became of each master asked for the refreshes to come.
void Remember(Platform& platform, MasterHistory& history,
              const std::vector<MasterEndpoint>& masters,
              const MastersResult& result) {
  bool any_failure = false;
  for (const std::optional<MasterOutcome>& outcome : result.outcomes)
    any_failure = any_failure || (outcome && CountsAsFailure(*outcome));
  if (!any_failure && history.empty()) return;
  const std::uint32_t now_ms = platform.TickMs();
  for (std::size_t i = 0; i < masters.size() && i < kMaxMasters; ++i)
    if (result.outcomes[i])
      history.Record(masters[i], *result.outcomes[i], now_ms);
}

// How many servers the list named, and the first lines it skipped.
void TraceList(Trace& trace, std::size_t servers, const ListReport& report) {
  WriteRecord(trace,
              ListRecord{static_cast<std::uint32_t>(servers),
                         static_cast<std::uint32_t>(report.lines_skipped),
                         static_cast<std::uint32_t>(report.beyond_limit),
                         static_cast<std::uint32_t>(kMaxServers)});
  for (std::size_t i = 0;
       i < report.lines_skipped && i < ListReport::kSkippedKept; ++i)
    WriteRecord(trace,
                SkippedLineRecord{
                    static_cast<std::uint32_t>(report.first_skipped[i].line),
                    Describe(report.first_skipped[i].reason)});
}

// Asks the servers of the master's list and puts their replies in the
// table. Without the memory for it nothing is sent and the table stays as
// it was. The list text is let go before the queries go out.
void SweepList(Platform& platform, ServerTable& table, std::string& list_text,
               std::int64_t frequency, Trace& trace) {
  std::vector<ListedServer> servers;
  try {
    ListReport report;
    servers =
        SplitServerList(list_text, kMaxServers, trace.on() ? &report : nullptr);
    if (trace.on()) TraceList(trace, servers.size(), report);
  } catch (const std::bad_alloc&) {
    WriteRecord(trace, SweepOutOfMemoryRecord{});
    return;
  }
  std::string().swap(list_text);
  const std::optional<SweepResult> swept =
      QueryServers(platform, servers, table.slots, frequency, trace);
  if (swept) table.count = swept->count;
}

}  // namespace

std::int32_t Refresh(Platform& platform, ServerTable& table,
                     MasterHistory& history, const char* built_in_masters) {
  table.cursor = 0;

  Settings settings;
  Trace trace(platform);
  try {
    settings = LoadSettings(platform, built_in_masters);
    if (!settings.trace_path.empty()) trace.Start(settings.trace_path);
  } catch (const std::bad_alloc&) {
    // Without memory for the settings, the refresh goes on with what was
    // read; no masters left means the name cannot be used.
  }
  TraceWriter writer(trace);
  TraceMasters(trace, settings);

  if (platform.StartUp() != 0)
    return writer.Result(MS_CLIENT_RESULT_NO_SOCKET_LIBRARY);
  SocketLibrary library(platform);

  if (settings.masters.empty())
    return writer.Result(MS_CLIENT_RESULT_RESOLVE_FAILED);

  const std::int64_t frequency = platform.CounterFrequency();
  RankMasters(platform, history, settings.masters, trace);
  MastersResult masters = FetchFromMasters(platform, settings.masters.data(),
                                           settings.masters.size(), trace);
  Remember(platform, history, settings.masters, masters);
  MasterListResult& master = masters.list;
  const std::int32_t code = ResultCode(master.outcome);
  if (code != MS_CLIENT_RESULT_DONE) return writer.Result(code);
  if (master.has_list)
    SweepList(platform, table, master.list_text, frequency, trace);
  return writer.Result(MS_CLIENT_RESULT_DONE);
}

}  // namespace ms
