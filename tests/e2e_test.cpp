// The simulator and the command-line host together, over real loopback
// sockets: what the browser shows is what the simulator served.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/server_list.h"
#include "discovery/wire.h"
#include "support/json.h"
#include "support/loopback.h"
#include "support/process.h"

namespace ms::testing {
namespace {

bool g_private_network = false;

const std::string kSim = MS_SIM_PATH;

// The host to run: the Linux ms-browse, or whatever MS_BROWSE_COMMAND names
// (such as "/usr/lib/wine/wine64 .../ms-browse.exe" for the Windows build).
std::vector<std::string> BrowseCommand() {
  const char* command = std::getenv("MS_BROWSE_COMMAND");
  if (!command || !*command) return {MS_BROWSE_PATH};
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

// A folder of this run's own for scratch files, removed when it ends, so
// runs by different users, or two at once, never meet.
std::string g_scratch;

std::string TempFile(const std::string& name) { return g_scratch + "/" + name; }

std::vector<Json> ReadManifest(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseJsonLines(text.str());
}

bool UnderWine();
long long SendingMs(const std::string& trace);

class EndToEndTest : public ::testing::Test {
 protected:
  // Starts ms-sim with args and a manifest; false when it could not start.
  bool StartSim(std::vector<std::string> args) {
    manifest_path_ = TempFile(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::string> argv = {kSim, "--manifest", manifest_path_};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_ = std::make_unique<Background>(argv, "ms-sim: ready:");
    if (!sim_->started()) return false;
    manifest_ = ReadManifest(manifest_path_);
    return true;
  }

  Finished Browse(std::vector<std::string> args) {
    std::vector<std::string> argv = BrowseCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // Browse with the library's trace kept, and the sending time it shows.
  Finished BrowseTraced(std::vector<std::string> args, long long* sending_ms) {
    const std::string trace = TempFile("trace_" + std::to_string(++traces_));
    // Wine sees this machine's files on drive Z:.
    args.push_back("--trace");
    args.push_back(UnderWine() ? "Z:" + trace : trace);
    Finished run = Browse(args);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    *sending_ms = SendingMs(text.str());
    return run;
  }

  int traces_ = 0;

  // The listed servers the browser can see: the first 128, answering with
  // something it can read.
  std::vector<Json> Visible(std::size_t listed_limit = 128) const {
    std::vector<Json> visible;
    for (std::size_t i = 0; i < manifest_.size() && i < listed_limit; ++i) {
      const Json& s = manifest_[i];
      const std::string fault = s["fault"].text;
      if (s["answers"].boolean && fault != "oversize" && fault != "empty")
        visible.push_back(s);
    }
    return visible;
  }

  std::unique_ptr<Background> sim_;
  std::string manifest_path_;
  std::vector<Json> manifest_;
};

bool UnderWine() {
  return BrowseCommand().front().find("wine") != std::string::npos;
}

// How long the library took to send its queries, from its trace: from the
// list line to the line that says collecting began (reply times count from
// there). -1 when the trace does not tell.
long long SendingMs(const std::string& trace) {
  long long list = -1;
  long long sent = -1;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" list: ") != std::string::npos)
      list = std::atoll(line.c_str());
    if (line.find(" sweep: collecting replies") != std::string::npos)
      sent = std::atoll(line.c_str());
  }
  return list >= 0 && sent >= list ? sent - list : -1;
}

// Above the sending time: the trace counts whole milliseconds, and the
// simulator's timers and the scheduler add a few.
constexpr long long kPingMarginMs = 10;

// Every field the simulator served, as the browser printed it. sending_ms:
// how long this refresh took to send its queries.
void ExpectSameServer(const Json& served, const Json& shown,
                      long long sending_ms) {
  SCOPED_TRACE(served["address"].text);
  EXPECT_EQ(shown["address"].text, served["address"].text);
  EXPECT_EQ(shown["hostport"].number, served["port"].number);
  EXPECT_EQ(shown["hostname"].text, served["hostname"].text);
  EXPECT_EQ(shown["mapname"].text, served["mapname"].text);
  EXPECT_EQ(shown["gametype"].number, served["gametype"].number);
  EXPECT_EQ(shown["maxplayers"].number, served["maxplayers"].number);
  EXPECT_EQ(shown["numplayers"].number, served["numplayers"].number);
  EXPECT_EQ(shown["gamever"].text, "1.0.2.170");
  const Json& players = shown["players"];
  ASSERT_EQ(players.items.size(), served["players"].items.size());
  for (std::size_t p = 0; p < players.items.size(); ++p) {
    EXPECT_EQ(players[p]["name"].text, served["players"][p]["name"].text);
    EXPECT_EQ(players[p]["race"].number, served["players"][p]["race"].number);
    EXPECT_EQ(players[p]["score"].number, served["players"][p]["score"].number);
    EXPECT_EQ(players[p]["ping"].number, served["players"][p]["ping"].number);
  }
  // The reply time covers the server's own delay, less the time the later
  // queries took to go out, since it counts from when the last query was
  // sent: microseconds natively, milliseconds under Wine (each send goes
  // through its server), up to a hundred and more under emulation. The
  // allowance is what this refresh measured, not a guess per environment.
  ASSERT_GE(sending_ms, 0) << "the trace tells the sending time";
  EXPECT_GE(shown["ping"].number,
            served["delay_ms"].number - sending_ms - kPingMarginMs);
  EXPECT_LT(shown["ping"].number, served["delay_ms"].number + 300);
}

// The servers of ms-browse --json: one JSON array.
std::vector<Json> Shown(const Finished& run) {
  const Json all = ParseJson(run.out);
  EXPECT_EQ(all.kind, Json::Kind::kArray) << run.out;
  return all.items;
}

std::map<std::string, Json> ByAddress(const std::vector<Json>& servers) {
  std::map<std::string, Json> map;
  for (const Json& s : servers) map[s["address"].text] = s;
  return map;
}

TEST_F(EndToEndTest, BrowserShowsWhatTheSimulatorServed) {
  ASSERT_TRUE(StartSim({"--servers", "40", "--seed", "7"}));
  long long sending_ms = -1;
  const Finished run = BrowseTraced({"--json"}, &sending_ms);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "nothing but the data in JSON modes";
  const std::vector<Json> shown = Shown(run);
  // The same objects, one a line.
  const Finished lines = Browse({"--json-lines"});
  EXPECT_EQ(ParseJsonLines(lines.out).size(), shown.size());
  const std::vector<Json> visible = Visible();
  ASSERT_GT(visible.size(), 20u);
  ASSERT_LT(visible.size(), manifest_.size());  // some never answer
  ASSERT_EQ(shown.size(), visible.size());
  const auto shown_by_address = ByAddress(shown);
  ASSERT_EQ(shown_by_address.size(), shown.size()) << "each server once";
  for (const Json& served : visible) {
    const auto it = shown_by_address.find(served["address"].text);
    ASSERT_NE(it, shown_by_address.end()) << served["address"].text;
    ExpectSameServer(served, it->second, sending_ms);
  }
  // Sorted by reply time.
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_LE(shown[i - 1]["ping"].number, shown[i]["ping"].number);
}

// Piped, the listing is tab-separated with every field whole; the summary
// goes to stderr.
TEST_F(EndToEndTest, PipedListingIsTabSeparatedAndWhole) {
  ASSERT_TRUE(
      StartSim({"--servers", "12", "--seed", "3", "--silent-percent", "0"}));
  const Finished run = Browse({"--players"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, line.find_last_not_of('\r') + 1),
            "PING\tNAME\tADDRESS\tMAP\tTYPE\tPLAYERS\tVERSION\tLOCK");
  std::map<std::string, std::vector<std::string>> rows;  // by address:port
  int player_rows = 0;
  for (; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');)
      fields.push_back(field);
    if (fields[0] == "player") {
      EXPECT_EQ(fields.size(), 6u) << line;
      ++player_rows;
      continue;
    }
    ASSERT_EQ(fields.size(), 8u) << line;
    rows[fields[2]] = fields;
  }
  std::size_t players = 0;
  for (const Json& served : manifest_) {
    const auto it = rows.find(served["address"].text + ":" +
                              std::to_string(served["port"].number));
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->second[1], served["hostname"].text) << "names whole";
    players += served["players"].items.size();
    for (const Json& player : served["players"].items)
      EXPECT_NE(run.out.find("\t" + player["name"].text + "\t"),
                std::string::npos);
  }
  EXPECT_EQ(static_cast<std::size_t>(player_rows), players);
  // No control byte reaches the output but tabs and line ends.
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    const char c = run.out[i];
    const bool allowed =
        c == '\n' || c == '\t' ||
        (c == '\r' && i + 1 < run.out.size() && run.out[i + 1] == '\n');
    EXPECT_TRUE(allowed || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  EXPECT_EQ(run.err.find("12 servers, "), 0u) << run.err;
}

TEST_F(EndToEndTest, FiltersAndPlayerId) {
  ASSERT_TRUE(
      StartSim({"--servers", "24", "--seed", "5", "--silent-percent", "0"}));
  const Finished ctf = Browse({"--json", "--gametype", "CTF"});
  ASSERT_EQ(ctf.status, 0);
  const std::vector<Json> shown = Shown(ctf);
  EXPECT_EQ(shown.size(), 3u);  // servers 7, 15 and 23 of 24
  for (const Json& s : shown) EXPECT_EQ(s["gametype_name"].text, "CTF");

  const Finished not_empty = Browse({"--json", "--not-empty", "--not-full"});
  for (const Json& s : Shown(not_empty)) {
    EXPECT_GT(s["numplayers"].number, 0);
    EXPECT_LT(s["numplayers"].number, s["maxplayers"].number);
  }

  // Each filter against what the simulator served, and all of them at once.
  const std::vector<Json> visible = Visible();
  const std::string some_name = visible[0]["hostname"].text.substr(0, 5);
  const std::string friend_name = visible[1]["players"].items.empty()
                                      ? std::string("nobody")
                                      : visible[1]["players"][0]["name"].text;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(c));
    return text;
  };
  auto count = [&](auto wanted) {
    std::size_t n = 0;
    for (const Json& s : visible) n += wanted(s) ? 1 : 0;
    return n;
  };
  auto has_friend = [&](const Json& s) {
    for (const Json& p : s["players"].items)
      if (lower(p["name"].text).find(lower(friend_name)) != std::string::npos)
        return true;
    return false;
  };
  struct Filter {
    std::vector<std::string> args;
    std::size_t expected;
  };
  const Filter filters[] = {
      {{"--name", lower(some_name)}, count([&](const Json& s) {
         return lower(s["hostname"].text).find(lower(some_name)) !=
                std::string::npos;
       })},
      {{"--player", friend_name}, count(has_friend)},
      {{"--no-locked"},
       [&] {
         std::size_t open = 0;
         for (const Json& s : Shown(Browse({"--json"})))
           open += s["lock"].number == 0 ? 1 : 0;
         return open;
       }()},
      {{"--max-ping", "100"},
       count([](const Json& s) { return s["delay_ms"].number < 90; })},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    SCOPED_TRACE(f.args[0]);
    const Finished run = Browse(args);
    ASSERT_EQ(run.status, 0) << run.err;
    if (f.args[0] == "--max-ping") {
      // Reply times wobble around the configured delays: only bounds.
      for (const Json& s : Shown(run)) EXPECT_LE(s["ping"].number, 100);
      EXPECT_GE(Shown(run).size(), f.expected);
    } else {
      EXPECT_EQ(Shown(run).size(), f.expected);
    }
  }
  const Finished reversed = Browse({"--json", "--reverse"});
  const std::vector<Json> backwards = Shown(reversed);
  for (std::size_t i = 1; i < backwards.size(); ++i)
    EXPECT_GE(backwards[i - 1]["ping"].number, backwards[i]["ping"].number);

