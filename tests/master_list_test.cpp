/*
 * Runs FetchMasterList and FetchFromMasters against a FakePlatform that is scripted with ticks,
 * connect results and TCP reads, and that records each platform call. The tests then compare those
 * calls, socket counts, result codes and trace lines with what each case expects. The
 * single-master tests cover how a list is cut from the stream: a tag, one filler byte, a head up
 * to the first 0x01, then the text through the closing 0x02. They also cover dropping other
 * messages one per pass, the 3000 ms deadline read at the end of each pass (even across the tick
 * wrap), and the bound on buffered bytes. The race tests feed up to three masters through RunRace
 * and check the 250 ms hand-over, which answer wins, and what stands when every master fails.
 */
#include "discovery/master_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "module/result_code.h"
#include "ms_client.h"
#include "support/fake_platform.h"

namespace ms::testing {
namespace {

using ::std::string;
using namespace std::string_literals;

// A list message: tag, one filler byte, a head ended by 0x01, the lines and
// the closing 0x02.
const string kList =
    "101\xff"
    "head\x01"
    "10.0.0.1:27001\n10.0.0.2:27002\n\x02"s;
// The text a good fetch returns: kList minus its first five bytes "101", filler and the empty head
// through 0x01. The closing 0x02 is kept, so its size is 15 + 15 + 1 = 31, the "list of 31 bytes"
// in the race traces.
const string kListText = "10.0.0.1:27001\n10.0.0.2:27002\n\x02"s;

// Each test gets its own fake and a trace that was never started, so nothing is written to a log.
class MasterListTest : public ::testing::Test {
 protected:
  MasterListResult Fetch() {
    return FetchMasterList(fake_, {"master.test", kMasterPort}, trace_);
  }

  // Ticks for the start and for each pass's deadline check.
  void Ticks(std::vector<std::uint32_t> ticks) {
    // The fetch consumes these in order; a test that scripts too few can end early, and one test
    // checks that all were consumed.
    fake_.ticks.assign(ticks.begin(), ticks.end());
  }
  void Reads(std::vector<ScriptedRead> reads) {
    fake_.tcp_reads.assign(reads.begin(), reads.end());
  }
  // Each pass makes exactly one Receive call, so counting Receive calls counts passes.
  int Passes() const {
    return static_cast<int>(fake_.CallsNamed("Receive").size());
  }

