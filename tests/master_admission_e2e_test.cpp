// Who gets into ms-master's candidate table, for real over loopback: a
// table filled by spoofed heartbeats or by a peer naming far more servers
// than the cap still takes a real server; what a peer names is read one
// strict way, and nothing it names where no game server can be is probed;
// a forged "going down" does not delist a server that answers; replies
// forged over the ports the kernel would have picked for the probes list
// no server that is not there. Each test
// starts the built ms-master and asks it as a client and as its page's
// reader would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "support/loopback.h"
#include "support/master_client.h"
#include "support/process.h"

namespace ms::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kMasterPort = 28985;
constexpr std::uint16_t kHttpPort = 28986;
constexpr std::uint16_t kPeerPort = 28987;
constexpr std::uint16_t kHeartbeatPort = 27985;
// Where nothing answers: the ports spoofed heartbeats and the fake peer
// name, on loopback networks no other test uses (127.44/16, 127.45/16).
constexpr std::uint32_t kSpoofedNet = 0x7F2C0000u;
constexpr std::uint16_t kSpoofedPort = 29101;
constexpr std::uint32_t kPeerNamedNet = 0x7F2D0000u;
constexpr std::uint16_t kPeerNamedPort = 29201;

// Set in main: in a network namespace of the test's own (as root).
bool g_private_network = false;

std::string MasterPath() {
  const char* other = std::getenv("MS_MASTER_UNDER_TEST");
  return other ? other : MS_MASTER_PATH;
}

// A game server at 127.0.0.N:274NN.
GameServer Server(std::uint32_t last_octet) {
  const auto port = static_cast<std::uint16_t>(27400 + last_octet);
  return {0x7F000000u + last_octet, port,
          "\\hostname\\Server " + std::to_string(last_octet) + "\\hostport\\" +
              std::to_string(port) + "\\numplayers\\1\\maxplayers\\8",
          0};
}

std::string Address(const GameServer& server) {
  return Dotted(server.address) + ":" + std::to_string(server.port);
}

std::string Heartbeat(std::uint16_t port, bool going_down = false) {
  return ms_sim::HeartbeatDatagram(port, "nolk", going_down);
}

// A peer's list message naming these lines as they are written.
std::string PeerList(const std::vector<std::string>& lines) {
  std::string text = std::string(kListTag) + kListTagPad + kHeadEnd;
  for (const std::string& line : lines) text += line + "\n";
  return text + kMessageEnd;
}

long long Metric(const std::string& name) { return MetricAt(kHttpPort, name); }

// How many times text occurs in body.
std::size_t Occurrences(const std::string& body, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = body.find(text); at != std::string::npos;
       at = body.find(text, at + text.size()))
    ++count;
  return count;
}

// True when nothing arrives at fd within ms.
bool NothingArrives(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// A game server that answers every status query but every drop_every-th,
// as one behind a lossy link does, until it stops answering altogether.
class LossyServer {
 public:
  LossyServer(const GameServer& server, int drop_every)
      : server_(server),
        drop_every_(drop_every),
        fd_(BoundUdp(server.address, server.port)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~LossyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LossyServer(const LossyServer&) = delete;
  LossyServer& operator=(const LossyServer&) = delete;

  bool ready() const { return fd_ >= 0; }
  int queries() const { return queries_; }
  int dropped() const { return dropped_; }
  // The source ports the queries came from, in order.
  std::vector<std::uint16_t> query_ports() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return query_ports_;
  }
  void StopAnswering() { answering_ = false; }
  // From its own socket, as the real server would send it.
  void SendHeartbeat(bool going_down) {
    SendTo(fd_, Heartbeat(server_.port, going_down), kHeartbeatPort);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char data[kMaxDatagramBytes];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd_, data, sizeof data, 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0 || std::string(data, static_cast<std::size_t>(n)) !=
                        std::string(kStatusQuery))
        continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        query_ports_.push_back(ntohs(from.sin_port));
      }
      const int query = ++queries_;
      if (!answering_) continue;
      if (query % drop_every_ == 0) {
        ++dropped_;
        continue;
      }
      ::sendto(fd_, server_.reply.data(), server_.reply.size(), 0,
               reinterpret_cast<const sockaddr*>(&from), size);
    }
  }

  const GameServer server_;
  const int drop_every_;
  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};
  std::atomic<int> queries_{0};
  std::atomic<int> dropped_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> query_ports_;
  std::thread thread_;
};

