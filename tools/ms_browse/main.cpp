// ms-browse: the command-line host. Loads the ms_client library by name,
// refreshes the server list and shows it, once or every few seconds.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "library.h"
#include "listing.h"
#include "options.h"
#include "refresh_report.h"
#include "render.h"
#include "terminal.h"

namespace ms_browse {
namespace {

enum Exit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitLibrary = 3,
  kExitPlayerId = 4,
  kExitOutput = 5,
  kExitRefreshBase = 10,  // + the refresh's MS_CLIENT_RESULT_* code
};

// What a failed refresh means, named from the trace where it tells.
std::string RefreshFailure(int32_t code, const RefreshReport& report) {
  if (code != MS_CLIENT_RESULT_NO_SOCKET_LIBRARY) {
    const std::string sentence = NoListSentence(report);
    if (!sentence.empty()) return sentence;
  }
  switch (code) {
    case MS_CLIENT_RESULT_NO_SOCKET_LIBRARY:
      return "the socket library failed to start";
    case MS_CLIENT_RESULT_SOCKET_ERROR:
      return "the connection to the master server failed while sending the "
             "request or reading the list";
    case MS_CLIENT_RESULT_RESOLVE_FAILED:
      return "cannot resolve the master server's name";
    case MS_CLIENT_RESULT_CONNECT_FAILED:
      return "cannot connect to the master server";
    default:
      return "the refresh failed with code " + std::to_string(code);
  }
}

void SetVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
  // The library reads the process environment itself.
  ::SetEnvironmentVariableA(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// A new empty file for the trace, removed when ms-browse ends.
class TemporaryTrace {
 public:
  TemporaryTrace() {
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof folder, folder);
    if (n > 0 && n < sizeof folder &&
        ::GetTempFileNameA(folder, "msb", 0, name) != 0)
      path_ = name;
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/ms-browse-trace-XXXXXX";
    const int fd = ::mkstemp(&pattern[0]);
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
#endif
  }
  ~TemporaryTrace() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TemporaryTrace(const TemporaryTrace&) = delete;
  TemporaryTrace& operator=(const TemporaryTrace&) = delete;

  const std::string& path() const { return path_; }
  // Empties the file, so it holds only the next refresh.
  void Clear() const {
    if (!path_.empty()) std::ofstream(path_, std::ios::trunc);
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A spinner on the terminal while the refresh blocks; never when output is
// piped or redirected.
class Spinner {
 public:
  explicit Spinner(bool on) {
    if (!on) return;
    thread_ = std::thread([this] {
      static const char* const kFrames[] = {"|", "/", "-", "\\"};
      const auto start = std::chrono::steady_clock::now();
      for (unsigned frame = 0; !done_; ++frame) {
        const double seconds = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        std::fprintf(stderr, "\r%s refreshing the server list... %.1f s",
                     kFrames[frame % 4], seconds);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    });
  }
  ~Spinner() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Refreshed {
  int32_t result = 0;
  std::vector<ServerRecord> replies;
  RefreshReport report;
};

// One refresh, read as a host reads it: records until the answer is 1. The
// records after the last server are empty; they carry no address.
Refreshed RefreshOnce(Library& library, const std::string& trace,
                      bool spinner) {
  Refreshed r;
  {
    Spinner spin(spinner);
    r.result = library.Reset();
  }
  if (!trace.empty()) r.report = ReadRefreshReport(ReadFile(trace));
  if (r.result != MS_CLIENT_RESULT_DONE) return r;
  for (int call = 0; call < 1000; ++call) {
    ServerRecord record;
    std::memset(&record, 0, sizeof record);
    const int32_t answer = library.GetServerInfo(&record);
    if (record.address[0]) r.replies.push_back(record);
    if (answer == 1) break;
  }
  return r;
}

// Why nothing is shown, or the numbers behind what is (servers counted
// once however often they answered).
std::string Explanation(const Refreshed& r, const Listing& listing) {
  const std::string why = NoListSentence(r.report);
  return why.empty()
             ? CountsSentence(r.report, static_cast<int>(listing.answered))
             : why;
}

bool Write(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

Output Resolve(Output output) {
  if (output != Output::kAuto) return output;
  return StdoutIsTerminal() ? Output::kTable : Output::kPlain;
}

std::size_t TableWidth() {
  const std::size_t width = TerminalWidth();
  return width == 0 ? kMinTableWidth : width;
}

std::vector<TableRow> Rows(const std::vector<ServerRecord>& servers) {
  std::vector<TableRow> rows;
  for (const ServerRecord& r : servers) rows.push_back({r, Change::kNone});
  return rows;
}

// The listing of one refresh in the chosen form. Messages that are not data
// go to stderr in the forms scripts read.
void Show(const Options& o, Output output, const Refreshed& r,
          const Listing& listing) {
  const std::string why = Explanation(r, listing);
  switch (output) {
    case Output::kJson:
    case Output::kJsonLines:
      Write(output == Output::kJson
                ? RenderJsonArray(listing.servers, /*one_line=*/false)
                : RenderJsonLines(listing.servers));
      if (listing.answered == 0 && !why.empty())
        std::fprintf(stderr, "ms-browse: no servers: %s\n", why.c_str());
      break;
    case Output::kPlain:
      Write(RenderPlain(listing.servers, o.players));
      std::fprintf(stderr, "%s%s%s\n", SummaryLine(listing).c_str(),
                   why.empty() ? "" : "; ", why.c_str());
      break;
    default:
      if (listing.answered == 0) {
        Write("No servers answered" + (why.empty() ? "" : ": " + why) + ".\n");
        break;
      }
      Write(RenderTable(Rows(listing.servers), o.players, TableWidth(), false));
      Write(SummaryLine(listing) + "\n");
      if (!why.empty()) Write("(" + why + ")\n");
  }
}

void ReportFallback(const Refreshed& r) {
  if (r.result != MS_CLIENT_RESULT_DONE || !r.report.have_list ||
      r.report.master_failures.empty())
    return;
  std::string failures;
  for (const std::string& failure : r.report.master_failures)
    failures += failure + "; ";
  std::fprintf(stderr, "ms-browse: %s%s served the list\n", failures.c_str(),
               r.report.list_master.c_str());
}

std::string ClockTime() {
  const std::time_t now = std::time(nullptr);
  char text[16] = "";
  if (const std::tm* local = std::localtime(&now))
    std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

// --watch: a refresh every interval until q or Ctrl-C. On a terminal the
// table is redrawn in place on the alternate screen, servers that appeared
// or went away marked for one round; otherwise one listing per refresh.
int Watch(const Options& o, Output output, Library& library,
          const TemporaryTrace* own_trace, const std::string& trace) {
  const bool screen = output == Output::kTable && StdoutIsTerminal();
  WatchInput input;
  if (screen) Write("\x1b[?1049h\x1b[?25l");  // alternate screen, no cursor
  std::vector<ServerRecord> previous;
  bool first = true;
  int status = kExitOk;
  while (!input.quit_requested()) {
    const auto start = std::chrono::steady_clock::now();
    const std::string title = "ms-browse: every " +
                              std::to_string(o.watch_seconds) +
                              " s; q or Ctrl-C to leave";
    if (screen) {
      Write("\x1b[H" + title + ", refreshing...\x1b[K");
      std::fflush(stdout);
    }
    if (own_trace) own_trace->Clear();
    const Refreshed r = RefreshOnce(library, trace, false);
    const Listing listing = BuildListing(r.replies, o);
    const std::string why = r.result != MS_CLIENT_RESULT_DONE
                                ? RefreshFailure(r.result, r.report)
                                : Explanation(r, listing);

    if (screen) {
      std::vector<TableRow> rows;
      std::set<std::string> now_shown;
      std::set<std::string> before;
      for (const ServerRecord& s : previous) before.insert(Endpoint(s));
      for (const ServerRecord& s : listing.servers) {
        now_shown.insert(Endpoint(s));
        rows.push_back({s, !first && !before.count(Endpoint(s))
                               ? Change::kAppeared
                               : Change::kNone});
      }
      if (r.result == MS_CLIENT_RESULT_DONE)
        for (const ServerRecord& s : previous)
          if (!now_shown.count(Endpoint(s))) rows.push_back({s, Change::kGone});
      std::string page =
          "\x1b[H\x1b[2J" + title + "; last refresh " + ClockTime() + "\n\n";
      if (r.result != MS_CLIENT_RESULT_DONE) {
        page += "The refresh failed: " + why + ".\n";
      } else if (listing.answered == 0) {
        page += "No servers answered" + (why.empty() ? "" : ": " + why) + ".\n";
      } else {
        page += RenderTable(rows, o.players, TableWidth(), true);
        page +=
            SummaryLine(listing) + (why.empty() ? "" : " (" + why + ")") + "\n";
      }
      Write(page);
      if (r.result == MS_CLIENT_RESULT_DONE) previous = listing.servers;
    } else {
      if (!first && output != Output::kJson) Write("\n");
      if (r.result != MS_CLIENT_RESULT_DONE) {
        std::fprintf(stderr, "ms-browse: %s\n", why.c_str());
      } else if (output == Output::kJson) {
        Write(RenderJsonArray(listing.servers, /*one_line=*/true));
      } else {
        Show(o, output, r, listing);
      }
    }
    first = false;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      status = kExitOutput;
      break;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const long long left = o.watch_seconds * 1000LL - spent;
    if (input.WaitForQuit(left > 0 ? static_cast<int>(left) : 0)) break;
  }
  if (screen) Write("\x1b[?25h\x1b[?1049l");
  return status;
}

int Run(const Options& o) {
  // The settings the library reads on every refresh: set before loading it.
  if (!o.masters.empty()) SetVariable("MS_CLIENT_MASTER", o.masters);
  TemporaryTrace temporary;
  std::string trace = o.trace;
  const TemporaryTrace* own_trace = nullptr;
  if (trace.empty()) {
    const char* users = std::getenv("MS_CLIENT_TRACE");
    if (users && *users) {
      trace = users;
    } else {
      trace = temporary.path();
      own_trace = &temporary;
    }
  }
  if (!trace.empty()) SetVariable("MS_CLIENT_TRACE", trace);

  Library library(o.library);
  if (!library.ok()) {
    std::fprintf(stderr, "ms-browse: %s\n", library.error().c_str());
    return kExitLibrary;
  }
  if (o.id) {
    char id[MS_CLIENT_PLAYER_ID_BYTES] = {};
    if (library.GetPlayerID(id) != 0) {
      std::fprintf(stderr,
                   "ms-browse: the volume serial number cannot be read\n");
      return kExitPlayerId;
    }
    Write(std::string(id) + "\n");
    return kExitOk;
  }

  const Output output = Resolve(o.output);
  if (o.watch_seconds > 0) return Watch(o, output, library, own_trace, trace);

  const Refreshed r =
      RefreshOnce(library, trace, StdoutIsTerminal() && StderrIsTerminal());
  if (r.result != MS_CLIENT_RESULT_DONE) {
    std::fprintf(stderr, "ms-browse: %s\n",
                 RefreshFailure(r.result, r.report).c_str());
    return kExitRefreshBase + r.result;
  }
  ReportFallback(r);
  Show(o, output, r, BuildListing(r.replies, o));
  return kExitOk;
}

}  // namespace
}  // namespace ms_browse

int main(int argc, char** argv) {
  ms_browse::Options options;
  switch (ms_browse::ParseOptions(argc, argv, &options)) {
    case ms_browse::ParseOutcome::kDone:
      break;
    case ms_browse::ParseOutcome::kUsage:
      return ms_browse::kExitUsage;
    case ms_browse::ParseOutcome::kRun: {
      const int status = ms_browse::Run(options);
      // A full disk or a closed pipe is an error, not a listing.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ms-browse: cannot write the output: %s\n",
                     std::strerror(errno));
        return status != 0 ? status : ms_browse::kExitOutput;
      }
      return status;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ms-browse: cannot write the output: %s\n",
                 std::strerror(errno));
    return ms_browse::kExitOutput;
  }
  return ms_browse::kExitOk;
}
