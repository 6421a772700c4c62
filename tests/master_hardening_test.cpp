// ms-master against what someone who means harm sends it: every limit is
// pushed at its edge on real loopback sockets, in a network namespace of
// the test's own (as root).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <sqlite3.h>

#include "protocol/wire.h"
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

// Names only these tests resolve, in a hosts file of their own (set up by
// main when it can be; else why not).
bool g_test_hosts = false;
std::string g_no_test_hosts;
constexpr char kTestHosts[] =
    "239.1.2.3 multicast.ms-test\n"
    "0.0.0.0 nowhere.ms-test\n"
    "127.0.0.3 alias.ms-test\n";

// As root, in mounts of its own: /etc/hosts as it is, plus kTestHosts.
bool UseTestHosts() {
  if (!EnterPrivateMounts()) {
    g_no_test_hosts = NoPrivateMounts() + " (for a hosts file of its own)";
    return false;
  }
  const std::string hosts =
      "/tmp/ms_hardening_hosts_" + std::to_string(::getpid());
  {
    std::ifstream original("/etc/hosts");
    std::ofstream out(hosts);
    out << original.rdbuf() << "\n" << kTestHosts;
  }
  const bool mounted =
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!mounted)
    g_no_test_hosts = "cannot mount a hosts file of its own over /etc/hosts: " +
                      std::string(std::strerror(errno));
  ::unlink(hosts.c_str());  // the mount keeps it while the tests run
  return mounted;
}

// A line of /proc/PID/status ("VmRSS", "Uid"), its first number.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Sends text (as much as the master takes within the time) and answers the
// response's status line, "" when there was none.
std::string HttpExchange(const std::string& text, int wait_ms = 2000) {
  const int fd = ConnectFrom(0x7F000001u, kHttpPort);
  if (fd < 0) return "(no page)";
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  std::string response;
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (Clock::now() < end && ::poll(&p, 1, 100) >= 0) {
    if (!p.revents) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response.substr(0, response.find("\r\n"));
}

// True when the master ended the connection (whatever it said before)
// within ms.
bool EndedWithin(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - Clock::now())
                          .count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0)
      return false;
    char buffer[512];
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// Send buffers of this namespace set to `wmem` (tcp_wmem: least, first,
// most) while it lives, so that what the master queues for a client that
// does not read is known; ok() is false without a namespace of the test's
// own.
class SendBuffers {
 public:
  explicit SendBuffers(const char* wmem) {
    std::getline(std::ifstream(kPath), before_);
    ok_ = std::getenv("MS_TESTS_IN_NAMESPACE") != nullptr &&
          static_cast<bool>(std::ofstream(kPath) << wmem);
  }
  ~SendBuffers() {
    if (ok_) std::ofstream(kPath) << before_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_wmem";
  std::string before_;
  bool ok_ = false;
};

// Game servers enough for a list of about 64 KB: 4000 on 127.1.x.y:27000.
struct ManyServers {
  std::vector<GameServer> servers;
  std::string file;
  std::set<std::string> all;
};
ManyServers MakeManyServers() {
  ManyServers many;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    const std::uint32_t address = 0x7F010000u + ((i / 250) << 8) + i % 250 + 1;
    many.servers.push_back(
        {address, 27000, "\\hostname\\x\\hostport\\27000", 0});
    many.file += Dotted(address) + ":27000\n";
    many.all.insert(Dotted(address) + ":27000");
  }
  return many;
}

