// Which game servers ms-master lists: every candidate is probed with the
// status query once per interval; a server is listed while it answered one
// of its last `expire` probes, and a new one once it answered probes from
// `confirm_answers` different sockets (the second kConfirmAfterMs later).
// A listed server that misses a probe is probed again soon (kRetryMs, then
// twice that), so a dead one leaves within seconds and one lost datagram
// costs nothing. The master doubts itself before it doubts its servers:
// when more than half of the listed servers miss at once (the panic
// threshold), or no server at all has answered since one fell silent, the
// fault is taken to be its own link and nothing is delisted until replies
// come back. A candidate that does not answer for long is probed less and
// less often (backoff), up to kMaxProbeGapMs apart.
// Pure logic: time comes in as milliseconds of a steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "defaults.h"
#include "discovery/host_port.h"
#include "ms_client.h"
#include "registry_admission.h"
#include "registry_list.h"
#include "registry_probes.h"

namespace ms_master {

using ms::Endpoint;
using ms::ToString;

// A point in [0, period_ms) chosen by the endpoint, the same on every run:
// spreads servers' probes over a period rather than in one burst.
std::int64_t SpreadOver(const Endpoint& endpoint, std::int64_t period_ms);

struct RegistryOptions {
  std::int64_t interval_ms = kDefaultProbeIntervalMs;
  int expire = kDefaultExpire;  // probes, 1 to 32
  // A candidate known by heartbeat that neither heartbeats nor answers for
  // this long is forgotten.
  std::int64_t forget_after_ms = kDefaultForgetAfterMs;
  // One known from peers is forgotten when no peer named it for two of
  // these and it has not answered for forget_after_ms.
  std::int64_t peer_interval_ms = kDefaultPeerIntervalMs;
  // Candidates that heartbeats and peers may add, per address and in all.
  // The servers file is the operator's and is never refused.
  std::size_t servers_per_address = kDefaultServersPerAddress;
  std::size_t max_servers = kDefaultMaxServers;
  // Unanswered probes after which a candidate that never answered is
  // forgotten.
  int unverified_probes = kDefaultUnverifiedProbes;
  // The master's own ports (address 0: bound to every address): never a
  // candidate from a heartbeat or a peer.
  std::vector<Endpoint> own = {};
  std::int64_t reply_window_ms = kDefaultReplyWindowMs;
  // 1 lists on the first answer; ms-master passes its own
  // (kDefaultConfirmAnswers unless told otherwise).
  int confirm_answers = 1;
};

struct ServerState {
  Endpoint endpoint;
  std::string name;  // as the servers file wrote it, else "a.b.c.d:port"
  std::uint8_t known_by = 0;  // KnownBy bits
  std::int64_t first_seen_ms = 0;
  std::int64_t last_heartbeat_ms = -1;
  std::int64_t last_named_by_peer_ms = -1;
  // Since when it has not answered: the first probe missed after its last
  // answer; -1 while it answers, or before it ever did.
  std::int64_t silent_since_ms = -1;
  // It said it is going down and has not answered since: once it misses
  // its last `expire` probes, it leaves even in panic (its silence is its
  // own). A forged one changes nothing while the server answers.
  bool going_down = false;
  std::string last_reply;     // the text of its last counted reply
  std::uint32_t history = 0;  // bit 0: the latest finished probe answered
  int misses = 0;             // probes missed in a row since its last answer
  bool listed = false;
  // It answered a probe of this run (not only listed from the state file).
  bool confirmed = false;
  // Held on the list, it has had its one more probe since an answer came.
  bool rechecked = false;
  ProbeSchedule probe;
  std::int64_t last_seen_ms = -1;
  std::int32_t ping_ms = -1;  // as the master measured it
  // Its usual reply time (up at once, down by halves); -1 when not measured
  // since it last fell silent.
  std::int32_t ping_estimate_ms = -1;
  // Not listed: answers counted from distinct probe sockets, and the last.
  int unlisted_answers = 0;
  ProbeRound answered_round = 0;
  bool has_record = false;
  ServerRecord record{};
};

// Whether a candidate has answered (now or in an earlier run), or is the
// operator's: one that has not is on probation.
bool Verified(const ServerState& server);

class Registry {
 public:
  explicit Registry(RegistryOptions options);

  struct Change {
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  // Replaces the servers file's candidates (with their names from the
  // file); servers that stay keep their state, and so do those that leave
  // the file but are still known another way. New ones get their first
  // probe within a second.
  Change SetCandidates(
      const std::vector<std::pair<Endpoint, std::string>>& candidates,
      std::int64_t now_ms);

