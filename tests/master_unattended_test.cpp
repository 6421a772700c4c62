// ms-master running unattended, for real over loopback: game servers that
// register themselves by heartbeat, a second master that takes the first
// one's list, and a restart that lists what was known before, while the
// built library refreshes through it.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/master_client.h"
#include "support/process.h"

namespace ms::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Set by main: the tests have mounts of their own to fill a disk in.
bool g_private_mounts = false;
constexpr std::uint16_t kMasterPort = 28980;
constexpr std::uint16_t kHttpPort = 28981;
constexpr std::uint16_t kHeartbeatPort = 27980;
constexpr std::uint16_t kSecondMasterPort = 28982;
constexpr std::uint16_t kSecondHttpPort = 28983;

GameServer Server(std::uint32_t last_octet) {
  const auto port = static_cast<std::uint16_t>(27200 + last_octet);
  return {0x7F000000u + last_octet, port,
          "\\hostname\\Server " + std::to_string(last_octet) + "\\hostport\\" +
              std::to_string(port) + "\\numplayers\\1\\maxplayers\\8",
          0};
}

std::string Address(std::uint32_t last_octet) {
  return Dotted(0x7F000000u + last_octet) + ":" +
         std::to_string(27200 + last_octet);
}

std::string Heartbeat(std::uint16_t port, const std::string& game = "nolk",
                      bool going_down = false) {
  return "\\heartbeat\\" + std::to_string(port) + "\\gamename\\" + game +
         (going_down ? "\\statechanged\\2" : "");
}

// Every server of `servers` heartbeats once from its own socket.
void HeartbeatFromEach(MockGameServers& servers, bool going_down = false) {
  servers.SendFromEach(
      [going_down](const GameServer& s) {
        return Heartbeat(s.port, "nolk", going_down);
      },
      0x7F000001u, kHeartbeatPort);
}

// The value of one counter on the master's /metrics, -1 when absent.
long long Metric(std::uint16_t http_port, const std::string& name) {
  return MetricAt(http_port, name);
}

// True when nothing arrives at fd within ms.
bool NothingArrives(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

class UnattendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ms_unattended_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    state_ = (folder_ / "state.db").string();
    ::setenv("MS_CLIENT_MASTER",
             ("127.0.0.1:" + std::to_string(kMasterPort)).c_str(), 1);
    ASSERT_TRUE(library_.loaded()) << library_.error();
  }
  void TearDown() override {
    second_.reset();
    master_.reset();
    ::unsetenv("MS_CLIENT_MASTER");
    std::filesystem::remove_all(folder_);
  }

  // A master with no servers file: what it lists comes by heartbeat, from
  // peers or from its state file.
  static std::unique_ptr<Background> Master(
      std::uint16_t port, std::uint16_t http_port,
      const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {MS_MASTER_PATH,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--http",
                                     "127.0.0.1:" + std::to_string(http_port),
                                     "--probe-interval",
                                     "1",
                                     "--expire",
                                     "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    AddTestProbePorts(argv);
    return std::make_unique<Background>(StderrToStdout(argv),
                                        "ms-master: ready:");
  }
  bool StartMaster(std::vector<std::string> extra = {}) {
    extra.insert(
        extra.begin(),
        {"--heartbeat-listen", "127.0.0.1:" + std::to_string(kHeartbeatPort)});
    master_ = Master(kMasterPort, kHttpPort, extra);
    return master_->started();
  }

  // The addresses a refresh through the master lists.
  std::set<std::string> Refresh() { return library_.RefreshAddresses(); }

  // Asks the master at port until it lists `want`, for up to seconds.
  static bool ListBecomes(std::uint16_t port, const std::set<std::string>& want,
                          double seconds) {
    if (ListBecomesAt(port, want, seconds)) return true;
    std::string shown;
    for (const std::string& a : MasterListAt(port)) shown += a + " ";
    ADD_FAILURE() << "listed: " << shown;
    return false;
  }

  std::filesystem::path folder_;
  std::string state_;
  std::unique_ptr<Background> master_;
  std::unique_ptr<Background> second_;
  LoadedLibrary library_{MS_CLIENT_LIBRARY_PATH};
};