// A socket per game server: false when the process may not have 5000.
bool EnoughDescriptors() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 5000) return false;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A client from source with a small window, whose small segments keep the
// master's send buffer for it small too: it asks for the list and never
// reads. -1 if it cannot connect.
int NeverReader(std::uint32_t source) {
  const int fd = ConnectFrom(source, kMasterPort, [](int socket) {
    const int window = 4096;
    const int segment = 536;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  });
  if (fd >= 0 && ::send(fd, "001", 3, 0) != 3) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The servers listed in what a client from source got for "001"; -1 when
// the answer did not end as a list ends.
int ListedFor(std::uint32_t source) {
  const int fd = ConnectFrom(source, kMasterPort);
  if (fd < 0) return -1;
  (void)!::send(fd, "001", 3, MSG_NOSIGNAL);
  const std::string answer = ReadToClose(fd);
  const std::size_t head = answer.find(ms::kHeadEnd);
  if (head == std::string::npos || answer.back() != ms::kMessageEnd) return -1;
  return static_cast<int>(
      std::count(answer.begin() + head, answer.end(), '\n'));
}

// A counter or gauge of /metrics, -1 when it is not there.
long long Metric(const std::string& name) { return MetricAt(kHttpPort, name); }

// Sockets of this namespace on the local port that the kernel still holds
// data for (sent and not acknowledged, or not sent): the master's own and
// those it closed and left to the kernel.
int QueuedOnPort(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  int queued = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const unsigned long local_port =
        std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    const unsigned long tx =
        std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    if (local_port == port && state != "0A" && tx > 0) ++queued;
  }
  return queued;
}

class HardeningTest : public MasterTest {
 protected:
  long ResidentKb() const { return ProcStatus(master_->pid(), "VmRSS"); }
};

// --- the status page ---------------------------------------------------

// Each kind of request is answered, or refused with its status, and a
// request head over the limit is cut off at the limit.
TEST_F(HardeningTest, ThePageAnswersGetAndHeadAndRefusesTheRest) {
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--http-max-head", "1024"}));
  const std::string ranges = "bytes=0-0" + [] {
    std::string r;
    for (int i = 0; i < 60; ++i) r += ",0-9";
    return r;
  }();
  struct Case {
    std::string request;
    std::string status;
  } const cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      // A head of bare line feeds ends, and is the library's to refuse.
      {"GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed"},
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n" + std::string(1100, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Served whole, not as 61 copies of its parts.
      {"GET / HTTP/1.1\r\nRange: " + ranges + "\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(HttpExchange(c.request), c.status);
  }
  // A head that never ends is answered once it passes the limit, long
  // before all of it is sent.
  const int fd = ConnectFrom(0x7F000001u, kHttpPort);
  ASSERT_GE(fd, 0);
  const std::string header = "X-Filler: " + std::string(100, 'y') + "\r\n";
  std::string start = "GET / HTTP/1.1\r\n";
  std::size_t sent = 0;
  (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 100000; ++i) {
    if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) <= 0) break;
    sent += header.size();
  }
  ::close(fd);
  EXPECT_LT(sent, 8u << 20) << "the master read on past the limit";
}

// A 300 MiB body, 100 MB of headers and an endless chunked body, each as
// fast as loopback takes them: the master's resident memory hardly moves.
TEST_F(HardeningTest, ThePageReadsABoundedAmountWhateverIsSent) {
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  ASSERT_NE(HttpGet("/metrics"), "");
  const long before_kb = ResidentKb();
  ASSERT_GT(before_kb, 0);
  const std::string chunk(1 << 20, 'z');
  const std::string header_chunk = [] {
    std::string h;
    while (h.size() < (1 << 20)) h += "X-Header: value\r\n";
    return h;
  }();
  struct Flood {
    std::string head;
    const std::string* repeated;
    int times;
  } const floods[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n", &chunk, 300},
      {"GET / HTTP/1.1\r\n", &header_chunk, 100},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
       &chunk, 300},
  };
  for (const Flood& f : floods) {
    const int fd = ConnectFrom(0x7F000001u, kHttpPort);
    ASSERT_GE(fd, 0);
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    (void)!::send(fd, f.head.data(), f.head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < f.times; ++i)
      if (::send(fd, f.repeated->data(), f.repeated->size(), MSG_NOSIGNAL) <= 0)
        break;
    ::close(fd);
  }
  EXPECT_LT(ResidentKb() - before_kb, 16 * 1024)
      << "resident before " << before_kb << " kB";
  EXPECT_NE(HttpGet("/metrics"), "");
}