  FakePlatform fake_;
  Trace trace_{fake_};  // off
};

// The whole list arrives in the first Receive, so the exchange needs one pass and no wait. It
// sends the request "001" after connecting and closes the socket once the list is found.
TEST_F(MasterListTest, ConnectsRequestsAndReturnsTheTextAfterTheHead) {
  Ticks({0, 5});
  Reads({Bytes(kList)});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(ResultCode(result.outcome), 0);
  EXPECT_EQ(result.list_text, kListText);
  EXPECT_EQ(fake_.calls,
            (std::vector<string>{"OpenTcp 1", "Resolve master.test",
                                 "StartConnect 1 127.0.0.1:28900", "Send 1 001",
                                 "TickMs 0", "Receive 1", "Close 1"}));
}

// Each case arranges one failure on a fresh fake. The socket, send and read failures give code 2,
// resolve gives 3 and connect gives 4. opened is 0 only when the socket could not be opened. Every
// case must leave no socket open.
TEST_F(MasterListTest, FailuresGiveTheirCodeAndCloseWhatWasOpened) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
    int failure;
    int opened;
  };
  const Case cases[] = {
      {"socket", [](FakePlatform& f) { f.tcp_open_fails = true; }, 2, 0},
      {"resolve", [](FakePlatform& f) { f.resolve_fails = true; }, 3, 1},
      {"connect", [](FakePlatform& f) { f.connect_fails = true; }, 4, 1},
      {"send", [](FakePlatform& f) { f.send_fails = true; }, 2, 1},
      {"read error",
       [](FakePlatform& f) { f.tcp_reads.push_back(Failed(10054)); }, 2, 1},
      {"read error after data",
       [](FakePlatform& f) {
         // A list start with no closing 0x02, so the read error comes before any list is complete
         // and none is returned.
         f.tcp_reads.push_back(
             Bytes("101 \x01"
                   "1.2.3.4:5\n"));
         f.tcp_reads.push_back(Failed(10053));
       },
       2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    c.arrange(fake);
    Trace off(fake);
    MasterListResult result =
        FetchMasterList(fake, {"master.test", kMasterPort}, off);
    EXPECT_EQ(ResultCode(result.outcome), c.failure);
    EXPECT_FALSE(result.has_list);
    EXPECT_EQ(fake.sockets_opened, c.opened);
    EXPECT_EQ(fake.OpenSockets(), 0);
  }
}

// A close before the closing 0x02 is not an error (code 0), but half a list is not returned.
TEST_F(MasterListTest, CloseWithoutListGivesNoList) {
  Reads({WouldBlock(),
         Bytes("101 \x01"
               "1.2.3.4:5\n"),
         Closed()});
  MasterListResult result = Fetch();
  EXPECT_EQ(ResultCode(result.outcome), 0);
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(fake_.OpenSockets(), 0);
}

// The tag itself is split, "10" then "1". A list is recognized only once the buffered reads hold
// its 0x02, here on the fourth Receive. The extra ticks cover the start and each pass's check.
TEST_F(MasterListTest, ListSplitOverReadsIsTestedOnceItsEndArrives) {
  Ticks({0, 1, 2, 3, 4});
  Reads({Bytes("10"), WouldBlock(),
         Bytes("1\xff"
               "head\x01"
               "10.0.0.1:27001\n"),
         Bytes("10.0.0.2:27002\n\x02")});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text, kListText);
  EXPECT_EQ(Passes(), 4);
}

TEST_F(MasterListTest, OtherMessagesAreDroppedOnePerPass) {
  // Two unknown messages and the list, all in one read: the first pass drops
  // the first, the second pass drops the second, the third uses the list.
  Ticks({0, 1, 2, 3});
  // Both unknown messages are cut at their 0x02, whatever their tag or length.
  Reads(
      {Bytes("002 hello\x02"
             "003\x02"s +
             kList)});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text, kListText);
  EXPECT_EQ(Passes(), 3);
  // A complete message was pending after each drop: no pass slept.
  EXPECT_TRUE(fake_.CallsNamed("WaitReadable").empty());
}

// The first pass drops "hello" and the list is still pending when the second pass's Receive
// reports the close. Since the read comes before the pending list is tested, the list is lost and
// the outcome is code 0.
TEST_F(MasterListTest, CloseBeforeAPendingListIsTestedGivesNoList) {
  Reads({Bytes("hello\x02"s + kList), Closed()});
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(ResultCode(result.outcome), 0);
}

// Same order as above, but a read error in the second pass gives code 2 instead of 0.
TEST_F(MasterListTest, ErrorBeforeAPendingListIsTestedGivesTwo) {
  Reads({Bytes("hello\x02"s + kList), Failed(10054)});
  EXPECT_EQ(ResultCode(Fetch().outcome), 2);
}

// The start is at 1000. After the first pass 1000 ms have elapsed; after the second, 8000 ms have
// elapsed, well past the window. The list completed in that second pass is still used, because the
// deadline is read after the list test.
TEST_F(MasterListTest, DeadlineIsReadOnlyAtTheEndOfAPass) {
  // The read that completes the list comes in the pass where the time runs
  // out: the list is still used.
  Ticks({1000, 2000, 9000});
  Reads({Bytes("101 \x01"
               "1.2.3.4:5\n"),
         Bytes("\x02")});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text, "1.2.3.4:5\n\x02");
}

