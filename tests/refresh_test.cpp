/*
 * Drives Refresh through the scripted FakePlatform and checks what it returns, which platform
 * calls it makes and in what order, and what it leaves in the ServerTable and MasterHistory. The
 * expected codes are 1 for a failed start-up, 2 for socket, send or receive failures, 3 for names
 * that do not resolve or no usable master, 4 for connections not made, and 0 once a master was
 * asked through to the end. The fixture keeps one table and one history across a test; looping
 * cases call SetUp and replace the fake themselves, while MasterMemoryTest keeps the history
 * across refreshes to check the order in which masters are asked. Masters come from
 * MS_CLIENT_MASTER, then from the module file, then from the list passed to Refresh.
 */
#include "module/refresh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace ms::testing {
namespace {

using namespace std::string_literals;

constexpr Ipv4 kServerA = 0x0A000001;  // 10.0.0.1
constexpr Ipv4 kServerB = 0x0A000002;

// The literal is split after "\x01" because a hex escape would otherwise swallow the following
// digits "10" into one character.
const std::string kTwoServerList =
    "101 \x01"
    "10.0.0.1:27001\n10.0.0.2:27002\n\x02"s;

class RefreshTest : public ::testing::Test {
 protected:
  // Seeds a table that looks used (one record, cursor at 2), so each test can tell whether a
  // refresh replaced the records and where it left the cursor.
  void SetUp() override {
    // A table left by an earlier refresh, read partly by the host.
    ClearSlots(*table_);
    std::strcpy(table_->slots[0].hostname, "earlier");
    table_->count = 1;
    table_->cursor = 2;
    // Cleared here so failures remembered by an earlier case cannot reorder the masters of the
    // next one.
    history_ = MasterHistory();
  }

  // "master.test" is the built-in list, used only when neither MS_CLIENT_MASTER nor the module
  // file names masters.
  std::int32_t Run() {
    return Refresh(fake_, *table_, history_, "master.test");
  }

  // Every path: one clean-up per successful start-up, with every socket
  // closed before it.
  void ExpectResourcesReleased() {
    // Clean-up must pair with a successful start-up only, happen at most once, and find no socket
    // still open.
    EXPECT_EQ(fake_.clean_ups, fake_.start_ups);
    EXPECT_LE(fake_.clean_ups, 1);
    EXPECT_EQ(fake_.open_at_clean_up, 0);
    EXPECT_EQ(fake_.OpenSockets(), 0);
  }
  void ExpectTableUntouched() {
    EXPECT_EQ(table_->count, 1);
    EXPECT_STREQ(table_->slots[0].hostname, "earlier");
    // Even a failed refresh leaves the cursor at 0, so the host's next delivery starts again from
    // the first record.
    EXPECT_EQ(table_->cursor, 0);
  }

  FakePlatform fake_;
  std::unique_ptr<ServerTable> table_ = std::make_unique<ServerTable>();
  MasterHistory history_;
};

TEST_F(RefreshTest, FailedStartUpAnswersOneAndIsNotCleanedUp) {
  // A nonzero start-up result ends the refresh with 1 before anything else is called, and there is
  // nothing to clean up.
  fake_.start_up_result = 10091;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"StartUp"});
  EXPECT_EQ(fake_.clean_ups, 0);
  ExpectTableUntouched();
}

