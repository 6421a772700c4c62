// ms-master's heartbeats, for real over loopback: game servers (the
// simulator's among them) that register themselves, heartbeats for a port
// where nothing answers or for another game, spoofed heartbeats at the
// caps, floods from one address, and the simulator's own heartbeating.
#include <map>

#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class HeartbeatsE2eTest : public MasterFixture {};

// The simulator's servers register by heartbeat (no servers file): the
// library lists exactly those that answer the master's probe. A heartbeat
// naming a port where nothing answers, or another game, is never listed,
// and its sender never hears from the master.
TEST_F(HeartbeatsE2eTest, HeartbeatsRegisterAndOnlyAnsweringServersAreListed) {
  ASSERT_TRUE(StartHeartbeatMaster({"--gamename", "nolk"}));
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
  EXPECT_EQ(Metric("ms_master_servers_probed"), static_cast<long long>(12 + 1))
      << "the simulator's and the dead port's";
  EXPECT_EQ(Metric("ms_master_heartbeats_other_game_total"), 1);
  EXPECT_EQ(Metric("ms_master_heartbeats_malformed_total"), 1);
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

// Heartbeats spoofed from a real server's address fill its slots with
// ports where nothing answers; the real server still gets in once they
// have missed their probe, and they are forgotten after a few misses.
TEST_F(HeartbeatsE2eTest, SpoofedHeartbeatsDoNotSquatAnAddress) {
  ASSERT_TRUE(StartHeartbeatMaster({"--servers-per-address", "8"}));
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
  EXPECT_LE(Metric("ms_master_servers_probed"), 8);
  EXPECT_EQ(Metric("ms_master_servers_listed"), 1);
}

// A hundred spoofed senders name a server each where nothing answers, and
// go on naming it every two seconds: at --max-servers 50 the table is full
// of them after each round and the rest keep knocking. They never
// answered, so none of them keeps out the real server that heartbeats now
// (not even kept for 32 unanswered probes, so that only giving way at the
// cap can let it in): it is listed within a few probe intervals, and the
// table never grows past its cap.
TEST_F(HeartbeatsE2eTest, SpoofedHeartbeatsAtTheCapDoNotKeepOutARealServer) {
  ASSERT_TRUE(
      StartPolledMaster({"--max-servers", "50", "--unverified-probes", "32"}));
  MockGameServers real({Server(2)});
  ASSERT_TRUE(real.ready());
  std::vector<int> spoofers;
  for (std::uint32_t i = 1; i <= 100; ++i) {
    spoofers.push_back(BoundUdp(kSpoofedNet + 0x100 + i, 0));  // 127.44.1.i
    ASSERT_GE(spoofers.back(), 0);
  }
  std::atomic<bool> spoofing{true};
  std::thread spoof([&] {
    while (spoofing) {
      for (int fd : spoofers)
        SendTo(fd, Heartbeat(kSpoofedPort), kHeartbeatPort);
      for (int i = 0; i < 20 && spoofing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(CandidatesReach(50, 5)) << master_->first_output();

  const double took = ListedDespiteTheCap(real, 50, 15);
  spoofing = false;
  spoof.join();
  EXPECT_GE(took, 0) << "never listed\n" << master_->first_output();
  EXPECT_LT(took, 8) << "listed after " << took << " s";
  EXPECT_EQ(MasterListAt(kMasterPort),
            (std::set<std::string>{Address(real.servers().front())}));
  EXPECT_GE(Metric("ms_master_heartbeats_refused_total"), 1);
  EXPECT_TRUE(master_->WaitForOutput("as --max-servers allows", 1, 1000))
      << master_->first_output();
  for (int fd : spoofers) {
    EXPECT_TRUE(NothingArrives(fd, 0)) << "the master answered a spoofer";
    ::close(fd);
  }
}

// Four addresses register 128 servers that claim to be full; 40 real
// servers on networks of their own, empty, register too. A player's
// refresh (the first 128 of the list) still finds every real one.
TEST_F(HeartbeatsE2eTest, AFewBusyAddressesCannotHideTheRealServers) {
  ASSERT_TRUE(StartHeartbeatMaster());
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
TEST_F(HeartbeatsE2eTest, AFloodFromOneAddressIsHeldToItsLimits) {
  ASSERT_TRUE(StartHeartbeatMaster(
      {"--servers-per-address", "4", "--heartbeat-rate", "20"}));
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
  EXPECT_EQ(Metric("ms_master_servers_probed"), 3 + 4);
  const long long limited = Metric("ms_master_heartbeats_rate_limited_total");
  const long long refused = Metric("ms_master_heartbeats_refused_total");
  EXPECT_GE(refused, 1);
  // What the kernel did not drop was dropped by the rate: the flooder's
  // 4 candidates and its refusals fit a burst of 8 and 20 a second.
  EXPECT_GE(limited, 1000);
  EXPECT_LE(refused + 4, 8 + 20 * flood_s + 1) << flood_s << " s";
  EXPECT_TRUE(NothingArrives(flood, 0));
  EXPECT_TRUE(master_->WaitForOutput("--servers-per-address", 1, 1000));
  ::close(flood);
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