// Slow senders (a byte every 300 ms, never a whole head): more of them than
// the page has threads, and then more than it keeps connections for. The
// metrics are still served at once, and the slow ones are closed by their
// deadline.
TEST_F(HardeningTest, SlowSendersDoNotStarveThePage) {
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--http-threads", "2", "--http-max-connections",
                           "24", "--http-head-timeout", "2000"}));
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd =
        ConnectFrom(0x7F000100u + static_cast<std::uint32_t>(i), kHttpPort);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int round = 0; round < 4; ++round) {
    for (int fd : slow) (void)!::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto start = Clock::now();
    EXPECT_NE(HttpGet("/metrics").find("ms_master_exchanges_total"),
              std::string::npos);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Past their deadline every slow one is closed (shed or timed out).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int open = 0;
  for (int fd : slow) {
    if (!EndedWithin(fd, 100)) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0);
}

// A second master given the same page port does not start beside the
// first (and so cannot take half of its visitors).
TEST_F(HardeningTest, ThePagePortIsExclusive) {
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  const Finished second = RunProgram(
      {"/usr/bin/timeout", "5", MasterPath(), "--servers", servers_file_,
       "--listen", "127.0.0.1:" + std::to_string(kMasterPort + 10),
       "--heartbeat-listen", "off", "--http",
       "127.0.0.1:" + std::to_string(kHttpPort)});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.err.find("cannot serve the status page on 127.0.0.1:" +
                      std::to_string(kHttpPort) + ": Address already in use"),
      std::string::npos)
      << second.err;
}

// Visitors that ask for the page and never read it, with send buffers that
// take part of it and with ones that take all of it: once the write
// deadline passed, nothing of theirs is left in the kernel, and the page
// is still served.
TEST_F(HardeningTest, PagesNotTakenAreNotLeftInTheKernel) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--http-write-timeout", "1000"}));
  ASSERT_NE(HttpGet("/"), "");
  std::uint32_t source = 0x7F000D00u;
  for (const char* wmem : {"4096 4096 8192", "4096 1048576 4194304"}) {
    SCOPED_TRACE(wmem);
    const SendBuffers buffers(wmem);
    ASSERT_TRUE(buffers.ok());
    std::vector<int> visitors;
    for (int i = 0; i < 20; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int window = 2048;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source++);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(kHttpPort);
      remote.sin_addr.s_addr = htonl(0x7F000001u);
      ASSERT_EQ(
          ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote),
          0);
      const std::string get = "GET / HTTP/1.1\r\n\r\n";
      ASSERT_EQ(::send(fd, get.data(), get.size(), 0),
                static_cast<ssize_t>(get.size()));
      visitors.push_back(fd);
    }
    // Four workers, each writing for up to the deadline (1 s): five turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    EXPECT_EQ(QueuedOnPort(kHttpPort), 0);
    EXPECT_NE(HttpGet("/metrics"), "");
    for (int fd : visitors) ::close(fd);
  }
}

// An answer many times what one send hands the kernel arrives whole and in
// order: 2000 candidates that do not answer make /servers.json some
// hundreds of KB.
TEST_F(HardeningTest, ALargePageArrivesWhole) {
  std::string servers;
  for (int i = 0; i < 2000; ++i)
    servers += "127.1." + std::to_string(i / 250) + "." +
               std::to_string(i % 250 + 1) + ":27000\n";
  WriteServers(servers);
  ASSERT_TRUE(StartMaster());
  const std::string last = "\"127.1.7.250:27000\"";
  const std::string json = HttpGetShowing("/servers.json", last);
  ASSERT_GT(json.size(), 256u * 1024);
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  std::size_t addresses = 0;
  for (std::size_t at = json.find("\"address\""); at != std::string::npos;
       at = json.find("\"address\"", at + 1))
    ++addresses;
  EXPECT_EQ(addresses, 2000u);
  for (int i = 0; i < 2000; i += 97) {
    const std::string address = "\"127.1." + std::to_string(i / 250) + "." +
                                std::to_string(i % 250 + 1) + ":27000\"";
    EXPECT_NE(json.find(address), std::string::npos) << address;
  }
}

// --- the list exchange ------------------------------------------------