// The simulator's servers register by heartbeat (no servers file): the
// library lists exactly those that answer the master's probe. A heartbeat
// naming a port where nothing answers, or another game, is never listed,
// and its sender never hears from the master.
TEST_F(UnattendedTest, HeartbeatsRegisterAndOnlyAnsweringServersAreListed) {
  ASSERT_TRUE(StartMaster({"--gamename", "nolk"}));
  const std::string manifest = (folder_ / "manifest").string();
  Background sim(
      {MS_SIM_PATH, "--no-master", "--servers", "12", "--seed", "5",
       "--silent-percent", "25", "--delay-max", "50", "--manifest", manifest,
       "--heartbeat", "127.0.0.1:" + std::to_string(kHeartbeatPort)},
      "ms-sim: ready:");
  ASSERT_TRUE(sim.started());
  std::set<std::string> answering;
  std::size_t silent = 0;
  std::ifstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    const auto field = [&](const std::string& key) {
      const std::size_t at = line.find("\"" + key + "\":");
      const std::size_t from = at + key.size() + 3;
      return line.substr(from, line.find_first_of(",}", from) - from);
    };
    const std::string address = field("address");
    if (field("answers") == "true")
      answering.insert(address.substr(1, address.size() - 2) + ":" +
                       field("port"));
    else
      ++silent;
  }
  ASSERT_EQ(answering.size() + silent, 12u);
  ASSERT_GT(silent, 0u);

  // Nothing answers at the port this one names; this other one answers,
  // but for another game.
  const int dead = BoundUdp(0x7F000050u, 0);
  SendTo(dead, Heartbeat(27555), kHeartbeatPort);
  MockGameServers other_game({Server(0x51)});
  ASSERT_TRUE(other_game.ready());
  other_game.SendFromEach(
      [](const GameServer& s) { return Heartbeat(s.port, "another"); },
      0x7F000001u, kHeartbeatPort);
  const int garbage = BoundUdp(0x7F000052u, 0);
  SendTo(garbage, "\\status\\", kHeartbeatPort);

  EXPECT_TRUE(ListBecomes(kMasterPort, answering, 3))
      << master_->first_output();
  EXPECT_EQ(Refresh(), answering);
  // Past three more probe intervals: still exactly those.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(MasterListAt(kMasterPort), answering);
  EXPECT_EQ(Metric(kHttpPort, "ms_master_servers_probed"),
            static_cast<long long>(12 + 1))
      << "the simulator's and the dead port's";
  EXPECT_EQ(Metric(kHttpPort, "ms_master_heartbeats_other_game_total"), 1);
  EXPECT_EQ(Metric(kHttpPort, "ms_master_heartbeats_malformed_total"), 1);
  EXPECT_EQ(other_game.queries_seen(), 0) << "another game is not probed";
  EXPECT_TRUE(NothingArrives(dead, 0));
  EXPECT_TRUE(NothingArrives(garbage, 0));
  ::close(dead);
  ::close(garbage);

  // The simulator stops: its going-down heartbeats hasten its servers'
  // probes, and they leave as silent servers do, after five missed probes
  // (a forged going-down must not delist a server for one lost reply).
  const auto stop = Clock::now();
  EXPECT_EQ(sim.Stop(3000), 0);
  EXPECT_TRUE(ListBecomes(kMasterPort, {}, 9));
  EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(9500));
}

// Going down: a forged heartbeat (from the server's address, not its
// socket) changes nothing while the server answers; the real one, after
// the server stopped answering, takes it off at once.
TEST_F(UnattendedTest, OnlyAServerThatStopsAnsweringLeavesOnGoingDown) {
  ASSERT_TRUE(StartMaster());
  MockGameServers live({Server(2)});
  MockGameServers leaving({Server(3)});
  ASSERT_TRUE(live.ready() && leaving.ready());
  HeartbeatFromEach(live);
  HeartbeatFromEach(leaving);
  ASSERT_TRUE(ListBecomes(kMasterPort, {Address(2), Address(3)}, 3))
      << master_->first_output();

  const int forger = BoundUdp(0x7F000002u, 0);
  const int before = live.queries_seen();
  for (int i = 0; i < 20; ++i) {
    SendTo(forger, Heartbeat(27202, "nolk", true), kHeartbeatPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(MasterListAt(kMasterPort).count(Address(2)), 1u) << i;
  }
  // Twenty going-downs in two seconds: a probe each at most, and none
  // while one is out.
  EXPECT_LE(live.queries_seen() - before, 20 + 2);
  EXPECT_TRUE(NothingArrives(forger, 0));
  ::close(forger);

  leaving.StopAnswering();
  HeartbeatFromEach(leaving, true);
  const auto sent = Clock::now();
  // It leaves as any silent server does (five missed probes of 1 s):
  // going down hastens a probe, never decides alone.
  EXPECT_TRUE(ListBecomes(kMasterPort, {Address(2)}, 9));
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(9500));
  EXPECT_EQ(Refresh(), (std::set<std::string>{Address(2)}));
}

