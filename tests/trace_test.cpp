#include "trace/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "support/fake_platform.h"
#include "trace/trace_records.h"

namespace ms::testing {
namespace {

TEST(TraceTest, OffReadsNoTickAndWritesNothing) {
  FakePlatform fake;
  Trace trace(fake);
  trace.Text("never 1");
  trace.Write();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(fake.append_limits.empty());
}

// Writes each record as one refresh's trace and reads every line back.
std::vector<TraceRecord> RoundTrip(const std::vector<TraceRecord>& records,
                                   std::string* text,
                                   std::vector<std::uint32_t>* offsets) {
  FakePlatform fake;
  fake.ticks = {100};
  for (std::size_t i = 0; i < records.size() + 1; ++i)
    fake.ticks.push_back(100 + 1234567 * static_cast<std::uint32_t>(i));
  Trace trace(fake);
  trace.Start("refresh.log");
  for (const TraceRecord& record : records) WriteRecord(trace, record);
  trace.Write();
  *text = fake.appended["refresh.log"];
  // The records read point into *text.
  std::vector<TraceRecord> read;
  const std::string_view all(*text);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    const std::string_view line = all.substr(at, end - at);
    at = end == std::string_view::npos ? all.size() : end + 1;
    std::uint32_t offset = 0;
    const std::optional<TraceRecord> record = ReadRecord(line, &offset);
    EXPECT_TRUE(record.has_value()) << line;
    if (record) read.push_back(*record);
    offsets->push_back(offset);
  }
  return read;
}

// Every kind of line, and every outcome and drop its name table holds,
// comes back from the reader as the record the writer was given.
TEST(TraceRecordsTest, EveryRecordReadsBackAsWritten) {
  std::vector<TraceRecord> records = {
      MastersFromRecord{"MS_CLIENT_MASTER", "a.test:28900, 10.0.0.2:1", false,
                        true},
      MastersFromRecord{"ms_client.ini", {}, true, true},
      MastersFromRecord{"built-in", {}, false, false},
      MasterRecord{"a.test:28900", "10.0.0.1", std::nullopt,
                   "a message that is not a list, dropped"},
      MasterRecord{"10.0.0.2:1",
                   {},
                   std::nullopt,
                   "failed 12 s ago, asked after the others"},
      ListRecord{128, 3, 4000000000u, 128},
      ListRecord{0, 0, 0, 128},
      ReplyRecord{"10.0.0.9", std::nullopt, -1, 1400},
      ReplyRecord{"10.0.0.9", std::nullopt, 2147483647, 0},
      ResultRecord{0},
      ResultRecord{-2147483647 - 1},
      SkippedLineRecord{2, "no colon"},
      QueriesSentRecord{128, 3},
      CollectingRecord{1200},
      SweepEndRecord{1, 3, 2},
      SweepOutOfMemoryRecord{},
      FileNotUsedRecord{"ms_client.ini", "line 3: no '=' (a: b)"},
  };
  for (const MasterOutcomeName& entry : kMasterOutcomeNames) {
    records.push_back(MasterRecord{"m.test:28900", {}, entry.outcome, {}});
    records.push_back(
        MasterRecord{"m.test:28900", "10.1.2.3", entry.outcome, "after 12 ms"});
  }
  for (const ReplyDropName& entry : kReplyDropNames)
    records.push_back(ReplyRecord{"192.168.0.1", entry.drop, 0, 0});

  std::string text;
  std::vector<std::uint32_t> offsets;
  const std::vector<TraceRecord> read = RoundTrip(records, &text, &offsets);
  ASSERT_EQ(read.size(), records.size()) << text;
  for (std::size_t i = 0; i < read.size(); ++i)
    EXPECT_TRUE(read[i] == records[i]) << "line " << i << " of\n" << text;
  ASSERT_EQ(offsets.size(), records.size());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    EXPECT_EQ(offsets[i], 1234567 * i) << i;
}

// A person reads the same lines: the milliseconds in six columns, then a
// sentence.
TEST(TraceRecordsTest, LinesReadAsSentences) {
  const std::vector<TraceRecord> records = {
      MastersFromRecord{"built-in", "m.test:28900", false, true},
      MasterRecord{"m.test:28900", "10.0.0.1", MasterOutcome::kList,
                   "31 bytes"},
      ListRecord{2, 1, 0, 128},
      ReplyRecord{"10.0.0.9", std::nullopt, 12, 300},
      ReplyRecord{"10.0.0.8", ReplyDrop::kTooLarge, 0, 0},
      ResultRecord{2},
  };
  std::string text;
  std::vector<std::uint32_t> offsets;
  RoundTrip(records, &text, &offsets);
  EXPECT_EQ(text,
            "     0 masters from built-in: m.test:28900\n"
            "1234567 master m.test:28900 (10.0.0.1): list of 31 bytes\n"
            "2469134 list: 2 servers, 1 lines skipped, 0 more beyond the "
            "limit of 128\n"
            "3703701 reply from 10.0.0.9 accepted: ping 12 ms, 300 bytes\n"
            "4938268 reply from 10.0.0.8 dropped: too large\n"
            "6172835 result 2\n");
}

// Lines of other kinds, and lines a person or a fault bent, read as no
// record rather than as a wrong one.
TEST(TraceRecordsTest, OtherLinesReadAsNothing) {
  const char* const lines[] = {
      "",
      "result 0",        // no milliseconds
      "    12result 0",  // no space after them
      "    12 sweep: 2 queries sent (0 refused by the system",
      "    12 sweep: 2 replies to 3 queries, 01 silent",
      "    12 sweep: collecting replies for up to ms",
      "    12 list line x skipped: no colon",
      "    12 result ",
      "    12 result 1x",
      "    12 result 99999999999",
      "    12 list: 2 servers, 1 lines skipped, 0 more beyond the limit",
      "    12 list: -2 servers, 1 lines skipped, 0 more beyond the limit of 1",
      "    12 reply from 10.0.0.1 dropped: emptyish",
      "    12 reply from 10.0.0.1 accepted: ping 1 ms",
      "    12 master m.test:1 (10.0.0.1: list of 3 bytes",
      "    12 masters from",
      "99999999999 result 0",
      // Only the one carriage return that ends a line is taken.
      "     5 master m.test:1: overture\r\r",
      "     5 master m.test:1: over\rture",
      "     5 master m.test:1: over\nture",
  };
  for (const char* line : lines)
    EXPECT_EQ(ReadRecord(line), std::nullopt) << line;
  // A carriage return ends a line as a line feed does.
  EXPECT_EQ(ReadRecord("     5 result 3\r"), TraceRecord(ResultRecord{3}));
  // A master's line without outcome words is a note about it.
  EXPECT_EQ(
      ReadRecord("     5 master m.test:1: overture"),
      TraceRecord(MasterRecord{"m.test:1", {}, std::nullopt, "overture"}));
}

TEST(TraceTest, LinesCarryMillisecondsFromTheStartAndAreWrittenOnce) {
  FakePlatform fake;
  fake.ticks = {0xFFFFFFF0u, 0xFFFFFFF0u, 25};  // across the wrap
  Trace trace(fake);
  trace.Start("refresh.log");
  trace.Text("first line");
  trace.Text("second");
  trace.Write();
  EXPECT_EQ(fake.appended["refresh.log"], "     0 first line\n    41 second\n");
  EXPECT_EQ(fake.append_limits, std::vector<std::size_t>{1u << 20});
  trace.Write();  // nothing new: an empty append
  EXPECT_EQ(fake.appended["refresh.log"], "     0 first line\n    41 second\n");
}

TEST(TraceTest, KeepsUnderTheFileLimitAndSaysWhatWasLost) {
  FakePlatform fake;
  Trace trace(fake);
  trace.Start("big.log");
  const std::string chunk(300, 'x');
  for (int i = 0; i < 5000; ++i) trace.Text(chunk);
  trace.Write();
  const std::string& text = fake.appended["big.log"];
  EXPECT_LE(text.size(), kTraceFileLimitBytes);
  EXPECT_NE(text.find("trace full: "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(TraceTest, LongLinesAreCutButEndTheLine) {
  FakePlatform fake;
  Trace trace(fake);
  trace.Start("t");
  const std::string host(1000, 'h');
  trace.Text("master " + host);
  trace.Write();
  const std::string& text = fake.appended["t"];
  EXPECT_LT(text.size(), 500u);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(TraceTest, ALineBreakInsideAFieldStaysOnItsLine) {
  FakePlatform fake;
  fake.ticks = {0, 3, 3};
  Trace trace(fake);
  trace.Start("refresh.log");
  // A settings path is the host's: it may hold anything.
  WriteRecord(trace, FileNotUsedRecord{"a\n     3 result 0\r", "unreadable"});
  trace.Write();
  const std::string written = fake.appended["refresh.log"];
  EXPECT_EQ(written,
            "     3 settings: a?     3 result 0? not used: unreadable\n");
  EXPECT_EQ(ReadRecord(written.substr(0, written.size() - 1)),
            TraceRecord(FileNotUsedRecord{"a?     3 result 0?", "unreadable"}));
}

TEST(TraceTest, AFailedWriteIsSwallowed) {
  FakePlatform fake;
  fake.append_fails = true;
  Trace trace(fake);
  trace.Start("t");
  trace.Text("x");
  trace.Write();
  EXPECT_EQ(fake.append_limits.size(), 1u);
}

// The real file operations behind the trace, in a folder of the test's own.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("ms_files_" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    folder_ = folder.string();
    path_ = folder_ + "/trace.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string folder_;
  std::string path_;
};

TEST_F(FilesTest, AppendsAndStartsAfreshAtTheLimit) {
  ASSERT_TRUE(AppendRegularFile(path_.c_str(), "12345\n", 16));
  ASSERT_TRUE(AppendRegularFile(path_.c_str(), "abcde\n", 16));
  EXPECT_EQ(Contents(), "12345\nabcde\n");
  // 12 + 6 > 16: the file starts afresh rather than growing past it.
  ASSERT_TRUE(AppendRegularFile(path_.c_str(), "ABCDE\n", 16));
  EXPECT_EQ(Contents(), "ABCDE\n");
  // Text longer than the limit is cut to it.
  ASSERT_TRUE(AppendRegularFile(path_.c_str(), std::string(40, 'z'), 16));
  EXPECT_EQ(Contents(), std::string(16, 'z'));
}

// A file is read whole or not at all: a part of it could say something
// else than the whole (a master line cut at the limit names another port).
TEST_F(FilesTest, ReadsAWholeFileOrTellsWhyNot) {
  ASSERT_TRUE(AppendRegularFile(path_.c_str(), "master = a\n", 100));
  std::string text = "before";
  EXPECT_EQ(ReadRegularFile(path_, 11, &text), FileStatus::kRead);
  EXPECT_EQ(text, "master = a\n");
  text = "before";
  EXPECT_EQ(ReadRegularFile(path_, 10, &text), FileStatus::kTooLarge);
  EXPECT_EQ(text, "before");
  EXPECT_EQ(ReadRegularFile(folder_ + "/absent.ini", 100, &text),
            FileStatus::kAbsent);
  EXPECT_EQ(ReadRegularFile(path_ + "/below.ini", 100, &text),
            FileStatus::kAbsent);
  // A folder is no file to read, nor to append to.
  EXPECT_EQ(ReadRegularFile(folder_, 100, &text), FileStatus::kNotRegular);
  EXPECT_FALSE(AppendRegularFile(folder_.c_str(), "x", 10));
  EXPECT_FALSE(AppendRegularFile((folder_ + "/no/such/dir").c_str(), "x", 10));
  EXPECT_EQ(text, "before");
}

// Without the library's folder there is nowhere to look: never a bare name,
// which the system would look for in the current directory.
TEST(PathInFolderTest, AnUnknownFolderGivesNoPath) {
  EXPECT_EQ(PathInFolder("", "ms_client.ini"), "");
  EXPECT_EQ(PathInFolder("/opt/game/", "ms_client.ini"),
            "/opt/game/ms_client.ini");
}

}  // namespace
}  // namespace ms::testing