// What a client sends after "001" (a line feed from echo, a NUL, a kilobyte,
// more than one read takes, or the end of a request that came in pieces)
// does not cost it the list; what does not begin with "001" is still
// refused.
TEST_F(HardeningTest, BytesAfterTheRequestDoNotLoseTheList) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  struct Case {
    std::vector<std::string> pieces;  // sent 50 ms apart
    bool answered;
  } const cases[] = {
      {{"001\n"}, true},
      {{std::string("001\0", 4)}, true},
      {{"001" + std::string(1024, 'x')}, true},
      {{"001" + std::string(20000, 'x')}, true},
      {{"00", "1\r\n"}, true},
      {{"0", "01" + std::string(5000, '\n')}, true},
      {{"002\n"}, false},
      {{"\n001"}, false},
  };
  std::uint32_t source = 0x7F000080u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.back().substr(0, 8) + " " +
                 std::to_string(c.pieces.back().size()));
    const int fd = ConnectFrom(source++, kMasterPort);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(::send(fd, c.pieces[i].data(), c.pieces[i].size(), 0),
                static_cast<ssize_t>(c.pieces[i].size()));
    }
    // The client reads once the master had time to answer and close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string answer = ReadToClose(fd);
    if (c.answered) {
      EXPECT_EQ(answer.substr(0, 3), "101");
      EXPECT_NE(answer.find(Address(2) + "\n"), std::string::npos);
      EXPECT_EQ(answer.empty() ? 0 : answer.back(), '\x02');
    } else {
      EXPECT_EQ(answer, "");
    }
  }
}

// The total limit full of clients that sent half a request ("0"), eight
// from each of ten addresses, refilled after every good client: a client
// that sends its whole request is still served, each time at the cost of
// the oldest half-request, and so is one more half-request: a client whose
// request has not all come yet is not refused at the total either.
TEST_F(HardeningTest, AFullTotalStillServesWholeRequests) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--max-connections", "40"}));
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  std::vector<int> halves;
  auto half_from = [&halves](std::uint32_t source) {
    const int fd = ConnectFrom(source, kMasterPort);
    if (fd >= 0) (void)!::send(fd, "0", 1, 0);
    halves.push_back(fd);
  };
  // Two waves of 20, 200 ms apart, then 40 that find the total reached.
  for (std::uint32_t i = 0; i < 80; ++i) {
    if (i == 20 || i == 40)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    half_from(0x7F000200u + i / 8);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int served = 0;
  for (std::uint32_t i = 0; i < 30; ++i) {
    if (ListedFor(0x7F000500u + i) == 1) ++served;
    half_from(0x7F000300u + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(served, 30);
  half_from(0x7F000400u);  // the last: it sheds the oldest still open
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The 40 that came at the total shed both waves; each good client shed
  // the oldest of those 40, and the last half-request one more; the
  // refills and the last came after a shedding and are open.
  int open[5] = {};  // first wave, second, at the total, refills, the last
  for (std::size_t i = 0; i < halves.size(); ++i)
    if (halves[i] >= 0 && !EndedWithin(halves[i], 20))
      ++open[i < 80 ? i / 20 - (i >= 60 ? 1 : 0) : i < 110 ? 3 : 4];
  EXPECT_EQ(open[0], 0);
  EXPECT_EQ(open[1], 0);
  EXPECT_EQ(open[2], 9);
  EXPECT_EQ(open[3], 30) << HttpGet("/metrics");
  EXPECT_EQ(open[4], 1);
  for (int fd : halves) ::close(fd);
}

// A flood of half-requests, 8 from each of 25 addresses, renewed as they
// are shed, against a total of 40; each good client's request comes in two
// pieces 50 ms apart (as when the kernel hands it over before its request
// arrived), with ten more of the flood in between: every one is served.
TEST_F(HardeningTest, ClientsWhoseRequestComesLateAreNotLockedOutAtTheTotal) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--max-connections", "40"}));
  ASSERT_TRUE(MasterListBecomes({Address(2)}, 5));
  std::vector<int> flood;
  std::uint32_t next = 0;
  auto more_flood = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      const int fd = ConnectFrom(0x7F000600u + next % 25, kMasterPort);
      if (fd >= 0) (void)!::send(fd, "0", 1, 0);
      flood.push_back(fd);
    }
  };
  more_flood(200);
  int served = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const int fd = ConnectFrom(0x7F000700u + i, kMasterPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "0", 1, 0), 1);
    more_flood(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::send(fd, "01", 2, MSG_NOSIGNAL);
    const std::string answer = ReadToClose(fd);
    if (answer.find(Address(2) + "\n") != std::string::npos) ++served;
  }
  EXPECT_EQ(served, 20) << HttpGet("/metrics");
  for (int fd : flood) ::close(fd);
}