TEST_F(RefreshTest, MasterFailuresAnswerTheirCodeAndLeaveTheTable) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
    std::int32_t result;
  };
  const Case cases[] = {
      {"socket", [](FakePlatform& f) { f.tcp_open_fails = true; }, 2},
      {"send", [](FakePlatform& f) { f.send_fails = true; }, 2},
      {"receive", [](FakePlatform& f) { f.tcp_reads.push_back(Failed(10054)); },
       2},
      {"resolve", [](FakePlatform& f) { f.resolve_fails = true; }, 3},
      {"connect", [](FakePlatform& f) { f.connect_fails = true; }, 4},
      {"closed without list",
       [](FakePlatform& f) { f.tcp_reads.push_back(Closed()); }, 0},
      {"silent master", [](FakePlatform&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the seeded table and a new script, since fake_ and table_ otherwise
    // carry over from the last case.
    SetUp();
    fake_ = FakePlatform();
    c.arrange(fake_);
    EXPECT_EQ(Run(), c.result);
    ExpectResourcesReleased();
    ExpectTableUntouched();
    EXPECT_EQ(fake_.calls.back(), "CleanUp");
  }
}

TEST_F(RefreshTest, FullRefreshFillsTheTableAndCleansUpLast) {
  // At 1000 counts per second the counters read in milliseconds: B's reply read at 105 gives ping
  // 105 - 100 = 5, A's at 142 gives 42.
  fake_.frequency = 1000;
  fake_.tcp_reads.push_back(Bytes(kTwoServerList));
  // The two WouldBlock reads leave the replies for collecting; slots are filled in the order
  // replies arrive, so B lands in slot 0.
  fake_.udp_reads = {WouldBlock(), WouldBlock(),
                     From(kServerB, "\\hostname\\B"),
                     From(kServerA, "\\hostname\\A")};
  fake_.counters = {100, 105, 142};
  EXPECT_EQ(Run(), 0);
  ExpectResourcesReleased();
  EXPECT_EQ(fake_.calls.front(), "StartUp");
  EXPECT_EQ(fake_.calls[1], "CounterFrequency");
  EXPECT_EQ(fake_.calls.back(), "CleanUp");
  ASSERT_EQ(table_->count, 2);
  EXPECT_EQ(table_->cursor, 0);
  EXPECT_STREQ(table_->slots[0].hostname, "B");
  EXPECT_STREQ(table_->slots[0].address, "10.0.0.2");
  EXPECT_EQ(table_->slots[0].ping, 5);
  EXPECT_STREQ(table_->slots[1].hostname, "A");
  EXPECT_EQ(table_->slots[1].ping, 42);
  // One query datagram goes out for each listed server.
  EXPECT_EQ(fake_.datagrams.size(), 2u);
}

TEST_F(RefreshTest, SecondRefreshFailingDeliversTheFirstResultsAgain) {
  fake_.tcp_reads.push_back(Bytes(kTwoServerList));
  fake_.udp_reads = {From(kServerA, "\\hostname\\A"),
                     From(kServerB, "\\hostname\\B")};
  ASSERT_EQ(Run(), 0);
  ServerRecord record;
  // Both records are taken, so the cursor ends past the last one before the second refresh.
  ASSERT_EQ(DeliverNextRecord(*table_, &record), 0);
  ASSERT_EQ(DeliverNextRecord(*table_, &record), 0);

  fake_ = FakePlatform();
  fake_.resolve_fails = true;
  // The failing refresh keeps the earlier records and rewinds the cursor, so A is delivered again.
  EXPECT_EQ(Run(), 3);
  ASSERT_EQ(DeliverNextRecord(*table_, &record), 0);
  EXPECT_STREQ(record.hostname, "A");
}

TEST_F(RefreshTest, SweepWithNoAnswerEmptiesTheTable) {
  fake_.tcp_reads.push_back(Bytes(kTwoServerList));
  EXPECT_EQ(Run(), 0);
  ExpectResourcesReleased();
  // A list answered by no server still replaces the old table: count 0 and slot 0 cleared, and
  // delivery then returns 1.
  EXPECT_EQ(table_->count, 0);
  EXPECT_EQ(table_->slots[0].hostname[0], '\0');
  ServerRecord record;
  EXPECT_EQ(DeliverNextRecord(*table_, &record), 1);
}

// Two masters named by the variable: the first fails in the way arranged,
// the second serves the list.
TEST_F(RefreshTest, AMasterThatFailsFastHandsOverToTheNext) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
  };
  const Case cases[] = {
      {"name does not resolve",
       [](FakePlatform& f) { f.unresolvable.insert("first.test"); }},
      {"connection refused", [](FakePlatform& f) { f.connects = {Refused()}; }},
      {"connection not answered",
       [](FakePlatform& f) { f.connects = {NoAnswer()}; }},
      {"reset before a list",
       [](FakePlatform& f) { f.tcp_reads.push_front(Failed(10054)); }},
      {"closed before a list",
       [](FakePlatform& f) { f.tcp_reads.push_front(Closed()); }},
      {"closed after a message that is not a list",
       [](FakePlatform& f) {
         f.tcp_reads.push_front(Closed());
         // Pushed to the front in reverse, so "999 busy" is read before the close, and both come
         // before the list meant for the second master.
         f.tcp_reads.push_front(Bytes("999 busy\x02"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake_ = FakePlatform();
    // The space after the comma is skipped and the second master keeps its own port 28950.
    fake_.environment["MS_CLIENT_MASTER"] = "first.test, second.test:28950";
    fake_.tcp_reads.push_back(Bytes(kTwoServerList));
    fake_.udp_reads = {From(kServerA, "\\hostname\\A"),
                       From(kServerB, "\\hostname\\B")};
    c.arrange(fake_);
    EXPECT_EQ(Run(), 0);
    ExpectResourcesReleased();
    EXPECT_EQ(table_->count, 2);
    const std::vector<std::string> connects = fake_.CallsNamed("StartConnect");
    ASSERT_FALSE(connects.empty());
    // The last connect goes out on the last socket opened, to the address the fake resolves
    // second.test to.
    EXPECT_EQ(connects.back(), "StartConnect " +
                                   std::to_string(fake_.sockets_opened - 1) +
                                   " 127.0.0.1:28950");
    EXPECT_EQ(fake_.CallsNamed("Resolve").back(), "Resolve second.test");
    // Without MS_CLIENT_TRACE nothing is appended anywhere.
    EXPECT_TRUE(fake_.append_limits.empty()) << "no trace without the switch";
  }
}

// Two masters that take the connection and say nothing: each is passed
// over in turn, then the first is waited for; the refresh ends as done
// with nothing listed, as a silent master alone ends it.
TEST_F(RefreshTest, SilentMastersArePassedOverThenTheFirstIsWaitedFor) {
  // Both masters accept and stay silent; the third Resolve is the first master asked again, and
  // the refresh still ends with 0 and the old table.
  fake_.environment["MS_CLIENT_MASTER"] = "silent.test,second.test";
  EXPECT_EQ(Run(), 0);
  ExpectResourcesReleased();
  ExpectTableUntouched();
  EXPECT_EQ(
      fake_.CallsNamed("Resolve"),
      (std::vector<std::string>{"Resolve silent.test", "Resolve second.test",
                                "Resolve silent.test"}));
}

TEST_F(RefreshTest, WhenEveryMasterFailsTheLastOneAnswers) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
    std::int32_t result;
    std::size_t opened;
  };
  const Case cases[] = {
      {"refused, then unresolvable",
       [](FakePlatform& f) {
         // a.test takes the only scripted connect and is refused; b.test fails to resolve, so its
         // code 3 is the one returned.
         f.connects = {Refused()};
         f.unresolvable.insert("b.test");
       },
       3, 2},
      {"unresolvable, then timed out",
       [](FakePlatform& f) {
         f.unresolvable.insert("a.test");
         f.connects = {NoAnswer()};
       },
       4, 2},
      // a is given up when b answers, and asked again when b closes.
      {"timed out, then closed without a list",
       [](FakePlatform& f) {
         // a.test does not answer, b.test accepts and then closes with no list, and a.test is
         // connected to again and still does not answer, hence three sockets; the close makes the
         // result 0.
         f.connects = {NoAnswer(), Accepted(), NoAnswer()};
         f.tcp_reads.push_back(Closed());
       },
       0, 3},
      {"closed, then reset",
       [](FakePlatform& f) {
         f.tcp_reads = {Closed(), Failed(10054)};
       },
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake_ = FakePlatform();
    fake_.environment["MS_CLIENT_MASTER"] = "a.test,b.test";
    c.arrange(fake_);
    EXPECT_EQ(Run(), c.result);
    ExpectResourcesReleased();
    ExpectTableUntouched();
    EXPECT_EQ(fake_.CallsNamed("OpenTcp").size(), c.opened);
  }
}

TEST_F(RefreshTest, ASourceWithoutAUsableMasterAnswersThree) {
  // An empty value, a port of 0, and only blanks and a comma each leave no usable master, so the
  // refresh answers 3 before opening any socket.
  for (const char* value : {"", "bad:0", " , "}) {
    SCOPED_TRACE(value);
    SetUp();
    fake_ = FakePlatform();
    fake_.environment["MS_CLIENT_MASTER"] = value;
    EXPECT_EQ(Run(), 3);
    ExpectResourcesReleased();
    ExpectTableUntouched();
    EXPECT_TRUE(fake_.CallsNamed("OpenTcp").empty());
  }
  SetUp();
  fake_ = FakePlatform();
  // A module-file master with no host is rejected without any name lookup.
  fake_.module_file = "[ms_client]\nmaster = :28900\n";
  EXPECT_EQ(Run(), 3);
  EXPECT_TRUE(fake_.CallsNamed("Resolve").empty());
}

TEST_F(RefreshTest, TheBuildsListAndTheFileAreUsedInTheirTurn) {
  fake_.tcp_reads.push_back(Closed());
  // With neither source set, the list passed in is used in its own order.
  EXPECT_EQ(Refresh(fake_, *table_, history_, "one.test,two.test:1"), 0);
  EXPECT_EQ(fake_.CallsNamed("Resolve"),
            (std::vector<std::string>{"Resolve one.test", "Resolve two.test"}));

  SetUp();
  fake_ = FakePlatform();
  // The module file, read once, takes the place of the built-in list.
  fake_.module_file = "master = file.test:28999\n";
  EXPECT_EQ(Refresh(fake_, *table_, history_, "one.test"), 0);
  EXPECT_EQ(fake_.CallsNamed("Resolve"),
            std::vector<std::string>{"Resolve file.test"});
  EXPECT_EQ(fake_.module_file_reads, 1);
}

TEST_F(RefreshTest, ADottedMasterIsNotLookedUp) {
  fake_.environment["MS_CLIENT_MASTER"] = "10.1.2.3:28901";
  // A dotted address is used as it stands, with no call to Resolve.
  fake_.tcp_reads.push_back(Closed());
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(fake_.CallsNamed("Resolve").empty());
  EXPECT_EQ(fake_.CallsNamed("StartConnect"),
            std::vector<std::string>{"StartConnect 1 10.1.2.3:28901"});
}

// The trace of a refresh, without the millisecond offsets.
std::vector<std::string> TraceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Every trace line must end with a newline; the first seven characters of each hold the
    // millisecond offset and are dropped.
    const std::size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    EXPECT_GE(line.size(), 7u);
    lines.push_back(line.substr(7));
    pos = end + 1;
  }
  return lines;
}

