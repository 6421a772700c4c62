// What ms-master keeps of one candidate game server, and the options its
// registry runs with: the shapes shared by the classes that know the
// candidates (known_servers.h), probe them (probing.h) and serve their
// list (served_list.h). KnownServers alone writes who a candidate is and
// how it is known (Provenance); Probing alone writes its probes, its
// answers and its list entry, which ServedList reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "defaults.h"
#include "ms_client.h"
#include "protocol/host_port.h"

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
  std::int64_t confirm_band_ms = kDefaultConfirmBandMs;
};

// Which socket a probe went out from. The prober sends each round from a
// socket of its own (a fresh source port), so a reply counts only when it
// comes back to the socket its probe left from: a forger off the path does
// not know where to send.
using ProbeRound = std::uint64_t;

// When a candidate is probed, and the probe that is out: Probing's part.
struct ProbeSchedule {
  std::int64_t anchor_ms = 0;  // its probes fall on anchor + k * interval
  std::int64_t next_ms = 0;
  // Probes it may still have while it has never answered: one for each
  // heartbeat or peer's naming.
  int credit = 0;
  bool outstanding = false;  // a probe is out, not yet answered or late
  std::int64_t sent_ms = 0;
  ProbeRound round = 0;  // the socket the outstanding probe left from
  // The outstanding probe confirms a first answer, and a reply out of the
  // band came first: nothing counts for it, and its miss forfeits the
  // probes that answer paid for.
  bool spoiled = false;
};

// Which sources name a candidate, and since when: KnownServers' part.
struct Provenance {
  std::uint8_t by = 0;  // KnownBy bits
  std::int64_t first_seen_ms = 0;
  std::int64_t last_heartbeat_ms = -1;
  std::int64_t last_named_by_peer_ms = -1;
};

// What its answers said and when: Probing's part.
struct Answers {
  // Since when it has not answered: the first probe missed after its last
  // answer; -1 while it answers, or before it ever did.
  std::int64_t silent_since_ms = -1;
  // It said it is going down and has not answered since: once it misses
  // its last `expire` probes, it leaves even in panic (its silence is its
  // own). A forged one changes nothing while the server answers.
  bool going_down = false;
  std::uint32_t history = 0;  // bit 0: the latest finished probe answered
  int misses = 0;             // probes missed in a row since its last answer
  // The share of its probes or replies its link loses, in 65536ths, as
  // measured up to its last answer: a run of misses counts only once an
  // answer ends it, and only when shorter than `expire` (a longer one was
  // an outage, not loss). Each probe weighs a sixteenth.
  std::uint16_t loss = 0;
  // It answered a probe of this run (not only listed from the state file).
  bool confirmed = false;
  std::int64_t last_seen_ms = -1;
  std::int32_t ping_ms = -1;  // as the master measured it
  // Its usual reply time (up at once, down by halves); -1 when not measured
  // since it last fell silent.
  std::int32_t ping_estimate_ms = -1;
  // Listed, its reply to a probe came after the window but within the
  // timeout: that reply's time, and when its probe went out (-1: none
  // since its last answer). A second one about as late, to a later probe,
  // shows its path slowed down (a route change, a full uplink), and its
  // estimate takes the new time; one late reply alone, or two far apart,
  // as a forger's sprayed ones land, change nothing.
  std::int32_t late_ms = -1;
  std::int64_t late_probe_sent_ms = -1;
  // Not listed: answers counted from distinct probe sockets, the last
  // one's socket, and the first one's reply time, which the others must
  // keep to (the confirmation band). A probe that brings no confirmation
  // (lost, or answered out of the band) leaves them standing, for at most
  // kConfirmProbes probes after the first answer (confirm_probes counts
  // them).
  int unlisted_answers = 0;
  int confirm_probes = 0;
  ProbeRound answered_round = 0;
  std::int32_t first_answer_ms = -1;
  // Its latest datagram that did not count (ReplyVerdict, as a number:
  // 0 when none), and when: the page says why a server that sends
  // something is still not listed.
  std::uint8_t refused_verdict = 0;
  std::int64_t refused_ms = -1;
};

// Its place in the served list and what the list says of it: Probing's
// part (it lists and delists), read by ServedList.
struct ListEntry {
  bool listed = false;
  // Held on the list, it has had its one more probe since an answer came.
  bool rechecked = false;
  std::string last_reply;  // the text of its last counted reply
  // That reply decoded; none before one. Each reply gets a record of its
  // own, never written again, so the page's copy shares it with the list.
  std::shared_ptr<const ServerRecord> record;
  std::int32_t Players() const { return record ? record->numplayers : 0; }
};

// A reply's text decoded into a record of its own, for ListEntry::record.
std::shared_ptr<const ServerRecord> DecodedRecord(const char* data,
                                                  std::size_t length);

// One candidate: who it is, then one part for each concern.
struct ServerState {
  Endpoint endpoint;
  std::string name;  // as the servers file wrote it, else "a.b.c.d:port"
  Provenance known;
  ProbeSchedule probe;
  Answers answers;
  ListEntry list;
};

// Not listed, it answered and waits for its answers to be confirmed.
inline bool AwaitsConfirmation(const ServerState& server) {
  return !server.list.listed && server.answers.unlisted_answers > 0;
}

// Whether a candidate has answered (now or in an earlier run), or is the
// operator's: one that has not is on probation.
bool Verified(const ServerState& server);

}  // namespace ms_master
