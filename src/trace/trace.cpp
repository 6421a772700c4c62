#include "trace/trace.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace ms {
namespace {

// Longest line kept whole; longer ones are cut (only host names and list
// lines the master sent can make a line long).
constexpr std::size_t kMaxLineBytes = 400;
// Room for the closing line that says how many were lost.
constexpr std::size_t kTextLimitBytes = kTraceFileLimitBytes - 1024;
// Each line starts with the milliseconds, right-aligned in six columns,
// and a space.
constexpr int kOffsetColumns = 6;

}  // namespace

bool BeginsWithPhrase(std::string_view text, std::string_view phrase) {
  return text.substr(0, phrase.size()) == phrase &&
         (text.size() == phrase.size() || text[phrase.size()] == ' ');
}

std::optional<std::string_view> TraceLineText(std::string_view line,
                                              std::uint32_t* offset_ms) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The writer never leaves a line break inside a line.
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  std::uint32_t ms = 0;
  const std::size_t digits_at = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    if (ms > (UINT32_MAX - 9) / 10) return std::nullopt;
    ms = ms * 10 + static_cast<std::uint32_t>(line[at] - '0');
    ++at;
  }
  if (at == digits_at || at < static_cast<std::size_t>(kOffsetColumns) ||
      at >= line.size() || line[at] != ' ')
    return std::nullopt;
  if (offset_ms) *offset_ms = ms;
  return line.substr(at + 1);
}

void Trace::Start(std::string path) {
  path_ = std::move(path);
  text_.clear();
  lines_lost_ = 0;
  start_ms_ = platform_.TickMs();
  on_ = true;
}

void Trace::Text(std::string_view body) {
  if (!on_) return;
  char line[kMaxLineBytes];
  const int prefix = std::snprintf(
      line, sizeof line, "%*u ", kOffsetColumns,
      static_cast<unsigned>(ElapsedMs(start_ms_, platform_.TickMs())));
  if (prefix < 0) return;
  std::size_t length = static_cast<std::size_t>(prefix);
  const std::size_t copied = body.copy(line + length, sizeof line - 2 - length);
  // A host name or a path with a line break in it must not start a line of
  // its own: a reader would take it for one the library wrote.
  std::replace_if(
      line + length, line + length + copied,
      [](char c) { return c == '\r' || c == '\n'; }, '?');
  length += copied;
  line[length++] = '\n';
  Keep(line, length);
}

void Trace::Keep(const char* line, std::size_t length) {
  if (text_.size() + length > kTextLimitBytes) {
    ++lines_lost_;
    return;
  }
  try {
    text_.append(line, length);
  } catch (const std::bad_alloc&) {
    ++lines_lost_;
  }
}

void Trace::Write() {
  if (!on_) return;
  if (lines_lost_ > 0) {
    char note[64];
    const int n = std::snprintf(
        note, sizeof note, "%*u trace full: %u lines not kept\n",
        kOffsetColumns,
        static_cast<unsigned>(ElapsedMs(start_ms_, platform_.TickMs())),
        static_cast<unsigned>(lines_lost_));
    if (n > 0) {
      try {
        text_.append(note,
                     std::min(static_cast<std::size_t>(n), sizeof note - 1));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  platform_.AppendFile(path_.c_str(), text_, kTraceFileLimitBytes);
  text_.clear();
  lines_lost_ = 0;
}

}  // namespace ms