// Heartbeats spoofed from a real server's address fill its slots with
// ports where nothing answers; the real server still gets in once they
// have missed their probe, and they are forgotten after a few misses.
TEST_F(UnattendedTest, SpoofedHeartbeatsDoNotSquatAnAddress) {
  ASSERT_TRUE(StartMaster({"--servers-per-address", "8"}));
  MockGameServers real({Server(2)});
  ASSERT_TRUE(real.ready());
  const int spoofer = BoundUdp(0x7F000002u, 0);  // the real one's address
  ASSERT_GE(spoofer, 0);
  for (std::uint16_t p = 0; p < 8; ++p)
    SendTo(spoofer, Heartbeat(static_cast<std::uint16_t>(40000 + p)),
           kHeartbeatPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The real server heartbeats every half second, as a restarted one may.
  bool listed = false;
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (!listed && Clock::now() < until) {
    HeartbeatFromEach(real);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    listed = MasterListAt(kMasterPort).count(Address(2)) == 1;
  }
  EXPECT_TRUE(listed) << master_->first_output();
  ::close(spoofer);
  // The address still holds no more than its 8 candidates, the real one
  // among them.
  EXPECT_LE(Metric(kHttpPort, "ms_master_servers_probed"), 8);
  EXPECT_EQ(Metric(kHttpPort, "ms_master_servers_listed"), 1);
}

// Four addresses register 128 servers that claim to be full; 40 real
// servers on networks of their own, empty, register too. A player's
// refresh (the first 128 of the list) still finds every real one.
TEST_F(UnattendedTest, AFewBusyAddressesCannotHideTheRealServers) {
  ASSERT_TRUE(StartMaster());
  std::vector<GameServer> real;
  std::set<std::string> real_addresses;
  for (std::uint32_t i = 1; i <= 40; ++i) {
    const std::uint32_t address = 0x7F000002u + (i << 8);  // 127.0.i.2
    const auto port = static_cast<std::uint16_t>(27300 + i);
    real.push_back({address, port,
                    "\\hostname\\Real\\hostport\\" + std::to_string(port) +
                        "\\numplayers\\0\\maxplayers\\8",
                    0});
    real_addresses.insert(Dotted(address) + ":" + std::to_string(port));
  }
  std::vector<GameServer> fake;
  for (std::uint32_t a = 0; a < 4; ++a)
    for (std::uint16_t p = 0; p < 32; ++p)
      fake.push_back(
          {0x7FC80007u + (a << 8), static_cast<std::uint16_t>(28000 + p),
           "\\hostname\\Busy\\hostport\\" + std::to_string(28000 + p) +
               "\\numplayers\\16\\maxplayers\\16",
           0});
  MockGameServers reals(real);
  MockGameServers fakes(fake);
  ASSERT_TRUE(reals.ready() && fakes.ready());
  HeartbeatFromEach(fakes);
  HeartbeatFromEach(reals);
  const auto until = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < until && MasterListAt(kMasterPort).size() < 168)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(MasterListAt(kMasterPort).size(), 168u);
  const std::set<std::string> seen = Refresh();
  std::size_t real_seen = 0;
  for (const std::string& a : seen) real_seen += real_addresses.count(a);
  std::string shown;
  for (const std::string& a : seen) shown += a + " ";
  EXPECT_EQ(real_seen, 40u) << "a refresh saw " << shown;
}

