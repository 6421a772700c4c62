// The opt-in trace of one refresh: a line per event, each starting with the
// milliseconds since the refresh began. Lines are kept in memory and written
// with one append when the refresh ends, so the file is opened once per
// refresh. When the trace is off nothing is formatted and no tick is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

#if defined(__GNUC__)
#define MS_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define MS_PRINTF_FORMAT(f, a)
#endif

namespace ms {

// The trace file never grows past this; it starts afresh when it would.
inline constexpr std::size_t kTraceFileLimitBytes = std::size_t{1} << 20;

// True when the text of a trace line begins with phrase, followed by
// nothing or by a space (and whatever numbers the line gives). Outcomes are
// read back from their phrases this way.
bool BeginsWithPhrase(std::string_view text, std::string_view phrase);

// The text of one line of a trace file after its milliseconds, which go to
// *offset_ms; nullopt for a line that does not start as a trace line does.
// A carriage return at the end is not part of the text.
std::optional<std::string_view> TraceLineText(std::string_view line,
                                              std::uint32_t* offset_ms);

class Trace {
 public:
  // Off until Start.
  explicit Trace(Platform& platform) : platform_(platform) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Switches the trace on into the file at path; the offsets count from now.
  void Start(std::string path);
  bool on() const { return on_; }

  // One line of the text given, without its line feed (trace_records.h
  // writes through this). Past what the file can hold, lines are counted
  // instead of kept; a longer line is cut.
  void Text(std::string_view body);

  // Appends the lines to the file. A trace that cannot be written is lost;
  // it never changes what the refresh answers.
  void Write();

 private:
  Platform& platform_;
  bool on_ = false;
  std::string path_;
  std::string text_;
  std::uint32_t start_ms_ = 0;
  std::uint32_t lines_lost_ = 0;

  void Keep(const char* line, std::size_t length);
};

}  // namespace ms
