// ms-master for real: the built library refreshes through it over loopback
// while game servers come and go, the servers file changes and clients
// misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/master_fixture.h"
#include "support/process.h"

namespace ms::testing {
namespace {

TEST_F(MasterTest, ListsExactlyTheServersThatAnswer) {
  MockGameServers answering({Server(2), Server(3), Server(4)});
  ASSERT_TRUE(answering.ready());
  // 5 and 6 are in the file but nobody answers there.
  WriteServers("# test servers\n" + Line(2) + Line(3) + Line(4) + Line(5) +
               Line(6));
  ASSERT_TRUE(StartMaster());
  EXPECT_TRUE(MasterListBecomes({Address(2), Address(3), Address(4)}, 5))
      << master_->first_output();
  EXPECT_TRUE(Becomes({Address(2), Address(3), Address(4)}, 2));
  const std::string json =
      HttpGetShowing("/servers.json", "\"hostname\":\"Server 3\"");
  EXPECT_NE(json.find("\"hostname\":\"Server 3\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"candidates\":5"), std::string::npos) << json;
  const std::string metrics =
      HttpGetShowing("/metrics", "ms_master_servers_listed 3");
  EXPECT_NE(metrics.find("ms_master_servers_listed 3"), std::string::npos)
      << metrics;
  EXPECT_NE(HttpGet("/").find("<title>Game servers</title>"),
            std::string::npos);
}

TEST_F(MasterTest, AServerThatStopsAnsweringLeavesAndComesBack) {
  MockGameServers steady({Server(2)});
  auto flaky =
      std::make_unique<MockGameServers>(std::vector<GameServer>{Server(3)});
  WriteServers(Line(2) + Line(3));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(Becomes({Address(2), Address(3)}, 5)) << master_->first_output();
  // Gone from the master's list once its last two probes (1 s apart) went
  // unanswered: not at once, and within about three seconds.
  flaky.reset();
  const auto stopped = Clock::now();
  EXPECT_EQ(MasterList(), (std::set<std::string>{Address(2), Address(3)}));
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 6));
  EXPECT_GE(Clock::now() - stopped, std::chrono::milliseconds(1000))
      << "listed while one of its last 2 probes was answered";
  EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(4500));
  // Back with its next answer.
  flaky = std::make_unique<MockGameServers>(std::vector<GameServer>{Server(3)});
  ASSERT_TRUE(flaky->ready());
  EXPECT_TRUE(MasterListBecomes({Address(2), Address(3)}, 3));
  EXPECT_TRUE(Becomes({Address(2), Address(3)}, 2)) << master_->first_output();
  master_->WaitForOutput("stopped answering", 1, 2000);
  EXPECT_NE(master_->first_output().find(
                "127.0.0.3:27103 stopped answering: no longer listed"),
            std::string::npos)
      << master_->first_output();
}

// Three servers of the file go down at once (half of those listed, not
// more: the master does not doubt its own link): the log names each of
// them, though its lines come at most once a second, and so do the data
// and the page, and the log names them again when they come back.
TEST_F(MasterTest, TheServersThatGoDownAreNamed) {
  MockGameServers steady({Server(2), Server(7), Server(8)});
  auto flaky = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  WriteServers(Line(2) + Line(3) + Line(4) + Line(5) + Line(6) + Line(7) +
               Line(8));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(MasterListBecomes(
      {Address(2), Address(3), Address(4), Address(5), Address(7), Address(8)},
      5))
      << master_->first_output();
  flaky.reset();
  ASSERT_TRUE(MasterListBecomes({Address(2), Address(7), Address(8)}, 6));
  for (int server : {3, 4, 5})
    EXPECT_TRUE(master_->WaitForOutput(Address(server), 2, 3000))
        << Address(server) << " not named twice in:\n"
        << master_->first_output();
  const std::string output = master_->first_output();
  EXPECT_NE(output.find("stopped answering: no longer listed"),
            std::string::npos)
      << output;
  const std::string json =
      HttpGetShowing("/servers.json", "\"state\":\"not answering\"");
  // Each candidate's object in "not_answering", as the master wrote it.
  const auto state_of = [&json](int server) {
    const std::size_t at =
        json.find("{\"address\":\"" + Address(server) + "\"");
    if (at == std::string::npos) return std::string("unnamed");
    const std::string object = json.substr(at, json.find('}', at) - at);
    const std::size_t state = object.find("\"state\":\"");
    return object.substr(state + 9, object.find('"', state + 9) - state - 9);
  };
  for (int server : {3, 4, 5})
    EXPECT_EQ(state_of(server), "not answering") << json;
  EXPECT_EQ(state_of(6), "new") << "never answered";
  const std::string page = HttpGet("/");
  for (int server : {3, 4, 5, 6})
    EXPECT_NE(page.find("<span class=\"down-address\">" + Address(server)),
              std::string::npos)
        << Address(server);
  flaky = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  ASSERT_TRUE(MasterListBecomes(
      {Address(2), Address(3), Address(4), Address(5), Address(7), Address(8)},
      5));
  for (int server : {3, 4, 5})
    EXPECT_TRUE(master_->WaitForOutput(Address(server), 3, 3000))
        << Address(server) << " not named as back in:\n"
        << master_->first_output();
}