// One address floods heartbeats naming thousands of ports: its candidates
// stop at --servers-per-address, the rate limit drops nearly all of the
// rest unparsed, and servers elsewhere still register and are listed.
TEST_F(UnattendedTest, AFloodFromOneAddressIsHeldToItsLimits) {
  ASSERT_TRUE(
      StartMaster({"--servers-per-address", "4", "--heartbeat-rate", "20"}));
  MockGameServers servers({Server(2), Server(3), Server(4)});
  ASSERT_TRUE(servers.ready());
  const int flood = BoundUdp(0x7F000063u, 0);
  const auto flood_start = Clock::now();
  std::thread flooding([flood] {
    for (int i = 0; i < 20000; ++i)
      SendTo(flood, Heartbeat(static_cast<std::uint16_t>(30000 + i)),
             kHeartbeatPort);
  });
  // Real servers heartbeat again now and then: one the kernel dropped in
  // the flood is followed by the next.
  for (int round = 0; round < 10; ++round) {
    HeartbeatFromEach(servers);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flooding.join();
  const double flood_s =
      std::chrono::duration<double>(Clock::now() - flood_start).count();
  EXPECT_TRUE(ListBecomes(kMasterPort, {Address(2), Address(3), Address(4)}, 3))
      << master_->first_output();
  EXPECT_EQ(Refresh(),
            (std::set<std::string>{Address(2), Address(3), Address(4)}));
  EXPECT_EQ(Metric(kHttpPort, "ms_master_servers_probed"), 3 + 4);
  const long long limited =
      Metric(kHttpPort, "ms_master_heartbeats_rate_limited_total");
  const long long refused =
      Metric(kHttpPort, "ms_master_heartbeats_refused_total");
  EXPECT_GE(refused, 1);
  // What the kernel did not drop was dropped by the rate: the flooder's
  // 4 candidates and its refusals fit a burst of 8 and 20 a second.
  EXPECT_GE(limited, 1000);
  EXPECT_LE(refused + 4, 8 + 20 * flood_s + 1) << flood_s << " s";
  EXPECT_TRUE(NothingArrives(flood, 0));
  EXPECT_TRUE(master_->WaitForOutput("--servers-per-address", 1, 1000));
  ::close(flood);
}

// A second master with --peer lists the first one's servers once they
// answer its own probe; masters that name each other pass on nothing that
// does not answer.
TEST_F(UnattendedTest, APeerListsTheFirstMastersServers) {
  ASSERT_TRUE(
      StartMaster({"--peer", "127.0.0.1:" + std::to_string(kSecondMasterPort),
                   "--peer-interval", "1"}));
  MockGameServers servers({Server(2), Server(3)});
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  const int dead = BoundUdp(0x7F000050u, 0);
  SendTo(dead, Heartbeat(27555), kHeartbeatPort);
  ::close(dead);
  ASSERT_TRUE(ListBecomes(kMasterPort, {Address(2), Address(3)}, 3));
  second_ = Master(
      kSecondMasterPort, kSecondHttpPort,
      {"--heartbeat-listen", "off", "--peer",
       "127.0.0.1:" + std::to_string(kMasterPort), "--peer-interval", "1"});
  ASSERT_TRUE(second_->started());
  EXPECT_TRUE(ListBecomes(kSecondMasterPort, {Address(2), Address(3)}, 3))
      << second_->first_output();
  EXPECT_TRUE(second_->WaitForOutput(
      "peer 127.0.0.1:" + std::to_string(kMasterPort) + ": list of 2 servers",
      1, 2000))
      << second_->first_output();
  // The dead port stays the first master's own candidate.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Metric(kSecondHttpPort, "ms_master_servers_probed"), 2);
  EXPECT_EQ(MasterListAt(kMasterPort),
            (std::set<std::string>{Address(2), Address(3)}));
  // The first master goes: no peer names the servers any more, but they
  // answer the second master's own probes, so it keeps them (past two
  // peer intervals and the 5 s forgetting tick).
  master_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(8000));
  EXPECT_EQ(MasterListAt(kSecondMasterPort),
            (std::set<std::string>{Address(2), Address(3)}))
      << second_->first_output();
  EXPECT_FALSE(second_->WaitForOutput("forgotten", 1, 0))
      << second_->first_output();
}

