#include "discovery/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "support/fake_platform.h"

namespace ms::testing {
namespace {

TEST(TraceTest, OffReadsNoTickAndWritesNothing) {
  FakePlatform fake;
  Trace trace(fake);
  trace.Line("never %d", 1);
  trace.Write();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(fake.append_limits.empty());
}

TEST(TraceTest, LinesCarryMillisecondsFromTheStartAndAreWrittenOnce) {
  FakePlatform fake;
  fake.ticks = {0xFFFFFFF0u, 0xFFFFFFF0u, 25};  // across the wrap
  Trace trace(fake);
  trace.Start("refresh.log");
  trace.Line("first %s", "line");
  trace.Line("second");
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
  for (int i = 0; i < 5000; ++i) trace.Line("%s", chunk.c_str());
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
  trace.Line("master %s", host.c_str());
  trace.Write();
  const std::string& text = fake.appended["t"];
  EXPECT_LT(text.size(), 500u);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(TraceTest, AFailedWriteIsSwallowed) {
  FakePlatform fake;
  fake.append_fails = true;
  Trace trace(fake);
  trace.Start("t");
  trace.Line("x");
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
