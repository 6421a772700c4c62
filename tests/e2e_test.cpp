// The simulator and the command-line host together, over real loopback
// sockets: what the browser shows is what the simulator served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/server_list.h"
#include "protocol/wire.h"
#include "support/json_lines.h"
#include "support/loopback.h"
#include "support/process.h"
#include "trace/trace_records.h"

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

using Json = nlohmann::json;

// One value per non-empty line.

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
      const std::string fault = s.at("fault").get<std::string>();
      if (s.at("answers").get<bool>() && fault != "oversize" &&
          fault != "empty")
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
    std::uint32_t ms = 0;
    const std::optional<ms::TraceRecord> record = ms::ReadRecord(line, &ms);
    if (!record) continue;
    if (std::holds_alternative<ms::ListRecord>(*record)) list = ms;
    if (std::holds_alternative<ms::CollectingRecord>(*record)) sent = ms;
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
  SCOPED_TRACE(served.at("address").get<std::string>());
  EXPECT_EQ(shown.at("address"), served.at("address"));
  EXPECT_EQ(shown.at("hostport"), served.at("port"));
  for (const char* key :
       {"hostname", "mapname", "gametype", "maxplayers", "numplayers"})
    EXPECT_EQ(shown.at(key), served.at(key)) << key;
  EXPECT_EQ(shown.at("gamever"), "1.0.2.170");
  const Json& players = shown.at("players");
  ASSERT_EQ(players.size(), served.at("players").size());
  for (std::size_t p = 0; p < players.size(); ++p) {
    for (const char* key : {"name", "race", "score", "ping"})
      EXPECT_EQ(players.at(p).at(key), served.at("players").at(p).at(key))
          << key;
  }
  // The reply time covers the server's own delay, less the time the later
  // queries took to go out, since it counts from when the last query was
  // sent: microseconds natively, milliseconds under Wine (each send goes
  // through its server), up to a hundred and more under emulation. The
  // allowance is what this refresh measured, not a guess per environment.
  ASSERT_GE(sending_ms, 0) << "the trace tells the sending time";
  EXPECT_GE(
      shown.at("ping").get<long long>(),
      served.at("delay_ms").get<long long>() - sending_ms - kPingMarginMs);
  EXPECT_LT(shown.at("ping").get<long long>(),
            served.at("delay_ms").get<long long>() + 300);
}

// The servers of ms-browse --json: one JSON array.
std::vector<Json> Shown(const Finished& run) {
  const Json all = Json::parse(run.out);
  EXPECT_TRUE(all.is_array()) << run.out;
  return all.get<std::vector<Json>>();
}