// Clients that ask for a list larger than their window and never read it
// hold their connection until the deadline (5 s from the accept), not for
// ever.
TEST_F(HardeningTest, TheDeadlineCoversWritingTheList) {
  // Send buffers small enough that a 64 KB list does not go in one send
  // (loopback's large segments grow them to megabytes).
  const SendBuffers small("4096 4096 8192");
  if (!small.ok()) GTEST_SKIP() << NoPrivateNetwork();
  if (!EnoughDescriptors()) GTEST_SKIP() << "needs 5000 descriptors";
  const ManyServers many = MakeManyServers();
  const std::set<std::string>& all = many.all;
  MockGameServers servers(many.servers);
  ASSERT_TRUE(servers.ready());
  WriteServers(many.file);
  ASSERT_TRUE(StartMaster({}, "32"));
  ASSERT_TRUE(MasterListBecomes(all, 10));
  std::vector<int> stuck;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const int fd = NeverReader(0x7F000400u + i);
    ASSERT_GE(fd, 0);
    stuck.push_back(fd);
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Metric("ms_master_open_connections"), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000) -
                              (Clock::now() - start));
  for (int fd : stuck) {
    // They got the start of the list, and then the end of the connection.
    EXPECT_TRUE(EndedWithin(fd, 1000));
    ::close(fd);
  }
}

// The total (40) held by clients that ask for a large list and never read
// it, 8 from each of 5 addresses, one more coming after every good client:
// each good client is still served whole, at the cost of the oldest of
// them.
TEST_F(HardeningTest, ClientsThatNeverReadDoNotHoldTheTotal) {
  const SendBuffers small("4096 4096 8192");
  if (!small.ok()) GTEST_SKIP() << NoPrivateNetwork();
  if (!EnoughDescriptors()) GTEST_SKIP() << "needs 5000 descriptors";
  const ManyServers many = MakeManyServers();
  MockGameServers servers(many.servers);
  ASSERT_TRUE(servers.ready());
  WriteServers(many.file);
  ASSERT_TRUE(StartMaster({"--max-connections", "40"}, "32"));
  ASSERT_TRUE(MasterListBecomes(many.all, 10));
  std::vector<int> stuck;
  for (std::uint32_t i = 0; i < 40; ++i)
    stuck.push_back(NeverReader(0x7F000800u + i / 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int served = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    if (ListedFor(0x7F000900u + i) == 4000) ++served;
    stuck.push_back(NeverReader(0x7F000A00u + i / 8));
  }
  EXPECT_EQ(served, 20) << HttpGet("/metrics");
  for (int fd : stuck) ::close(fd);
}

// Clients that ask for a 64 KB list and never read it, with send buffers
// that take only part of it (the rest waits for the loop) and with send
// buffers that take all of it (the kernel would send it on alone): either
// way they count as open while the kernel holds their list, and once
// their deadline passed nothing of theirs is left in the kernel.
TEST_F(HardeningTest, ListsNotTakenAreNotLeftInTheKernel) {
  if (std::getenv("MS_TESTS_IN_NAMESPACE") == nullptr)
    GTEST_SKIP() << NoPrivateNetwork();
  if (!EnoughDescriptors()) GTEST_SKIP() << "needs 5000 descriptors";
  const ManyServers many = MakeManyServers();
  MockGameServers servers(many.servers);
  ASSERT_TRUE(servers.ready());
  WriteServers(many.file);
  ASSERT_TRUE(StartMaster({}, "32"));
  ASSERT_TRUE(MasterListBecomes(many.all, 10));
  std::uint32_t source = 0x7F000B00u;
  for (const char* wmem : {"4096 4096 8192", "4096 1048576 4194304"}) {
    SCOPED_TRACE(wmem);
    const SendBuffers buffers(wmem);
    ASSERT_TRUE(buffers.ok());
    std::vector<int> readers;
    for (int i = 0; i < 20; ++i) readers.push_back(NeverReader(source++));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(Metric("ms_master_open_connections"), 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(6000) -
                                (Clock::now() - start));
    EXPECT_EQ(Metric("ms_master_open_connections"), 0);
    EXPECT_EQ(QueuedOnPort(kMasterPort), 0);
    for (int fd : readers) ::close(fd);
  }
}

// Lists to one address are rationed (a burst of 5, then 2 a second): the
// rest are closed unanswered and counted, and another address is served
// meanwhile.
TEST_F(HardeningTest, ListsAreRationedPerAddress) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--list-rate", "2", "--list-burst", "5"}));
  ASSERT_TRUE(ListBecomesAt(kMasterPort, {Address(2)}, 5));
  const long long refused_before = Metric("ms_master_lists_rate_limited_total");
  int served = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i)
    if (ListedFor(0x7F000C01u) == 1) ++served;
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(served, 5);
  EXPECT_LE(served, 5 + static_cast<int>(2 * seconds) + 1);
  EXPECT_EQ(ListedFor(0x7F000C02u), 1);
  EXPECT_EQ(Metric("ms_master_lists_rate_limited_total") - refused_before,
            20 - served);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ListedFor(0x7F000C01u), 1);
}

