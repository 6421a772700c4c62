// ms-master's log: what its once-a-second limit held back is counted in
// words that agree with the number.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/log.h"

namespace ms_master {
namespace {

// Past the limit's second, so what was held back is said.
void WaitOutTheSecond() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
}

TEST(MasterLog, HeldBackLinesAreCountedInWords) {
  struct Case {
    int held;  // lines held back after the one said
    bool with_text;
    const char* said;
  };
  const Case cases[] = {
      {2, true, "third (and 1 more reload event in the last second)"},
      {3, true, "fourth (and 2 more reload events in the last second)"},
      {1, false, "1 more reload event\n"},
      {2, false, "2 more reload events\n"},
  };
  const char* texts[] = {"first", "second", "third", "fourth"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Log log;
    ::testing::internal::CaptureStderr();
    log.Say("reload", "first");
    for (int i = 1; i <= c.held; ++i) {
      if (c.with_text)
        log.Say("reload", texts[i]);
      else
        EXPECT_FALSE(log.Due("reload"));
    }
    WaitOutTheSecond();
    log.Flush();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace ms_master