// More than half of the listed servers fall silent at once: the master
// takes the fault to be its own, keeps all of them listed and says so once
// (log, page, metrics); when they answer again it says that too, and a
// server that then dies alone leaves as usual. Log lines carry the time.
TEST_F(MasterTest, WhenMostServersFallSilentAtOnceTheMasterDoubtsItself) {
  MockGameServers steady({Server(2)});
  auto silent = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  WriteServers(Line(2) + Line(3) + Line(4) + Line(5));
  ASSERT_TRUE(StartMaster());
  const std::set<std::string> all = {Address(2), Address(3), Address(4),
                                     Address(5)};
  ASSERT_TRUE(MasterListBecomes(all, 5)) << master_->first_output();
  silent.reset();
  EXPECT_TRUE(master_->WaitForOutput("this master's own link", 1, 6000))
      << master_->first_output();
  // Well past two missed probes a second apart: all still listed.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(MasterList(), all) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(
      HttpGetShowing("/metrics", "ms_master_panic 1").find("ms_master_panic 1"),
      std::string::npos);
  EXPECT_NE(HttpGetShowing("/", "id=\"panic\"").find("id=\"panic\""),
            std::string::npos);
  silent = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  ASSERT_TRUE(silent->ready());
  EXPECT_TRUE(master_->WaitForOutput("replies are back", 1, 4000))
      << master_->first_output();
  EXPECT_NE(
      HttpGetShowing("/metrics", "ms_master_panic 0").find("ms_master_panic 0"),
      std::string::npos);
  const std::string output = master_->first_output();
  std::size_t said = 0;
  for (std::size_t at = output.find("this master's own link");
       at != std::string::npos;
       at = output.find("this master's own link", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << output;
  EXPECT_EQ(output.find("no longer listed"), std::string::npos) << output;
  // Each line of the log begins with the time, as 2026-12-13T05:14:00.123Z.
  const std::size_t line = output.find("Z ms-master: replies are back");
  ASSERT_NE(line, std::string::npos) << output;
  ASSERT_GE(line, 23u);
  const std::string stamp = output.substr(line - 23, 24);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  // One dies alone: it leaves.
  steady.StopAnswering();
  EXPECT_TRUE(MasterListBecomes({Address(3), Address(4), Address(5)}, 6))
      << master_->first_output();
}

// Under the system journal (which sets JOURNAL_STREAM and stamps every
// line itself) the log lines carry no time of their own.
TEST_F(MasterTest, TheJournalGetsLinesWithoutTime) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ::setenv("JOURNAL_STREAM", "8:12345", 1);
  const bool started = StartMaster();
  ::unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(started);
  ASSERT_TRUE(master_->WaitForOutput("answers: listed", 1, 3000))
      << master_->first_output();
  std::istringstream lines(master_->first_output());
  int said = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("ms-master: ", 0), 0u) << line;
    ++said;
  }
  EXPECT_GE(said, 2);
}

TEST_F(MasterTest, AReloadAddsAndRemovesAndABadFileKeepsTheList) {
  MockGameServers servers({Server(2), Server(3), Server(4)});
  WriteServers(Line(2) + Line(3));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(Becomes({Address(2), Address(3)}, 5));
  WriteServers(Line(3) + Line(4) + "# 2 retired\n");
  EXPECT_TRUE(MasterListBecomes({Address(3), Address(4)}, 5));
  EXPECT_TRUE(Becomes({Address(3), Address(4)}, 2));
  EXPECT_TRUE(
      master_->WaitForOutput("added 1 (127.0.0.4:27104), removed 1 "
                             "(127.0.0.2:27102)",
                             1, 2000))
      << master_->first_output();
  // A typo: the file is refused whole, with its line, and the list stays.
  WriteServers(Line(3) + "127.0.0.4:27104x\n");
  EXPECT_TRUE(master_->WaitForOutput("line 2: port is not 1 to 65535", 1, 3000))
      << master_->first_output();
  EXPECT_EQ(MasterList(), (std::set<std::string>{Address(3), Address(4)}));
}