std::map<std::string, Json> ByAddress(const std::vector<Json>& servers) {
  std::map<std::string, Json> map;
  for (const Json& s : servers) map[s.at("address").get<std::string>()] = s;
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
    const auto it =
        shown_by_address.find(served.at("address").get<std::string>());
    ASSERT_NE(it, shown_by_address.end())
        << served.at("address").get<std::string>();
    ExpectSameServer(served, it->second, sending_ms);
  }
  // Sorted by reply time.
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_LE(shown[i - 1].at("ping").get<long long>(),
              shown[i].at("ping").get<long long>());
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
    const auto it =
        rows.find(served.at("address").get<std::string>() + ":" +
                  std::to_string(served.at("port").get<long long>()));
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->second[1], served.at("hostname").get<std::string>())
        << "names whole";
    players += served.at("players").size();
    for (const Json& player : served.at("players"))
      EXPECT_NE(
          run.out.find("\t" + player.at("name").get<std::string>() + "\t"),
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
  for (const Json& s : shown) EXPECT_EQ(s.at("gametype_name"), "CTF");

  const Finished not_empty = Browse({"--json", "--not-empty", "--not-full"});
  for (const Json& s : Shown(not_empty)) {
    EXPECT_GT(s.at("numplayers").get<long long>(), 0);
    EXPECT_LT(s.at("numplayers").get<long long>(),
              s.at("maxplayers").get<long long>());
  }

  // Each filter against what the simulator served, and all of them at once.
  const std::vector<Json> visible = Visible();
  const std::string some_name =
      visible[0].at("hostname").get<std::string>().substr(0, 5);
  const std::string friend_name =
      visible[1].at("players").empty()
          ? std::string("nobody")
          : visible[1].at("players").at(0).at("name").get<std::string>();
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
    for (const Json& p : s.at("players"))
      if (lower(p.at("name").get<std::string>()).find(lower(friend_name)) !=
          std::string::npos)
        return true;
    return false;
  };
  struct Filter {
    std::vector<std::string> args;
    std::size_t expected;
  };
  const Filter filters[] = {
      {{"--name", lower(some_name)}, count([&](const Json& s) {
         return lower(s.at("hostname").get<std::string>())
                    .find(lower(some_name)) != std::string::npos;
       })},
      {{"--player", friend_name}, count(has_friend)},
      {{"--no-locked"},
       [&] {
         std::size_t open = 0;
         for (const Json& s : Shown(Browse({"--json"})))
           open += s.at("lock").get<long long>() == 0 ? 1 : 0;
         return open;
       }()},
      // 200 ms parts this population (delays up to 150, then from 213)
      // with room for a busy machine's scheduling on the near side.
      {{"--max-ping", "200"}, count([](const Json& s) {
         return s.at("delay_ms").get<long long>() < 150;
       })},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    SCOPED_TRACE(f.args[0]);
    const Finished run = Browse(args);
    ASSERT_EQ(run.status, 0) << run.err;
    if (f.args[0] == "--max-ping") {
      // Reply times wobble around the configured delays: only bounds.
      for (const Json& s : Shown(run))
        EXPECT_LE(s.at("ping").get<long long>(), 200);
      EXPECT_GE(Shown(run).size(), f.expected);
    } else {
      EXPECT_EQ(Shown(run).size(), f.expected);
    }
  }
  const Finished reversed = Browse({"--json", "--reverse"});
  const std::vector<Json> backwards = Shown(reversed);
  for (std::size_t i = 1; i < backwards.size(); ++i)
    EXPECT_GE(backwards[i - 1].at("ping").get<long long>(),
              backwards[i].at("ping").get<long long>());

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
  bool or_no_list = false;  // an orderly end without a list (7) is fine too
};

TEST_F(EndToEndTest, Faults) {
  const FaultCase cases[] = {
      {"master silent",
       {"--master-silent"},
       7,
       "localhost:28900 kept the connection open but sent no list within 3 s",
       0},
      {"master closes without a list",
       {"--master-close"},
       7,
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
       7,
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
    if (c.or_no_list && run.status == 7) {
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
        const auto it =
            shown_by_address.find(served.at("address").get<std::string>());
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
    EXPECT_EQ(shown_by_address.count(served.at("address").get<std::string>()),
              1u);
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
    EXPECT_TRUE(round.is_array());
    EXPECT_EQ(round.size(), 6u);
  }
}

TEST_F(EndToEndTest, WatchAsksForAtLeastFiveSeconds) {
  const Finished run = Browse({"--watch", "2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--watch"), std::string::npos) << run.err;
}

TEST_F(EndToEndTest, UnusableMastersAreNamed) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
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
// the tests' own network namespace). Alone, it is given up on within about
// 3 s instead of minutes, and the refresh says so. Named before a live
// master, it costs the refresh a quarter of a second, not 3 s: the live one
// is asked after 250 ms and its connection carries the exchange.
TEST_F(EndToEndTest, ABlackholedMasterIsLeftForTheNext) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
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
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(Shown(run).size(), 6u);
  EXPECT_NE(run.err.find("127.0.0.1:28941 did not answer the connection "
                         "within 0.25 s; 127.0.0.1:28900 served the list"),
            std::string::npos)
      << run.err;
  // The trace the user asked to keep: the dead master was given up when
  // the live one answered, and the list came well before the 3 s a connect
  // limit would have cost (by the library's own clock, whatever the host's
  // start-up costs).
  std::ifstream kept(trace);
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_NE(text.str().find("master 127.0.0.1:28941: connection given up"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("connection timed out"), std::string::npos)
      << text.str();
  long long list_ms = -1;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);)
    if (line.find(" list: ") != std::string::npos)
      list_ms = std::atoll(line.c_str());
  EXPECT_GE(list_ms, 250) << text.str();
  EXPECT_LT(list_ms, 2000) << text.str();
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
    listed.push_back({ParseDottedAddress(s.at("address").get<std::string>()),
                      s.at("port").get<std::uint16_t>()});
  ms_sim::MockMaster master({EncodeListMessage(listed)}, 28951);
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
    const auto it = shown.find(served.at("address").get<std::string>());
    ASSERT_NE(it, shown.end()) << served.at("address");
    EXPECT_EQ(it->second.at("hostname"), served.at("hostname"));
  }
  // Nothing was written where the host was started.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// What a client of ms-sim's master receives after its request: each read