TEST_F(RefreshTest, TheTraceTellsEveryStepOfTheRefresh) {
  fake_.environment["MS_CLIENT_MASTER"] = "dead.test,live.test";
  fake_.environment["MS_CLIENT_TRACE"] = "refresh.log";
  fake_.unresolvable.insert("dead.test");
  // The address the fake resolves names to, shown in the trace beside live.test.
  fake_.resolved_address = 0x0A000009;
  fake_.tcp_reads.push_back(
      Bytes("101 \x01"
            "10.0.0.1:27001\nno colon here\n10.0.0.2:27002\n"
            "10.0.0.3:27003\n\x02"s));
  // Three WouldBlock reads while the three queries go out, then the replies during collecting; the
  // final WouldBlock ends collecting.
  fake_.udp_reads = {WouldBlock(),       WouldBlock(),
                     WouldBlock(),       From(kServerA, "\\hostname\\A"),
                     From(kServerB, ""), TooLarge(0x0A000003),
                     WouldBlock()};
  // The accepted reply's "ping 12 ms" matches the gap between the two counter readings, 112 - 100.
  fake_.counters = {100, 112};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(
      TraceLines(fake_.appended["refresh.log"]),
      (std::vector<std::string>{
          "masters from MS_CLIENT_MASTER: dead.test:28900, live.test:28900",
          "master dead.test:28900: the name did not resolve",
          "master live.test:28900 (10.0.0.9): list of 60 bytes",
          "list: 3 servers, 1 lines skipped, 0 more beyond the limit of 128",
          "list line 2 skipped: no colon",
          "sweep: 3 queries sent (0 refused by the system)",
          "sweep: collecting replies for up to 1200 ms",
          "reply from 10.0.0.1 accepted: ping 12 ms, 11 bytes",
          "reply from 10.0.0.2 dropped: empty",
          "reply from 10.0.0.3 dropped: too large",
          "sweep: 1 replies to 3 queries, 2 silent",
          "result 0",
      }));
  // The trace is appended with a limit of 1 MiB.
  EXPECT_EQ(fake_.append_limits, std::vector<std::size_t>{1u << 20});
}