// --- the probes --------------------------------------------------------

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

// A server answers, then is gone; a forger at its address and port (who
// does not see the probes) keeps sending good status text to every port
// the master probed it from. The server leaves the list all the same: each
// round of probes leaves from a port of its own, closed once the round is
// over.
TEST_F(HardeningTest, AForgedReplyDoesNotKeepADeadServerListed) {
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
TEST_F(HardeningTest, RandomBytesDoNotMakeAServerLive) {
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

// --- the servers file --------------------------------------------------

// `(sleep 1.5; cat new.txt) > servers.txt`: the file is empty for a moment,
// then whole. The list never empties meanwhile, the servers that stay keep
// being listed, and the empty file is said to be kept aside. SIGHUP applies
// an emptied file all the same.
TEST_F(HardeningTest, ACarelessEditDoesNotEmptyTheList) {
  MockGameServers servers({Server(2), Server(3), Server(4)});
  WriteServers(Line(2) + Line(3) + Line(4));
  // The list is asked 20 times a second from one address: more than the
  // default --list-rate gives.
  ASSERT_TRUE(StartMaster({"--list-rate", "0"}));
  const std::set<std::string> all = {Address(2), Address(3), Address(4)};
  ASSERT_TRUE(MasterListBecomes(all, 5));
  std::ofstream(servers_file_, std::ios::trunc).flush();
  std::thread editor([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(servers_file_, std::ios::trunc)
        << Line(2) + Line(3) + Line(4) + Line(7);
  });
  int polls = 0;
  int wrong = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(4);
       Clock::now() < end; ++polls) {
    if (MasterList() != all) ++wrong;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  editor.join();
  EXPECT_EQ(wrong, 0) << "of " << polls << " lists";
  EXPECT_TRUE(master_->WaitForOutput("added 1 (127.0.0.7:27107)", 1, 2000));
  EXPECT_NE(master_->first_output().find(
                "now has 0 servers where 3 are in use: kept aside"),
            std::string::npos)
      << master_->first_output();
  // Meant: an emptied file and SIGHUP.
  std::ofstream(servers_file_, std::ios::trunc).flush();
  ::kill(master_->pid(), SIGHUP);
  EXPECT_TRUE(MasterListBecomes({}, 3));
}

// The servers file must be a regular file that can be read (and the log
// says why not); a name that does not resolve, or resolves to an address no
// game server can have, is skipped, not a reason to stay down.
TEST_F(HardeningTest, TheServersFileIsCheckedAndBadNamesSkipped) {
  struct Case {
    std::string path;
    std::string said;
  } const cases[] = {
      {"/nonexistent/servers.txt",
       "cannot read /nonexistent/servers.txt: No such file or directory"},
      {folder_.string(),
       "cannot read " + folder_.string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    const Finished run =
        RunProgram({"/usr/bin/timeout", "5", MasterPath(), "--servers", c.path,
                    "--listen", "127.0.0.1:" + std::to_string(kMasterPort)});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  MockGameServers servers({Server(2)});
  WriteServers("no-such-host.invalid:27000\n" + Line(2));
  ASSERT_TRUE(StartMaster()) << master_->first_output();
  EXPECT_NE(master_->first_output().find(
                "skipped line 1: no-such-host.invalid does not resolve"),
            std::string::npos)
      << master_->first_output();
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 5));
  master_.reset();

  if (!g_test_hosts) GTEST_SKIP() << g_no_test_hosts;
  MockGameServers alias({Server(3)});
  WriteServers(Line(2) + "multicast.ms-test:27000\nnowhere.ms-test:27000\n" +
               "alias.ms-test:27103\n");
  ASSERT_TRUE(StartMaster()) << master_->first_output();
  EXPECT_NE(master_->first_output().find(
                "skipped line 2: multicast.ms-test resolves to 239.1.2.3: "
                "224.0.0.0/4 is multicast; line 3: nowhere.ms-test resolves "
                "to 0.0.0.0: 0.0.0.0/8 names no host to probe"),
            std::string::npos)
      << master_->first_output();
  EXPECT_TRUE(MasterListBecomes({Address(2), Address(3)}, 5));
}

// --- the state file ---------------------------------------------------

// What a master said when it would not start (status 1), or "started".
std::string StartRefusal(const std::vector<std::string>& argv) {
  std::vector<std::string> timed = {"/usr/bin/timeout", "3"};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const Finished run = RunProgram(timed);
  return run.status == 1 ? run.out + run.err : "started";
}

// A state file the master made and stopped with: some candidates in it.
void MakeStateFile(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA application_id=1836281203; PRAGMA user_version=1;"
      "CREATE TABLE candidates(address INTEGER NOT NULL, port INTEGER NOT "
      "NULL, known_by INTEGER NOT NULL, name TEXT NOT NULL, first_seen "
      "INTEGER NOT NULL, last_heartbeat INTEGER NOT NULL, last_answer INTEGER "
      "NOT NULL, last_reply BLOB, PRIMARY KEY(address, port)) WITHOUT ROWID;"
      "BEGIN;";
  for (int i = 0; i < 2000; ++i)
    sql += "INSERT INTO candidates VALUES(" + std::to_string(0x7F020000 + i) +
           ", 27000, 2, 'x', 0, 0, 0, randomblob(40));";
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// A damaged state file, and another program's database with no tables
// yet, are refused at start with a sentence naming the file, and left as
// they were.
TEST_F(HardeningTest, ADamagedOrForeignStateFileIsRefusedAtStart) {
  WriteServers(Line(2));
  const std::string damaged = (folder_ / "damaged.db").string();
  MakeStateFile(damaged);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(8192, '\x5A');
    file.seekp(8192);
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string foreign = (folder_ / "foreign.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA application_id=305419896", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    std::string path;
    std::string said;
  } const cases[] = {
      {damaged, damaged + " is damaged (SQLite finds: "},
      {foreign, foreign + " is a database of another program"},
  };
  for (const Case& c : cases) {
    std::ifstream before_in(c.path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)),
                             std::istreambuf_iterator<char>());
    const std::string said = StartRefusal(
        {MasterPath(), "--servers", servers_file_, "--listen",
         "127.0.0.1:" + std::to_string(kMasterPort), "--state", c.path});
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    std::ifstream after_in(c.path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)),
                            std::istreambuf_iterator<char>());
    EXPECT_TRUE(before == after) << c.path << " was changed";
  }
}