constexpr bool kDefaultProbePorts = true;

class AdmissionTest : public ::testing::Test {
 protected:
  // A master with no servers file that takes heartbeats, probes every
  // second and serves its list to the polling test without a rate. Its
  // probe ports are the tests' own unless it is to keep the default.
  bool StartMaster(const std::vector<std::string>& extra,
                   bool default_probe_ports = false) {
    std::vector<std::string> argv = {
        MasterPath(),
        "--listen",
        "127.0.0.1:" + std::to_string(kMasterPort),
        "--http",
        "127.0.0.1:" + std::to_string(kHttpPort),
        "--heartbeat-listen",
        "127.0.0.1:" + std::to_string(kHeartbeatPort),
        "--probe-interval",
        "1",
        "--expire",
        "3",
        "--list-rate",
        "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!default_probe_ports) AddTestProbePorts(argv);
    master_ =
        std::make_unique<Background>(StderrToStdout(argv), "ms-master: ready:");
    return master_->started();
  }

  bool Listed(const std::string& address) const {
    return MasterListAt(kMasterPort).count(address) == 1;
  }

  // The candidates gauge until it reaches want (true), for up to seconds.
  static bool CandidatesReach(long long want, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (Metric("ms_master_servers_probed") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Metric("ms_master_servers_probed") == want;
  }

  // The real server heartbeats twice a second, as a restarted one may,
  // until the master lists it; the candidates never pass the cap
  // meanwhile. The time it took, or a negative one when it never was.
  double ListedDespiteTheCap(MockGameServers& real, long long cap,
                             double seconds) {
    const std::string address = Address(real.servers().front());
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      real.SendFromEach([](const GameServer& s) { return Heartbeat(s.port); },
                        0x7F000001u, kHeartbeatPort);
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(Metric("ms_master_servers_probed"), cap);
        if (Listed(address))
          return std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    return -1;
  }

  std::unique_ptr<Background> master_;
};

// A hundred spoofed senders name a server each where nothing answers, and
// go on naming it every two seconds: at --max-servers 50 the table is full
// of them after each round and the rest keep knocking. They never
// answered, so none of them keeps out the real server that heartbeats now
// (not even kept for 32 unanswered probes, so that only giving way at the
// cap can let it in): it is listed within a few probe intervals, and the
// table never grows past its cap.
TEST_F(AdmissionTest, SpoofedHeartbeatsAtTheCapDoNotKeepOutARealServer) {
  ASSERT_TRUE(
      StartMaster({"--max-servers", "50", "--unverified-probes", "32"}));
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

// A peer names 500 servers where nothing answers. Its list is read up to
// --max-servers, and each fetch adds at most --peer-adds new candidates;
// once the table is full of them (kept for 32 unanswered probes), a real
// server that heartbeats is still listed within a few probe intervals.
TEST_F(AdmissionTest,
       APeerNamingFarMoreThanTheCapAddsAFewAFetchAndKeepsNoneOut) {
  std::vector<std::string> named;
  for (std::uint32_t i = 0; i < 500; ++i)
    named.push_back(Dotted(kPeerNamedNet + ((i / 250) << 8) + i % 250 + 1) +
                    ":" + std::to_string(kPeerNamedPort));
  MockMaster peer({PeerList(named)}, kPeerPort);
  ASSERT_TRUE(peer.listening());
  ASSERT_TRUE(
      StartMaster({"--max-servers", "50", "--peer",
                   "127.0.0.1:" + std::to_string(kPeerPort), "--peer-interval",
                   "1", "--peer-adds", "20", "--unverified-probes", "32"}));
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
TEST_F(AdmissionTest, APeersLinesAreReadOneStrictWayAndOnlyUsableOnesProbed) {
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
  ASSERT_TRUE(StartMaster({"--peer", "127.0.0.1:" + std::to_string(kPeerPort),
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

// A server that loses every fifth reply stays listed while forged "going
// down" heartbeats come in its name five times a second for eight
// seconds; each draws no probe of its own. Once it really stops answering
// and says it goes down, it leaves as any silent server does.
TEST_F(AdmissionTest, AForgedGoingDownDoesNotDelistAServerThatAnswers) {
  ASSERT_TRUE(StartMaster({}));
  const GameServer lossy_server = Server(5);
  LossyServer lossy(lossy_server, 5);
  MockGameServers steady({Server(6)});
  ASSERT_TRUE(lossy.ready() && steady.ready());
  lossy.SendHeartbeat(false);
  steady.SendFromEach([](const GameServer& s) { return Heartbeat(s.port); },
                      0x7F000001u, kHeartbeatPort);
  const std::set<std::string> both = {Address(lossy_server),
                                      Address(steady.servers().front())};
  ASSERT_TRUE(ListBecomesAt(kMasterPort, both, 5)) << master_->first_output();

  // From the server's address, not its socket: what a forger off the
  // path can send.
  const int forger = BoundUdp(lossy_server.address, 0);
  ASSERT_GE(forger, 0);
  const int queries_before = lossy.queries();
  const int dropped_before = lossy.dropped();
  const auto end = Clock::now() + std::chrono::seconds(8);
  int forged = 0;
  while (Clock::now() < end) {
    SendTo(forger, Heartbeat(lossy_server.port, true), kHeartbeatPort);
    ++forged;
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(MasterListAt(kMasterPort), both)
          << "after " << forged << " forged going-down heartbeats\n"
          << master_->first_output();
    }
  }
  EXPECT_GE(lossy.dropped() - dropped_before, 1)
      << "no reply was lost while the forger sent";
  // Probed about once a second, as before: not once per forged heartbeat.
  EXPECT_LE(lossy.queries() - queries_before, forged / 2) << forged;
  EXPECT_TRUE(NothingArrives(forger, 0));
  ::close(forger);

  lossy.StopAnswering();
  const int queries_at_stop = lossy.queries();
  lossy.SendHeartbeat(true);
  EXPECT_TRUE(
      ListBecomesAt(kMasterPort, {Address(steady.servers().front())}, 12))
      << master_->first_output();
  // It left once its last three probes went unanswered.
  EXPECT_GE(lossy.queries() - queries_at_stop, 3);
}

// The network namespace's ephemeral ports (where the kernel binds a socket
// asked for port 0) narrowed for one test, and put back after it.
class EphemeralPorts {
 public:
  EphemeralPorts(int low, int high) {
    std::ifstream(kPath) >> low_ >> high_;
    std::ofstream(kPath) << low << " " << high << "\n";
  }
  ~EphemeralPorts() { std::ofstream(kPath) << low_ << " " << high_ << "\n"; }
  EphemeralPorts(const EphemeralPorts&) = delete;
  EphemeralPorts& operator=(const EphemeralPorts&) = delete;

  bool Are(int low, int high) const {
    int now_low = 0;
    int now_high = 0;
    std::ifstream(kPath) >> now_low >> now_high;
    return now_low == low && now_high == high;
  }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ip_local_port_range";
  int low_ = 32768;
  int high_ = 60999;
};

// The operator's --probe-ports is where every probe leaves from.
TEST_F(AdmissionTest, ProbesLeaveFromThePortsGiven) {
  ASSERT_TRUE(StartMaster({"--probe-ports", "45000-45255"}));
  const GameServer server = Server(7);
  LossyServer answering(server, 1 << 30);
  ASSERT_TRUE(answering.ready());
  answering.SendHeartbeat(false);
  ASSERT_TRUE(ListBecomesAt(kMasterPort, {Address(server)}, 5))
      << master_->first_output();
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (answering.queries() < 4 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::uint16_t> ports = answering.query_ports();
  ASSERT_GE(ports.size(), 4u);
  for (const std::uint16_t port : ports) {
    EXPECT_GE(port, 45000);
    EXPECT_LE(port, 45255);
  }
}

// A blind forger names a server where nothing answers with one spoofed
// heartbeat and sprays forged replies "from" it over the ports the kernel
// gives sockets bound to port 0, narrowed here to 1000 (40000-40999) so
// that 10,000 a second cover them every 100 ms. Had the probe sockets
// taken the kernel's ports, every probe would leave from one of those: its
// forged answer comes within 100 ms, the confirming probe's window is at
// least --reply-window (200 ms), so that one is answered too, and the
// ghost would be listed within a second. The probes' ports are drawn from
// 1024-65535 instead: each lands among the sprayed ones 1.6% of the time,
// and both would have to. A real server heartbeating meanwhile is listed,
// so the master is not simply too busy to list anything.
TEST_F(AdmissionTest, RepliesSprayedOverTheKernelsPortsListNoGhost) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
  constexpr int kLow = 40000;
  constexpr int kHigh = 40999;
  EphemeralPorts narrowed(kLow, kHigh);
  ASSERT_TRUE(narrowed.Are(kLow, kHigh));
  ASSERT_TRUE(StartMaster({}, kDefaultProbePorts));
  const std::uint32_t ghost = kSpoofedNet + 0x0901;  // 127.44.9.1
  const std::string ghost_name =
      Dotted(ghost) + ":" + std::to_string(kSpoofedPort);
  // Bound where the ghost is said to be: its datagrams carry that source.
  // It never reads what comes to it.
  const int forger = BoundUdp(ghost, kSpoofedPort);
  ASSERT_GE(forger, 0);
  const std::string forged =
      "\\hostname\\Ghost\\numplayers\\4\\maxplayers\\8\\mapname\\none";
  std::atomic<bool> spraying{true};
  std::atomic<long> sprayed{0};
  std::thread spray([&] {
    const auto start = Clock::now();
    int port = kLow;
    while (spraying) {
      const auto due = static_cast<long>(
          std::chrono::duration<double>(Clock::now() - start).count() * 10000);
      for (; sprayed < due; ++sprayed) {
        SendTo(forger, forged, static_cast<std::uint16_t>(port));
        port = port == kHigh ? kLow : port + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  SendTo(forger, Heartbeat(kSpoofedPort), kHeartbeatPort);
  MockGameServers real({Server(7)});
  ASSERT_TRUE(real.ready());
  real.SendFromEach([](const GameServer& s) { return Heartbeat(s.port); },
                    0x7F000001u, kHeartbeatPort);
  const std::string real_name = Address(real.servers().front());
  bool real_listed = false;
  bool ghost_listed = false;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && !ghost_listed) {
    const std::set<std::string> listed = MasterListAt(kMasterPort);
    real_listed = real_listed || listed.count(real_name) == 1;
    ghost_listed = listed.count(ghost_name) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  spraying = false;
  spray.join();
  ::close(forger);
  EXPECT_FALSE(ghost_listed) << "after " << sprayed << " forged replies\n"
                             << master_->first_output();
  EXPECT_TRUE(real_listed) << master_->first_output();
  // The spray went on the whole time: about 50,000.
  EXPECT_GE(sprayed, 30000);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a network of its own.
  ms::testing::g_private_network = ms::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