TEST_F(RefreshTest, TheTraceOfAFailureEndsWithItsCodeAndNeverChangesIt) {
  fake_.environment["MS_CLIENT_TRACE"] = "t.log";
  fake_.connects = {NoAnswer()};
  // The trace starts, says the masters, the connection begins; 3 s later
  // it has timed out.
  fake_.ticks = {0, 0, 0, 3000};
  EXPECT_EQ(Run(), 4);
  EXPECT_EQ(TraceLines(fake_.appended["t.log"]),
            (std::vector<std::string>{
                "masters from built-in: master.test:28900",
                "master master.test:28900 (127.0.0.1): connection timed out "
                "after 3000 ms",
                "result 4"}));

  SetUp();
  fake_ = FakePlatform();
  fake_.environment["MS_CLIENT_TRACE"] = "t.log";
  // A trace that cannot be written must not change the code returned or leave anything open.
  fake_.append_fails = true;
  fake_.connects = {NoAnswer()};
  EXPECT_EQ(Run(), 4);
  ExpectResourcesReleased();
}

// The library stays loaded between refreshes: what became of each master
// orders the next refreshes. Each refresh runs on a fresh script with the
// fake's clock set to its time; the history is the fixture's.
class MasterMemoryTest : public RefreshTest {
 protected:
  // One refresh at at_ms asking masters; the names in the order asked.
  std::vector<std::string> RefreshAt(std::uint32_t at_ms, const char* masters,
                                     void (*arrange)(FakePlatform&)) {
    // waits_take_time makes each scripted wait advance the fake's clock, which starts at at_ms, so
    // the history sees real gaps between refreshes.
    fake_ = FakePlatform();
    fake_.waits_take_time = true;
    fake_.ticks = {at_ms};
    fake_.environment["MS_CLIENT_MASTER"] = masters;
    fake_.environment["MS_CLIENT_TRACE"] = "t.log";
    arrange(fake_);
    Run();
    ExpectResourcesReleased();
    std::vector<std::string> asked;
    // "Resolve " with its space matches only Resolve calls; substr(8) cuts those eight characters
    // to leave the master's name.
    for (const std::string& call : fake_.CallsNamed("Resolve "))
      asked.push_back(call.substr(8));
    return asked;
  }
  std::vector<std::string> LastTrace() {
    return TraceLines(fake_.appended["t.log"]);
  }
};