// The start is at 1000. At 4000 the elapsed time is exactly 3000, so the fetch continues; at 4001
// it is 3001, so the fetch ends after two passes.
TEST_F(MasterListTest, DeadlineIsLaterThanThreeSecondsNotAt) {
  Ticks({1000, 4000, 4001});
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(Passes(), 2);  // 3000 ms elapsed goes on, 3001 ends
}

// The single read drops "hello" in the first pass. That pass's check at 3001 ms ends the exchange
// before a second pass could test the pending list.
TEST_F(MasterListTest, DeadlineAfterADropLeavesThePendingListUntested) {
  Ticks({0, 3001});
  Reads({Bytes("hello\x02"s + kList)});
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(Passes(), 1);
}

// Elapsed time is the unsigned 32-bit difference from the start. 0xFFFFFF00 is 744 ms in; 1500 is
// 1500 + 1000 = 2500 ms; 2000 is 3000 ms, still open; 2001 is 3001 ms and closes the window. That
// gives four passes and consumes all five ticks.
TEST_F(MasterListTest, WindowThatStraddlesTheTickWrapLastsItsFullTime) {
  // Started 1000 ms before the 32-bit tick wraps: 2500 ms later the tick is
  // small, yet the window is still open; it closes at 3001 ms.
  Ticks({0xFFFFFC18u, 0xFFFFFF00u, 1500, 2000, 2001});
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(Passes(), 4);
  EXPECT_TRUE(fake_.ticks.empty());
}

// Each wait lasts 3001 minus the elapsed time. The first check is at 100, 0 ms elapsed, so it
// waits 3001. The second is at 2600, 2500 ms elapsed, so it waits 501. The third is at 3101, 3001
// ms elapsed, so it ends without a wait.
TEST_F(MasterListTest, SilentMasterSleepsUntilTheDeadlineInsteadOfSpinning) {
  Ticks({100, 100, 2600, 3101});
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(Passes(), 3);
  // Each sleep lasts until the deadline would be passed.
  EXPECT_EQ(fake_.CallsNamed("WaitReadable"),
            (std::vector<string>{"WaitReadable 1 3001", "WaitReadable 1 501"}));
}

// The first two passes bring data and do not wait. The third pass gets WouldBlock, and its check
// at tick 3 gives a wait of 3001 - 3 = 2998. The fourth read completes the list.
TEST_F(MasterListTest, NoSleepAfterAReadThatBroughtData) {
  Ticks({0, 1, 2, 3});
  Reads({Bytes("101"), Bytes(" \x01"), WouldBlock(), Bytes("\x02")});
  ASSERT_TRUE(Fetch().has_list);
  EXPECT_EQ(fake_.CallsNamed("WaitReadable"),
            (std::vector<string>{"WaitReadable 1 2998"}));
}

// Each stream arrives in one Receive. list_text is whatever follows the head and filler, compared
// byte for byte.
TEST_F(MasterListTest, HeadHandling) {
  struct Case {
    const char* what;
    string stream;
    string list_text;
  };
  const Case cases[] = {
      {"head ends at the first 0x01",
       "101xab\x01"
       "cd\x01"
       "1.2.3.4:5\n\x02"s,
       "cd\x01"
       "1.2.3.4:5\n\x02"s},
      {"no 0x01 anywhere: the text starts at the fifth byte",
       "101x1.2.3.4:5\n\x02"s, "1.2.3.4:5\n\x02"s},
      {"0x01 only after the message: the lines go with the head",
       "101x1.2.3.4:5\n\x02"
       "tail\x01"
       "rest"s,
       "rest"s},
      {"the filler byte may be 0x01, it is skipped all the same",
       "101\x01"
       "1.2.3.4:5\n\x02"s,
       "1.2.3.4:5\n\x02"s},
      {"bytes after the list are kept",
       "101x\x01"
       "1.2.3.4:5\n\x02"
       "more"s,
       "1.2.3.4:5\n\x02"
       "more"s},
      {"shortest list message", "101\x02"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    // The whole stream is the only scripted read, so each case is decided in its first pass.
    fake.tcp_reads.push_back(Bytes(c.stream));
    Trace off(fake);
    MasterListResult result = FetchMasterList(fake, {"m", kMasterPort}, off);
    ASSERT_TRUE(result.has_list);
    EXPECT_EQ(result.list_text, c.list_text);
  }
}

TEST_F(MasterListTest, ZeroByteInAReadLosesTheRestOfThatRead) {
  Ticks({0, 1, 2});
  Reads({Bytes("101 \x01"
               "1.2.3.4:5\n"
               "\0"
               "9.9.9.9:9\n\x02"s),
         Bytes("5.6.7.8:9\n\x02")});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text, "1.2.3.4:5\n5.6.7.8:9\n\x02");
}