// What is wrong with a state file's place is said: the folder is missing,
// the file belongs to another user, the user the master runs as cannot
// write in the folder. Started as root, the files it makes are handed to
// --user, and a later start as that user works.
TEST_F(HardeningTest, StateFileErrorsSayWhatIsWrong) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  WriteServers(Line(2));
  const std::string listen = "127.0.0.1:" + std::to_string(kMasterPort);
  const std::filesystem::path mine = folder_ / "nobody";
  std::filesystem::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  const std::string owned = (mine / "owned.db").string();
  std::ofstream(owned).close();
  ASSERT_EQ(::chown(owned.c_str(), 4242, 4242), 0);
  const std::string missing = (folder_ / "no-such-folder" / "s.db").string();
  struct Case {
    std::vector<std::string> argv;
    std::string said;
  } const cases[] = {
      {{MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        missing},
       "the folder " + (folder_ / "no-such-folder").string() +
           " of the state file " + missing + " does not exist"},
      {{MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        owned},
       owned + " belongs to user #4242, and ms-master runs as nobody"},
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        (folder_ / "s.db").string()},
       "nobody, the user ms-master runs as, cannot write in " +
           folder_.string()},
  };
  for (const Case& c : cases)
    EXPECT_NE(StartRefusal(c.argv).find(c.said), std::string::npos)
        << StartRefusal(c.argv);
  // Made as root, handed to nobody; then nobody starts with them.
  const std::string made = (mine / "made.db").string();
  ASSERT_TRUE(StartMaster({"--state", made}));
  master_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((made + suffix).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, 65534u) << made << suffix;
    }
  }
  const std::string said =
      StartRefusal({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", MasterPath(), "--servers", servers_file_,
                    "--listen", listen, "--state", made});
  EXPECT_EQ(said, "started");
}

