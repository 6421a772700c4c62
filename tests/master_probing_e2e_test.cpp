// ms-master's probes, for real over loopback: exactly the servers that
// answer are listed; one that stops answering leaves and comes back, those
// that go down are named, and when most fall silent at once the master
// doubts its own link; forged and sprayed replies, random bytes and forged
// "going down" heartbeats list no one and delist no one; probes leave from
// the ports given.
#include <atomic>
#include <mutex>
#include <random>

#include "protocol/wire.h"
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class ProbingE2eTest : public MasterFixture {};

// A game server's UDP socket the test drives itself: it answers the probes
// it gets (with whatever it is given) and notes the ports they came from.
class ProbedSocket {
 public:
  ProbedSocket(std::uint32_t address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~ProbedSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // For ms: every probe that comes is answered with reply(); the master's
  // source ports are noted.
  template <typename Reply>
  void AnswerFor(int ms, Reply reply) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char probe[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (::recvfrom(fd_, probe, sizeof probe, 0,
                     reinterpret_cast<sockaddr*>(&from), &length) <= 0)
        continue;
      master_ports_.insert(ntohs(from.sin_port));
      const std::string text = reply();
      ::sendto(fd_, text.data(), text.size(), 0,
               reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  // Sends text to the master's address at port, as if it answered.
  void SendTo(std::uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7F000001u);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  }
  const std::set<std::uint16_t>& master_ports() const { return master_ports_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::set<std::uint16_t> master_ports_;
};

const char kStatusText[] =
    "\\hostname\\Forged\\hostport\\27105\\numplayers\\9\\maxplayers\\9";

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
  // Its replies go out this long after their query from now on, as over a
  // route that just became slower.
  void SetDelay(int ms) { delay_ms_ = ms; }
  // From its own socket, as the real server would send it.
  void SendHeartbeat(bool going_down) {
    SendTo(fd_, Heartbeat(server_.port, "nolk", going_down), kHeartbeatPort);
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
      if (delay_ms_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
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
  std::atomic<int> delay_ms_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> query_ports_;
  std::thread thread_;
};

// The server heartbeats from its own socket, and so does each of steady's:
// the addresses the master is to list.
std::set<std::string> HeartbeatWithSteady(LossyServer& server,
                                          const GameServer& game,
                                          MockGameServers& steady) {
  server.SendHeartbeat(false);
  HeartbeatFromEach(steady);
  return {Address(game), Address(steady.servers().front())};
}

constexpr bool kDefaultProbePorts = true;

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

TEST_F(ProbingE2eTest, ListsExactlyTheServersThatAnswer) {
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

TEST_F(ProbingE2eTest, AServerThatStopsAnsweringLeavesAndComesBack) {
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
TEST_F(ProbingE2eTest, TheServersThatGoDownAreNamed) {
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

// Three of four servers fall silent together while the fourth answers:
// the master still hears it, so the silence is theirs, not its own link's;
// they leave as silent servers do, and no panic is said.
TEST_F(ProbingE2eTest, ServersThatFallSilentTogetherLeaveWhileAnotherAnswers) {
  MockGameServers steady({Server(2)});
  auto silent = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  WriteServers(Line(2) + Line(3) + Line(4) + Line(5));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(
      MasterListBecomes({Address(2), Address(3), Address(4), Address(5)}, 5))
      << master_->first_output();
  silent.reset();
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 12)) << master_->first_output();
  EXPECT_EQ(Metric("ms_master_panic"), 0);
  EXPECT_EQ(master_->first_output().find("this master's own link"),
            std::string::npos)
      << master_->first_output();
}

// Every listed server falls silent at once (the master hears nothing: its
// own link is cut): the master takes the fault to be its own, keeps all of
// them listed and says so once (log, page, metrics); when they answer
// again it says that too, and a server that then dies alone leaves as
// usual. Log lines carry the time.
TEST_F(ProbingE2eTest, WhenItHearsNothingTheMasterDoubtsItself) {
  auto steady =
      std::make_unique<MockGameServers>(std::vector<GameServer>{Server(2)});
  auto silent = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  WriteServers(Line(2) + Line(3) + Line(4) + Line(5));
  ASSERT_TRUE(StartMaster());
  const std::set<std::string> all = {Address(2), Address(3), Address(4),
                                     Address(5)};
  ASSERT_TRUE(MasterListBecomes(all, 5)) << master_->first_output();
  steady.reset();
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
  steady =
      std::make_unique<MockGameServers>(std::vector<GameServer>{Server(2)});
  silent = std::make_unique<MockGameServers>(
      std::vector<GameServer>{Server(3), Server(4), Server(5)});
  ASSERT_TRUE(steady->ready() && silent->ready());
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
  steady->StopAnswering();
  EXPECT_TRUE(MasterListBecomes({Address(3), Address(4), Address(5)}, 6))
      << master_->first_output();
}

// Going down: a server that loses every fifth reply stays listed while
// forged "going down" heartbeats (from its address, not its socket) come in
// its name five times a second for eight seconds; each draws no probe of
// its own. Once it really stops answering and says it goes down, it leaves
// as any silent server does: going down hastens a probe, never decides
// alone.
TEST_F(ProbingE2eTest, AForgedGoingDownDoesNotDelistAServerThatAnswers) {
  ASSERT_TRUE(StartPolledMaster({}));
  const GameServer lossy_server = Server(5);
  LossyServer lossy(lossy_server, 5);
  MockGameServers steady({Server(6)});
  ASSERT_TRUE(lossy.ready() && steady.ready());
  const std::set<std::string> both =
      HeartbeatWithSteady(lossy, lossy_server, steady);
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
    SendTo(forger, Heartbeat(lossy_server.port, "nolk", true), kHeartbeatPort);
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

// A listed server's replies become 700 ms slow (more than three times its
// reply time, past its window) and stay so: it is never delisted, and the
// master says it waits longer for it from then on.
TEST_F(ProbingE2eTest, AServerWhoseRepliesSlowDownStaysListed) {
  ASSERT_TRUE(StartPolledMaster({}));
  const GameServer slow_server = Server(7);
  LossyServer slow(slow_server, 1 << 30);
  MockGameServers steady({Server(8)});
  ASSERT_TRUE(slow.ready() && steady.ready());
  const std::set<std::string> both =
      HeartbeatWithSteady(slow, slow_server, steady);
  ASSERT_TRUE(ListBecomesAt(kMasterPort, both, 5)) << master_->first_output();
  // A few fast answers measure it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  slow.SetDelay(700);
  const auto end = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(MasterListAt(kMasterPort), both) << master_->first_output();
  }
  EXPECT_EQ(Metric("ms_master_reply_time_jumps_total"), 1);
}

// A new server behind a lossy link: its first answer comes, the probe that
// was to confirm it is lost. It is listed all the same, without waiting for
// its next heartbeat: the first answer pays for one more confirming probe.
TEST_F(ProbingE2eTest, ALostConfirmationDoesNotWaitForTheNextHeartbeat) {
  ASSERT_TRUE(StartPolledMaster({}));
  const GameServer lossy_server = Server(9);
  LossyServer lossy(lossy_server, 2);  // every second query is lost
  ASSERT_TRUE(lossy.ready());
  lossy.SendHeartbeat(false);
  EXPECT_TRUE(ListBecomesAt(kMasterPort, {Address(lossy_server)}, 6))
      << master_->first_output();
  EXPECT_GE(lossy.dropped(), 1);
}

// A server answers, then is gone; a forger at its address and port (who
// does not see the probes) keeps sending good status text to every port
// the master probed it from. The server leaves the list all the same: each
// round of probes leaves from a port of its own, closed once the round is
// over.
TEST_F(ProbingE2eTest, AForgedReplyDoesNotKeepADeadServerListed) {
  WriteServers(Line(5));
  ASSERT_TRUE(StartMaster());
  std::set<std::uint16_t> ports;
  {
    ProbedSocket server(0x7F000005u, 27105);
    ASSERT_TRUE(server.bound());
    server.AnswerFor(2500, [] { return std::string(kStatusText); });
    ASSERT_EQ(MasterList(), std::set<std::string>{Address(5)});
    ports = server.master_ports();
  }
  EXPECT_GE(ports.size(), 2u) << "every probe came from one port";
  ProbedSocket forger(0x7F000005u, 27105);  // never reads the probes
  ASSERT_TRUE(forger.bound());
  const auto end = Clock::now() + std::chrono::seconds(5);
  bool delisted = false;
  while (Clock::now() < end && !delisted) {
    for (std::uint16_t port : ports) forger.SendTo(port, kStatusText);
    delisted = MasterList().empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(delisted) << "still listed while only the forger answers";
}

// A server that answers its probes with anything but status text (random
// bytes, an empty datagram, one too large) is never listed.
TEST_F(ProbingE2eTest, RandomBytesDoNotMakeAServerLive) {
  WriteServers(Line(6));
  ASSERT_TRUE(StartMaster());
  ProbedSocket server(0x7F000006u, 27106);
  ASSERT_TRUE(server.bound());
  std::mt19937 random(6);
  int turn = 0;
  server.AnswerFor(3000, [&] {
    switch (turn++ % 3) {
      case 0: {
        std::string bytes(1 + random() % 1400, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
      }
      case 1:
        return std::string();
      default:
        return "\\" + std::string(3000, 'k');
    }
  });
  EXPECT_GE(turn, 3);
  EXPECT_EQ(MasterList(), std::set<std::string>{});
  EXPECT_NE(HttpGet("/metrics").find("ms_master_servers_listed 0"),
            std::string::npos);
}

// A server that answers every probe with a status reply over 2048 bytes is
// rightly never listed, and the page and /metrics say why.
TEST_F(ProbingE2eTest, TooLongRepliesAreCountedAndShownAsTheReason) {
  WriteServers(Line(6));
  ASSERT_TRUE(StartMaster());
  ProbedSocket server(0x7F000006u, 27106);
  ASSERT_TRUE(server.bound());
  server.AnswerFor(2500, [] {
    return "\\hostname\\Long\\filler\\" + std::string(2100, 'f');
  });
  EXPECT_EQ(MasterList(), std::set<std::string>{});
  EXPECT_GE(Metric("ms_master_probe_replies_oversize_total"), 1);
  const std::string json = HttpGet("/servers.json");
  EXPECT_NE(json.find("\"refused_replies\":\"over 2048 bytes\""),
            std::string::npos)
      << json;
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
TEST_F(ProbingE2eTest, RepliesSprayedOverTheKernelsPortsListNoGhost) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  constexpr int kLow = 40000;
  constexpr int kHigh = 40999;
  EphemeralPorts narrowed(kLow, kHigh);
  ASSERT_TRUE(narrowed.Are(kLow, kHigh));
  ASSERT_TRUE(StartPolledMaster({}, kDefaultProbePorts));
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

// The operator's --probe-ports is where every probe leaves from.
TEST_F(ProbingE2eTest, ProbesLeaveFromThePortsGiven) {
  ASSERT_TRUE(StartPolledMaster({"--probe-ports", "45000-45255"}));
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

}  // namespace
}  // namespace ms::testing