// A read that fills the fake's whole 2048-byte buffer still loses no byte. The text is 2048 minus
// the five leading bytes "101 \x01".
TEST_F(MasterListTest, AFullReadOf2048BytesIsKeptWhole) {
  string stream = "101 \x01";
  while (stream.size() < 2047) stream += "1";
  stream += "\x02";
  ASSERT_EQ(stream.size(), 2048u);
  Reads({Bytes(stream)});
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text.size(), 2048u - 5);
  // The fetch offers Receive a buffer of exactly 2048 bytes.
  EXPECT_EQ(fake_.largest_receive_capacity, 2048u);
}

// The list is about 1 MiB, sent in 1000-byte reads. Every tick is 0, so the deadline never passes,
// and one tick is scripted per read plus one for the start.
TEST_F(MasterListTest, MegabyteListInSmallReadsIsUsed) {
  string lines;
  while (lines.size() < (std::size_t{1} << 20))
    lines += "192.168.100.200:27001\n";
  const string message = "101 \x01" + lines + "\x02";
  for (std::size_t at = 0; at < message.size(); at += 1000)
    fake_.tcp_reads.push_back(Bytes(message.substr(at, 1000)));
  fake_.ticks.assign(fake_.tcp_reads.size() + 1, 0);
  MasterListResult result = Fetch();
  ASSERT_TRUE(result.has_list);
  EXPECT_EQ(result.list_text, lines + "\x02");
}

TEST_F(MasterListTest, EndlessStreamWithoutMessageEndIsCutOff) {
  // Garbage that never ends a message: past the bound the exchange gives up
  // rather than hold it all.
  const string chunk(2048, 'g');
  // Ten reads beyond the bound are scripted, so the stream cannot run dry before the bound is
  // reached.
  const std::size_t reads = kMaxMessageBytes / chunk.size() + 10;
  for (std::size_t i = 0; i < reads; ++i)
    fake_.tcp_reads.push_back(Bytes(chunk));
  fake_.ticks.assign(reads + 1, 0);
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_EQ(ResultCode(result.outcome), 0);
  // The fetch stops in the pass whose read takes the buffered bytes past kMaxMessageBytes. It ends
  // with code 0, no list and the socket closed.
  EXPECT_EQ(static_cast<std::size_t>(Passes()),
            kMaxMessageBytes / chunk.size() + 1);
  EXPECT_EQ(fake_.OpenSockets(), 0);
}

TEST_F(MasterListTest, ManyDroppedMessagesKeepTheTextBounded) {
  // A stream of small unknown messages: one is dropped per pass, so the
  // pending text grows, but past the bound the exchange ends.
  string chunk;
  while (chunk.size() + 4 <= 2048) chunk += "99\x02";
  // The chunk holds 682 messages of 3 bytes, 2046 bytes in all. Each pass drops only one of them,
  // so the pending text grows by about 2043 bytes per pass until the bound stops the exchange.
  const std::size_t reads = 2 * kMaxMessageBytes / chunk.size();
  for (std::size_t i = 0; i < reads; ++i)
    fake_.tcp_reads.push_back(Bytes(chunk));
  fake_.ticks.assign(reads + 1, 0);
  MasterListResult result = Fetch();
  EXPECT_FALSE(result.has_list);
  EXPECT_LT(static_cast<std::size_t>(Passes()), reads);
}