// The state file deleted under a running master is noticed and made
// again, with every candidate; one truncated is said, and on /metrics.
TEST_F(HardeningTest, AStateFileDeletedOrTruncatedUnderTheMasterIsNoticed) {
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2) + Line(3));
  const std::filesystem::path mine = folder_ / "state";
  std::filesystem::create_directories(mine);
  // Started as root the master serves as nobody, who must own its folder.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  }
  const std::string path = (mine / "s.db").string();
  ASSERT_TRUE(StartMaster({"--state", path}));
  ASSERT_TRUE(MasterListBecomes({Address(2), Address(3)}, 5));
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path + suffix);
  EXPECT_TRUE(master_->WaitForOutput(
      path + " was deleted while the master ran: made again", 1, 12000))
      << master_->first_output();
  master_.reset();  // its last batch written
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM candidates", -1, &count,
                     nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(db);

  ASSERT_TRUE(StartMaster({"--state", path}));
  std::filesystem::resize_file(path, 0);
  EXPECT_TRUE(master_->WaitForOutput(path + " was truncated while the master "
                                            "ran",
                                     1, 12000))
      << master_->first_output();
  EXPECT_EQ(Metric("ms_master_state_file_damaged"), 1);
}

// --- privileges -------------------------------------------------------

// Started as root, the master serves as nobody (or --user) once its ports
// are bound, and will not serve as root.
TEST_F(HardeningTest, StartedAsRootItDropsToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster());
  EXPECT_EQ(ProcStatus(master_->pid(), "Uid"), 65534);
  EXPECT_EQ(ProcStatus(master_->pid(), "Gid"), 65534);
  EXPECT_EQ(ProcStatus(master_->pid(), "Groups"), 65534);
  EXPECT_TRUE(MasterListBecomes({Address(2)}, 5));
  EXPECT_NE(HttpGet("/metrics"), "");
  // And it still reads the servers file when it changes.
  WriteServers(Line(2) + Line(3));
  EXPECT_TRUE(master_->WaitForOutput("added 1 (127.0.0.3:27103)", 1, 4000))
      << master_->first_output();
  master_.reset();
  struct Case {
    std::string user;
    std::string said;
  } const cases[] = {
      {"root", "cannot run as user root: that is root"},
      {"no-such-user-here", "cannot run as user no-such-user-here: "},
  };
  for (const Case& c : cases) {
    const Finished run = RunProgram({"/usr/bin/timeout", "5", MasterPath(),
                                     "--servers", servers_file_, "--listen",
                                     "127.0.0.1:" + std::to_string(kMasterPort),
                                     "--user", c.user});
    EXPECT_EQ(run.status, 1) << c.user;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a network of its own, and mounts of its own for the hosts file
  // (before any thread, as the system asks).
  if (ms::testing::EnterPrivateNetwork())
    ::setenv("MS_TESTS_IN_NAMESPACE", "1", 1);
  ms::testing::g_test_hosts = ms::testing::UseTestHosts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