// A peer that fails and then answers again ends what may have been this
// master's own outage: it probes every server it knows at once, and says
// so; the peer's servers it did not list yet are probed at once too.
TEST_F(UnattendedTest, APeerThatAnswersAgainDrawsAProbeOfEveryServer) {
  second_ = Master(
      kSecondMasterPort, kSecondHttpPort,
      {"--heartbeat-listen", "off", "--peer",
       "127.0.0.1:" + std::to_string(kMasterPort), "--peer-interval", "1"});
  ASSERT_TRUE(second_->started());
  const std::string peer = "peer 127.0.0.1:" + std::to_string(kMasterPort);
  ASSERT_TRUE(second_->WaitForOutput(peer + ": ", 1, 3000))
      << second_->first_output();
  ASSERT_TRUE(StartMaster());
  MockGameServers servers({Server(2), Server(3)});
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  ASSERT_TRUE(ListBecomes(kMasterPort, {Address(2), Address(3)}, 3));
  EXPECT_TRUE(second_->WaitForOutput(
      "answering again: probing every server at once", 1, 3000))
      << second_->first_output();
  EXPECT_TRUE(ListBecomes(kSecondMasterPort, {Address(2), Address(3)}, 3))
      << second_->first_output();
}

// Killed outright and started again with its state file, the master lists
// what it knew before any new heartbeat comes (here none can: heartbeats
// are off). A file that is not its database is refused at start.
TEST_F(UnattendedTest, ARestartWithItsStateListsTheServersAgain) {
  ASSERT_TRUE(StartMaster({"--state", state_}));
  MockGameServers servers({Server(2), Server(3), Server(4)});
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  const std::set<std::string> all = {Address(2), Address(3), Address(4)};
  ASSERT_TRUE(ListBecomes(kMasterPort, all, 3));
  // The first batch goes within 5 s.
  const auto end = Clock::now() + std::chrono::seconds(8);
  while (Metric(kHttpPort, "ms_master_state_writes_total") < 1 &&
         Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  ASSERT_EQ(::kill(master_->pid(), SIGKILL), 0);
  master_->Stop(2000);
  master_ = Master(kMasterPort, kHttpPort,
                   {"--heartbeat-listen", "off", "--state", state_});
  ASSERT_TRUE(master_->started());
  // The whole list from the first request on: what was listed when it
  // stopped, not what has answered so far.
  EXPECT_EQ(MasterListAt(kMasterPort), all) << master_->first_output();
  EXPECT_NE(master_->first_output().find("3 of them listed when it stopped"),
            std::string::npos)
      << master_->first_output();
  EXPECT_EQ(Refresh(), all);
  EXPECT_NE(master_->first_output().find("3 servers stored"), std::string::npos)
      << master_->first_output();
  // What it learned before the kill is the page's history now: a server's
  // own chart comes from the state file.
  const std::string history =
      HttpGetAt(kHttpPort, "/servers/" + Address(3) + ".json");
  EXPECT_NE(history.find("\"address\":\"" + Address(3) + "\""),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("\"samples\":[{\"at\":"), std::string::npos)
      << history;
  EXPECT_NE(history.find("\"uptime_percent\":"), std::string::npos) << history;
  EXPECT_NE(
      HttpGetAt(kHttpPort, "/servers/10.0.0.1:1.json").find("\"samples\":[]"),
      std::string::npos)
      << "a server it never heard of has no samples";
  master_.reset();

  // Without a state file there is no history to give.
  master_ = Master(kMasterPort, kHttpPort, {"--heartbeat-listen", "off"});
  ASSERT_TRUE(master_->started());
  EXPECT_NE(HttpGetAt(kHttpPort, "/servers/" + Address(3) + ".json")
                .find("no history is kept"),
            std::string::npos);
  master_.reset();

  const std::string text = (folder_ / "notes.txt").string();
  std::ofstream(text) << "these are my notes, not a database\n";
  const Finished refused = RunProgram(
      {MS_MASTER_PATH, "--listen", "127.0.0.1:" + std::to_string(kMasterPort),
       "--heartbeat-listen", "off", "--state", text});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(text + " is not an ms-master state database"),
            std::string::npos)
      << refused.err;
  std::ifstream kept(text);
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, "these are my notes, not a database");
}