// Several masters, raced by the fake's clock: 10.0.0.1, .2 and .3 in that
// order. The trace shows the milliseconds at which each step happened.
struct Race {
  // The combined result plus one outcome per master, read below as result.outcomes.
  MastersResult result;
  std::vector<string> trace;      // each line with its offset
  std::vector<string> opened_to;  // the addresses StartConnect was given
  // Sockets still open after the race; every test expects 0.
  int open_sockets = 0;
};

// Builds a fake whose waits advance its clock, so the trace offsets follow the scripted connect
// and read times. It starts a trace to "t.log", runs the race, then splits what was appended to
// that file into lines. Connect scripts are taken in StartConnect order, including a second
// attempt to the same master.
Race RunRace(std::size_t masters, std::vector<ScriptedConnect> connects,
             std::vector<ScriptedRead> reads) {
  FakePlatform fake;
  fake.waits_take_time = true;
  fake.connects.assign(connects.begin(), connects.end());
  fake.tcp_reads.assign(reads.begin(), reads.end());
  const MasterEndpoint endpoints[] = {{"10.0.0.1", kMasterPort},
                                      {"10.0.0.2", kMasterPort},
                                      {"10.0.0.3", kMasterPort}};
  Trace trace(fake);
  trace.Start("t.log");
  Race race;
  race.result = FetchFromMasters(fake, endpoints, masters, trace);
  trace.Write();
  std::istringstream lines(fake.appended["t.log"]);
  for (string line; std::getline(lines, line);) race.trace.push_back(line);
  // The address is the last space-separated word of each recorded StartConnect call.
  for (const string& call : fake.CallsNamed("StartConnect "))
    race.opened_to.push_back(call.substr(call.rfind(' ') + 1));
  race.open_sockets = fake.OpenSockets();
  return race;
}

// The endpoints as the trace and StartConnect show them, with the master port 28900.
const string kA = "10.0.0.1:28900";
const string kB = "10.0.0.2:28900";
const string kC = "10.0.0.3:28900";