// with the time since the request, and how the connection ended.
struct Exchange {
  enum class End { kClosed, kReset, kOpen };
  std::vector<std::pair<long long, std::string>> reads;
  End end = End::kOpen;
  std::string All() const {
    std::string all;
    for (const auto& read : reads) all += read.second;
    return all;
  }
};

// Watches for watch_ms at most, and no longer once max_bytes have come.
Exchange AskMaster(int watch_ms, std::size_t max_bytes) {
  Exchange exchange;
  // Timed from before the connection: the master's pauses run from its
  // accept, and this thread may be held up between its send and its clock.
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in master{};
  master.sin_family = AF_INET;
  master.sin_port = htons(ms::kMasterPort);
  master.sin_addr.s_addr = htonl(0x7F000001);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&master), sizeof master) != 0 ||
      ::send(fd, ms::kListRequest.data(), ms::kListRequest.size(),
             MSG_NOSIGNAL) != static_cast<ssize_t>(ms::kListRequest.size())) {
    ADD_FAILURE() << "no exchange with the master: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return exchange;
  }
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  std::size_t received = 0;
  while (elapsed_ms() < watch_ms && received < max_bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(watch_ms - elapsed_ms())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      exchange.end = n == 0 ? Exchange::End::kClosed : Exchange::End::kReset;
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
      break;
    }
    exchange.reads.push_back(
        {elapsed_ms(), std::string(buffer, static_cast<std::size_t>(n))});
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return exchange;
}

