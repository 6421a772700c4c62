// ms-browse as a player meets it, against the simulator over loopback: on
// a terminal of a given size (a pty of the test's own), with favourites the
// master does not list, and with friends to watch for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "render.h"
#include "support/json_lines.h"
#include "support/loopback.h"
#include "support/process.h"
#include "text.h"

namespace ms::testing {
namespace {

using Json = nlohmann::json;

const std::string kSim = MS_SIM_PATH;
const std::string kBrowse = MS_BROWSE_PATH;
std::string g_scratch;

// The simulator, with what it serves.
struct Sim {
  std::unique_ptr<Background> process;
  std::vector<Json> manifest;
};

Sim StartSim(std::vector<std::string> args) {
  static int count = 0;
  const std::string manifest =
      g_scratch + "/manifest_" + std::to_string(++count);
  std::vector<std::string> argv = {kSim, "--manifest", manifest};
  argv.insert(argv.end(), args.begin(), args.end());
  Sim sim;
  sim.process = std::make_unique<Background>(argv, "ms-sim: ready:");
  if (sim.process->started()) sim.manifest = ReadManifest(manifest);
  return sim;
}

// A program on a pseudo-terminal of a given size, as a person runs it.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, unsigned short columns,
             unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  const std::string& output() const { return output_; }

  // Reads until text has appeared count times in all, or timeout_ms pass.
  bool WaitFor(const std::string& text, int count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int found = 0;
      for (std::size_t at = output_.find(text); at != std::string::npos;
           at = output_.find(text, at + 1))
        ++found;
      if (found >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(100))
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // The terminal changes its size, and the program is told.
  void Resize(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &size);
    ::kill(pid_, SIGWINCH);
  }

  void Type(const std::string& keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // Waits for the program's end (reading what it still says); its status,
  // or -1.
  int Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      ReadSome(50);
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        while (ReadSome(50)) {
        }
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      }
    }
    return -1;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[8192];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

// Text as the terminal shows it: escape sequences and the bell taken out,
// line ends as the program wrote them, and of a line rewritten with a
// carriage return only its last form.
std::vector<std::string> ScreenLines(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      i += 2;
      while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7E)) ++i;
      continue;
    }
    if (raw[i] == '\a') continue;
    text += raw[i];
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.substr(
        line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1));
  }
  return lines;
}

// The pieces of a watch's output that each begin at the top of the screen:
// whole pages (ending by clearing the rest of the screen) and the notices
// written while a refresh runs.
struct Frames {
  std::vector<std::string> pages;
  std::vector<std::string> notices;
};

Frames SplitFrames(const std::string& raw) {
  Frames frames;
  const std::string home = "\x1b[H";
  for (std::size_t at = raw.find(home); at != std::string::npos;) {
    const std::size_t next = raw.find(home, at + home.size());
    const std::string frame = raw.substr(
        at + home.size(),
        (next == std::string::npos ? raw.size() : next) - at - home.size());
    if (frame.find("\x1b[J") != std::string::npos)
      frames.pages.push_back(frame);
    else
      frames.notices.push_back(frame);
    at = next;
  }
  return frames;
}

// A page's lines as drawn: the last one clears the screen below it.
std::vector<std::string> PageLines(const std::string& page) {
  return ScreenLines(page.substr(0, page.find("\x1b[J")));
}

void ExpectFits(const std::vector<std::string>& lines, std::size_t columns,
                std::size_t rows) {
  EXPECT_LE(lines.size(), rows);
  for (const std::string& line : lines)
    EXPECT_LE(ms_browse::DisplayWidth(line), columns) << line;
}

class BrowseOnTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Favourites of this test alone.
    config_ = g_scratch + "/" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  std::string config_;
};

