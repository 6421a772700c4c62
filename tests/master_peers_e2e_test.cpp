// ms-master's peers, for real over loopback: a second master that takes
// the first one's list, a peer that answers again, and a peer naming far
// more servers than the cap, or lines no game server can be at.
#include "protocol/wire.h"
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class PeersE2eTest : public MasterFixture {};

// A peer's list message naming these lines as they are written.
std::string PeerList(const std::vector<std::string>& lines) {
  std::string text = std::string(kListTag) + kListTagPad + kHeadEnd;
  for (const std::string& line : lines) text += line + "\n";
  return text + kMessageEnd;
}

// A second master with --peer lists the first one's servers once they
// answer its own probe; masters that name each other pass on nothing that
// does not answer.
TEST_F(PeersE2eTest, APeerListsTheFirstMastersServers) {
  ASSERT_TRUE(StartHeartbeatMaster(
      {"--peer", "127.0.0.1:" + std::to_string(kSecondMasterPort),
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
  EXPECT_EQ(MetricAt(kSecondHttpPort, "ms_master_servers_probed"), 2);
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

// A peer that fails and then answers again is said to; the master does not
// suspect its own link, so that alone draws no probe of every server; the
// peer's servers it did not list yet are probed at once, and listed.
TEST_F(PeersE2eTest, APeerThatAnswersAgainIsSaidAndItsServersListed) {
  second_ = Master(
      kSecondMasterPort, kSecondHttpPort,
      {"--heartbeat-listen", "off", "--peer",
       "127.0.0.1:" + std::to_string(kMasterPort), "--peer-interval", "1"});
  ASSERT_TRUE(second_->started());
  const std::string peer = "peer 127.0.0.1:" + std::to_string(kMasterPort);
  ASSERT_TRUE(second_->WaitForOutput(peer + ": ", 1, 3000))
      << second_->first_output();
  ASSERT_TRUE(StartHeartbeatMaster());
  MockGameServers servers({Server(2), Server(3)});
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  ASSERT_TRUE(ListBecomes(kMasterPort, {Address(2), Address(3)}, 3));
  EXPECT_TRUE(second_->WaitForOutput("; answering again", 1, 3000))
      << second_->first_output();
  EXPECT_TRUE(ListBecomes(kSecondMasterPort, {Address(2), Address(3)}, 3))
      << second_->first_output();
  EXPECT_FALSE(second_->WaitForOutput("probing every server at once", 1, 0))
      << second_->first_output();
}

// A peer names 500 servers where nothing answers. Its list is read up to
// --max-servers, and each fetch adds at most --peer-adds new candidates;
// once the table is full of them (kept for 32 unanswered probes), a real
// server that heartbeats is still listed within a few probe intervals.
TEST_F(PeersE2eTest,
       APeerNamingFarMoreThanTheCapAddsAFewAFetchAndKeepsNoneOut) {
  std::vector<std::string> named;
  for (std::uint32_t i = 0; i < 500; ++i)
    named.push_back(Dotted(kPeerNamedNet + ((i / 250) << 8) + i % 250 + 1) +
                    ":" + std::to_string(kPeerNamedPort));
  MockMaster peer({PeerList(named)}, kPeerPort);
  ASSERT_TRUE(peer.listening());
  ASSERT_TRUE(StartPolledMaster({"--max-servers", "50", "--peer",
                                 "127.0.0.1:" + std::to_string(kPeerPort),
                                 "--peer-interval", "1", "--peer-adds", "20",
                                 "--unverified-probes", "32"}));
  MockGameServers real({Server(3)});
  ASSERT_TRUE(real.ready());
  const std::string said = "peer 127.0.0.1:" + std::to_string(kPeerPort) + ": ";
  ASSERT_TRUE(master_->WaitForOutput(said, 1, 8000)) << master_->first_output();
  EXPECT_TRUE(master_->WaitForOutput(
      said + "list of 50 servers, 20 new, 30 left for the next fetch "
             "(--peer-adds)",
      1, 0))
      << master_->first_output();
  EXPECT_TRUE(CandidatesReach(50, 10)) << master_->first_output();

  const double took = ListedDespiteTheCap(real, 50, 15);
  EXPECT_GE(took, 0) << "never listed\n" << master_->first_output();
  EXPECT_LT(took, 8) << "listed after " << took << " s";
  // No fetch ever added more than its 20.
  master_->WaitForOutput(said, 1000, 1500);
  const std::string log = master_->first_output();
  // Each fetch says "list of N servers, M new": M is never above 20.
  std::size_t fetches = 0;
  for (std::size_t at = log.find("list of "); at != std::string::npos;
       at = log.find("list of ", at + 1)) {
    const std::size_t comma = log.find(" servers, ", at);
    const std::size_t line_end = log.find('\n', at);
    if (comma == std::string::npos || comma > line_end) continue;
    const std::size_t count_at = comma + std::string(" servers, ").size();
    const std::size_t new_at = log.find(" new", count_at);
    if (new_at == std::string::npos || new_at > line_end) continue;
    const std::string count = log.substr(count_at, new_at - count_at);
    if (count.empty() ||
        count.find_first_not_of("0123456789") != std::string::npos)
      continue;
    ++fetches;
    EXPECT_LE(std::stoi(count), 20) << log.substr(at, line_end - at);
  }
  EXPECT_GE(fetches, 3u) << log;
}

// A peer names addresses where no game server can be (multicast, 0.x,
// broadcast, link-local, this master's own ports), ports out of range,
// and loopback written in the forms some readers take for 127.0.0.1; one
// line names a real server. Only that one becomes a candidate and is
// listed: every other line is refused, and nothing is probed at them.
TEST_F(PeersE2eTest, APeersLinesAreReadOneStrictWayAndOnlyUsableOnesProbed) {
  // Sockets where a lax reader's reading of the loopback lines would
  // send its probes.
  std::vector<int> decoys;
  std::vector<std::uint16_t> decoy_ports;
  for (std::uint16_t port = 29301; port <= 29305; ++port) {
    decoys.push_back(BoundUdp(0x7F000001u, port));
    ASSERT_GE(decoys.back(), 0) << port;
    decoy_ports.push_back(port);
  }
  const auto at = [&](std::size_t i) {
    return ":" + std::to_string(decoy_ports[i]);
  };
  const GameServer good = Server(4);
  const std::vector<std::string> bad = {
      "224.0.0.1:27015",
      "239.255.255.250:1900",
      "0.0.0.0" + at(0),
      "0.1.2.3:27015",
      "255.255.255.255:27015",
      "169.254.169.254:80",
      "127.0.0.1:" + std::to_string(kMasterPort),
      "127.0.0.1:" + std::to_string(kHttpPort),
      "127.0.0.1:" + std::to_string(kHeartbeatPort),
      "127.0.0.9:" + std::to_string(kHeartbeatPort),
      "127.0.0.4:99999",
      "127.0.0.4:-5",
      "127.0.0.4:0",
      "0177.0.0.1" + at(1),
      "2130706433" + at(2),
      "0x7f.1" + at(3),
      "127.1" + at(4),
      "127.000.000.001" + at(1),
      " 127.0.0.1" + at(2),
  };
  std::vector<std::string> lines = bad;
  lines.insert(lines.begin() + 7, Address(good));
  MockMaster peer({PeerList(lines)}, kPeerPort);
  ASSERT_TRUE(peer.listening());
  MockGameServers real({good});
  ASSERT_TRUE(real.ready());
  ASSERT_TRUE(
      StartPolledMaster({"--peer", "127.0.0.1:" + std::to_string(kPeerPort),
                         "--peer-interval", "1", "--confirm-answers", "1"}));

  const std::string said = "peer 127.0.0.1:" + std::to_string(kPeerPort) +
                           ": list of 1 servers, 1 new, " +
                           std::to_string(bad.size()) + " lines refused";
  EXPECT_TRUE(master_->WaitForOutput(said, 1, 8000)) << master_->first_output();
  EXPECT_TRUE(ListBecomesAt(kMasterPort, {Address(good)}, 5))
      << master_->first_output();
  // Three fetches and several probe rounds later, still that one alone.
  EXPECT_TRUE(master_->WaitForOutput(
      "peer 127.0.0.1:" + std::to_string(kPeerPort) + ": list of 1 servers", 3,
      8000))
      << master_->first_output();
  EXPECT_EQ(Metric("ms_master_servers_probed"), 1);
  const std::string json = HttpGetAt(kHttpPort, "/servers.json");
  EXPECT_EQ(Occurrences(json, "\"address\""), 1u) << json;
  EXPECT_EQ(Occurrences(json, "\"address\":\"" + Address(good) + "\""), 1u)
      << json;
  EXPECT_EQ(MasterListAt(kMasterPort), (std::set<std::string>{Address(good)}));
  // Its own heartbeat port was never sent a probe (one would be counted
  // as a malformed heartbeat), nor were the decoys.
  EXPECT_EQ(Metric("ms_master_heartbeats_malformed_total"), 0);
  for (std::size_t i = 0; i < decoys.size(); ++i) {
    EXPECT_TRUE(NothingArrives(decoys[i], 0)) << decoy_ports[i];
    ::close(decoys[i]);
  }
}

// A peer on another host naming a server on loopback: the line is refused,
// and nothing on the master's own host is probed or listed at the peer's
// word (the same line from a peer on loopback is taken, above).
TEST_F(PeersE2eTest, APeerOnAnotherHostCannotNameLoopback) {
  constexpr std::uint32_t kElsewhere = 0x0A420001u;  // 10.66.0.1
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  if (const std::string problem =
          ShellProblem("ip addr add 10.66.0.1/32 dev lo");
      !problem.empty())
    GTEST_SKIP() << "cannot give the peer an address of its own: " << problem;
  const GameServer local = Server(5);
  MockGameServers real({local});
  ASSERT_TRUE(real.ready());
  MockMaster peer({PeerList({Address(local)})}, kPeerPort, kElsewhere);
  ASSERT_TRUE(peer.listening());
  const std::string peer_at = "10.66.0.1:" + std::to_string(kPeerPort);
  ASSERT_TRUE(StartPolledMaster(
      {"--peer", peer_at, "--peer-interval", "1", "--confirm-answers", "1"}));
  EXPECT_TRUE(master_->WaitForOutput(
      "peer " + peer_at + ": list of 0 servers, 0 new, 1 lines refused", 2,
      8000))
      << master_->first_output();
  EXPECT_EQ(Metric("ms_master_servers_probed"), 0);
  EXPECT_TRUE(MasterListAt(kMasterPort).empty());
}

}  // namespace
}  // namespace ms::testing
