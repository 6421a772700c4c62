// ms-master's exchanges with clients, for real over loopback: the request
// judged on the bytes that came, the limits per address and in total, the
// deadline, lists rationed per address, lists larger than one send, and
// IPv6 clients counted by block.
#include <sys/resource.h>

#include "net/client_limits.h"
#include "protocol/wire.h"
#include "support/master_fixture.h"

namespace ms::testing {
namespace {

int ListedFor(std::uint32_t source);

class ExchangesE2eTest : public MasterFixture {
 protected:
  // Twenty list requests from one address in a row: how many were served,
  // in how long, and how many the master counted as refused meanwhile.
  struct RationedRun {
    int served = 0;
    double seconds = 0;
    long long refused = 0;
  };
  RationedRun AskTwentyTimes(std::uint32_t source) {
    const long long before = Metric("ms_master_lists_rate_limited_total");
    RationedRun run;
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i)
      if (ListedFor(source) == 1) ++run.served;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.refused = Metric("ms_master_lists_rate_limited_total") - before;
    return run;
  }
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

TEST_F(ExchangesE2eTest, MisbehavingClientsDoNotStopService) {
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
TEST_F(ExchangesE2eTest, ARequestIsJudgedOnTheBytesThatCame) {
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

// What a client sends after "001" (a line feed from echo, a NUL, a kilobyte,
// more than one read takes, or the end of a request that came in pieces)
// does not cost it the list; what does not begin with "001" is still
// refused.
TEST_F(ExchangesE2eTest, BytesAfterTheRequestDoNotLoseTheList) {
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
TEST_F(ExchangesE2eTest, AFullTotalStillServesWholeRequests) {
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
TEST_F(ExchangesE2eTest,
       ClientsWhoseRequestComesLateAreNotLockedOutAtTheTotal) {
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
TEST_F(ExchangesE2eTest, TheDeadlineCoversWritingTheList) {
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
TEST_F(ExchangesE2eTest, ClientsThatNeverReadDoNotHoldTheTotal) {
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
TEST_F(ExchangesE2eTest, ListsNotTakenAreNotLeftInTheKernel) {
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
TEST_F(ExchangesE2eTest, ListsAreRationedPerAddress) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  ASSERT_TRUE(StartMaster({"--list-rate", "2", "--list-burst", "5"}));
  ASSERT_TRUE(ListBecomesAt(kMasterPort, {Address(2)}, 5));
  const RationedRun run = AskTwentyTimes(0x7F000C01u);
  EXPECT_GE(run.served, 5);
  EXPECT_LE(run.served, 5 + static_cast<int>(2 * run.seconds) + 1);
  EXPECT_EQ(ListedFor(0x7F000C02u), 1);
  EXPECT_EQ(run.refused, 20 - run.served);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ListedFor(0x7F000C01u), 1);
}

// Lists to one address are rationed by their bytes and the exchange's
// cost: a budget of five exchanges, then one a second. Players behind one
// shared address under the default budget: 200 asking at the same moment
// each get the list, none refused.
TEST_F(ExchangesE2eTest, ListsAreRationedByWhatTheyCost) {
  MockGameServers servers({Server(2)});
  WriteServers(Line(2));
  // A list of one server is about 40 bytes.
  const std::size_t cost = ms_master::kListExchangeCostBytes + 64;
  ASSERT_TRUE(StartMaster({"--list-bytes-rate", std::to_string(cost),
                           "--list-bytes-burst", std::to_string(5 * cost)}));
  ASSERT_TRUE(ListBecomesAt(kMasterPort, {Address(2)}, 5));
  const RationedRun run = AskTwentyTimes(0x7F000D01u);
  EXPECT_GE(run.served, 5);
  EXPECT_LE(run.served, 5 + static_cast<int>(run.seconds) + 2);
  EXPECT_EQ(ListedFor(0x7F000D02u), 1);
  EXPECT_EQ(run.refused, 20 - run.served);

  master_.reset();
  ASSERT_TRUE(StartMaster());
  ASSERT_TRUE(ListBecomesAt(kMasterPort, {Address(2)}, 5));
  std::vector<int> players;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectFrom(0x7F000D03u, kMasterPort);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, "001", 3, MSG_NOSIGNAL);
    players.push_back(fd);
  }
  int lists = 0;
  for (int fd : players) {
    const std::string answer = ReadToClose(fd);
    lists += !answer.empty() && answer.back() == ms::kMessageEnd;
  }
  EXPECT_EQ(lists, 200);
  EXPECT_EQ(Metric("ms_master_lists_rate_limited_total"), 0);
}

// A community with thousands of live servers: the list is larger than one
// send takes on a fresh connection, and the rest follows from the loop.
TEST_F(ExchangesE2eTest, AListLargerThanOneSendArrivesWhole) {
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

// IPv6 clients are counted by /64, the block one subscriber holds: two
// addresses of one block share its count, another block has its own.
TEST_F(ExchangesE2eTest, IPv6ClientsAreLimitedPerBlock) {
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