// At 80x24 a watch of 40 servers keeps its title, the table's head and the
// best servers on the screen, says how many more there are, writes its
// "refreshing" notice on the title's line, and redraws for a new size.
TEST_F(BrowseOnTerminalTest, WatchFitsTheScreenAndFollowsItsSize) {
  Sim sim = StartSim({"--servers", "40", "--silent-percent", "0", "--delay-max",
                      "40", "--seed", "11"});
  ASSERT_TRUE(sim.process->started());
  OnTerminal watch({kBrowse, "--watch", "30"}, 80, 24);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(watch.WaitFor("\x1b[J", 1, 8000)) << watch.output();

  Frames frames = SplitFrames(watch.output());
  ASSERT_EQ(frames.pages.size(), 1u);
  ASSERT_FALSE(frames.notices.empty());
  for (const std::string& notice : frames.notices) {
    const std::vector<std::string> lines = ScreenLines(notice);
    ASSERT_EQ(lines.size(), 1u) << "the notice stays on the title's line";
    EXPECT_EQ(lines[0].find("ms-browse: every 30 s"), 0u) << lines[0];
    EXPECT_NE(lines[0].find("refreshing"), std::string::npos);
  }
  std::vector<std::string> lines = PageLines(frames.pages[0]);
  ExpectFits(lines, 80, 24);
  ASSERT_GE(lines.size(), 20u);
  EXPECT_EQ(lines[0].find("ms-browse: every 30 s"), 0u);
  std::size_t head = 0;
  while (head < lines.size() &&
         lines[head].find(" PING NAME") == std::string::npos)
    ++head;
  ASSERT_LT(head, 3u) << "the table's head near the top";
  // Rows in order of reply time, then "... N more": together every server.
  std::vector<int> pings;
  std::size_t more = 0;
  for (std::size_t i = head + 1; i < lines.size(); ++i) {
    if (lines[i].find("\xE2\x80\xA6 ") == 0) {
      more = std::stoul(lines[i].substr(4));
      break;
    }
    pings.push_back(std::stoi(lines[i]));
  }
  EXPECT_GE(pings.size(), 15u);
  EXPECT_TRUE(std::is_sorted(pings.begin(), pings.end()));
  EXPECT_EQ(pings.size() + more, 40u);
  EXPECT_NE(lines.back().find("40 servers"), std::string::npos)
      << "the summary stays, below the table";

  // Narrower and shorter: the same listing redrawn at once, not at the
  // next refresh (30 s away).
  const std::size_t before = watch.output().size();
  watch.Resize(40, 15);
  ASSERT_TRUE(watch.WaitFor("\x1b[J", 2, 3000));
  // Up to the last whole page: a redraw still arriving is no notice.
  std::string redrawn = watch.output().substr(before);
  redrawn.resize(redrawn.rfind("\x1b[J") + 3);
  frames = SplitFrames(redrawn);
  ASSERT_FALSE(frames.pages.empty());
  EXPECT_TRUE(frames.notices.empty()) << "no refresh for a resize";
  lines = PageLines(frames.pages.back());
  ExpectFits(lines, 40, 15);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_NE(lines[2].find("PING NAME"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("ADDRESS"), std::string::npos);

  watch.Type("q");
  EXPECT_EQ(watch.Wait(5000), 0);
  EXPECT_NE(watch.output().rfind("\x1b[?1049l"), std::string::npos)
      << "the terminal's own screen is back";
}

// Once, on a terminal of 40 columns: no line wraps.
TEST_F(BrowseOnTerminalTest, FortyColumnsDoNotWrap) {
  Sim sim = StartSim(
      {"--servers", "20", "--silent-percent", "0", "--delay-max", "40"});
  ASSERT_TRUE(sim.process->started());
  for (const char* players : {"--sort=ping", "--players"}) {
    SCOPED_TRACE(players);
    OnTerminal run({kBrowse, players}, 40, 24);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(10000), 0) << run.output();
    const std::vector<std::string> lines = ScreenLines(run.output());
    ASSERT_GE(lines.size(), 21u) << run.output();
    std::size_t rows = 0;
    for (const std::string& line : lines) {
      if (line.find("/") != std::string::npos &&
          line.find("servers") == std::string::npos)
        ++rows;
      // Prose (the summary) may wrap as text does; the table may not.
      if (line.find(" listed, ") == std::string::npos &&
          line.find("servers, ") == std::string::npos) {
        EXPECT_LE(ms_browse::DisplayWidth(line), 40u) << line;
      }
    }
    EXPECT_GE(rows, 20u);
  }
}