// A SIGHUP says what it did and what came of it at once, a reload is
// counted, and the log counts in words ("1 candidate").
TEST_F(MasterTest, ASighupSaysWhatItDidAndIsCounted) {
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  EXPECT_NE(master_->first_output().find("ready: 1 candidate, listening"),
            std::string::npos)
      << master_->first_output();
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  WriteServers(Line(2) + Line(3));
  ASSERT_EQ(::kill(master_->pid(), SIGHUP), 0);
  const auto sent = Clock::now();
  ASSERT_TRUE(master_->WaitForOutput("added 1 (127.0.0.3:27103)", 1, 3000))
      << master_->first_output();
  // Said in the same second, not held back for the next.
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(900));
  EXPECT_NE(master_->first_output().find("SIGHUP: reading " + servers_file_),
            std::string::npos)
      << master_->first_output();
  EXPECT_EQ(master_->first_output().find("1 more reload events"),
            std::string::npos);
  EXPECT_NE(HttpGetShowing("/metrics", "ms_master_reloads_total 1")
                .find("ms_master_reloads_total 1\n"),
            std::string::npos);
  // A bad file is counted apart, and the list stays.
  WriteServers(Line(2) + "127.0.0.3:27103x\n");
  EXPECT_NE(HttpGetShowing("/metrics", "ms_master_reload_failures_total 1")
                .find("ms_master_reload_failures_total 1\n"),
            std::string::npos);
}

// What a mistyped command line gets: exit 2 and a sentence naming the
// option and what is wanted, never the help and a start that does nothing.
TEST(MasterCommandLineTest, MistakesAreBadUsageAndSaidSo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{"-http", "127.0.0.1:8090"},
       2,
       "-http: options start with two dashes: --http"},
      {{"-servers", "x"}, 2, "two dashes: --servers"},
      {{"--htp", "127.0.0.1:8090"},
       2,
       "unknown option --htp; did you mean --http?"},
      {{"--no-such-thing"}, 2, "unknown option --no-such-thing"},
      {{"--http", "8080"},
       2,
       "--http 8080: ADDRESS:PORT with a numeric address is wanted"},
      {{"--http", "localhost:8080"}, 2, "ADDRESS:PORT with a numeric address"},
      {{"--heartbeat-listen", "27900"},
       2,
       "--heartbeat-listen 27900: ADDRESS:PORT with a numeric IPv4 address is "
       "wanted"},
      {{"--heartbeat-listen", "[::1]:27900"}, 2, "numeric IPv4 address"},
      {{"--listen", "127.0.0.1:28900x"},
       2,
       "ADDRESS:PORT with a numeric address"},
      {{"--probe-ports", "1000-2000"},
       2,
       "--probe-ports 1000-2000: LOW-HIGH within 1024-65535, at least 256 "
       "ports, is wanted"},
      {{"--probe-ports", "40000-40100"}, 2, "at least 256 ports"},
      {{"--probe-ports", "40000"}, 2, "LOW-HIGH within 1024-65535"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"/usr/bin/timeout", "5", MasterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = RunProgram(argv);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.status != 0) {
      EXPECT_EQ(run.out, "") << "no help for a mistake";
    }
  }
}

