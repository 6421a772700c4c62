// When ms-master probes its candidates and what their answers mean: the
// probe schedule's constants, the checks a reply must pass, what it counts,
// and the panic, when it takes its servers' silence to be its own fault.
// Registry (registry.h) does the work; registry_probes.cpp holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ms_master {

// After a listed server misses a probe, the next one goes out this long
// after it, and each further one twice as long after the last (never more
// than the interval) while it can still keep the server listed.
inline constexpr std::int64_t kRetryMs = 2000;
// A candidate that is not listed and missed more than `expire` probes in a
// row is probed at twice the gap after each further miss, up to this.
inline constexpr std::int64_t kMaxProbeGapMs = 5 * 60 * 1000;
// The panic threshold: more than half of the listed servers, and at least
// this many, miss their latest probe at once (servers delisted for their
// silence within the last interval and 8 s count as listed and missing).
// Then those are listed again: the last good list is served.
inline constexpr std::size_t kPanicMinServers = 3;

// A probe that has no answer after this long (or the interval, if shorter)
// counts as unanswered; a reply after it counts for nothing.
inline constexpr std::int64_t kProbeTimeoutMs = 2000;
// The query carries no secret but its source port, so a blind forger
// sprays replies over the ports; its cost grows as the window a reply may
// come in shrinks. A server whose reply time the master has measured gets
// a window of kReplyWindowFactor times it, at least this long (and at most
// the timeout); one not measured yet, or measured before it fell silent,
// the whole timeout (kDefaultReplyWindowMs: defaults.h).
inline constexpr std::int64_t kReplyWindowFactor = 3;
// Probes due within this long of a round's first go out from its socket
// (the prober's rounds).
inline constexpr std::int64_t kRoundMs = 50;
// The probe that confirms a first answer goes out this long after it, so
// from another round's socket, and a new server is listed a moment after
// its first answer rather than a whole interval later.
inline constexpr std::int64_t kConfirmAfterMs = kRoundMs + 20;

// Which socket a probe went out from. The prober sends each round from a
// socket of its own (a fresh source port), so a reply counts only when it
// comes back to the socket its probe left from: a forger off the path does
// not know where to send.
using ProbeRound = std::uint64_t;

// When a candidate is probed, and the probe that is out.
struct ProbeSchedule {
  std::int64_t anchor_ms = 0;  // its probes fall on anchor + k * interval
  std::int64_t next_ms = 0;
  // Probes it may still have while it has never answered: one for each
  // heartbeat or peer's naming.
  int credit = 0;
  bool outstanding = false;  // a probe is out, not yet answered or late
  std::int64_t sent_ms = 0;
  ProbeRound round = 0;  // the socket the outstanding probe left from
};

struct Counters {
  std::uint64_t probes_sent = 0;
  std::uint64_t probe_replies = 0;
  std::uint64_t probe_timeouts = 0;
  // Datagrams at the probe sockets that counted for nothing, by why.
  std::uint64_t replies_from_strangers = 0;  // not a candidate
  std::uint64_t replies_unasked = 0;       // no probe out, or after its window
  std::uint64_t replies_wrong_socket = 0;  // not where its probe left from
  std::uint64_t replies_malformed = 0;  // empty, too large, not key/value text
};

// What became of one datagram at a probe socket.
enum class ReplyVerdict {
  kCounted,
  kStranger,
  kUnasked,
  kWrongSocket,
  kMalformed,
};

// True for the text of a status reply: backslash, key, backslash, value,
// and so on, each key printable ASCII. Random bytes almost never are.
bool IsStatusText(const char* data, std::size_t length);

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
