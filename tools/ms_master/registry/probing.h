// When ms-master probes its candidates and what their answers mean (the
// schedule's constants: probe_timers.h; the checks a reply must pass and
// what they count: reply_check.h; the panic: events.h).
// Probing does that work; Registry (registry.h) is its face.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "registry/events.h"
#include "registry/known_servers.h"
#include "registry/probe_timers.h"
#include "registry/reply_check.h"
#include "registry/served_list.h"
#include "registry/server_state.h"

namespace ms_master {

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
  // The master heard something besides a probe reply (a heartbeat, a
  // peer's list): its link worked then.
  void Heard(std::int64_t now_ms) {
    if (doubt_since_ms_ >= 0 && now_ms >= doubt_since_ms_) doubt_since_ms_ = -1;
  }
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
  // A listed server's reply came elapsed_ms after its probe, past the
  // window but within the timeout, at the probe's socket.
  void Late(ServerState& server, std::int64_t elapsed_ms);
  // How long "within a second" is: kWithinASecondMs, or the interval.
  std::int64_t WithinASecondMs() const;
  std::int64_t TimeoutMs() const;
  // A server not listed missed the probe that was to confirm its answers:
  // they count for nothing.
  void Unconfirmed(ServerState& server);
  // How many of its latest probes a listed server must miss to leave:
  // `expire`, or more on a link its measured loss says is lossy.
  int MissesToLeave(const ServerState& server) const;
  // Folds the run of misses its answer just ended, and the answer, into
  // its measured loss.
  void MeasureLoss(ServerState& server) const;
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

  RegistryOptions options_;
  KnownServers& known_;
  ServedList& served_;
  std::vector<Event> events_;
  ProbeTimers timers_;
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
  // Whether the master hears anything at all. A listed server missed its
  // probe and none has answered one sent since: in doubt since it fell
  // silent (the missed probe's sending).
  // The doubt ends with any reply to a probe sent after it began, or
  // anything else heard (a heartbeat, a peer's list); the master is deaf
  // once probes of servers that were answering, sent after it began, went
  // unanswered (as many as doubt_needs_, at most kDeafAfterMissed).
  std::int64_t doubt_since_ms_ = -1;
  std::size_t doubt_missed_ = 0;
  std::size_t doubt_needs_ = 0;
  // Called as a probe of a listed server ends, before its counts change.
  void Doubt(const ServerState& server, bool answered);
  bool Deaf() const {
    return doubt_since_ms_ >= 0 && doubt_missed_ >= doubt_needs_;
  }
  std::int64_t last_cross_check_ms_ = -1;
  // Servers delisted for their silence lately, oldest first: servers that
  // fall silent together are judged together, though their probes are
  // spread over the interval and the first of them leave before the last
  // are probed.
  std::deque<std::pair<std::int64_t, Endpoint>> recently_delisted_;
};

}  // namespace ms_master