  const Finished id = Browse({"--id"});
  ASSERT_EQ(id.status, 0);
  const std::string line = id.out.substr(0, id.out.find_first_of("\r\n"));
  ASSERT_EQ(line.size(), 12u) << id.out;
  EXPECT_EQ(line.substr(8), "FFFF");
}

// What the user sees for each fault: the exit status, a piece of the
// message, and how many servers are listed (-1: not checked).
struct FaultCase {
  const char* what;
  std::vector<std::string> sim_args;  // empty: no simulator at all
  int status;
  const char* message;
  int servers;
  bool or_no_list = false;  // an orderly end without a list is fine too
};

TEST_F(EndToEndTest, Faults) {
  const FaultCase cases[] = {
      {"master silent",
       {"--master-silent"},
       0,
       "localhost:28900 kept the connection open but sent no list within 3 s",
       0},
      {"master closes without a list",
       {"--master-close"},
       0,
       "localhost:28900 closed the connection without a list",
       0},
      // Under Wine a reset connection is sometimes reported as an orderly
      // close (recv gives 0) rather than an error: the refresh then ends
      // without a list instead of with code 2. Both are accepted there.
      {"master resets the connection",
       {"--master-reset"},
       12,
       "ms-browse: localhost:28900 broke the connection before sending a "
       "list",
       -1,
       UnderWine()},
      {"no master",
       {},
       14,
       "ms-browse: localhost:28900 refused the connection",
       -1},
      {"garbage without a message end",
       {"--garbage"},
       0,
       "localhost:28900 ",
       0},
      {"empty list",
       {"--empty-list"},
       0,
       "localhost:28900 sent a list of 0 servers",
       0},
      {"noise before the list", {"--master-noise"}, 0, "", 10},
      {"list in pieces", {"--master-split"}, 0, "", 10},
      {"oversize replies are lost", {"--oversize"}, 0, "", 7},
      {"2048-byte replies are read", {"--exact-2048"}, 0, "", 10},
      {"empty datagrams take no slot", {"--empty-datagram"}, 0, "", 7},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.reset();
    if (!c.sim_args.empty()) {
      std::vector<std::string> args = {"--servers", "10", "--silent-percent",
                                       "0"};
      args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
      ASSERT_TRUE(StartSim(args));
    }
    // With servers, the JSON is compared with what the simulator served.
    const bool json = c.servers > 0;
    long long sending_ms = -1;
    const Finished run = BrowseTraced(
        json ? std::vector<std::string>{"--json"} : std::vector<std::string>{},
        &sending_ms);
    if (c.or_no_list && run.status == 0) {
      EXPECT_NE(run.err.find("closed the connection without a list"),
                std::string::npos)
          << run.out << run.err;
      continue;
    }
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos)
        << run.out << run.err;
    if (json) {
      const std::vector<Json> shown = Shown(run);
      EXPECT_EQ(shown.size(), static_cast<std::size_t>(c.servers));
      const auto shown_by_address = ByAddress(shown);
      for (const Json& served : Visible()) {
        const auto it = shown_by_address.find(served["address"].text);
        ASSERT_NE(it, shown_by_address.end());
        ExpectSameServer(served, it->second, sending_ms);
      }
    }
  }
}

