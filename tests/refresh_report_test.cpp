// ms-browse tells the user what went wrong from the library's trace. The
// traces read here are the library's own, written by refreshes through the
// scripted platform, so a trace line reworded on one side and not the other
// fails here instead of leaving ms-browse silent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/master_list.h"
#include "discovery/status_sweep.h"
#include "module/refresh.h"
#include "module/server_table.h"
#include "ms_client.h"
#include "refresh_report.h"
#include "support/fake_platform.h"
#include "trace/trace_records.h"

namespace ms_browse {
namespace {

using ms::testing::Accepted;
using ms::testing::Bytes;
using ms::testing::Closed;
using ms::testing::Failed;
using ms::testing::FakePlatform;
using ms::testing::From;
using ms::testing::NoAnswer;
using ms::testing::Refused;
using ms::testing::TooLarge;
using namespace std::string_literals;

// Senders of the scripted UDP replies; the tests pair them with lists built by ListMessage and go
// only by how many replies are accepted or dropped, never by which server a reply names.
constexpr ms::Ipv4 kServerA = 0x0A000001;
constexpr ms::Ipv4 kServerB = 0x0A000002;
constexpr ms::Ipv4 kServerC = 0x0A000003;

// The code the refresh returns, the raw trace text it appended, and ms-browse's parse of that
// text, so each test can check the library's result against what ms-browse reads from the trace.
struct Traced {
  std::int32_t result = -1;
  std::string trace;
  RefreshReport report;
};

// One refresh with the trace on, asking the masters named, and ms-browse's
// reading of its trace.
Traced Refresh(FakePlatform& fake, const char* masters) {
  // An MS_CLIENT_MASTER value takes the place of the built-in "built-in.test" list, which is why
  // report.source reads back as "MS_CLIENT_MASTER" below.
  fake.environment["MS_CLIENT_MASTER"] = masters;
  // With the trace switch set, the refresh appends its trace to this name in the fake, and the
  // text is read back from fake.appended below.
  fake.environment["MS_CLIENT_TRACE"] = "refresh.log";
  // A fresh table and history on every call, so no failure remembered from an earlier refresh
  // reorders the masters asked.
  auto table = std::make_unique<ms::ServerTable>();
  ms::MasterHistory history;
  Traced traced;
  traced.result = ms::Refresh(fake, *table, history, "built-in.test");
  // operator[] gives an empty string when nothing was appended, and the tests then fail on
  // report.traced being false.
  traced.trace = fake.appended["refresh.log"];
  // The report is built from the trace text alone, as ms-browse would build it, not from the
  // refresh's result or table.
  traced.report = ReadRefreshReport(traced.trace);
  return traced;
}

// "101", pad, head, one line per server 10.1.x.y:27001, and the end.
std::string ListMessage(int servers, const std::string& extra_line = {}) {
  std::string message = "101 \x01"s + extra_line;
  for (int i = 0; i < servers; ++i)
    message += "10.1." + std::to_string(i / 256) + "." +
               std::to_string(i % 256) + ":27001\n";
  return message + "\x02";
}

// Each case scripts the fake so every master fails, then checks the code returned, the code read
// from the trace, and the sentence joining the failures in the order asked with "; then".
TEST(RefreshReportTest, EachWayAMasterFailsIsNamed) {
  struct Case {
    const char* what;
    const char* masters;
    // A captureless lambda converts to this plain function pointer, which is what lets the cases
    // sit in a constant array.
    void (*arrange)(FakePlatform&);
    std::int32_t result;
    const char* sentence;
  };
  const Case cases[] = {
      {"every fast failure in turn, the last one's code",
       "gone.test,refused.test,slow.test,mute.test",
       [](FakePlatform& f) {
         // gone.test never resolves, so it takes no entry from connects: the four scripted
         // connects go in order to refused, slow, mute and slow's second try.
         f.unresolvable.insert("gone.test");
         // slow is given up when mute answers, and asked again after.
         f.connects = {Refused(), NoAnswer(), Accepted(), NoAnswer()};
         // mute.test takes the connection, but sending the request fails, giving the "could not be
         // sent" wording and the socket-error code.
         f.send_fails = true;
       },
       MS_CLIENT_RESULT_SOCKET_ERROR,
       "the master's name 'gone.test' could not be resolved; then "
       "refused.test:28900 refused the connection (no master running "
       "there?); then slow.test:28900 did not answer the connection within "
       "0.25 s; then mute.test:28900 took the connection but the request "
       "could not be sent; then slow.test:28900 did not answer the "
       "connection within 3 s"},
      {"no route, then another connection error, each after a wait",
       "far.test,odd.test",
       [](FakePlatform& f) {
         f.connects = {ms::testing::Unreachable(40),
                       ms::testing::ConnectError(30)};
       },
       MS_CLIENT_RESULT_CONNECT_FAILED,
       "far.test:28900 could not be reached (no route); then odd.test:28900 "
       "could not be connected to"},
      {"no route at once, to an address", "192.0.2.1",
       [](FakePlatform& f) { f.connects = {ms::testing::Unreachable()}; },
       MS_CLIENT_RESULT_CONNECT_FAILED,
       "192.0.2.1:28900 could not be reached (no route)"},
      {"no socket", "m.test:28901",
       [](FakePlatform& f) { f.tcp_open_fails = true; },
       MS_CLIENT_RESULT_SOCKET_ERROR,
       "no socket could be opened for m.test:28901"},
      {"reset, named with the address it resolved to", "m.test",
       [](FakePlatform& f) { f.tcp_reads = {Failed(10054)}; },
       MS_CLIENT_RESULT_SOCKET_ERROR,
       "m.test:28900 broke the connection before sending a list"},
      {"a message that is not a list, then the close", "10.0.0.9",
       [](FakePlatform& f) {
         // A message that does not start with "101" is not a list; the close after it ends the
         // refresh as done, not with an error code.
         f.tcp_reads = {Bytes("002 hello\x02"), Closed()};
       },
       MS_CLIENT_RESULT_DONE,
       "10.0.0.9:28900 closed the connection without a list (busy, or "
       "rationing this address)"},
      {"silent", "m.test", [](FakePlatform&) {}, MS_CLIENT_RESULT_DONE,
       "m.test:28900 kept the connection open but sent no list within 3 s"},
      {"endless text without a message end", "m.test",
       [](FakePlatform& f) {
         // Integer division can drop a remainder, so two reads beyond the quotient make sure the
         // 2048-byte reads add up to more than kMaxMessageBytes.
         const std::size_t reads = ms::kMaxMessageBytes / 2048 + 2;
         for (std::size_t i = 0; i < reads; ++i)
           f.tcp_reads.push_back(Bytes(std::string(2048, 'g')));
         f.ticks.assign(reads + 64, 0);  // the time never runs out first
       },
       MS_CLIENT_RESULT_DONE,
       "m.test:28900 sent more than 4 MiB without a complete list"},
      {"no usable master", "m.test:0,:28900", [](FakePlatform&) {},
       MS_CLIENT_RESULT_RESOLVE_FAILED,
       "MS_CLIENT_MASTER names no usable master (host or host:port, port 1 "
       "to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    c.arrange(fake);
    const Traced traced = Refresh(fake, c.masters);
    // Without a parsed trace, every later check would only compare empty fields, so the case stops
    // here.
    ASSERT_TRUE(traced.report.traced) << traced.trace;
    EXPECT_EQ(traced.result, c.result);
    EXPECT_EQ(traced.report.result, c.result) << traced.trace;
    EXPECT_EQ(NoListSentence(traced.report), c.sentence) << traced.trace;
    EXPECT_FALSE(traced.report.have_list);
    // With no list there are no counts, so the counts sentence must stay empty.
    EXPECT_EQ(CountsSentence(traced.report), "");
  }
}

// A list of no server still counts as a list kept (have_list), yet it is named as the reason
// nothing was shown.
TEST(RefreshReportTest, AListOfNoServerIsNamed) {
  FakePlatform fake;
  fake.tcp_reads = {Bytes(ListMessage(0))};
  const Traced traced = Refresh(fake, "m.test");
  EXPECT_TRUE(traced.report.have_list) << traced.trace;
  EXPECT_EQ(NoListSentence(traced.report),
            "m.test:28900 sent a list of 0 servers");
}

// The first connect is refused; the one scripted read serves the list to the second master, whose
// own port 28901 is kept in list_master.
TEST(RefreshReportTest, TheMasterThatServedAfterAFailureIsNamed) {
  FakePlatform fake;
  fake.connects = {Refused()};
  fake.tcp_reads = {Bytes(ListMessage(2))};
  fake.udp_reads = {From(kServerA, "\\hostname\\A"),
                    From(kServerB, "\\hostname\\B")};
  const Traced traced = Refresh(fake, "down.test,up.test:28901");
  EXPECT_EQ(traced.result, MS_CLIENT_RESULT_DONE);
  const RefreshReport& report = traced.report;
  EXPECT_EQ(report.source, "MS_CLIENT_MASTER");
  EXPECT_EQ(report.master_failures,
            std::vector<std::string>{
                "down.test:28900 refused the connection (no master running "
                "there?)"})
      << traced.trace;
  EXPECT_TRUE(report.have_list);
  EXPECT_EQ(report.list_master, "up.test:28901");
  EXPECT_EQ(CountsSentence(report), "2 listed, 2 answered, 0 silent");
}

// A list naming one server 128 times has it queried 128 times; its 128
// replies merge into one row, and none of the queries went unanswered.
TEST(RefreshReportTest, RepliesMergedAreNotCountedSilent) {
  // In both calls, "answered" shows the first extra argument and "silent" is listed minus replies:
  // 128 - 128 = 0, then 128 - 100 = 28, so replies merged into one row are never taken as silence.
  RefreshReport report;
  report.traced = report.have_list = true;
  report.listed = 128;
  report.replies = 128;
  EXPECT_EQ(CountsSentence(report, 1, 127), "128 listed, 1 answered, 0 silent");
  report.replies = 100;
  EXPECT_EQ(CountsSentence(report, 1, 99), "128 listed, 1 answered, 28 silent");
}

// Masters passed over for another: the one given up when the next answered
// first, and lists of no server.
TEST(RefreshReportTest, MastersPassedOverForAnotherAreNamed) {
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&);
    std::vector<std::string> failures;
    // Compared against report.list_master and, through its first character, against have_list.
    const char* list_master;  // empty: no list kept
    // NoListSentence: the masters passed over, and an empty list kept.
    const char* no_list;
  };
  const Case cases[] = {
      {"slower to connect than the next",
       [](FakePlatform& f) {
         // a.test is given up after 0.25 s because b.test accepted first, so b.test reads the
         // list.
         f.connects = {NoAnswer(), Accepted()};
         f.tcp_reads = {Bytes(ListMessage(2))};
       },
       {"a.test:28900 did not answer the connection within 0.25 s"},
       "b.test:28900",
       "a.test:28900 did not answer the connection within 0.25 s"},
      {"an empty list, then a list",
       [](FakePlatform& f) {
         f.tcp_reads = {Bytes(ListMessage(0)), Bytes(ListMessage(2))};
       },
       {"a.test:28900 sent a list of 0 servers"},
       "b.test:28900",
       "a.test:28900 sent a list of 0 servers"},
      {"an empty list kept when the next master fails",
       [](FakePlatform& f) {
         // b.test is refused after a.test's empty list, so that empty list is the one kept and
         // b.test's refusal is added to the failures.
         f.connects = {Accepted(), Refused()};
         f.tcp_reads = {Bytes(ListMessage(0))};
       },
       {"a.test:28900 sent a list of 0 servers",
        "b.test:28900 refused the connection (no master running there?)"},
       "a.test:28900",
       "a.test:28900 sent a list of 0 servers; then b.test:28900 refused the "
       "connection (no master running there?)"},
      {"every list empty",
       [](FakePlatform& f) {
         // Both lists are empty: b.test's is the one kept, so only a.test is a failure, yet the
         // sentence names both empty lists.
         f.tcp_reads = {Bytes(ListMessage(0)), Bytes(ListMessage(0))};
       },
       {"a.test:28900 sent a list of 0 servers"},
       "b.test:28900",
       "a.test:28900 sent a list of 0 servers; then b.test:28900 sent a list "
       "of 0 servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    c.arrange(fake);
    const Traced traced = Refresh(fake, "a.test,b.test");
    EXPECT_EQ(traced.result, MS_CLIENT_RESULT_DONE);
    EXPECT_EQ(traced.report.master_failures, c.failures) << traced.trace;
    EXPECT_EQ(traced.report.have_list, *c.list_master != '\0');
    EXPECT_EQ(traced.report.list_master, c.list_master);
    EXPECT_EQ(NoListSentence(traced.report), c.no_list);
  }
}

TEST(RefreshReportTest, RepliesDroppedAndServersBeyondTheLimitAreCounted) {
  FakePlatform fake;
  // 130 servers and a line that names none. The first reply arrives while
  // queries go out; the next two are an empty and an oversized datagram.
  const std::string list = ListMessage(130, "no colon here\n");
  // The list is cut into kMasterReadBytes pieces, so parsing has to carry lines across reads; 130
  // servers plus the extra line make more than one read.
  for (std::size_t at = 0; at < list.size(); at += ms::kMasterReadBytes)
    fake.tcp_reads.push_back(Bytes(list.substr(at, ms::kMasterReadBytes)));
  // The first reply is accepted; the empty and the oversized datagram are counted as drops, not as
  // answers.
  fake.udp_reads = {From(kServerA, "\\hostname\\A"), From(kServerB, ""),
                    TooLarge(kServerC)};
  const Traced traced = Refresh(fake, "m.test");
  const RefreshReport& report = traced.report;
  // listed stops at kMaxServers: the 130 servers give 128 queried and 2 beyond the limit. Silent
  // is 128 - 1 answered - 1 empty - 1 too large = 125.
  EXPECT_EQ(report.listed, ms::kMaxServers) << traced.trace;
  EXPECT_EQ(report.beyond_limit, 2);
  EXPECT_EQ(report.lines_skipped, 1);
  EXPECT_EQ(report.replies, 1);
  EXPECT_EQ(report.dropped_empty, 1);
  EXPECT_EQ(report.dropped_too_large, 1);
  EXPECT_EQ(CountsSentence(report),
            "128 listed, 1 answered, 125 silent, 1 empty reply dropped, 1 "
            "reply over 2048 bytes dropped; the list named 2 more beyond the "
            "128 queried");
  EXPECT_EQ(NoListSentence(report), "");
}

// The list names one server, so kServerA's second reply comes after its only query was answered;
// it is counted as late, not as a second answer.
TEST(RefreshReportTest, RepliesAfterEveryQueryWasAnsweredAreLate) {
  FakePlatform fake;
  fake.tcp_reads = {Bytes(ListMessage(1))};
  fake.udp_reads = {From(kServerA, "\\hostname\\A"),
                    From(kServerA, "\\hostname\\again")};
  const Traced traced = Refresh(fake, "m.test");
  EXPECT_EQ(traced.report.replies, 1) << traced.trace;
  EXPECT_EQ(traced.report.dropped_late, 1);
  EXPECT_EQ(CountsSentence(traced.report), "1 listed, 1 answered, 0 silent");
}

// With no reply at all, the counts take a separate wording naming the collecting window (1200 ms
// in the trace, 1.2 s here).
TEST(RefreshReportTest, NoAnswerNamesTheWindow) {
  FakePlatform fake;
  fake.tcp_reads = {Bytes(ListMessage(2))};
  const Traced traced = Refresh(fake, "m.test");
  EXPECT_EQ(CountsSentence(traced.report),
            "2 servers listed, none answered within 1.2 s")
      << traced.trace;
}

// Every outcome's name is read back as that outcome, so no outcome the
// library can trace is lost to ms-browse; and every outcome has a name.
TEST(RefreshReportTest, EveryPhraseNamesItsOutcome) {
  // Every named outcome must turn into its name and back; the name followed by " 12 ms" must still
  // read as that outcome, as trace lines add a time after some names.
  for (const ms::MasterOutcomeName& entry : ms::kMasterOutcomeNames) {
    SCOPED_TRACE(entry.name);
    EXPECT_STREQ(ms::Phrase(entry.outcome), entry.name);
    EXPECT_EQ(ms::MasterOutcomeOfPhrase(entry.name), entry.outcome);
    EXPECT_EQ(ms::MasterOutcomeOfPhrase(entry.name + " 12 ms"s), entry.outcome);
  }
  for (const ms::ReplyDropName& entry : ms::kReplyDropNames) {
    SCOPED_TRACE(entry.name);
    EXPECT_STREQ(ms::Phrase(entry.drop), entry.name);
    EXPECT_EQ(ms::ReplyDropOfPhrase(entry.name), entry.drop);
  }
  // Each outcome's sentence for the user exists (kList has none).
  for (const ms::MasterOutcomeName& entry : ms::kMasterOutcomeNames) {
    // The seven leading characters stand where the refresh writes its offset, the same width
    // TraceLines strips in the refresh tests.
    const std::optional<ms::TraceRecord> record =
        ms::ReadRecord("     1 master m.test:28900: "s + entry.name);
    ASSERT_TRUE(record.has_value()) << entry.name;
    EXPECT_EQ(std::get<ms::MasterRecord>(*record).outcome, entry.outcome);
  }
  // Phrases found in neither table read back as nullopt, so an unknown trace line is never taken
  // for an outcome.
  EXPECT_EQ(ms::MasterOutcomeOfPhrase("a message that is not a list, dropped"),
            std::nullopt);
  EXPECT_EQ(ms::MasterOutcomeOfPhrase("overture"), std::nullopt);
  EXPECT_EQ(ms::ReplyDropOfPhrase("emptyish"), std::nullopt);
}

}  // namespace
}  // namespace ms_browse
