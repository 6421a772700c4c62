#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "output.h"
#include "protocol/server_list.h"
#include "render.h"
#include "terminal.h"
#include "text.h"
#include "watch_state.h"

namespace ms_browse {
namespace {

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
    if (EndpointOf(s.record) == sighting.first)
      hostname = FieldText(s.record.hostname, sizeof s.record.hostname);
  char address[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(sighting.first.address, address);
  return std::string("{\"event\":\"") + event +
         "\",\"player\":" + JsonString(sighting.second) +
         ",\"address\":" + JsonString(address) +
         ",\"hostport\":" + std::to_string(sighting.first.port) +
         ",\"hostname\":" + JsonString(hostname) + "}\n";
}

// The rows of a refresh's page: those that appeared or went away since the
// previous refresh marked.
std::vector<TableRow> PageRows(const Listing& listing,
                               const WatchChanges& changes) {
  std::vector<TableRow> rows;
  for (Shown s : listing.servers) {
    const std::optional<ms::Endpoint> endpoint = EndpointOf(s.record);
    if (s.heard != Heard::kNone && endpoint &&
        changes.appeared.count(*endpoint))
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
                   ms::ToString(s.first).c_str());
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

}  // namespace

// --watch: a refresh every interval until q or Ctrl-C. On a terminal the
// screen is redrawn in place; otherwise one listing per refresh.
bool Watch(const Options& o, Output output, Library& library,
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return false;
    if (!WaitForNextRefresh(o, input, start, pages.get())) break;
  }
  return true;
}

}  // namespace ms_browse
