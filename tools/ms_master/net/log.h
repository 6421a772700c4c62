// ms-master's log: one line per notable event on stderr, at most one per
// second per kind; what is held back is counted into the next line of that
// kind, and the last line held back is said once its second is over (a
// reload's error names the line to mend: it must not be lost to the limit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/clock.h"

namespace ms_master {

// What each line of the log begins with: the time (UTC, to the
// millisecond) and a space, or nothing when the log is the system journal
// (JOURNAL_STREAM is set), which stamps every line itself.
std::string LogStamp();

// Lines of one kind are said at most once in this long.
inline constexpr std::int64_t kLogSecondMs = 1000;

class Log {
 public:
  // now_ms: the clock the log's second is counted on (the loop's).
  explicit Log(std::function<std::int64_t()> now_ms = &NowMs)
      : now_ms_(std::move(now_ms)) {}

  // False when a line of this kind was said less than a second ago; the
  // line is then counted as held back. Under a flood, asking first saves
  // making the text of a line that would be held back.
  bool Due(const std::string& kind);
  void Say(const std::string& kind, const std::string& text);
  // An event about one server: "server what". Servers held back by the
  // limit are named in the next line of that kind, up to kNamedAtMost, so
  // the operator learns which servers went down or came back.
  void SayAbout(const std::string& kind, const std::string& what,
                const std::string& server);
  // Says what was held back, once its second is over.
  void Flush();

 private:
  struct State {
    bool printed = false;
    std::int64_t last_ms = 0;
    int held = 0;
    std::string latest;  // the text of the last line held back, if it had one
    std::string what;    // SayAbout's kinds: servers held back, named
    std::vector<std::string> servers;
  };
  static constexpr std::size_t kNamedAtMost = 20;

  void Print(State& s, const std::string& kind, const std::string& text);

  std::function<std::int64_t()> now_ms_;

  std::map<std::string, State> kinds_;
};

}  // namespace ms_master