TEST_F(EndToEndTest, MoreThan128ServersListed) {
  ASSERT_TRUE(StartSim(
      {"--servers", "140", "--silent-percent", "0", "--delay-max", "20"}));
  const Finished run = Browse({"--json"});
  ASSERT_EQ(run.status, 0);
  const std::vector<Json> shown = Shown(run);
  EXPECT_EQ(shown.size(), 128u);
  const auto shown_by_address = ByAddress(shown);
  for (const Json& served : Visible(128))
    EXPECT_EQ(shown_by_address.count(served["address"].text), 1u);
}

// The summary says what was merged, dropped or cut, from the library's
// trace (piped, the summary is the line on stderr).
TEST_F(EndToEndTest, SummaryTellsWhatWasMergedDroppedOrCut) {
  struct Case {
    std::vector<std::string> sim_args;
    const char* summary;
  };
  const Case cases[] = {
      {{"--servers", "10", "--duplicate", "--delay-min", "5", "--delay-max",
        "200"},
       "duplicate repl"},
      {{"--servers", "10", "--oversize"},
       "10 listed, 7 answered, 0 silent, 3 replies over 2048 bytes dropped"},
      {{"--servers", "10", "--empty-datagram"},
       "10 listed, 7 answered, 0 silent, 3 empty replies dropped"},
      {{"--servers", "200", "--delay-max", "30"},
       "128 listed, 128 answered, 0 silent; the list named 72 more beyond "
       "the 128 queried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim_args[1] + " " + c.sim_args.back());
    sim_.reset();
    std::vector<std::string> args = {"--silent-percent", "0"};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    ASSERT_TRUE(StartSim(args));
    const Finished run = Browse({});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
  }
}

TEST_F(EndToEndTest, DuplicateRepliesAreShownOnce) {
  ASSERT_TRUE(
      StartSim({"--servers", "10", "--silent-percent", "0", "--duplicate",
                "--delay-min", "5", "--delay-max", "200"}));
  const Finished run = Browse({"--json"});
  ASSERT_EQ(run.status, 0);
  const std::vector<Json> shown = Shown(run);
  // Collecting stops once there are as many replies as queries, so a
  // server or two may not be heard; none is shown twice.
  EXPECT_GE(shown.size(), 5u);
  EXPECT_LT(shown.size(), 10u);
  EXPECT_EQ(ByAddress(shown).size(), shown.size());
}

// --watch piped: one complete JSON array per refresh and line, until
// Ctrl-C, which ends it with status 0.
TEST_F(EndToEndTest, WatchPrintsOneListingPerRefresh) {
  if (UnderWine()) GTEST_SKIP() << "signals are this machine's";
  ASSERT_TRUE(StartSim(
      {"--servers", "6", "--silent-percent", "0", "--delay-max", "20"}));
  std::vector<std::string> argv = BrowseCommand();
  argv.insert(argv.end(), {"--watch", "5", "--json"});
  Background watch(argv, "]");
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(watch.WaitForOutput("]\n", 2, 9000)) << watch.first_output();
  EXPECT_EQ(watch.Stop(), 0);
  const std::vector<Json> rounds = ParseJsonLines(watch.first_output());
  ASSERT_GE(rounds.size(), 2u);
  for (const Json& round : rounds) {
    EXPECT_EQ(round.kind, Json::Kind::kArray);
    EXPECT_EQ(round.items.size(), 6u);
  }
}

TEST_F(EndToEndTest, WatchAsksForAtLeastFiveSeconds) {
  const Finished run = Browse({"--watch", "2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--watch"), std::string::npos) << run.err;
}

TEST_F(EndToEndTest, UnusableMastersAreNamed) {
  if (!g_private_network)
    GTEST_SKIP() << "needs a private network namespace (root)";
  Finished run = Browse({"--master", "master.invalid"});
  EXPECT_EQ(run.status, 13);
  EXPECT_NE(
      run.err.find("the master's name 'master.invalid' could not be resolved"),
      std::string::npos)
      << run.err;

  run = Browse({"--master", "master.invalid:0"});
  EXPECT_EQ(run.status, 13);
  // The user typed --master (which reaches the library through
  // MS_CLIENT_MASTER): the sentence names what was typed.
  EXPECT_NE(run.err.find("--master names no usable master"), std::string::npos)
      << run.err;
}

// A dead master's address drops the connection attempt (a firewall rule in
// the tests' own network namespace): the refresh gives up on it within about
// 3 s instead of minutes, says so, and a second master serves the list.
TEST_F(EndToEndTest, ABlackholedMasterIsLeftForTheNext) {
  if (!g_private_network)
    GTEST_SKIP() << "needs a private network namespace (root)";
  ASSERT_EQ(std::system("iptables -C INPUT -p tcp --dport 28941 -j DROP "
                        "2>/dev/null || iptables -A INPUT -p tcp --dport "
                        "28941 -j DROP"),
            0)
      << "iptables is needed (scripts/deps.sh installs it)";
  ASSERT_TRUE(StartSim({"--servers", "6", "--silent-percent", "0"}));
  const std::string trace = TempFile("blackhole_trace");
  std::remove(trace.c_str());

  auto start = std::chrono::steady_clock::now();
  Finished run = Browse({"--master", "127.0.0.1:28941"});
  auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(run.status, 14) << run.out << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:28941 did not answer the connection "
                         "within 3 s"),
            std::string::npos)
      << run.err;
  EXPECT_LT(seconds, 8.0);

  start = std::chrono::steady_clock::now();
  run = Browse({"--master", "127.0.0.1:28941,127.0.0.1:28900", "--trace", trace,
                "--json"});
  seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Shown(run).size(), 6u);
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 8.0);
  EXPECT_NE(run.err.find("127.0.0.1:28900 served the list"), std::string::npos)
      << run.err;
  // The trace the user asked to keep.
  std::ifstream kept(trace);
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_NE(text.str().find("master 127.0.0.1:28941: connection timed out"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("result 0"), std::string::npos);
  std::remove(trace.c_str());
}

