/*
 * Tests QueryServers, the status sweep, which sends one status query per listed server from one
 * UDP socket, fills table slots from the replies within a 1200 ms window, and reports a count and
 * a source index per slot. Each test scripts FakePlatform's datagram reads, ticks and counters,
 * then runs the sweep through the fixture's Sweep helper, which copies the count into the table as
 * the refresh does. The tests then check the datagrams sent, the recorded call order and the slots
 * filled. Reads scripted first are taken by the drain read that follows each query; the rest are
 * read while collecting.
 */
#include "discovery/status_sweep.h"
#include "module/server_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace ms::testing {
namespace {

// kA, kB and kC are the first three addresses ListOf makes, so scripted replies from them match
// listed servers.
constexpr Ipv4 kA = 0x0A000001;  // 10.0.0.1
constexpr Ipv4 kB = 0x0A000002;
constexpr Ipv4 kC = 0x0A000003;
// No list holds this address; it shows how a reply from a server that was never queried is
// handled.
constexpr Ipv4 kStranger = 0xC0A80001;  // 192.168.0.1, never asked

// 10.0.0.1:27001, 10.0.0.2:27002 and so on.
std::vector<ListedServer> ListOf(int servers) {
  std::vector<ListedServer> list;
  // ListOf(3) gives 0x0A000001:27001, 0x0A000002:27002 and 0x0A000003:27003; ListOf(129) ends at
  // port 27129.
  for (int i = 1; i <= servers; ++i)
    list.push_back({0x0A000000u + static_cast<Ipv4>(i),
                    static_cast<std::uint16_t>(27000 + i)});
  return list;
}

class StatusSweepTest : public ::testing::Test {
 protected:
  StatusSweepTest() {
    // A stale hostname in slot 5 and a count of 6 let tests see that the sweep blanks slots beyond
    // those it fills.
    ClearSlots(*table_);
    std::strcpy(table_->slots[5].hostname, "stale");
    table_->count = 6;
  }