  // A heartbeat from server (its source address, its query port). A new
  // candidate is probed at once and listed once it answers; a known one is
  // renewed. Going down: probed soon (not sooner than kRetryMs after its
  // last probe); it leaves the list as any server does, when it stops
  // answering, so a forged one changes nothing.
  Admission Heartbeat(const Endpoint& server, bool going_down,
                      std::int64_t now_ms);
  // A server a peer master listed: a candidate like a heartbeat's, listed
  // only once this master's own probe is answered.
  Admission NamedByPeer(const Endpoint& server, std::int64_t now_ms);
  // Candidates stored by an earlier run: each probed within the first
  // second, listed on its first answer. Caps apply as to heartbeats.
  void Restore(const std::vector<StoredServer>& stored, std::int64_t now_ms);
  // Forgets candidates nothing keeps any more. While in panic, nothing
  // listed is forgotten: its silence is taken to be the master's fault.
  std::vector<Forgotten> Forget(std::int64_t now_ms);
  // The master's own outage is over (a peer answers again after failing):
  // every candidate is probed within the next second.
  void ProbeAllSoon(std::int64_t now_ms);
  // Every candidate, for saving and for the status page.
  std::vector<const ServerState*> Candidates() const;
  const ServerState* Find(const Endpoint& endpoint) const;

  // The servers to probe now, from the socket of this round; their probes
  // count as sent. Costs the number of servers due, not of candidates.
  std::vector<Endpoint> TakeDueProbes(std::int64_t now_ms, ProbeRound round);
  // Probes out longer than the timeout count as unanswered.
  void ExpireProbes(std::int64_t now_ms);
  // When TakeDueProbes or ExpireProbes next has work; -1 when never.
  std::int64_t NextDueMs() const;

  // A datagram that came to the socket of `round` from `from`. It counts
  // only as the answer to that server's outstanding probe from that socket,
  // within the probe's window, and only when it is status text; then it is
  // decoded with the library's own decoder and kept for the status page.
  ReplyVerdict Reply(const Endpoint& from, ProbeRound round, const char* data,
                     std::size_t length, std::int64_t now_ms);

  // The list message clients get, with an empty head: one server per line
  // in list order (ShareOut). Rebuilt only when the listing changed.
  std::shared_ptr<const std::string> ListMessage();

  // Listed servers, in list order (ShareOut).
  std::vector<const ServerState*> Listed() const;
  // The players on the listed servers, in all.
  int PlayersOnline() const;
  std::size_t candidates() const { return servers_.size(); }
  const Counters& counters() const { return counters_; }
  const Panic& panic() const { return panic_; }
  // Servers that became live or expired since the last call, for the log.
  std::vector<Event> TakeEvents();

 private:
  // Which servers are known and why (registry_admission.cpp).

  // A new candidate, first probed at first_probe_ms.
  ServerState& Add(const Endpoint& endpoint, std::string name,
                   std::int64_t now_ms, std::int64_t first_probe_ms);
  void Remove(std::map<Endpoint, ServerState>::iterator it);
  // Keeps what a forgotten candidate that never answered had missed.
  void Remember(const ServerState& server);
  // Makes room at the caps for a newcomer: the oldest candidate that
  // never answered and missed a probe (at the address, when per_address)
  // is forgotten. False when there is none.
  bool Displace(std::uint32_t address, bool per_address);
  // The one check of the caps for a candidate from outside the servers
  // file: kNew when there is room for it, making room by Displace when
  // displace says so; else why not.
  Admission Room(const Endpoint& endpoint, bool displace);
  // Admits a candidate from outside the servers file, within the caps.
  Admission Admit(const Endpoint& endpoint, KnownBy by, std::int64_t now_ms,
                  ServerState** state);
  // Listed from the state file, as when the earlier run stopped.
  void ListRestored(ServerState& server);

  // When each is probed and what the answers mean (registry_probes.cpp).

  void ProbeSoon(ServerState& server, std::int64_t at_ms);
  // A heartbeat or a peer named it: at once, if it is not listed.
  void PromptProbe(ServerState& server, std::int64_t now_ms);
  std::int64_t TimeoutMs() const;
  // How long after its probe a server's reply may come.
  std::int64_t WindowMs(const ServerState& server) const;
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

  // The list served (registry_list.h): a server came or left.
  void Changed() { served_.Changed(); }

  RegistryOptions options_;
  std::uint32_t mask_;
  std::map<Endpoint, ServerState> servers_;
  std::vector<Event> events_;

  // Admission.
  std::map<std::uint32_t, std::size_t> per_address_;  // candidates
  // Candidates from heartbeats and peers in the order they came, with when,
  // to find the oldest that never answered; entries for candidates that
  // answered or went are skipped when they come up.
  std::deque<std::pair<std::int64_t, Endpoint>> admitted_;
  // Forgotten candidates that never answered: their misses and the time of
  // their last probe, oldest first.
  struct Remembered {
    int misses = 0;
    std::int64_t probe_sent_ms = 0;
    std::int64_t last_heartbeat_ms = -1;
  };
  std::map<Endpoint, Remembered> remembered_;
  std::deque<Endpoint> remembered_order_;

  // Probes and their answers.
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

  // The list served.
  ServedList served_;
};

}  // namespace ms_master
