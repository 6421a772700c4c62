// When each candidate's next probe falls due and when its outstanding
// probe runs out of time: one queue of moments for all of them, which
// Probing sets and takes from.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "registry/known_servers.h"
#include "registry/server_state.h"

namespace ms_master {

// After a listed server misses a probe, the next one goes out this long
// after it, and each further one twice as long after the last (never more
// than the interval) while it can still keep the server listed.
inline constexpr std::int64_t kRetryMs = 2000;
// A candidate that is not listed and missed more than `expire` probes in a
// row is probed at twice the gap after each further miss, up to this.
inline constexpr std::int64_t kMaxProbeGapMs = 5 * 60 * 1000;
// Probes due within this long of a round's first go out from its socket
// (the prober's rounds).
inline constexpr std::int64_t kRoundMs = 50;
// The probe that confirms a first answer goes out this long after it, so
// from another round's socket, and a new server is listed a moment after
// its first answer rather than a whole interval later.
inline constexpr std::int64_t kConfirmAfterMs = kRoundMs + 20;
// A first answer of a server that is not listed stands for this many
// probes after it: the one it paid for and, with the next heartbeat or
// peer's naming, two more. A lossy link loses a confirmation now and then,
// and the next naming's probe may confirm the answer it already gave; a
// forger's lucky reply gets no more than these chances to be matched.
inline constexpr int kConfirmProbes = 3;
// Probes a candidate that never answered earns with each naming after its
// first (the first earns one): one lost probe on a lossy link does not wait
// for the next heartbeat, and what goes out per heartbeat (two 36-byte
// queries with headers) stays below what came in (86 bytes).
inline constexpr int kProbesPerNamingAgain = 2;
// A listed server leaves once it missed its last `expire` probes, or more
// on a lossy link: as many as make it this unlikely that a live server on
// its link, losing what its measured loss says, misses them all (one in a
// thousand), never more than kMaxMissesToLeave. A dead server is missed
// every time, so this costs it a few retries more on such links only.
inline constexpr double kLiveMissesAllOdds = 1.0 / 1000;
inline constexpr int kMaxMissesToLeave = 8;
// Probes that go out "within a second" (a new server's first, every
// server's after the master's own outage, the cross-check) are spread over
// this long, or over the interval when that is shorter.
inline constexpr std::int64_t kWithinASecondMs = 1000;

class ProbeTimers {
 public:
  // timeout_ms: how long after its sending an outstanding probe ends.
  ProbeTimers(KnownServers& known, std::int64_t timeout_ms)
      : known_(known), timeout_ms_(timeout_ms) {}

  // The server's next probe is due at probe.next_ms.
  void ProbeDue(const ServerState& server) {
    timers_.push({server.probe.next_ms, server.endpoint, false});
  }
  // The probe just sent to the server runs out at sent_ms + timeout.
  void TimeoutDue(const ServerState& server) {
    timers_.push({server.probe.sent_ms + timeout_ms_, server.endpoint, true});
  }
  // Pops the moments due by now; calls act on the server of each that
  // still stands, of one kind (timeouts or probes due); those of the other
  // kind wait for their own call.
  void TakeDue(std::int64_t now_ms, bool timeouts,
               const std::function<void(ServerState&)>& act);
  // When the first moment that still stands falls; -1 when none does.
  std::int64_t NextDueMs() const;

 private:
  // A moment when a server's probe falls due (timeout false) or its
  // outstanding probe runs out of time. Entries are not removed when their
  // server changes or goes: one that no longer matches its server is
  // skipped when it comes up, so every change costs a push, not a search.
  struct Timer {
    std::int64_t due_ms;
    Endpoint endpoint;
    bool timeout;
    bool operator>(const Timer& o) const { return due_ms > o.due_ms; }
  };
  using TimerQueue =
      std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>>;

  // Whether the timer still stands for its server's next probe or its
  // outstanding probe's end.
  bool Stands(const Timer& timer) const;
  // Drops timers at the front that no longer stand for anything.
  void DropStale() const;

  KnownServers& known_;
  std::int64_t timeout_ms_;
  // Mutable: NextDueMs clears stale entries off the front to answer.
  mutable TimerQueue timers_;
};

}  // namespace ms_master
