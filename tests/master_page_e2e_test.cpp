// ms-master's status page over HTTP, for real over loopback: what each
// kind of request gets, floods and slow senders, visitors that never read,
// a page of some hundreds of KB, and its port held by one master alone.
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

class PageE2eTest : public MasterFixture {
 protected:
  long ResidentKb() const { return ProcStatus(master_->pid(), "VmRSS"); }
};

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

// Each kind of request is answered, or refused with its status, and a
// request head over the limit is cut off at the limit.
TEST_F(PageE2eTest, ThePageAnswersGetAndHeadAndRefusesTheRest) {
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
TEST_F(PageE2eTest, ThePageReadsABoundedAmountWhateverIsSent) {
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
TEST_F(PageE2eTest, SlowSendersDoNotStarveThePage) {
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
TEST_F(PageE2eTest, ThePagePortIsExclusive) {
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
TEST_F(PageE2eTest, PagesNotTakenAreNotLeftInTheKernel) {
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
TEST_F(PageE2eTest, ALargePageArrivesWhole) {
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

}  // namespace
}  // namespace ms::testing
