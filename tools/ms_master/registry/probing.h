// When ms-master probes its candidates and what their answers mean: the
// probe schedule's constants, the checks a reply must pass, what it counts,
// and the panic, when it takes its servers' silence to be its own fault.
// Probing does that work; Registry (registry.h) is its face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "registry/known_servers.h"
#include "registry/served_list.h"
#include "registry/server_state.h"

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
// Probes that go out "within a second" (a new server's first, every
// server's after the master's own outage, the cross-check) are spread over
// this long, or over the interval when that is shorter.
inline constexpr std::int64_t kWithinASecondMs = 1000;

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

// When each candidate is probed and what its answers mean. Owns the timers
// of every candidate's next probe and of its outstanding probe's end, the
// counters, the listed servers held through a silence that may be the
// master's, the counts behind the panic and the panic itself, the
// cross-check and the servers delisted lately; and the events for the log.
// Works on the candidates KnownServers owns, and tells the served list
// (ServedList) when a server came, left or may have moved in the order.
class Probing final : public CandidateWatcher {
 public:
  Probing(const RegistryOptions& options, KnownServers& known,
          ServedList& served);

  // CandidateWatcher: a candidate's probes scheduled, one more earned, its
  // return backed off, and its leaving.
  void Added(ServerState& server, FirstProbe first,
             std::int64_t now_ms) override;
  void NamedAgain(ServerState& server) override;
  void Resumed(ServerState& server, const RememberedProbes& before,
               std::int64_t now_ms) override;
  void Leaving(const ServerState& server) override;

  // A heartbeat renewed or added it (Registry::Heartbeat); previous_ms is
  // the time of the one before, -1 for none.
  void Heartbeat(ServerState& server, bool going_down, std::int64_t previous_ms,
                 std::int64_t now_ms);
  // A heartbeat or a peer named it: at once, if it is not listed.
  void PromptProbe(ServerState& server, std::int64_t now_ms);
  // Taken back from the state file: its last reply, and listed if it was
  // when the earlier run stopped.
  void Restored(const RestoredServer& restored);
  // Registry::ProbeAllSoon, TakeDueProbes, ExpireProbes, NextDueMs, Reply.
  void ProbeAllSoon(std::int64_t now_ms);
  std::vector<Endpoint> TakeDueProbes(std::int64_t now_ms, ProbeRound round);
  void ExpireProbes(std::int64_t now_ms);
  std::int64_t NextDueMs() const;
  ReplyVerdict Reply(const Endpoint& from, ProbeRound round, const char* data,
                     std::size_t length, std::int64_t now_ms);

  const Counters& counters() const { return counters_; }
  const Panic& panic() const { return panic_; }
  std::vector<Event> TakeEvents();

 private:
  void ProbeSoon(ServerState& server, std::int64_t at_ms);
  // How long "within a second" is: kWithinASecondMs, or the interval.
  std::int64_t WithinASecondMs() const;
  std::int64_t TimeoutMs() const;
  // How long after its probe a server's reply may come.
  std::int64_t WindowMs(const ServerState& server) const;
  // Whether a reply elapsed_ms after its probe counts: within the window,
  // and, confirming a first answer, within the confirmation band of it.
  bool InWindow(const ServerState& server, std::int64_t elapsed_ms) const;
  // A server not listed missed the probe that was to confirm its answers:
  // they count for nothing.
  void Unconfirmed(ServerState& server);
  void Probe(ServerState& server, std::int64_t now_ms, ProbeRound round);
  // The first slot of the server's phase after after_ms.
  std::int64_t SlotAfter(const ServerState& server,
                         std::int64_t after_ms) const;
  // The gap from one probe of this server to its next.
  std::int64_t GapMs(const ServerState& server) const;
  void Finish(ServerState& server, bool answered, std::int64_t now_ms);
  // What a server adds to the panic count: +1 or -1.
  void Count(const ServerState& server, int sign);
  // Whether a server that missed its last `expire` probes may leave the
  // list: not in panic, and some server answered since it fell silent.
  bool MayDelist(const ServerState& server) const;
  void Delist(ServerState& server);
  // Enters or leaves panic as the counts say.
  void JudgePanic(std::int64_t now_ms);
  // Held servers that some server answered since they fell silent get one
  // more probe at once; a miss then takes them off the list.
  void ReleaseHeld(std::int64_t now_ms);
  // Every listed server is probed within a second: is it this master?
  void CrossCheck(std::int64_t now_ms);

  // A moment when a server's probe falls due (kProbe) or its outstanding
  // probe runs out of time (kTimeout). Entries are not removed when their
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
  // outstanding probe's end; the server it stands for, or null.
  bool Stands(const Timer& timer) const;
  ServerState* Current(const Timer& timer);
  // Drops timers at the front that no longer stand for anything.
  void DropStale() const;
  // Pops the timers due by now; acts on the servers of those of one kind.
  template <typename Act>
  void TakeDue(std::int64_t now_ms, bool timeouts, Act act);

  RegistryOptions options_;
  std::uint32_t mask_;  // the last `expire` probes in ServerState::history
  KnownServers& known_;
  ServedList& served_;
  std::vector<Event> events_;
  // Mutable: NextDueMs clears stale entries off the front to answer.
  mutable TimerQueue timers_;
  Counters counters_;
  // Listed servers kept although they missed their last `expire` probes.
  std::set<Endpoint> held_;
  std::size_t listed_ = 0;            // listed servers
  std::size_t confirmed_listed_ = 0;  // of them, answered in this run
  std::size_t missing_ = 0;           // of those, latest probe missed
  Panic panic_;
  // The latest sending time of a probe that was answered: the proof that
  // the master's link worked after then.
  std::int64_t last_answered_sent_ms_ = -1;
  // Probes of listed servers missed since the last answer of anyone.
  std::size_t run_of_misses_ = 0;
  std::int64_t last_cross_check_ms_ = -1;
  // Servers delisted for their silence lately, oldest first: servers that
  // fall silent together are judged together, though their probes are
  // spread over the interval and the first of them leave before the last
  // are probed.
  std::deque<std::pair<std::int64_t, Endpoint>> recently_delisted_;
};

}  // namespace ms_master
