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
//
// Registry is the face of three parts, each with its own state:
// KnownServers (registry_admission.h) knows which servers are candidates
// and why; Probing (registry_probes.h) decides when each is probed and what
// its answers mean; ServedList (registry_list.h) keeps the list served and
// its order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registry/known_servers.h"
#include "registry/probing.h"
#include "registry/served_list.h"
#include "registry/server_state.h"

namespace ms_master {

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  // Its parts refer to each other.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  using Change = KnownServers::Change;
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
  // How many are listed: Listed().size() without putting them in order.
  std::size_t ListedCount() const;
  std::size_t candidates() const { return known_.size(); }
  const Counters& counters() const { return probes_.counters(); }
  const Panic& panic() const { return probes_.panic(); }
  // Servers that became live or expired since the last call, for the log.
  std::vector<Event> TakeEvents();

 private:
  static RegistryOptions Normalized(RegistryOptions options);

  // Probing works on known_'s candidates and tells served_ of changes;
  // known_ tells probes_, its watcher, of candidates coming and going.
  RegistryOptions options_;
  ServedList served_;
  KnownServers known_;
  Probing probes_;
};

}  // namespace ms_master