// The list is read by whichever master reaches a read first.
void Serves(FakePlatform& f) { f.tcp_reads.push_back(Bytes(kTwoServerList)); }
void FirstRefusedThenServes(FakePlatform& f) {
  f.connects = {Refused()};
  Serves(f);
}

using Names = std::vector<std::string>;

TEST_F(MasterMemoryTest, AMasterThatFailedIsAskedLastForTenMinutes) {
  // a.test is refused at time 0 and b.test serves, so the history records a failure for a.test.
  EXPECT_EQ(RefreshAt(0, "a.test,b.test", FirstRefusedThenServes),
            (Names{"a.test", "b.test"}));
  EXPECT_EQ(RefreshAt(42000, "a.test,b.test", Serves), Names{"b.test"});
  EXPECT_EQ(LastTrace()[1],
            "master a.test:28900: failed 42 s ago, asked after the others");
  // At 599999 ms a.test is still asked last; at exactly 600000 ms the failure no longer counts.
  EXPECT_EQ(RefreshAt(599999, "a.test,b.test", Serves), Names{"b.test"});
  // Ten minutes after the failure it is first again.
  EXPECT_EQ(RefreshAt(600000, "a.test,b.test", Serves), Names{"a.test"});
  for (const std::string& line : LastTrace())
    EXPECT_EQ(line.find("asked after"), std::string::npos) << line;
}

