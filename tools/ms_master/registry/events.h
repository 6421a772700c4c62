// What Probing tells the rest of the master: servers that came and went,
// for the log, and whether it takes its servers' silence to be its own
// fault (the panic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ms_master {

// The panic threshold: more than half of the listed servers, and at least
// this many, miss their latest probe at once (servers delisted for their
// silence within the last interval and 8 s count as listed and missing).
// Then those are listed again: the last good list is served.
inline constexpr std::size_t kPanicMinServers = 3;
// Probes of servers that were answering, sent after the doubt began and
// unanswered, that make the master take itself to be deaf (fewer when
// fewer servers were answering).
inline constexpr std::size_t kDeafAfterMissed = 3;

enum class EventKind {
  kLive,
  kExpired,
  kPanic,  // the panic threshold was crossed: server is empty
  kCalm,   // replies came back
};

struct Event {
  EventKind kind;
  std::string server;
};

// Whether the master takes its servers' silence to be its own fault.
struct Panic {
  bool on = false;
  std::size_t missing = 0;  // listed servers whose latest probe was missed
  std::size_t listed = 0;   // listed servers that answered in this run
  std::int64_t since_ms = -1;
  // Delisted a moment before, for their silence, and listed again with it.
  std::size_t relisted = 0;
};

}  // namespace ms_master