// The disk under the state file fills while the master runs (a small tmpfs
// of the test's own): one log line, the list still served from memory, and
// once there is room again what it kept is written: killed and restarted,
// it lists every server again.
TEST_F(UnattendedTest, AFullDiskCostsALogLineAndWhatWasKeptIsWrittenLater) {
  if (!g_private_mounts) GTEST_SKIP() << NoPrivateMounts();
  const std::string disk = (folder_ / "disk").string();
  std::filesystem::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string state = disk + "/state.db";
  ASSERT_TRUE(StartMaster({"--state", state}));

  const std::string filler = disk + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  std::vector<GameServer> many;
  std::set<std::string> all;
  for (std::uint32_t octet = 10; octet < 70; ++octet) {
    many.push_back(Server(octet));
    all.insert(Address(octet));
  }
  MockGameServers servers(many);
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  ASSERT_TRUE(ListBecomes(kMasterPort, all, 3));
  EXPECT_EQ(Refresh(), all) << "served from memory";

  // Two batches fail (they are 5 s apart); the log says so once.
  const auto end = Clock::now() + std::chrono::seconds(14);
  while (Metric(kHttpPort, "ms_master_state_write_failures_total") < 2 &&
         Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(Metric(kHttpPort, "ms_master_state_write_failures_total"), 2);
  master_->WaitForOutput("cannot write", 2, 200);
  const std::string& said = master_->first_output();
  const std::size_t first = said.find("cannot write " + state + ": ");
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("cannot write", first + 1), std::string::npos) << said;
  EXPECT_EQ(MasterListAt(kMasterPort), all);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(master_->WaitForOutput("again: caught up", 1, 8000))
      << master_->first_output();
  ASSERT_EQ(::kill(master_->pid(), SIGKILL), 0);
  master_->Stop(2000);
  master_ = Master(kMasterPort, kHttpPort,
                   {"--heartbeat-listen", "off", "--state", state});
  ASSERT_TRUE(master_->started());
  EXPECT_TRUE(ListBecomes(kMasterPort, all, 2)) << master_->first_output();
  EXPECT_NE(master_->first_output().find("60 servers stored"),
            std::string::npos)
      << master_->first_output();
  master_.reset();
}

// ms-sim --heartbeat goes on heartbeating every --heartbeat-interval until
// its --duration is over (it used to stop at the first interval), then
// says each server is going down.
TEST(SimulatorHeartbeats, EveryIntervalUntilItsEnd) {
  constexpr std::uint16_t kPort = 27981;
  const int receiver = BoundUdp(0x7F000001u, kPort);
  ASSERT_GE(receiver, 0);
  Background sim({MS_SIM_PATH, "--no-master", "--servers", "3", "--seed", "3",
                  "--heartbeat", "127.0.0.1:" + std::to_string(kPort),
                  "--heartbeat-interval", "1", "--duration", "4"},
                 "ms-sim: ready:");
  ASSERT_TRUE(sim.started());
  std::map<std::uint16_t, int> heartbeats;  // by source port
  std::set<std::uint16_t> going_down;
  const auto until = Clock::now() + std::chrono::seconds(9);
  while (Clock::now() < until && going_down.size() < 3) {
    if (NothingArrives(receiver, 200)) continue;
    char data[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(receiver, data, sizeof data, 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0) continue;
    const std::string text(data, static_cast<std::size_t>(n));
    const std::uint16_t port = ntohs(from.sin_port);
    if (text.find("\\statechanged\\2") != std::string::npos)
      going_down.insert(port);
    else
      ++heartbeats[port];
  }
  ::close(receiver);
  EXPECT_EQ(sim.Stop(3000), 0) << sim.first_output();
  ASSERT_EQ(heartbeats.size(), 3u);
  for (const auto& [port, count] : heartbeats) {
    // One at the start, then one each second of the four: at least three
    // rounds after the first.
    EXPECT_GE(count, 4) << port;
    EXPECT_LE(count, 5) << port;
    EXPECT_EQ(going_down.count(port), 1u) << port;
  }
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a network of its own, and mounts of its own (before any
  // thread, as the system asks).
  ms::testing::EnterPrivateNetwork();
  ms::testing::g_private_mounts = ms::testing::EnterPrivateMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