// Each master fault as a client of any kind meets it on the wire.
TEST_F(EndToEndTest, SimulatorMasterFaultsOnTheWire) {
  using End = Exchange::End;
  // The list of the 10 servers the simulator makes, byte for byte.
  auto list_of = [](const std::vector<Json>& manifest) {
    std::string text = "101 \\basic\\\\secure\\SIMSIM\x01";
    for (const Json& s : manifest)
      text += s.at("address").get<std::string>() + ":" +
              std::to_string(s.at("port").get<int>()) + "\n";
    return text + "\x02";
  };
  const std::string noise = "\\basic\\\\secure\\NOISE\x02";
  struct Case {
    const char* flag;  // nullptr: no fault
    int watch_ms;
    End end;
    // The bytes that come, and the least time after the request by which
    // the last of them can have come.
    std::function<void(const Exchange&, const std::string& list)> check;
  };
  const Case cases[] = {
      {nullptr, 2000, End::kClosed,
       [](const Exchange& e, const std::string& list) {
         EXPECT_EQ(e.All(), list);
       }},
      {"--master-silent", 400, End::kOpen,
       [](const Exchange& e, const std::string&) { EXPECT_EQ(e.All(), ""); }},
      {"--master-close", 2000, End::kClosed,
       [](const Exchange& e, const std::string&) { EXPECT_EQ(e.All(), ""); }},
      {"--master-reset", 2000, End::kReset,
       [](const Exchange& e, const std::string&) { EXPECT_EQ(e.All(), ""); }},
      {"--master-noise", 2000, End::kClosed,
       [&](const Exchange& e, const std::string& list) {
         EXPECT_EQ(e.All(), noise + list);
         // The list comes apart, after a pause.
         EXPECT_EQ(e.reads.front().second, noise);
         EXPECT_GE(e.reads.back().first, 50);
       }},
      {"--master-split", 2000, End::kClosed,
       [](const Exchange& e, const std::string& list) {
         EXPECT_EQ(e.All(), list);
         // Pieces of 40 bytes, 25 ms apart.
         EXPECT_GE(e.reads.size(), 2u);
         const long long pauses =
             (static_cast<long long>(list.size()) - 1) / 40;
         EXPECT_GE(e.reads.back().first, pauses * 25);
       }},
      {"--empty-list", 2000, End::kClosed,
       [](const Exchange& e, const std::string&) {
         EXPECT_EQ(e.All(), "101 \\basic\\\\secure\\SIMSIM\x01\x02");
       }},
      {"--garbage", 2000, End::kOpen,
       [](const Exchange& e, const std::string&) {
         EXPECT_GE(e.All().size(), 3u * 4096);
         EXPECT_EQ(e.All().find('\x02'), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "no fault");
    sim_.reset();
    std::vector<std::string> args = {"--servers", "10"};
    if (c.flag) args.push_back(c.flag);
    ASSERT_TRUE(StartSim(args));
    const Exchange exchange = AskMaster(c.watch_ms, 3 * 4096);
    EXPECT_EQ(static_cast<int>(exchange.end), static_cast<int>(c.end));
    c.check(exchange, list_of(manifest_));
  }
}

// --no-master leaves the master's port to another master, and
// --servers-file is the list that master needs.
TEST_F(EndToEndTest, SimulatorWithoutItsMasterServesAnotherMastersList) {
  const std::string file = TempFile("servers.txt");
  ASSERT_TRUE(StartSim({"--no-master", "--servers-file", file, "--servers", "6",
                        "--silent-percent", "0"}));
  EXPECT_NE(sim_->first_output().find("ready: no master, 6 game servers"),
            std::string::npos)
      << sim_->first_output();
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.front(), '#');
  std::string lines;
  for (const Json& s : manifest_) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, s.at("address").get<std::string>() + ":" +
                        std::to_string(s.at("port").get<int>()));
    lines += line + "\n";
  }
  EXPECT_FALSE(std::getline(in, line)) << line;

  const Finished alone = Browse({});
  EXPECT_EQ(alone.status, 14) << alone.err;
  EXPECT_NE(alone.err.find("refused the connection"), std::string::npos);

  MockMaster other({std::string("101 \x01") + lines + "\x02"});
  ASSERT_TRUE(other.listening());
  long long sending_ms = -1;
  const Finished run = BrowseTraced({"--json"}, &sending_ms);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto shown_by_address = ByAddress(Shown(run));
  EXPECT_EQ(shown_by_address.size(), 6u);
  for (const Json& served : Visible()) {
    const auto it =
        shown_by_address.find(served.at("address").get<std::string>());
    ASSERT_NE(it, shown_by_address.end());
    ExpectSameServer(served, it->second, sending_ms);
  }
}

// Every flag its manual describes is in --help, and nothing else; bad
// combinations are refused before anything is served.
TEST_F(EndToEndTest, SimulatorOptions) {
  const Finished help = RunProgram({kSim, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::set<std::string> in_help;
  std::istringstream help_lines(help.out);
  for (std::string line; std::getline(help_lines, line);) {
    if (line.compare(0, 3, "  -") != 0) continue;
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');)
      if (name.compare(0, 2, "--") == 0) in_help.insert(name);
  }
  std::set<std::string> in_manual;
  std::ifstream manual(MS_SIM_MANUAL);
  for (std::string line; std::getline(manual, line);) {
    // Options head their paragraphs: .B, .BI or .BR lines.
    if (line.compare(0, 2, ".B") != 0) continue;
    const std::size_t at = line.find("\\-\\-");
    if (at == std::string::npos) continue;
    std::string flag = "--";
    for (std::size_t i = at + 4; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        flag += '-';
        ++i;
      } else if (std::isalnum(static_cast<unsigned char>(line[i]))) {
        flag += line[i];
      } else {
        break;
      }
    }
    in_manual.insert(flag);
  }
  EXPECT_GE(in_manual.size(), 20u);
  EXPECT_EQ(in_help, in_manual) << help.out;

  const std::vector<std::vector<std::string>> refused = {
      {"--master-close", "--garbage"},
      {"--no-master", "--master-silent"},
      {"--oversize", "--duplicate"},
      {"--servers", "4001"},
      {"--delay-min", "10", "--delay-max", "5"},
      {"--silent-percent", "many"},
      {"--no-such-flag"},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::vector<std::string> argv = {kSim, "--duration", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished run = RunProgram(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("ms-sim: "), 0u) << run.err;
  }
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