// Each trace line begins with the milliseconds since the start, right-aligned in six columns.
// opened_to lists every connect attempt, so a master asked again appears twice.
TEST(MasterRaceTest, TheNextMasterIsAskedAfter250MsAndTheFirstAnswerWins) {
  using O = MasterOutcome;
  struct Case {
    const char* what;
    std::size_t masters;
    std::vector<ScriptedConnect> connects;
    std::vector<ScriptedRead> reads;
    std::vector<std::optional<O>> outcomes;
    std::vector<string> trace;
    std::vector<string> opened_to;
  };
  const Case cases[] = {
      {"the first drops the attempt: the second is asked at 250 ms",
       2,
       {NoAnswer(), Accepted(10)},
       {Bytes(kList)},
       {O::kOutpaced, O::kList},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   260 master " + kA + ": connection given up after 260 ms, master " +
            kB + " answered first",
        "   260 master " + kB + ": list of 31 bytes"},
       {kA, kB}},
      {"a refusal hands over at once, not at 250 ms",
       2,
       {Refused(40), Accepted()},
       {Bytes(kList)},
       {O::kConnectRefused, O::kList},
       {"    40 master " + kA + ": connection refused",
        "    40 master " + kB + ": list of 31 bytes"},
       {kA, kB}},
      {"a slow first master that answers before the second keeps the list",
       2,
       {Accepted(300), NoAnswer()},
       {Bytes(kList)},
       {O::kList, O::kOutpaced},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   300 master " + kB + ": connection given up after 50 ms, master " +
            kA + " answered first",
        "   300 master " + kA + ": list of 31 bytes"},
       {kA, kB}},
      {"two answers in one wait: the first in order wins",
       2,
       {Accepted(400), Accepted(150)},
       {Bytes(kList)},
       {O::kList, O::kOutpaced},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   400 master " + kB + ": connection given up after 150 ms, master " +
            kA + " answered first",
        "   400 master " + kA + ": list of 31 bytes"},
       {kA, kB}},
      {"none answers: each attempt keeps its own 3000 ms",
       3,
       {NoAnswer(), NoAnswer(), NoAnswer()},
       {},
       {O::kConnectTimedOut, O::kConnectTimedOut, O::kConnectTimedOut},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   500 master " + kB +
            ": no connection within 250 ms, the next master is asked too",
        "  3000 master " + kA + ": connection timed out after 3000 ms",
        "  3250 master " + kB + ": connection timed out after 3000 ms",
        "  3500 master " + kC + ": connection timed out after 3000 ms"},
       {kA, kB, kC}},
      {"the winner closes without a list: the one given up is asked again",
       2,
       {NoAnswer(), Accepted(), Accepted(20)},
       {Closed(), Bytes(kList)},
       {O::kList, O::kClosed},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   250 master " + kA + ": connection given up after 250 ms, master " +
            kB + " answered first",
        "   250 master " + kB +
            ": closed the connection without a list (0 bytes received)",
        "   270 master " + kA + ": list of 31 bytes"},
       {kA, kB, kA}},
      {"a frozen master is passed over after 250 ms of quiet",
       3,
       {Accepted(), Accepted()},
       {Silence(), Bytes(kList)},
       {O::kQuiet, O::kList, std::nullopt},
       {"   250 master " + kA +
            ": quiet after the request for 250 ms, the next master is asked",
        "   250 master " + kB + ": list of 31 bytes"},
       {kA, kB}},
      {"the others fail: the quiet one is asked again, and answers",
       2,
       {Accepted(), Refused(0), Accepted()},
       {Silence(), Bytes(kList)},
       {O::kList, O::kConnectRefused},
       {"   250 master " + kA +
            ": quiet after the request for 250 ms, the next master is asked",
        "   250 master " + kB + ": connection refused",
        "   250 master " + kA + ": list of 31 bytes"},
       {kA, kB, kA}},
      {"two frozen masters: the first, asked again, has the whole window",
       2,
       {Accepted(), Accepted(), Accepted()},
       {Silence(), Silence(), Silence()},
       {O::kSilent, O::kQuiet},
       {"   250 master " + kA +
            ": quiet after the request for 250 ms, the next master is asked",
        "   500 master " + kB +
            ": quiet after the request for 250 ms, the next master is asked",
        "  3501 master " + kA +
            ": silent, no list within 3000 ms (0 bytes "
            "received)"},
       {kA, kB, kA}},
      {"a master never asked comes before one given up",
       3,
       {NoAnswer(), Accepted(), Accepted()},
       {Closed(), Bytes(kList)},
       {O::kOutpaced, O::kClosed, O::kList},
       {"   250 master " + kA +
            ": no connection within 250 ms, the next master is asked too",
        "   250 master " + kA + ": connection given up after 250 ms, master " +
            kB + " answered first",
        "   250 master " + kB +
            ": closed the connection without a list (0 bytes received)",
        "   250 master " + kC + ": list of 31 bytes"},
       {kA, kB, kC}},
  };
  // Each case runs on its own fake through RunRace, so no state carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Race race = RunRace(c.masters, c.connects, c.reads);
    // result.outcomes is a plain array; only the first c.masters entries are compared.
    std::vector<std::optional<O>> outcomes(race.result.outcomes,
                                           race.result.outcomes + c.masters);
    EXPECT_EQ(outcomes, c.outcomes);
    // Guards the comparison below: a race that wrote no trace fails here instead.
    ASSERT_FALSE(race.trace.empty());
    EXPECT_EQ(std::vector<string>(race.trace.begin(), race.trace.end()),
              c.trace);
    EXPECT_EQ(race.opened_to, c.opened_to);
    EXPECT_EQ(race.open_sockets, 0);
    // A list is expected in the combined result exactly when some master's outcome is kList.
    const bool listed =
        c.outcomes.end() !=
        std::find(c.outcomes.begin(), c.outcomes.end(), O::kList);
    EXPECT_EQ(race.result.list.has_list, listed);
    if (listed) {
      EXPECT_EQ(race.result.list.list_text, kListText);
    }
  }
}