// How players on Windows choose their master: ms_client.ini beside the
// library. The host is started from another folder, the ini has the line
// ends Notepad writes, and it names a master on a port nothing else would
// ask (the simulator runs no master of its own, so the built-in one is
// refused): a refresh that lists the simulator's servers can only have
// come from the ini.
TEST_F(EndToEndTest, TheIniBesideTheLibraryNamesTheMaster) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(StartSim({"--no-master", "--servers", "8", "--seed", "11",
                        "--silent-percent", "0"}));
  std::vector<ListedServer> listed;
  for (const Json& s : manifest_)
    listed.push_back({ParseDottedAddress(s["address"].text),
                      static_cast<std::uint16_t>(s["port"].number)});
  LoopbackMaster master(MasterBehaviour::kSendAndClose,
                        EncodeListMessage(listed), 28951);
  ASSERT_TRUE(master.listening());

  const fs::path game = fs::path(g_scratch) / "game";
  const fs::path elsewhere = fs::path(g_scratch) / "elsewhere";
  fs::create_directories(game);
  fs::create_directories(elsewhere);
  // The host and the library together in the game's folder, as installed.
  std::vector<std::string> argv = BrowseCommand();
  const fs::path host = argv.back();
  argv.back() = (game / host.filename()).string();
  fs::copy_file(host, argv.back(), fs::copy_options::overwrite_existing);
  if (UnderWine()) {
    // ms-browse.exe loads ms_client.dll by name: beside itself first.
    fs::copy_file(host.parent_path() / "ms_client.dll", game / "ms_client.dll",
                  fs::copy_options::overwrite_existing);
  } else {
    fs::copy_file(MS_CLIENT_LIBRARY_PATH, game / "libms_client.so",
                  fs::copy_options::overwrite_existing);
    argv.push_back("--lib");
    argv.push_back((game / "libms_client.so").string());
  }
  {
    std::ofstream ini(game / "ms_client.ini", std::ios::binary);
    ini << "; our community's master\r\n[ms_client]\r\n"
           "master = 127.0.0.1:28951\r\n";
  }
  const std::string trace = TempFile("ini_trace");
  argv.push_back("--json");
  argv.push_back("--trace");
  argv.push_back(UnderWine() ? "Z:" + trace : trace);

  ::unsetenv("MS_CLIENT_MASTER");
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere);
  const Finished run = RunProgram(argv);
  fs::current_path(before);

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(master.last_request(), "001");
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("masters from ms_client.ini: 127.0.0.1:28951\n"),
            std::string::npos)
      << text.str();
  const auto shown = ByAddress(Shown(run));
  ASSERT_EQ(shown.size(), manifest_.size()) << run.out;
  for (const Json& served : manifest_) {
    const auto it = shown.find(served["address"].text);
    ASSERT_NE(it, shown.end()) << served["address"].text;
    EXPECT_EQ(it->second["hostname"].text, served["hostname"].text);
  }
  // Nothing was written where the host was started.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(EndToEndTest, SimulatorReportsATakenPort) {
  ASSERT_TRUE(StartSim({"--servers", "2"}));
  const Finished second =
      RunProgram({kSim, "--servers", "2", "--duration", "1"});
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.err.find("127.0.0.1:28900 is already in use"),
            std::string::npos);
}

TEST_F(EndToEndTest, OutputThatCannotBeWrittenIsAnError) {
  if (UnderWine()) GTEST_SKIP() << "/dev/full is this machine's";
  const std::string command =
      std::string(MS_BROWSE_PATH) + " --id >/dev/full 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(EndToEndTest, LibraryThatCannotBeLoaded) {
  const Finished run = Browse({"--lib", "/nonexistent/libms_client.so"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("cannot load /nonexistent/libms_client.so"),
            std::string::npos);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // Under netns_run the namespace is already private, and shared with what
  // was started beside the tests (Wine's server): stay in it.
  const char* ready = std::getenv("MS_TESTS_NETWORK_READY");
  ms::testing::g_private_network =
      (ready && *ready == '1') || ms::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  std::string pattern = ::testing::TempDir() + "ms_e2e_XXXXXX";
  if (!::mkdtemp(&pattern[0])) {
    std::perror("ms_e2e: cannot make a scratch folder");
    return 1;
  }
  ms::testing::g_scratch = pattern;
  // No favourites of the user's own join the listings.
  ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
  const int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(pattern);
  return status;
}