// A reply as a game server sends it, for a server no master lists.
std::string UnlistedReply() {
  return "\\gamename\\nolk\\gamever\\1.0.2.170\\hostname\\Our Own "
         "Server\\hostport\\27500\\mapname\\Gateway\\gametype\\CTF"
         "\\numplayers\\1\\maxplayers\\8\\player_0\\Ripley\\race_0\\1"
         "\\score_0\\7\\ping_0\\40\\final\\";
}

Finished Browse(std::vector<std::string> args) {
  args.insert(args.begin(), kBrowse);
  return RunProgram(args);
}

// One failed refresh keeps the last good list on screen, said to be stale
// with its age and what failed; at 40 columns the title still shows the
// watch's state. Filters that hide every server say so.
TEST_F(BrowseOnTerminalTest, AFailedRefreshKeepsTheLastList) {
  Sim sim = StartSim({"--servers", "5", "--silent-percent", "0", "--delay-max",
                      "30", "--seed", "5"});
  ASSERT_TRUE(sim.process->started());

  const Finished piped = RunProgram({kBrowse, "--name", "no such server"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.err.find("0 of 5 servers match --name \"no such server\""),
            std::string::npos)
      << piped.err;
  OnTerminal none({kBrowse, "--not-empty", "--name", "no such server"}, 80, 24);
  ASSERT_EQ(none.Wait(10000), 0);
  std::string said;
  for (const std::string& line : ScreenLines(none.output())) said += line + " ";
  EXPECT_NE(said.find("0 of 5 servers match --not-empty, --name"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("No servers answered"), std::string::npos) << said;

  OnTerminal watch({kBrowse, "--watch", "5"}, 40, 24);
  ASSERT_TRUE(watch.WaitFor("\x1b[J", 1, 8000)) << watch.output();
  Frames frames = SplitFrames(watch.output());
  ASSERT_FALSE(frames.notices.empty());
  EXPECT_NE(ScreenLines(frames.notices[0])[0].find("refreshing"),
            std::string::npos)
      << frames.notices[0];
  std::vector<std::string> lines = PageLines(frames.pages[0]);
  ExpectFits(lines, 40, 24);
  EXPECT_EQ(lines[0].find("ms-browse: every 5 s"), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; refreshed "), std::string::npos) << lines[0];

  sim.process.reset();
  ASSERT_TRUE(watch.WaitFor("\x1b[J", 2, 15000)) << watch.output();
  frames = SplitFrames(watch.output());
  lines = PageLines(frames.pages.back());
  ExpectFits(lines, 40, 24);
  EXPECT_EQ(lines[0].find("ms-browse: every 5 s"), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; stale ("), std::string::npos) << lines[0];
  std::string page;
  for (const std::string& line : lines) page += line + " ";
  std::size_t rows = 0;
  for (const std::string& line : lines)
    if (line.find('/') != std::string::npos) ++rows;
  EXPECT_EQ(rows, 5u) << "the last good list stays: " << page;
  EXPECT_NE(page.find("failed"), std::string::npos) << page;
  EXPECT_NE(page.find(" s old)"), std::string::npos) << page;
  watch.Type("q");
  EXPECT_EQ(watch.Wait(5000), 0);
}

// A favourite may be a name, looked up at each refresh; an address is read
// one way only.
TEST_F(BrowseOnTerminalTest, FavouritesByName) {
  ms_sim::MockGameServers own({{0x7F000001u, 27501, UnlistedReply()}});
  ASSERT_TRUE(own.ready());
  const Finished octal = Browse({"--add-favourite", "127.0.0.017:27501"});
  EXPECT_EQ(octal.status, 2);
  EXPECT_NE(octal.err.find("'127.0.0.017' has a number with a leading zero"),
            std::string::npos)
      << octal.err;
  for (const char* name : {"LocalHost:27501", "no-such-host.invalid:27001"}) {
    const Finished add = Browse({"--add-favourite", name});
    EXPECT_EQ(add.status, 0) << add.err;
  }
  std::ifstream file(config_ + "/ms-browse/favourites");
  std::stringstream kept;
  kept << file.rdbuf();
  EXPECT_EQ(kept.str(), "localhost:27501\nno-such-host.invalid:27001\n");

  // No master: the favourites are still asked, the name looked up.
  const Finished run = Browse({"--json"});
  EXPECT_EQ(run.status, 14) << run.err;
  const Json shown = Json::parse(run.out);
  ASSERT_EQ(shown.size(), 1u) << run.out;
  EXPECT_EQ(shown[0]["address"].get<std::string>(), "127.0.0.1");
  EXPECT_EQ(shown[0]["hostport"].get<long long>(), 27501);
  EXPECT_EQ(shown[0]["heard"].get<std::string>(), "direct");
  EXPECT_NE(
      run.err.find("favourite no-such-host.invalid:27001 does not resolve"),
      std::string::npos)
      << run.err;
}

// A favourite the master does not list is asked directly and shown with its
// reply; a favourite that is down is shown as not answering; no filter
// hides either, nor a listed favourite; they come first, in the order kept.
TEST_F(BrowseOnTerminalTest, FavouritesAreShownWhateverTheMasterSays) {
  Sim sim = StartSim({"--servers", "6", "--silent-percent", "0", "--seed", "3",
                      "--delay-max", "40"});
  ASSERT_TRUE(sim.process->started());
  ms_sim::MockGameServers unlisted({{0x7F000501u, 27500, UnlistedReply()}});
  ASSERT_TRUE(unlisted.ready());
  const Json& listed = sim.manifest[1];
  const std::string listed_endpoint =
      listed["address"].get<std::string>() + ":" +
      std::to_string(listed["port"].get<long long>());
  for (const std::string& endpoint :
       {listed_endpoint, std::string("127.0.5.1:27500"),
        std::string("127.0.6.1:27600")}) {
    const Finished add = Browse({"--add-favourite", endpoint});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_NE(add.out.find(config_ + "/ms-browse/favourites"),
              std::string::npos)
        << add.out;
  }
  const Finished octal = Browse({"--add-favourite", "127.0.0.017:27016"});
  EXPECT_EQ(octal.status, 2);
  EXPECT_NE(octal.err.find("leading zero"), std::string::npos) << octal.err;

  // Filters that match no server at all.
  const std::string other_type =
      listed["gametype"].get<int>() == 1 ? "CTF" : "DM";  // 1 is DM
  Finished run = Browse({"--json", "--gametype", other_type, "--name",
                         "no such server", "--not-empty"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json shown = Json::parse(run.out);
  ASSERT_EQ(shown.size(), 3u) << run.out;
  EXPECT_EQ(shown[0]["address"].get<std::string>(),
            listed["address"].get<std::string>());
  EXPECT_EQ(shown[0]["hostname"].get<std::string>(),
            listed["hostname"].get<std::string>());
  EXPECT_EQ(shown[0]["heard"].get<std::string>(), "list");
  EXPECT_TRUE(shown[0]["favourite"].get<bool>());
  EXPECT_EQ(shown[1]["address"].get<std::string>(), "127.0.5.1");
  EXPECT_EQ(shown[1]["hostport"].get<long long>(), 27500);
  EXPECT_EQ(shown[1]["heard"].get<std::string>(), "direct");
  EXPECT_EQ(shown[1]["hostname"].get<std::string>(), "Our Own Server");
  EXPECT_EQ(shown[1]["gametype_name"].get<std::string>(), "CTF");
  ASSERT_EQ(shown[1]["players"].size(), 1u);
  EXPECT_EQ(shown[1]["players"][0]["name"].get<std::string>(), "Ripley");
  EXPECT_EQ(shown[1]["players"][0]["score"].get<long long>(), 7);
  EXPECT_GE(shown[1]["ping"].get<long long>(), 0);
  EXPECT_LT(shown[1]["ping"].get<long long>(), 1200);
  EXPECT_EQ(shown[2]["address"].get<std::string>(), "127.0.6.1");
  EXPECT_EQ(shown[2]["hostport"].get<long long>(), 27600);
  EXPECT_EQ(shown[2]["heard"].get<std::string>(), "none");
  EXPECT_GE(unlisted.queries_seen(), 1);

  // Without filters they lead the rest.
  run = Browse({"--json"});
  shown = Json::parse(run.out);
  ASSERT_EQ(shown.size(), 8u);
  std::set<std::string> addresses;
  for (const Json& s : shown) addresses.insert(s["address"].get<std::string>());
  EXPECT_EQ(addresses.size(), 8u) << "the listed favourite once";
  EXPECT_EQ(shown[3]["favourite"].get<bool>(), false);

  // Piped: a line before each favourite, and the summary says it.
  run = Browse({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("favourite\t127.0.5.1:27500\tdirect\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("favourite\t127.0.6.1:27600\tnone\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("1 favourite not in the refresh answered when "
                         "asked directly; 1 favourite not answering"),
            std::string::npos)
      << run.err;

  // On a terminal: marked, and the marks explained.
  OnTerminal table({kBrowse}, 100, 30);
  ASSERT_EQ(table.Wait(10000), 0);
  const std::vector<std::string> lines = ScreenLines(table.output());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  EXPECT_NE(text.find("~"), std::string::npos) << text;
  EXPECT_NE(text.find("Our Own Server"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.6.1:27600"), std::string::npos) << text;
  EXPECT_NE(text.find("? favourite not answering"), std::string::npos) << text;

  // With no master at all, the favourites that answer are still shown.
  sim.process.reset();
  run = Browse({"--json"});
  EXPECT_EQ(run.status, 14) << run.err;
  shown = Json::parse(run.out);
  ASSERT_EQ(shown.size(), 3u) << run.out;
  EXPECT_EQ(shown[1]["heard"].get<std::string>(), "direct");
  EXPECT_EQ(shown[0]["heard"].get<std::string>(), "none");

  const Finished removed = Browse({"--remove-favourite", "127.0.6.1:27600"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  run = Browse({"--json"});
  EXPECT_EQ(Json::parse(run.out).size(), 2u) << run.out;
}

// Every key a script can meet is explained, in --help and the man page.
TEST(BrowseDocumentationTest, EveryJsonKeyIsExplained) {
  ms_browse::TableRow row{};
  row.record.players[0].name[0] = 'P';
  const Json object = Json::parse(ms_browse::ServerJson(row));
  ASSERT_GT(object.size(), 40u);
  std::ifstream page(MS_BROWSE_MAN_PAGE);
  std::stringstream source;
  source << page.rdbuf();
  // The page as read: font changes are no part of a word.
  std::string man = source.str();
  for (const char* font : {"\\fB", "\\fR", "\\fI"})
    for (std::size_t at = man.find(font); at != std::string::npos;
         at = man.find(font, at))
      man.replace(at, 3, " ");
  const Finished help = RunProgram({kBrowse, "--help"});
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  for (const auto& item : object["players"][0].items())
    keys.push_back(item.key());
  for (const char* event : {"friend_appeared", "friend_left"})
    keys.push_back(event);
  for (const std::string& key : keys) {
    // As a word of its own, not a part of another.
    auto explained = [&](const std::string& text) {
      for (std::size_t at = text.find(key); at != std::string::npos;
           at = text.find(key, at + 1)) {
        const auto word = [](char c) { return std::isalnum(c) || c == '_'; };
        if ((at == 0 || !word(text[at - 1])) &&
            (at + key.size() == text.size() || !word(text[at + key.size()])))
          return true;
      }
      return false;
    };
    EXPECT_TRUE(explained(help.out)) << key << " in --help";
    EXPECT_TRUE(explained(man)) << key << " in the man page";
  }
}

// A list served by a second master, piped: the first master's failure is
// said once, and the counts of the refresh are still there.
TEST_F(BrowseOnTerminalTest, AFallbackIsToldOnceWithTheCounts) {
  Sim sim = StartSim(
      {"--servers", "6", "--silent-percent", "0", "--delay-max", "30"});
  ASSERT_TRUE(sim.process->started());
  const Finished run = Browse({"--master", "127.0.0.1:28941,127.0.0.1:28900"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string refused = "127.0.0.1:28941 refused the connection";
  const std::size_t first = run.err.find(refused);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(refused, first + 1), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:28900 served the list"), std::string::npos);
  EXPECT_NE(run.err.find("6 listed, 6 answered, 0 silent"), std::string::npos)
      << run.err;
}

// A friend who comes onto a server while the watch runs: an event line for
// scripts, and on a terminal the row marked and the bell rung once.
TEST_F(BrowseOnTerminalTest, WatchTellsWhenAFriendAppears) {
  // Two populations; the friend plays only in the second.
  Sim first = StartSim({"--servers", "3", "--silent-percent", "0", "--seed",
                        "21", "--delay-max", "30"});
  ASSERT_TRUE(first.process->started());
  std::set<std::string> before_names;
  for (const Json& s : first.manifest)
    for (const Json& p : s["players"])
      before_names.insert(p["name"].get<std::string>());
  first.process.reset();
  Sim second = StartSim({"--servers", "3", "--silent-percent", "0", "--seed",
                         "22", "--delay-max", "30"});
  ASSERT_TRUE(second.process->started());
  // A name no player of the first population has any part of.
  std::string friend_name;
  std::string friend_server;
  for (const Json& s : second.manifest)
    for (const Json& p : s["players"]) {
      const std::string name = p["name"].get<std::string>();
      bool related = false;
      for (const std::string& other : before_names)
        related |= other.find(name) != std::string::npos ||
                   name.find(other) != std::string::npos;
      if (friend_name.empty() && !related) {
        friend_name = name;
        friend_server = s["address"].get<std::string>();
      }
    }
  ASSERT_FALSE(friend_name.empty()) << "the seeds give a new player";
  second.process.reset();

  first = StartSim({"--servers", "3", "--silent-percent", "0", "--seed", "21",
                    "--delay-max", "30"});
  ASSERT_TRUE(first.process->started());
  Background lines(
      {kBrowse, "--watch", "5", "--json-lines", "--player", friend_name}, "}");
  ASSERT_TRUE(lines.started());
  OnTerminal screen({kBrowse, "--watch", "5", "--player", friend_name}, 80, 24);
  ASSERT_TRUE(screen.WaitFor("\x1b[J", 1, 8000));
  EXPECT_EQ(screen.output().find('\a'), std::string::npos);
  first.process.reset();
  second = StartSim({"--servers", "3", "--silent-percent", "0", "--seed", "22",
                     "--delay-max", "30"});
  ASSERT_TRUE(second.process->started());

  ASSERT_TRUE(lines.WaitForOutput("friend_appeared", 1, 12000))
      << lines.first_output();
  ASSERT_TRUE(screen.WaitFor("\a", 1, 12000)) << screen.output();
  // The page drawn with the bell marks the friend's row.
  const std::string& out = screen.output();
  const std::size_t bell = out.find('\a');
  const std::size_t page = out.rfind("\x1b[H", bell);
  bool marked = false;
  for (const std::string& line : PageLines(out.substr(page + 3)))
    marked |= line.find("@") == 0 || line.find("+@") == 0;
  EXPECT_TRUE(marked) << out.substr(page);
  // And a line below the table says who the @ stands for.
  std::string drawn;
  for (const std::string& line : PageLines(out.substr(page + 3)))
    drawn += line + " ";
  EXPECT_NE(drawn.find("@ " + friend_name + " on "), std::string::npos)
      << drawn;
  EXPECT_EQ(out.find('\a', bell + 1), std::string::npos) << "rung once";

  EXPECT_EQ(lines.Stop(), 0);
  Json event;
  for (const Json& line : ParseJsonLines(lines.first_output()))
    if (line.is_object() && line.count("event")) event = line;
  EXPECT_EQ(event["event"].get<std::string>(), "friend_appeared");
  EXPECT_EQ(event["player"].get<std::string>(), friend_name);
  EXPECT_EQ(event["address"].get<std::string>(), friend_server);
  screen.Type("q");
  EXPECT_EQ(screen.Wait(5000), 0);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  if (!ms::testing::EnterPrivateNetwork()) {
    std::fprintf(stderr,
                 "browse_e2e_tests: runs as root in a network namespace of "
                 "its own (the simulator's port and 127.0.5.1 must be free)\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  std::string pattern = ::testing::TempDir() + "ms_browse_e2e_XXXXXX";
  if (!::mkdtemp(&pattern[0])) {
    std::perror("browse_e2e_tests: cannot make a scratch folder");
    return 1;
  }
  ms::testing::g_scratch = pattern;
  const int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(pattern);
  return status;
}