// Each way a connection attempt fails keeps its own outcome and phrase,
// whether StartConnect tells it at once or a later wait does; each hands
// over to the next master at once, and the host sees one code for all.
TEST(MasterRaceTest, EachConnectionFailureIsToldApart) {
  using O = MasterOutcome;
  // fails builds a connect script that fails after the given number of milliseconds.
  struct Case {
    const char* what;
    ScriptedConnect (*fails)(std::uint32_t);
    O outcome;
    const char* phrase;
  };
  const Case cases[] = {
      {"refused", Refused, O::kConnectRefused, "connection refused"},
      {"no route", Unreachable, O::kUnreachable, "unreachable, no route"},
      {"another error", ConnectError, O::kConnectFailed, "connection failed"},
  };
  for (const Case& c : cases) {
    // At 0 ms, StartConnect itself reports the failure; at 70 ms, a later wait does.
    for (const std::uint32_t after_ms : {0u, 70u}) {
      SCOPED_TRACE(string(c.what) + " after " + std::to_string(after_ms));
      // The offset as the trace pads it to six columns.
      const string at = after_ms == 0 ? "     0" : "    70";
      const Race handed_over =
          RunRace(2, {c.fails(after_ms), Accepted()}, {Bytes(kList)});
      EXPECT_EQ(handed_over.result.outcomes[0], c.outcome);
      EXPECT_EQ(handed_over.result.outcomes[1], O::kList);
      EXPECT_EQ(
          handed_over.trace,
          (std::vector<string>{at + " master " + kA + ": " + c.phrase,
                               at + " master " + kB + ": list of 31 bytes"}));
      EXPECT_EQ(handed_over.open_sockets, 0);

      // With no other master, the failure becomes the combined outcome. ResultCode then maps every
      // kind to MS_CLIENT_RESULT_CONNECT_FAILED.
      const Race alone = RunRace(1, {c.fails(after_ms)}, {});
      EXPECT_EQ(alone.result.list.outcome, c.outcome);
      EXPECT_FALSE(alone.result.list.has_list);
      EXPECT_EQ(ResultCode(alone.result.list.outcome),
                MS_CLIENT_RESULT_CONNECT_FAILED);
      EXPECT_EQ(alone.open_sockets, 0);
    }
  }
}

TEST(MasterRaceTest, WhenEveryMasterFailsFastTheLastInOrderAnswers) {
  // The third is refused first, the first times out last: the answer is
  // the third's all the same.
  const Race race = RunRace(3, {NoAnswer(), Refused(), Refused(5)}, {});
  EXPECT_EQ(race.result.list.outcome, MasterOutcome::kConnectRefused);
  EXPECT_FALSE(race.result.list.has_list);

  // B closes after A is refused; B is last in order, so its kClosed is the answer.
  const Race closed = RunRace(2, {Refused(), Accepted()}, {Closed()});
  EXPECT_EQ(closed.result.list.outcome, MasterOutcome::kClosed);
}

