// ms-browse: the command-line host. Loads the ms_client library by name,
// refreshes the server list and shows it, once or every few seconds.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "favourites.h"
#include "library.h"
#include "listing.h"
#include "options.h"
#include "refresh_report.h"
#include "render.h"
#include "system.h"
#include "terminal.h"
#include "text.h"
#include "watch_state.h"

namespace ms_browse {
namespace {

enum Exit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitLibrary = 3,
  kExitPlayerId = 4,
  kExitOutput = 5,
  kExitFavourites = 6,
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

// A new empty file for the trace, removed when ms-browse ends.
class TemporaryTrace {
 public:
  TemporaryTrace() : path_(NewTemporaryFile()) {}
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
        std::fprintf(stderr, "\r%s refreshing... %.1f s", kFrames[frame % 4],
                     seconds);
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
  std::vector<ServerRecord> direct;  // favourites asked on their own
  RefreshReport report;
  // The favourites as looked up for this refresh, and those whose name
  // did not resolve.
  ResolvedFavourites favourites;
};

// One refresh, read as a host reads it: records until the answer is 1. The
// records after the last server are empty; they carry no address. Then the
// favourites the refresh did not hear are asked directly, even when the
// refresh failed: a player's own server is worth seeing without a master.
// Favourites kept by name are looked up each time, as their address may
// change.
Refreshed RefreshOnce(Library& library, const std::string& trace, bool spinner,
                      const Options& o, const std::vector<std::string>& kept) {
  Refreshed r;
  r.favourites = ResolveFavourites(kept);
  const std::vector<std::string>& favourites = r.favourites.endpoints;
  {
    Spinner spin(spinner);
    r.result = library.Reset();
  }
  if (!trace.empty()) r.report = ReadRefreshReport(ReadFile(trace));
  // The library reads --master through MS_CLIENT_MASTER; the user typed
  // --master, and sentences about the setting name what was typed.
  if (!o.masters.empty() && r.report.source == "MS_CLIENT_MASTER")
    r.report.source = "--master";
  if (r.result == MS_CLIENT_RESULT_DONE) {
    for (int call = 0; call < 1000; ++call) {
      ServerRecord record;
      std::memset(&record, 0, sizeof record);
      const int32_t answer = library.GetServerInfo(&record);
      if (record.address[0]) r.replies.push_back(record);
      if (answer == 1) break;
    }
  }
  std::set<std::string> heard;
  for (const ServerRecord& s : r.replies) heard.insert(Endpoint(s));
  std::vector<std::string> missing;
  for (const std::string& f : favourites)
    if (!heard.count(f)) missing.push_back(f);
  r.direct = QueryDirectly(missing);
  return r;
}

// The refresh's list held servers: the numbers say more than how it was
// got (a master that failed before it is reported on its own).
bool ListHadServers(const RefreshReport& report) {
  return report.have_list && (report.listed > 0 || report.beyond_limit > 0);
}

// Why nothing is shown, or the numbers behind what is (servers counted
// once however often they answered).
std::string Explanation(const Refreshed& r, const Listing& listing) {
  const int answered = static_cast<int>(listing.answered);
  if (ListHadServers(r.report)) return CountsSentence(r.report, answered);
  const std::string why = NoListSentence(r.report);
  return why.empty() ? CountsSentence(r.report, answered) : why;
}

// "a refused the connection; b served the list" when the list came from
// a master after others failed; empty otherwise.
std::string FallbackSentence(const Refreshed& r) {
  if (r.result != MS_CLIENT_RESULT_DONE || !ListHadServers(r.report) ||
      r.report.master_failures.empty())
    return {};
  std::string failures;
  for (const std::string& failure : r.report.master_failures)
    failures += failure + "; ";
  return failures + r.report.list_master + " served the list";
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

std::size_t TableHeight() {
  const std::size_t height = TerminalHeight();
  return height == 0 ? 24 : height;
}

// Text for the terminal, cut into lines at spaces to fit its width.
std::string Wrapped(const std::string& text) {
  std::string out;
  for (const std::string& line : WrapText(text, TableWidth()))
    out += line + "\n";
  return out;
}

// The listing of one refresh in the chosen form. Messages that are not data
// go to stderr in the forms scripts read.
void Show(const Options& o, Output output, const Refreshed& r,
          const Listing& listing) {
  const std::string why = r.result != MS_CLIENT_RESULT_DONE
                              ? std::string()
                              : Explanation(r, listing);
  const std::string no_match = NoMatchSentence(listing, o.filter);
  switch (output) {
    case Output::kJson:
    case Output::kJsonLines:
      Write(output == Output::kJson
                ? RenderJsonArray(listing.servers, /*one_line=*/false)
                : RenderJsonLines(listing.servers));
      if (!no_match.empty())
        std::fprintf(stderr, "ms-browse: %s\n", no_match.c_str());
      else if (listing.answered == 0 && !why.empty())
        std::fprintf(stderr, "ms-browse: no servers: %s\n", why.c_str());
      break;
    case Output::kPlain:
      Write(RenderPlain(listing.servers, o.players));
      std::fprintf(
          stderr, "%s%s%s\n",
          no_match.empty() ? SummaryLine(listing).c_str() : no_match.c_str(),
          why.empty() ? "" : "; ", why.c_str());
      break;
    default: {
      const std::string legend = MarksLegend(listing.servers);
      if (listing.servers.empty()) {
        if (!no_match.empty())
          Write(
              Wrapped(no_match + "." + (why.empty() ? "" : " (" + why + ")")));
        else
          Write(Wrapped("No servers answered" +
                        (why.empty() ? "" : ": " + why) + "."));
        break;
      }
      Write(RenderTable(listing.servers, o.players, TableWidth(), false));
      if (!legend.empty()) Write(Wrapped("(" + legend + ")"));
      Write(Wrapped(no_match.empty() ? SummaryLine(listing) : no_match + "."));
      if (!why.empty()) Write(Wrapped("(" + why + ")"));
    }
  }
}

std::string ClockTime() {
  const std::time_t now = std::time(nullptr);
  char text[16] = "";
  if (const std::tm* local = std::localtime(&now))
    std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

// A line for scripts: a friend appeared on a server, or left it.
std::string FriendEvent(const char* event, const Sighting& sighting,
                        const Listing& listing) {
  std::string hostname;
  for (const Shown& s : listing.servers)
    if (Endpoint(s.record) == sighting.first)
      hostname = FieldText(s.record.hostname, sizeof s.record.hostname);
  const std::size_t colon = sighting.first.rfind(':');
  return std::string("{\"event\":\"") + event +
         "\",\"player\":" + JsonString(sighting.second) +
         ",\"address\":" + JsonString(sighting.first.substr(0, colon)) +
         ",\"hostport\":" + sighting.first.substr(colon + 1) +
         ",\"hostname\":" + JsonString(hostname) + "}\n";
}

// The rows of a refresh's page: those that appeared or went away since the
// previous refresh marked.
std::vector<TableRow> PageRows(const Listing& listing,
                               const WatchChanges& changes) {
  std::vector<TableRow> rows;
  for (Shown s : listing.servers) {
    if (s.heard != Heard::kNone && changes.appeared.count(Endpoint(s.record)))
      s.change = Change::kAppeared;
    rows.push_back(s);
  }
  for (const ServerRecord& s : changes.gone) rows.push_back({s, Change::kGone});
  return rows;
}

// Who the @ stands for: each friend and the server they are on.
std::string FriendsNote(const Listing& listing, const Options& o) {
  std::string friends;
  for (const Shown& s : listing.servers)
    for (const std::string& name : FriendsOn(s.record, o.filter))
      friends += (friends.empty() ? "@ " : "; ") + EscapeForTerminal(name) +
                 " on " +
                 EscapeForTerminal(
                     FieldText(s.record.hostname, sizeof s.record.hostname));
  return friends;
}

// The page of a refresh: its rows and its notes.
WatchScreen RefreshedPage(const Options& o, const Refreshed& r,
                          const Listing& listing, const std::string& why,
                          const WatchChanges& changes) {
  const bool done = r.result == MS_CLIENT_RESULT_DONE;
  WatchScreen page;
  page.players = o.players;
  page.rows = PageRows(listing, changes);
  if (!done && page.rows.empty()) {
    page.failure = "The refresh failed: " + why + ".";
    return page;
  }
  if (!done) page.notes.push_back("The refresh failed: " + why + ".");
  const std::string no_match = NoMatchSentence(listing, o.filter);
  if (done && !no_match.empty())
    page.notes.push_back(no_match + ".");
  else if (listing.answered == 0 && done)
    page.notes.push_back("No servers answered" +
                         (why.empty() ? "" : ": " + why) + ".");
  else if (done)
    page.notes.push_back(SummaryLine(listing) +
                         (why.empty() ? "" : " (" + why + ")"));
  const std::string fallback = FallbackSentence(r);
  if (!fallback.empty()) page.notes.push_back(fallback + ".");
  for (const std::string& failure : r.favourites.failures)
    page.notes.push_back("Favourite " + failure + ".");
  const std::string friends = FriendsNote(listing, o);
  if (!friends.empty()) page.notes.push_back(friends);
  const std::string legend = MarksLegend(page.rows);
  if (!legend.empty()) page.notes.push_back(legend);
  return page;
}

// The alternate screen of --watch on a terminal: the page drawn in place,
// as much as fits, servers that appeared or went away marked for one round.
// While refreshes fail the last good list stays, said to be old.
class WatchPages {
 public:
  explicit WatchPages(std::string title) : title_(std::move(title)) {
    Write("\x1b[?1049h\x1b[?25l");  // alternate screen, no cursor
  }
  ~WatchPages() { Write("\x1b[?25h\x1b[?1049l"); }
  WatchPages(const WatchPages&) = delete;
  WatchPages& operator=(const WatchPages&) = delete;

  // The notice takes the title's line, above the table it renews.
  void Refreshing() const {
    Write("\x1b[H" +
          WatchTitle(title_, "refreshing\xE2\x80\xA6", TableWidth()) +
          "\x1b[K");
    std::fflush(stdout);
  }

  void Show(const Options& o, const Refreshed& r, const Listing& listing,
            const std::string& why, const WatchChanges& changes) {
    const std::string clock = ClockTime();
    const bool done = r.result == MS_CLIENT_RESULT_DONE;
    if (!done && have_good_) {
      page_ = StalePage(r, why, clock);
    } else {
      page_ = RefreshedPage(o, r, listing, why, changes);
      page_.title = title_;
      page_.state = "refreshed " + clock;
    }
    Draw();
    // Once per refresh that brought a friend, not for those already there
    // when the watch began.
    if (!changes.first && !changes.arrived.empty()) Write("\a");
    if (done) {
      good_page_ = page_;
      have_good_ = true;
      good_at_ = std::chrono::steady_clock::now();
      good_clock_ = clock;
    }
  }

  // Each line clears what an older, longer page left on it.
  void Draw() const {
    const std::string text =
        RenderWatchScreen(page_, TableWidth(), TableHeight());
    std::string out = "\x1b[H";
    for (std::size_t at = 0;;) {
      const std::size_t end = text.find('\n', at);
      out += text.substr(at, end - at) + "\x1b[K";
      if (end == std::string::npos) break;
      out += "\n";
      at = end + 1;
    }
    Write(out + "\x1b[J");
  }

 private:
  WatchScreen StalePage(const Refreshed& r, const std::string& why,
                        const std::string& clock) const {
    WatchScreen page = good_page_;
    page.rows.erase(std::remove_if(page.rows.begin(), page.rows.end(),
                                   [](const TableRow& row) {
                                     return row.change == Change::kGone;
                                   }),
                    page.rows.end());
    for (TableRow& row : page.rows) row.change = Change::kNone;
    const long long age = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - good_at_)
                              .count();
    page.state = "stale (" + good_clock_ + ")";
    page.notes.clear();
    page.notes.push_back("The refresh at " + clock + " failed: " + why +
                         ". Shown: the list of " + good_clock_ + " (" +
                         std::to_string(age) + " s old).");
    for (const std::string& failure : r.favourites.failures)
      page.notes.push_back("Favourite " + failure + ".");
    const std::string legend = MarksLegend(page.rows);
    if (!legend.empty()) page.notes.push_back(legend);
    return page;
  }

  std::string title_;
  WatchScreen page_;
  // The last page a refresh succeeded for, and when it was made.
  WatchScreen good_page_;
  bool have_good_ = false;
  std::chrono::steady_clock::time_point good_at_;
  std::string good_clock_;
};

// One listing per refresh of --watch when not drawing on a terminal, and
// the friends that came or left as lines for people or scripts.
void ShowWatchListing(const Options& o, Output output, const Refreshed& r,
                      const Listing& listing, const std::string& why,
                      const WatchChanges& changes) {
  if (!changes.first && output != Output::kJson) Write("\n");
  if (r.result != MS_CLIENT_RESULT_DONE)
    std::fprintf(stderr, "ms-browse: %s\n", why.c_str());
  for (const std::string& failure : r.favourites.failures)
    std::fprintf(stderr, "ms-browse: favourite %s\n", failure.c_str());
  if (output == Output::kJson) {
    if (r.result == MS_CLIENT_RESULT_DONE || !listing.servers.empty())
      Write(RenderJsonArray(listing.servers, /*one_line=*/true));
  } else if (r.result == MS_CLIENT_RESULT_DONE || !listing.servers.empty()) {
    Show(o, output, r, listing);
  }
  if (output == Output::kJsonLines) {
    for (const Sighting& s : changes.arrived)
      Write(FriendEvent("friend_appeared", s, listing));
    for (const Sighting& s : changes.left)
      Write(FriendEvent("friend_left", s, listing));
  } else if (output != Output::kJson) {
    for (const Sighting& s : changes.arrived)
      std::fprintf(stderr, "ms-browse: %s is on %s\n", s.second.c_str(),
                   s.first.c_str());
  }
  if (!changes.first && !changes.arrived.empty() && StderrIsTerminal())
    std::fputs("\a", stderr);
}

// Waits out the rest of the interval begun at start, redrawing the page
// when the terminal changes its size. False when the user asked to leave.
bool WaitForNextRefresh(const Options& o, WatchInput& input,
                        std::chrono::steady_clock::time_point start,
                        const WatchPages* pages) {
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const long long wait = o.watch_seconds * 1000LL - spent;
    const WaitOutcome outcome =
        input.Wait(wait > 0 ? static_cast<int>(wait) : 0);
    if (outcome == WaitOutcome::kQuit) return false;
    if (outcome != WaitOutcome::kResized) return true;
    // The same listing again at the new size; the refresh keeps its time.
    if (pages) {
      pages->Draw();
      std::fflush(stdout);
    }
  }
}

// --watch: a refresh every interval until q or Ctrl-C. On a terminal the
// screen is redrawn in place; otherwise one listing per refresh.
int Watch(const Options& o, Output output, Library& library,
          const TemporaryTrace* own_trace, const std::string& trace,
          const std::vector<std::string>& favourites) {
  WatchInput input;
  std::unique_ptr<WatchPages> pages;
  if (output == Output::kTable && StdoutIsTerminal())
    pages = std::make_unique<WatchPages>("ms-browse: every " +
                                         std::to_string(o.watch_seconds) +
                                         " s; q or Ctrl-C to leave");
  WatchState state;
  while (!input.quit_requested()) {
    const auto start = std::chrono::steady_clock::now();
    if (pages) pages->Refreshing();
    if (own_trace) own_trace->Clear();
    const Refreshed r = RefreshOnce(library, trace, false, o, favourites);
    const Listing listing =
        BuildListing(r.replies, o.filter, r.favourites.endpoints, r.direct);
    const bool done = r.result == MS_CLIENT_RESULT_DONE;
    const std::string why =
        !done ? RefreshFailure(r.result, r.report) : Explanation(r, listing);
    const WatchChanges changes = state.Next(listing, done, o.filter);
    if (pages)
      pages->Show(o, r, listing, why, changes);
    else
      ShowWatchListing(o, output, r, listing, why, changes);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitOutput;
    if (!WaitForNextRefresh(o, input, start, pages.get())) break;
  }
  return kExitOk;
}

// --add-favourite and --remove-favourite: the file is changed, nothing is
// refreshed.
int EditFavourites(const Options& o) {
  const bool adding = !o.add_favourite.empty();
  const std::string given = adding ? o.add_favourite : o.remove_favourite;
  std::string why;
  const std::string endpoint = NormalFavourite(given, &why);
  if (endpoint.empty()) {
    std::fprintf(stderr, "ms-browse: %s\n", why.c_str());
    return kExitUsage;
  }
  const std::string path = FavouritesPath();
  if (path.empty()) {
    std::fprintf(stderr, "ms-browse: no folder for the favourites: set %s\n",
                 FavouritesFolderVariables());
    return kExitFavourites;
  }
  bool ok = false;
  const std::string sentence = adding ? AddFavourite(path, endpoint, &ok)
                                      : RemoveFavourite(path, endpoint, &ok);
  std::fprintf(ok ? stdout : stderr, "ms-browse: %s\n", sentence.c_str());
  return ok ? kExitOk : kExitFavourites;
}

int Run(const Options& o) {
  if (!o.add_favourite.empty() || !o.remove_favourite.empty())
    return EditFavourites(o);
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

  const std::string favourites_path = FavouritesPath();
  const std::vector<std::string> favourites =
      favourites_path.empty() ? std::vector<std::string>()
                              : ReadFavourites(favourites_path);
  const Output output = Resolve(o.output);
  if (o.watch_seconds > 0)
    return Watch(o, output, library, own_trace, trace, favourites);

  const Refreshed r = RefreshOnce(
      library, trace, StdoutIsTerminal() && StderrIsTerminal(), o, favourites);
  const Listing listing =
      BuildListing(r.replies, o.filter, r.favourites.endpoints, r.direct);
  for (const std::string& failure : r.favourites.failures)
    std::fprintf(stderr, "ms-browse: favourite %s\n", failure.c_str());
  if (r.result != MS_CLIENT_RESULT_DONE) {
    // The favourites that answered on their own are still worth showing.
    if (!listing.servers.empty()) Show(o, output, r, listing);
    std::fprintf(stderr, "ms-browse: %s\n",
                 RefreshFailure(r.result, r.report).c_str());
    return kExitRefreshBase + r.result;
  }
  const std::string fallback = FallbackSentence(r);
  if (!fallback.empty())
    std::fprintf(stderr, "ms-browse: %s\n", fallback.c_str());
  Show(o, output, r, listing);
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