TEST_F(MasterTest, MisbehavingClientsDoNotStopService) {
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2) + Line(3));
  ASSERT_TRUE(StartMaster({"--per-address", "4"}));
  ASSERT_TRUE(Becomes({Address(2), Address(3)}, 5));

  std::vector<int> held;
  // Garbage, then nothing at all, from one address each.
  const int garbage = ConnectFrom(0x7F000051u, kMasterPort);
  ASSERT_GE(garbage, 0);
  (void)!::write(garbage, "GET / HTTP/1.0\r\n\r\n", 18);
  held.push_back(garbage);
  const int silent = ConnectFrom(0x7F000052u, kMasterPort);
  held.push_back(silent);
  // Ten connections from one address, each with a request it never ends:
  // four are let in, the rest closed at once.
  for (int i = 0; i < 10; ++i) {
    const int fd = ConnectFrom(0x7F000053u, kMasterPort);
    if (fd >= 0) (void)!::write(fd, "0", 1);
    held.push_back(fd);
  }
  // 10 MB from another, as fast as it goes.
  std::thread flood([] {
    const int fd = ConnectFrom(0x7F000054u, kMasterPort);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 160 && fd >= 0; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    if (fd >= 0) ::close(fd);
  });

  // The library is still served, at once.
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(Refresh(), (std::set<std::string>{Address(2), Address(3)}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
  // A slow link: the request comes in pieces and is still answered, and
  // others are served while its end is awaited.
  const int slow = ConnectFrom(0x7F000055u, kMasterPort);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, "0", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto meanwhile = Clock::now();
  EXPECT_EQ(Refresh(), (std::set<std::string>{Address(2), Address(3)}));
  EXPECT_LT(Clock::now() - meanwhile, std::chrono::milliseconds(1500));
  ASSERT_EQ(::write(slow, "01", 2), 2);
  const std::string answer = ReadToClose(slow);
  EXPECT_EQ(answer.substr(0, 3), "101");
  EXPECT_NE(answer.find(Address(2) + "\n"), std::string::npos);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), '\x02');
  flood.join();
  // The garbage sender got no answer: its connection is closed (reset,
  // as what it sent was never read).
  char byte;
  EXPECT_LE(::read(garbage, &byte, 1), 0);
  const std::string metrics = HttpGet("/metrics");
  EXPECT_NE(metrics.find("ms_master_connections_refused_total 6"),
            std::string::npos)
      << metrics;
  // A signal ends it cleanly while clients still hold connections: the
  // listeners close, open exchanges get a second, then it exits.
  const auto stop = Clock::now();
  EXPECT_EQ(master_->Stop(5000), 0);  // -2: still running after 5 s
  EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(2500));
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

// The request is judged on the bytes that came so far, whether they came
// before the accept or later: a beginning of "001" waits for the rest, and
// anything else is refused at once, well before the 5 s deadline.
TEST_F(MasterTest, ARequestIsJudgedOnTheBytesThatCame) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  struct Case {
    std::vector<std::string> pieces;  // sent 50 ms apart
    bool answered;
  };
  const Case cases[] = {
      {{"001"}, true},         {{"0", "01"}, true}, {{"00", "1"}, true},
      {{"0", "0", "1"}, true}, {{"1"}, false},      {{"0", "x"}, false},
      {{"00", "2"}, false},    {{"002"}, false},    {{"GET"}, false},
  };
  std::uint32_t source = 0x7F000070u;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& piece : c.pieces) shown += "[" + piece + "]";
    SCOPED_TRACE(shown);
    const int fd = ConnectFrom(source++, kMasterPort);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A beginning of the request is held open while the rest is due.
        EXPECT_FALSE(ClosedWithin(fd, 0));
      }
      ASSERT_EQ(::write(fd, c.pieces[i].data(), c.pieces[i].size()),
                static_cast<ssize_t>(c.pieces[i].size()));
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1) << "neither answered nor closed in 1 s";
    const std::string answer = ReadToClose(fd);
    if (c.answered) {
      EXPECT_EQ(answer.substr(0, 3), "101");
      EXPECT_NE(answer.find(Address(2) + "\n"), std::string::npos);
      EXPECT_EQ(answer.back(), '\x02');
    } else {
      EXPECT_EQ(answer, "");
    }
  }
  // A beginning that is never ended waits for the deadline, not less.
  const int half = ConnectFrom(source, kMasterPort);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::write(half, "00", 2), 2);
  EXPECT_FALSE(ClosedWithin(half, 1000));
  EXPECT_TRUE(ClosedWithin(half, 6000));
  ::close(half);
  EXPECT_NE(HttpGetShowing("/metrics", "ms_master_connections_dropped_total 6")
                .find("ms_master_connections_dropped_total 6"),
            std::string::npos);
}

