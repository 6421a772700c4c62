/*
 * Log rate-limits stderr lines per kind: each kind prints at most once per kLogSecondMs. What
 * arrives in between is held as a count, the latest text, or, for SayAbout, a list of server
 * names. Flush prints what was held once the second has passed, and Print resets the kind's held
 * state after every line it writes. LogStamp prefixes lines with a UTC time to the millisecond,
 * except under the journal.
 */
#include "net/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ms_master {

std::string LogStamp() {
  // The journal stamps every line itself.
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  if (journal) return std::string();
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the milliseconds within the second: 1234 ms since the epoch gives 234.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count() %
                  1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Nineteen characters of date and time plus ".mmmZ " and the terminator fit in 40.
  char text[40];
  const std::size_t n =
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(ms));
  return text;
}

bool Log::Due(const std::string& kind) {
  State& s = kinds_[kind];
  // A kind never printed always passes. A refusal counts as held here, including when it comes
  // through Say.
  if (s.printed && now_ms_() - s.last_ms < kLogSecondMs) {
    ++s.held;
    return false;
  }
  return true;
}

void Log::Say(const std::string& kind, const std::string& text) {
  if (!Due(kind)) {
    // Due has already counted it; only the newest text is kept, replacing any earlier one.
    kinds_[kind].latest = text;
    return;
  }
  Print(kinds_[kind], kind, text);
}

void Log::SayAbout(const std::string& kind, const std::string& what,
                   const std::string& server) {
  State& s = kinds_[kind];
  // Overwritten each call, so the summary line uses the last `what` given.
  s.what = what;
  if (s.printed && now_ms_() - s.last_ms < kLogSecondMs) {
    s.servers.push_back(server);
    return;
  }
  Print(s, kind, server + " " + what);
}

void Log::Flush() {
  const std::int64_t now = now_ms_();
  for (auto& [kind, s] : kinds_) {
    if (!s.servers.empty() && now - s.last_ms >= kLogSecondMs) {
      std::string names;
      // The first kNamedAtMost names are listed and the rest counted: if it were 3 with 5 held,
      // "a, b, c and 2 more".
      for (std::size_t i = 0; i < s.servers.size() && i < kNamedAtMost; ++i)
        names += (i ? ", " : "") + s.servers[i];
      if (s.servers.size() > kNamedAtMost)
        names +=
            " and " + std::to_string(s.servers.size() - kNamedAtMost) + " more";
      s.servers.clear();
      Print(s, kind, names + " " + s.what);
      continue;
    }
    if (s.held == 0 || now - s.last_ms < kLogSecondMs) continue;
    // Held only through Due, with no text: just a count is printed, e.g. "3 more limit events".
    if (s.latest.empty()) {
      std::fprintf(stderr, "%sms-master: %d more %s %s\n", LogStamp().c_str(),
                   s.held, kind.c_str(), s.held == 1 ? "event" : "events");
      s.last_ms = now;
      s.held = 0;
    } else {
      // The latest text is printed itself, so it leaves the count: 4 held print that text with
      // "and 3 more".
      --s.held;
      Print(s, kind, s.latest);
    }
  }
}

void Log::Print(State& s, const std::string& kind, const std::string& text) {
  std::string line = LogStamp() + "ms-master: " + text;
  if (s.held > 0)
    line += " (and " + std::to_string(s.held) + " more " + kind +
            (s.held == 1 ? " event" : " events") + " in the last second)";
  std::fprintf(stderr, "%s\n", line.c_str());
  s.printed = true;
  s.last_ms = now_ms_();
  s.held = 0;
  s.latest.clear();
}

}  // namespace ms_master