TEST_F(MasterMemoryTest, TheOrderIsKeptWithinEachGroupAndAListClearsAFailure) {
  // a.test and b.test are refused at 0 and c.test serves, so c.test is the only one not asked last
  // in the next refresh.
  EXPECT_EQ(RefreshAt(0, "a.test,b.test,c.test",
                      [](FakePlatform& f) {
                        f.connects = {Refused(), Refused()};
                        Serves(f);
                      }),
            (Names{"a.test", "b.test", "c.test"}));
  // c first; then a, b in their order. c fails now, a serves.
  EXPECT_EQ(RefreshAt(1000, "a.test,b.test,c.test", FirstRefusedThenServes),
            (Names{"c.test", "a.test"}));
  // a's list wiped its failure; b (failed at 0) and c (at 1000) follow in
  // the order named, not in the order they failed.
  EXPECT_EQ(RefreshAt(2000, "a.test,b.test,c.test",
                      [](FakePlatform& f) {
                        f.connects = {Refused(), Refused()};
                        Serves(f);
                      }),
            (Names{"a.test", "b.test", "c.test"}));
}

TEST_F(MasterMemoryTest, EveryWayOfFailingCountsButThisMachinesOwn) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
    Names next;  // asked in the refresh after, when both serve
  };
  const Case cases[] = {
      {"refused", FirstRefusedThenServes, {"b.test"}},
      {"name not resolved",
       [](FakePlatform& f) {
         f.unresolvable.insert("a.test");
         Serves(f);
       },
       {"b.test"}},
      {"closed without a list",
       [](FakePlatform& f) {
         f.tcp_reads.push_back(Closed());
         Serves(f);
       },
       {"b.test"}},
      {"an empty list",
       [](FakePlatform& f) {
         f.tcp_reads.push_back(Bytes("101 \x01\x02"s));
         Serves(f);
       },
       {"b.test"}},
      {"frozen: passed over for the next",
       [](FakePlatform& f) {
         f.tcp_reads.push_back(Silence());
         Serves(f);
       },
       {"b.test"}},
      {"slower to connect than the next",
       [](FakePlatform& f) {
         f.connects = {NoAnswer(), Accepted()};
         Serves(f);
       },
       {"b.test"}},
      {"no socket for any: nothing is held against the masters",
       [](FakePlatform& f) { f.tcp_open_fails = true; },
       {"a.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RefreshAt(0, "a.test,b.test", c.arrange);
    // Ten seconds later both masters would serve, so only the first one asked is seen; a.test
    // still first means its failure did not count.
    EXPECT_EQ(RefreshAt(10000, "a.test,b.test", Serves), c.next);
  }
}

TEST_F(MasterMemoryTest, TheMemoryLastsItsTimeAcrossTheWrapOfTheTick) {
  // Fails at 0xFFFFFF00; at 0x100 the unsigned tick has wrapped, and the elapsed 0x200 = 512 ms
  // reads as "0 s ago".
  RefreshAt(0xFFFFFF00u, "a.test,b.test", FirstRefusedThenServes);
  EXPECT_EQ(RefreshAt(0x100, "a.test,b.test", Serves), Names{"b.test"});
  EXPECT_EQ(LastTrace()[1],
            "master a.test:28900: failed 0 s ago, asked after the others");
  // 0xFFFFFF00 + 600000 wraps to 599744, exactly 600000 ms after the failure, so a.test is first
  // again.
  EXPECT_EQ(RefreshAt(0xFFFFFF00u + 600000, "a.test,b.test", Serves),
            Names{"a.test"});
}

TEST_F(MasterMemoryTest, OneMasterIsAskedAsBeforeWhateverItDid) {
  // With one master there is no other to ask first, so its earlier refusal changes neither the
  // order nor the trace.
  RefreshAt(0, "a.test", [](FakePlatform& f) { f.connects = {Refused()}; });
  EXPECT_EQ(RefreshAt(1000, "a.test", Serves), Names{"a.test"});
  EXPECT_EQ(LastTrace(),
            (std::vector<std::string>{
                "masters from MS_CLIENT_MASTER: a.test:28900",
                "master a.test:28900 (127.0.0.1): list of 31 bytes",
                "list: 2 servers, 0 lines skipped, 0 more beyond the limit of "
                "128",
                "sweep: 2 queries sent (0 refused by the system)",
                "sweep: collecting replies for up to 1200 ms",
                "sweep: 0 replies to 2 queries, 2 silent", "result 0"}));
}

}  // namespace
}  // namespace ms::testing