// A community with thousands of live servers: the list is larger than one
// send takes on a fresh connection, and the rest follows from the loop.
TEST_F(MasterTest, AListLargerThanOneSendArrivesWhole) {
  rlimit files{};  // a socket per game server
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 5000) GTEST_SKIP() << "needs 5000 descriptors";
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<GameServer> many;
  std::string file;
  std::set<std::string> all;
  std::size_t expected_size = 6;  // "101", a byte, 0x01 ... 0x02
  for (std::uint32_t i = 0; i < 4000; ++i) {
    const std::uint32_t address = 0x7F010000u + ((i / 250) << 8) + i % 250 + 1;
    many.push_back({address, 27000, "\\hostname\\x\\hostport\\27000", 0});
    file += Dotted(address) + ":27000\n";
    all.insert(Dotted(address) + ":27000");
    expected_size += Dotted(address).size() + 7;
  }
  MockGameServers servers(many);
  ASSERT_TRUE(servers.ready());
  WriteServers(file);
  // Late replies (one thread answers them all) must not expire anyone.
  ASSERT_TRUE(StartMaster({}, "32"));
  // Every address, ended by 0x02 (a cut list misses its tail).
  ASSERT_TRUE(MasterListBecomes(all, 10));
  // A client on a link of small segments with a small receive window
  // takes the list a piece at a time: the system's send buffer for such a
  // connection holds only part of it, and the master writes the rest as
  // the client reads.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int window = 4096;
  const int segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kMasterPort);
  remote.sin_addr.s_addr = htonl(0x7F000001u);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote),
            0);
  ASSERT_EQ(::write(fd, "001", 3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string text = ReadToClose(fd);
  EXPECT_EQ(text.size(), expected_size);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\x02');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4000);
}

// A reload names a server whose name the resolver takes long to look up
// (every DNS query dropped: about 10 s on Linux's defaults): clients are
// answered meanwhile, the list stays, and a signal still ends the master at
// once.
TEST_F(MasterTest, ASlowResolverDoesNotHoldUpClients) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  // The system's name servers become addresses of this namespace's
  // loopback, where their queries are dropped unanswered.
  const std::string problem = ShellProblem(
      "for ns in $(awk '/^nameserver/ {print $2}' "
      "/etc/resolv.conf) 127.0.0.1; do "
      "ip addr add \"$ns\" dev lo 2>/dev/null; done; "
      "iptables -A INPUT -p udp --dport 53 -j DROP && "
      "iptables -A INPUT -p tcp --dport 53 -j DROP");
  if (!problem.empty()) GTEST_SKIP() << problem;
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  WriteServers(Line(2) + Line(3) + "slow-to-resolve.example.org:27000\n");
  // The file is seen within a second; its lookup takes far longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(Refresh(), (std::set<std::string>{Address(2)}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(master_->Stop(2500), 0);
}

// IPv6 clients are counted by /64, the block one subscriber holds: two
// addresses of one block share its count, another block has its own.
TEST_F(MasterTest, IPv6ClientsAreLimitedPerBlock) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  const std::string problem = ShellProblem(
      "ip -6 addr add 2001:db8:1::1/128 dev lo nodad && "
      "ip -6 addr add 2001:db8:1::2/128 dev lo nodad && "
      "ip -6 addr add 2001:db8:2::1/128 dev lo nodad");
  if (!problem.empty()) GTEST_SKIP() << problem;
  WriteServers("");
  ASSERT_TRUE(StartMaster({"--per-address", "2", "--listen",
                           "[::1]:" + std::to_string(kMasterPort6)}));
  // Each sends one byte of a request it does not finish: held open.
  auto held_from = [](const char* source) {
    const int fd = ConnectFrom6(source);
    if (fd >= 0) (void)!::write(fd, "0", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fd;
  };
  const int a1 = held_from("2001:db8:1::1");
  const int a2 = held_from("2001:db8:1::1");
  const int a3 = held_from("2001:db8:1::2");  // the block's third
  const int b1 = held_from("2001:db8:2::1");
  const int b2 = held_from("2001:db8:2::1");
  ASSERT_TRUE(a1 >= 0 && a2 >= 0 && a3 >= 0 && b1 >= 0 && b2 >= 0);
  EXPECT_TRUE(ClosedWithin(a3, 1000));
  for (int fd : {a1, a2, b1, b2}) EXPECT_FALSE(ClosedWithin(fd, 100));
  EXPECT_NE(HttpGet("/metrics").find("ms_master_connections_refused_total 1\n"),
            std::string::npos);
  for (int fd : {a1, a2, a3, b1, b2}) ::close(fd);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a namespace of its own.
  if (ms::testing::EnterPrivateNetwork())
    ::setenv("MS_TESTS_IN_NAMESPACE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