  // As the refresh does: the count into the table.
  void Sweep(const std::vector<ListedServer>& servers,
             std::int64_t frequency = 1000) {
    // QueryServers writes straight into table_->slots. A failed ASSERT here returns only from this
    // helper, not from the test.
    swept_ = QueryServers(fake_, servers, table_->slots, frequency, trace_);
    ASSERT_TRUE(swept_.has_value());
    // Only this helper sets the count, so tests that call QueryServers directly leave
    // table_->count as it was.
    table_->count = swept_->count;
  }
  void UdpReads(std::vector<ScriptedRead> reads) {
    fake_.udp_reads.assign(reads.begin(), reads.end());
  }
  // Would-blocks for the drain after each of n queries.
  static std::vector<ScriptedRead> QuietWhileSending(int n) {
    // Replies scripted after these would-blocks are therefore read only while collecting.
    return std::vector<ScriptedRead>(static_cast<std::size_t>(n), WouldBlock());
  }
  static std::vector<ScriptedRead> Then(std::vector<ScriptedRead> a,
                                        std::vector<ScriptedRead> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  FakePlatform fake_;
  Trace trace_{fake_};  // off
  std::unique_ptr<ServerTable> table_ = std::make_unique<ServerTable>();
  // Kept so tests can read source[] after a sweep.
  std::optional<SweepResult> swept_;
};

TEST_F(StatusSweepTest, QueriesEveryListedServerFromOneSocket) {
  Sweep({{kA, 27001}, {kB, 27002}});
  ASSERT_EQ(fake_.datagrams.size(), 2u);
  EXPECT_EQ(fake_.datagrams[0].address, kA);
  EXPECT_EQ(fake_.datagrams[0].port, 27001);
  EXPECT_EQ(fake_.datagrams[1].address, kB);
  EXPECT_EQ(fake_.datagrams[1].port, 27002);
  for (const SentDatagram& d : fake_.datagrams) {
    EXPECT_EQ(d.bytes, "\\status\\");
    // Every datagram uses the socket of the first one, so all queries share a single socket.
    EXPECT_EQ(d.socket, fake_.datagrams[0].socket);
  }
  // The socket is opened and made non-blocking before any query is sent; OpenSockets() of 0 shows
  // it was closed by the end.
  EXPECT_EQ(fake_.calls[0], "OpenUdp 1");
  EXPECT_EQ(fake_.calls[1], "SetNonBlocking 1");
  EXPECT_EQ(fake_.sockets_opened, 1);
  EXPECT_EQ(fake_.OpenSockets(), 0);
}

TEST_F(StatusSweepTest, NoServersClearsTheTableAndSendsNothing) {
  Sweep({});
  EXPECT_TRUE(fake_.datagrams.empty());
  EXPECT_EQ(table_->count, 0);
  // Slot 5 is blanked even with no servers. No ReceiveFrom call means there was neither a drain
  // nor any collecting.
  EXPECT_EQ(table_->slots[5].hostname[0], '\0');
  EXPECT_TRUE(fake_.CallsNamed("ReceiveFrom").empty());
  EXPECT_EQ(fake_.OpenSockets(), 0);
}

TEST_F(StatusSweepTest, AtMost128Queries) {
  // Of 129 listed servers only the first 128 are queried, so the last port is 27128.
  Sweep(ListOf(129));
  EXPECT_EQ(fake_.datagrams.size(), 128u);
  EXPECT_EQ(fake_.datagrams.back().port, 27128);
}

TEST_F(StatusSweepTest, RepliesFillSlotsInOrderOfArrivalWithTheirTimes) {
  // Ticks of 0 to 30 stay far below 1200, so the window stays open.
  fake_.ticks = {0, 0, 10, 20, 30};
  // t0, then one reading per reply: 2.9 ms gives 2, the fraction dropped.
  fake_.counters = {1000000, 1002900, 1050000, 1999999};
  fake_.frequency = 1000000;
  UdpReads(Then(QuietWhileSending(3),
                {From(kC, "\\hostname\\C"), From(kA, "\\hostname\\A"),
                 From(kB, "\\hostname\\B")}));
  // Each time is (reading - t0) * 1000 / frequency: (1002900 - 1000000) * 1000 / 1000000 = 2.9,
  // kept as 2; 50000 gives 50; 999999 gives 999.9, kept as 999.
  Sweep(ListOf(3), 1000000);
  ASSERT_EQ(table_->count, 3);
  EXPECT_STREQ(table_->slots[0].address, "10.0.0.3");
  EXPECT_STREQ(table_->slots[0].hostname, "C");
  EXPECT_EQ(table_->slots[0].ping, 2);
  EXPECT_STREQ(table_->slots[1].address, "10.0.0.1");
  EXPECT_EQ(table_->slots[1].ping, 50);
  EXPECT_STREQ(table_->slots[2].address, "10.0.0.2");
  EXPECT_EQ(table_->slots[2].ping, 999);
  // As many replies as queries: collecting ended there, no more reads.
  EXPECT_EQ(fake_.CallsNamed("ReceiveFrom").size(), 6u);
  // The stale hostname in slot 5 is cleared even though only three slots are filled.
  EXPECT_STREQ(table_->slots[5].hostname, "");
}

TEST_F(StatusSweepTest, ReadsThatTakeNoSlot) {
  // One tick per step keeps every reading below 1200, so the window never closes here.
  fake_.ticks = {0, 0, 1, 2, 3, 4, 5, 6, 7};
  // After the two drains come an empty datagram, a scripted too-large read, a 2049-byte datagram
  // that the fake turns into too-large against the 2048-byte buffer, a would-block and a failure.
  // Only B and A fill slots, in that order.
  UdpReads(Then(
      QuietWhileSending(2),
      {Bytes(""), TooLarge(), From(kA, std::string(2049, 'x')), WouldBlock(),
       Failed(10054), From(kB, "\\hostname\\B"), From(kA, "\\hostname\\A")}));
  Sweep(ListOf(2));
  ASSERT_EQ(table_->count, 2);
  EXPECT_STREQ(table_->slots[0].hostname, "B");
  EXPECT_STREQ(table_->slots[1].hostname, "A");
}

// Each record names the server it came from, by its index in the servers
// asked, whatever the order of the replies and whoever stays silent.
TEST_F(StatusSweepTest, EachRecordNamesTheServerItCameFrom) {
  struct Case {
    const char* what;
    std::vector<ListedServer> servers;
    std::vector<ScriptedRead> reads;
    std::vector<std::int32_t> sources;
  };
  // In the port case, kA:9 matches no listed pair and goes to kA:1, the first listed entry at kA
  // not heard yet. The second kA:9 finds both kA entries heard and gets kNoSource, yet still fills
  // a slot. In the last case, C's reply is drained before C is queried and is still matched to
  // index 2.
  const Case cases[] = {
      {"out of order",
       {{kA, 1}, {kB, 2}, {kC, 3}},
       Then(QuietWhileSending(3),
            {From(kC, 3, "\\hostname\\C"), From(kA, 1, "\\hostname\\A"),
             From(kB, 2, "\\hostname\\B")}),
       {2, 0, 1}},
      {"one address, told apart by port",
       {{kA, 1}, {kA, 2}, {kA, 3}},
       Then(QuietWhileSending(3),
            {From(kA, 3, "\\hostname\\3"), From(kA, 1, "\\hostname\\1"),
             From(kA, 2, "\\hostname\\2")}),
       {2, 0, 1}},
      {"some never answer",
       {{kA, 1}, {kB, 2}, {kC, 3}, {kA, 4}},
       Then(QuietWhileSending(4),
            {From(kA, 4, "\\hostname\\A4"), From(kC, 3, "\\hostname\\C")}),
       {3, 2}},
      {"a stranger, and one server twice",
       {{kA, 1}, {kB, 2}, {kC, 3}},
       Then(QuietWhileSending(3),
            {From(kStranger, 1, "\\hostname\\X"), From(kB, 2, "\\hostname\\B"),
             From(kB, 2, "\\hostname\\B")}),
       {kNoSource, 1, 1}},
      {"from another port: the first at the address not heard yet",
       {{kA, 1}, {kA, 2}, {kB, 3}},
       Then(QuietWhileSending(3),
            {From(kA, 2, "\\hostname\\2"), From(kA, 9, "\\hostname\\1"),
             From(kA, 9, "\\hostname\\again")}),
       {1, 0, kNoSource}},
      {"while the queries still go out",
       {{kA, 1}, {kB, 2}, {kC, 3}},
       {From(kA, 1, "\\hostname\\A"), From(kC, 3, "\\hostname\\C"),
        WouldBlock(), From(kB, 2, "\\hostname\\B")},
       {0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake per case keeps scripts, calls and datagrams from carrying over; table_ is
    // reused, but Sweep resets its count.
    fake_ = FakePlatform();
    UdpReads(c.reads);
    Sweep(c.servers);
    ASSERT_EQ(table_->count, static_cast<std::int32_t>(c.sources.size()));
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(swept_->source[i], c.sources[i]) << "slot " << i;
      if (c.sources[i] == kNoSource) continue;
      const ListedServer& from =
          c.servers[static_cast<std::size_t>(c.sources[i])];
      // A slot's address is the dotted form of the address of the server its source names.
      EXPECT_STREQ(table_->slots[i].address, Dotted(from.address).c_str());
    }
  }
}

TEST_F(StatusSweepTest, DatagramOfExactly2048BytesIsDecodedWhole) {
  std::string reply = "\\hostname\\Full";
  // "\hostname\Full" is 14 bytes, "\pad\" is 5 and "\mapname\x" is 10, so the padding is 2048 - 14
  // - 5 - 10 = 2019 bytes and the reply is exactly 2048.
  reply += "\\pad\\" + std::string(2048 - reply.size() - 5 - 10, 'p');
  reply += "\\mapname\\x";
  ASSERT_EQ(reply.size(), 2048u);
  UdpReads(Then(QuietWhileSending(1), {From(kA, reply)}));
  Sweep(ListOf(1));
  ASSERT_EQ(table_->count, 1);
  // The map name sits in the last bytes, so reading it proves the whole datagram was decoded; the
  // buffer offered was exactly 2048 bytes.
  EXPECT_STREQ(table_->slots[0].mapname, "x");
  EXPECT_EQ(fake_.largest_receive_capacity, 2048u);
}

TEST_F(StatusSweepTest, AnyoneMayAnswerAndTwiceFillsTwoSlots) {
  UdpReads(Then(
      QuietWhileSending(2),
      {From(0xC0A80001u, "\\hostname\\stranger"), From(kA, "\\hostname\\A")}));
  Sweep(ListOf(2));
  ASSERT_EQ(table_->count, 2);
  EXPECT_STREQ(table_->slots[0].address, "192.168.0.1");

  fake_ = FakePlatform();
  UdpReads(Then(QuietWhileSending(2),
                {From(kA, "\\hostname\\A"), From(kA, "\\hostname\\A")}));
  Sweep(ListOf(2));
  ASSERT_EQ(table_->count, 2);
  EXPECT_STREQ(table_->slots[1].address, "10.0.0.1");
}

TEST_F(StatusSweepTest, WindowClosesAt1200MsAndTheCountIsWritten) {
  // The window opens at 5000 and closes at 6200. The first wait is the full 1200 ms, the wait
  // after tick 6199 is 1 ms, and tick 6200 ends collecting, so 9999 is never taken.
  fake_.ticks = {5000, 5000, 5000, 5400, 6199, 6200, 9999};
  UdpReads(
      Then(QuietWhileSending(2), {WouldBlock(), From(kA, "\\hostname\\A")}));
  Sweep(ListOf(2));
  EXPECT_EQ(table_->count, 1);
  EXPECT_EQ(fake_.ticks, std::deque<std::uint32_t>{9999});
  // Sleeps instead of spinning, each until the window would close.
  EXPECT_EQ(
      fake_.CallsNamed("WaitReadable"),
      (std::vector<std::string>{"WaitReadable 1 1200", "WaitReadable 1 1"}));
}

TEST_F(StatusSweepTest, FailedSendStillCountsAndCollectingWaitsItOut) {
  fake_.send_to_fails = true;
  // The failed send still counts as a query sent, so collecting waits out the window: one drain
  // read, then two collecting reads before tick 1200 ends it.
  fake_.ticks = {0, 0, 600, 1200};
  Sweep(ListOf(1));
  EXPECT_EQ(fake_.datagrams.size(), 1u);
  EXPECT_EQ(table_->count, 0);
  EXPECT_EQ(fake_.CallsNamed("ReceiveFrom").size(), 1u + 2u);
}

TEST_F(StatusSweepTest, WindowAlreadyOverBeforeTheFirstRead) {
  // 1300 - 100 = 1200 ms have already passed, so collecting ends before any read and A's reply
  // stays unread in the script.
  fake_.ticks = {100, 1300};
  UdpReads(Then(QuietWhileSending(1), {From(kA, "\\hostname\\A")}));
  Sweep(ListOf(1));
  EXPECT_EQ(table_->count, 0);
  EXPECT_EQ(fake_.udp_reads.size(), 1u);
}

TEST_F(StatusSweepTest, WindowThatStraddlesTheTickWrapLastsItsFullTime) {
  // 0xFFFFFF00 is 256 ms before the wrap, so tick 100 is 356 ms later, 943 is 1199 ms and 944 is
  // 1200 ms, where the window closes.
  fake_.ticks = {0xFFFFFF00u, 0xFFFFFF00u, 100, 943, 944};
  Sweep(ListOf(1));
  EXPECT_EQ(fake_.ticks.size(), 0u);
  EXPECT_EQ(fake_.CallsNamed("ReceiveFrom").size(), 1u + 3u);
}

TEST_F(StatusSweepTest, RepliesThatArriveWhileSendingAreKeptAndTakenFirst) {
  // The first server answers before the second is asked; its reply waits
  // in the queue and is taken first, with a time near 0.
  fake_.counters = {500, 500, 530};
  UdpReads({From(kA, "\\hostname\\A"), WouldBlock(), WouldBlock(),
            From(kB, "\\hostname\\B")});
  Sweep(ListOf(2));
  ASSERT_EQ(table_->count, 2);
  EXPECT_STREQ(table_->slots[0].hostname, "A");
  // A's time is (500 - 500) * 1000 / 1000 = 0, even though its reply came in during sending.
  EXPECT_EQ(table_->slots[0].ping, 0);
  EXPECT_STREQ(table_->slots[1].hostname, "B");
  // B's time is (530 - 500) * 1000 / 1000 = 30.
  EXPECT_EQ(table_->slots[1].ping, 30);
}

TEST_F(StatusSweepTest, QueueHoldsNoMoreRepliesThanQueriesSent) {
  // Three datagrams wait after the first query: only one is drained then,
  // one more after each later query, so the queue never holds more replies
  // than queries went out; collecting takes all three from it.
  UdpReads({From(kA, "\\hostname\\1"), From(kB, "\\hostname\\2"),
            From(kC, "\\hostname\\3")});
  Sweep(ListOf(3));
  ASSERT_EQ(table_->count, 3);
  EXPECT_STREQ(table_->slots[0].hostname, "1");
  EXPECT_STREQ(table_->slots[1].hostname, "2");
  EXPECT_STREQ(table_->slots[2].hostname, "3");
  const std::vector<std::string> calls = fake_.calls;
  std::vector<std::string> sends_and_reads;
  // Keeps only the names of send and receive calls, so the check below sees just their order.
  for (const std::string& c : calls)
    if (c.rfind("SendTo", 0) == 0 || c.rfind("ReceiveFrom", 0) == 0)
      sends_and_reads.push_back(c.substr(0, c.find(' ')));
  // There is exactly one drain read per send and no read after the last send, because the three
  // drained replies already match the three queries.
  EXPECT_EQ(sends_and_reads,
            (std::vector<std::string>{"SendTo", "ReceiveFrom", "SendTo",
                                      "ReceiveFrom", "SendTo", "ReceiveFrom"}));
}

TEST_F(StatusSweepTest, ZeroFrequencyTakesTheTimeFromTheTick) {
  // With frequency 0 the time comes from ticks: 1037 - 1000 = 37.
  fake_.ticks = {1000, 1000, 1037, 1040};
  UdpReads(Then(QuietWhileSending(1), {From(kA, "\\hostname\\A")}));
  Sweep(ListOf(1), 0);
  ASSERT_EQ(table_->count, 1);
  EXPECT_EQ(table_->slots[0].ping, 37);
}

TEST_F(StatusSweepTest, ReplyTimeIsSigned64BitArithmetic) {
  // A counter that runs backwards gives a negative time, not a huge one.
  fake_.counters = {10000, 9000};
  UdpReads(Then(QuietWhileSending(1), {From(kA, "\\hostname\\A")}));
  Sweep(ListOf(1), 1000);
  // (9000 - 10000) * 1000 / 1000 = -1000.
  EXPECT_EQ(table_->slots[0].ping, -1000);
}

TEST_F(StatusSweepTest, UnusableSocketStillEndsAndClearsTheTable) {
  fake_.udp_open_fails = true;
  // Tick 1300 is past the window, so the sweep ends; it still returns a result with count 0 and
  // opens and closes no socket.
  fake_.ticks = {0, 0, 1300};
  Sweep(ListOf(2));
  EXPECT_EQ(table_->count, 0);
  EXPECT_EQ(fake_.sockets_opened, 0);
  EXPECT_EQ(fake_.sockets_closed, 0);
}

// With the trace on, what is still waiting when the sweep ends is read and
// named; the table is what it would have been without the trace.
TEST_F(StatusSweepTest, TraceNamesRepliesLeftWhenTheSweepEnds) {
  struct Case {
    const char* what;
    std::vector<ScriptedRead> reads;
    std::vector<std::uint32_t> ticks;
    const char* why;
  };
  // In the first case, A answers the single query and B's datagram is left waiting, which the
  // trace names as table full. In the second, the tick of 1200 closes the window before B's
  // datagram is read.
  const Case cases[] = {
      {"every query answered",
       {WouldBlock(), From(kA, "\\hostname\\A"), From(kB, "\\x\\y")},
       {},
       "reply from 10.0.0.2 dropped: table full"},
      {"the window closed",
       {WouldBlock(), WouldBlock(), From(kB, "\\x\\y")},
       {0, 0, 0, 0, 0, 1200},
       "reply from 10.0.0.2 dropped: after the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakePlatform();
    UdpReads(c.reads);
    fake_.ticks.assign(c.ticks.begin(), c.ticks.end());
    Trace trace(fake_);
    trace.Start("t");
    const std::optional<SweepResult> swept =
        QueryServers(fake_, ListOf(1), table_->slots, 1000, trace);
    trace.Write();
    const std::string& text = fake_.appended["t"];
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    ASSERT_TRUE(swept.has_value());
    EXPECT_LE(swept->count, 1);
  }
}

}  // namespace
}  // namespace ms::testing