// A master alone is waited for the whole window, as ever. Of several that
// all take the connection and say nothing, each is passed over in turn and
// the first is then waited for: the refresh ends as silent, every master
// asked.
TEST(MasterRaceTest, ASilentMasterIsWaitedForOnlyWhenNoneIsLeft) {
  using O = MasterOutcome;
  // One master that accepts and never sends anything is waited for the full window.
  const Race alone = RunRace(1, {Accepted()}, {});
  EXPECT_EQ(alone.result.list.outcome, O::kSilent);
  EXPECT_EQ(alone.opened_to, std::vector<string>{kA});

  // With nothing scripted, all three accept and stay quiet. A, B and C are each passed over after
  // 250 ms, then A is asked again and waited for until it ends silent.
  const Race all = RunRace(3, {}, {});
  EXPECT_EQ(all.result.list.outcome, O::kSilent);
  EXPECT_EQ(std::vector<std::optional<O>>(all.result.outcomes,
                                          all.result.outcomes + 3),
            (std::vector<std::optional<O>>{O::kSilent, O::kQuiet, O::kQuiet}));
  EXPECT_EQ(all.opened_to, (std::vector<string>{kA, kB, kC, kA}));
  EXPECT_EQ(all.open_sockets, 0);
}

// A list of no server is passed over while another master is left; when no
// master lists a server, the last empty list stands.
TEST(MasterRaceTest, AnEmptyListIsPassedOverWhileAnotherMasterIsLeft) {
  using O = MasterOutcome;
  // An empty list message: tag, filler, empty head and 0x02. Its text is "\x02" alone, hence "list
  // of 1 bytes".
  const string empty = "101 \x01\x02"s;
  const string passed = ": no server listed, passed over";
  struct Case {
    const char* what;
    std::size_t masters;
    std::vector<ScriptedConnect> connects;
    std::vector<ScriptedRead> reads;
    std::vector<std::optional<O>> outcomes;
    std::vector<string> trace;  // without the offsets
    string list_text;           // of the list used
  };
  const Case cases[] = {
      {"the next master's list is used",
       2,
       {},
       {Bytes(empty), Bytes(kList)},
       {O::kEmptyList, O::kList},
       {"master " + kA + ": list of 1 bytes", "master " + kA + passed,
        "master " + kB + ": list of 31 bytes"},
       kListText},
      {"the others fail: the empty list stands",
       2,
       {Accepted(), Refused()},
       {Bytes(empty)},
       {O::kEmptyList, O::kConnectRefused},
       {"master " + kA + ": list of 1 bytes", "master " + kA + passed,
        "master " + kB + ": connection refused",
        "master " + kA + ": list of no server kept, no master listed one"},
       "\x02"},
      {"the other is silent: the empty list stands",
       2,
       {},
       {Bytes(empty)},
       {O::kEmptyList, O::kSilent},
       {"master " + kA + ": list of 1 bytes", "master " + kA + passed,
        "master " + kB + ": silent, no list within 3000 ms (0 bytes received)",
        "master " + kA + ": list of no server kept, no master listed one"},
       "\x02"},
      {"every list is empty: the last one is used as it came",
       2,
       {},
       {Bytes(empty), Bytes("101 \x01\x02tail"s)},
       {O::kEmptyList, O::kEmptyList},
       {"master " + kA + ": list of 1 bytes", "master " + kA + passed,
        "master " + kB + ": list of 5 bytes"},
       "\x02tail"},
      {"one master: its empty list is the answer, as ever",
       1,
       {},
       {Bytes(empty)},
       {O::kEmptyList},
       {"master " + kA + ": list of 1 bytes"},
       "\x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Race race = RunRace(c.masters, c.connects, c.reads);
    std::vector<std::optional<O>> outcomes(race.result.outcomes,
                                           race.result.outcomes + c.masters);
    EXPECT_EQ(outcomes, c.outcomes);
    std::vector<string> lines;
    // Drops the six-column offset and the space after it, since these cases do not fix the times.
    for (const string& line : race.trace) lines.push_back(line.substr(7));
    EXPECT_EQ(lines, c.trace);
    // Even an empty list that stood counts as kList in the combined result; the per-master outcome
    // keeps kEmptyList.
    EXPECT_EQ(race.result.list.outcome, O::kList);
    ASSERT_TRUE(race.result.list.has_list);
    EXPECT_EQ(race.result.list.list_text, c.list_text);
    EXPECT_EQ(race.open_sockets, 0);
  }
}

}  // namespace
}  // namespace ms::testing
