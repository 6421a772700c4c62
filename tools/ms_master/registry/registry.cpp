// Registry, the face: each call goes to the part whose concern it is
// (KnownServers, Probing, ServedList), and to the next when both have a
// share (a heartbeat is admitted, then probed).
#include "registry/registry.h"

#include <algorithm>
#include <memory>

#include "protocol/reply_decoder.h"

namespace ms_master {

// Spreads servers over a period by their address, the same on every run.
std::int64_t SpreadOver(const Endpoint& e, std::int64_t period_ms) {
  // A period of zero or less puts every server at offset 0 rather than dividing by zero; otherwise
  // address and port are packed into one 64-bit value and mixed, so the result lies in [0,
  // period_ms) and depends only on the endpoint.
  if (period_ms <= 0) return 0;
  std::uint64_t h = (static_cast<std::uint64_t>(e.address) << 16) | e.port;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(period_ms));
}

std::shared_ptr<const ServerRecord> DecodedRecord(const char* data,
                                                  std::size_t length) {
  auto record = std::make_shared<ServerRecord>();
  ms::DecodeStatusReply(*record, data, length);
  return record;
}

// A server known from the file counts at once; otherwise it needs a stored reply and no unlisted
// answers pending. Probing::Reply adds one probe credit per answer while this is false.
bool Verified(const ServerState& server) {
  // An answer that still waits for its confirmation does not count.
  return (server.known.by & kByFile) || (!server.list.last_reply.empty() &&
                                         server.answers.unlisted_answers == 0);
}

RegistryOptions Registry::Normalized(RegistryOptions options) {
  // expire is kept within 1..32, and a zero or negative interval becomes 1 ms, so every part built
  // from options_ sees a positive interval.
  options.expire = std::clamp(options.expire, 1, 32);
  options.interval_ms = std::max<std::int64_t>(options.interval_ms, 1);
  return options;
}

// Members are built in declaration order (options_, served_, known_, probes_), so the normalized
// options and both parts probes_ holds references to exist before it.
Registry::Registry(RegistryOptions options)
    : options_(Normalized(std::move(options))),
      known_(options_),
      probes_(options_, known_, served_) {
  // From here on known_ tells probes_ of each candidate's adding, naming again, resumption and
  // leaving.
  known_.Watch(&probes_);
}

Registry::Change Registry::SetCandidates(
    const std::vector<std::pair<Endpoint, std::string>>& candidates,
    std::int64_t now_ms) {
  Change change = known_.SetCandidates(candidates, now_ms);
  // Any candidate added or removed marks the served list for rebuilding.
  if (!change.added.empty() || !change.removed.empty()) served_.Changed();
  return change;
}

Admission Registry::Heartbeat(const Endpoint& server, bool going_down,
                              std::int64_t now_ms) {
  // Whatever becomes of it, it came: the master's link works.
  probes_.Heard(now_ms);
  ServerState* state = nullptr;
  const Admission admission =
      known_.Admit(server, kByHeartbeat, now_ms, &state);
  // No state means Admit did not take the server in; it is then neither stamped nor probed.
  if (!state) return admission;
  // The previous heartbeat time is read before the stamp, so Probing sees the gap between the two.
  const std::int64_t previous = state->known.last_heartbeat_ms;
  state->known.last_heartbeat_ms = now_ms;
  probes_.Heartbeat(*state, going_down, previous, now_ms);
  return admission;
}

Admission Registry::NamedByPeer(const Endpoint& server, std::int64_t now_ms) {
  probes_.Heard(now_ms);
  ServerState* state = nullptr;
  const Admission admission = known_.Admit(server, kByPeer, now_ms, &state);
  if (!state) return admission;
  state->known.last_named_by_peer_ms = now_ms;
  probes_.PromptProbe(*state, now_ms);
  return admission;
}

void Registry::Restore(const std::vector<StoredServer>& stored,
                       std::int64_t now_ms) {
  // Each stored server that known_ takes back gets its last reply and its listing restored by
  // Probing.
  for (const RestoredServer& restored : known_.Restore(stored, now_ms))
    probes_.Restored(restored);
}

std::vector<Forgotten> Registry::Forget(std::int64_t now_ms) {
  // While in panic, the silence of the listed is taken to be the master's.
  return known_.Forget(now_ms, probes_.panic().on);
}

void Registry::ProbeAllSoon(std::int64_t now_ms) {
  probes_.ProbeAllSoon(now_ms);
}

std::vector<const ServerState*> Registry::Candidates() const {
  std::vector<const ServerState*> all;
  // Reserving known_.size() means the vector is allocated once.
  all.reserve(known_.size());
  known_.ForEach([&](const ServerState& server) { all.push_back(&server); });
  return all;
}

const ServerState* Registry::Find(const Endpoint& endpoint) const {
  return known_.Find(endpoint);
}

std::vector<Endpoint> Registry::TakeDueProbes(std::int64_t now_ms,
                                              ProbeRound round) {
  return probes_.TakeDueProbes(now_ms, round);
}

void Registry::ExpireProbes(std::int64_t now_ms) {
  probes_.ExpireProbes(now_ms);
}

std::int64_t Registry::NextDueMs() const { return probes_.NextDueMs(); }

ReplyVerdict Registry::Reply(const Endpoint& from, ProbeRound round,
                             const char* data, std::size_t length,
                             std::int64_t now_ms) {
  return probes_.Reply(from, round, data, length, now_ms);
}

int Registry::PlayersOnline() const {
  int players = 0;
  known_.ForEach([&](const ServerState& server) {
    if (server.list.listed) players += server.list.Players();
  });
  return players;
}

std::size_t Registry::ListedCount() const {
  std::size_t listed = 0;
  known_.ForEach(
      [&](const ServerState& server) { listed += server.list.listed; });
  return listed;
}

std::vector<const ServerState*> Registry::Listed() const {
  std::vector<const ServerState*> listed;
  known_.ForEach([&](const ServerState& server) {
    if (server.list.listed) listed.push_back(&server);
  });
  // ShareOut sets the list order.
  ShareOut(listed);
  return listed;
}

std::shared_ptr<const std::string> Registry::ListMessage() {
  // The cached message is reused while it holds; only when Current yields none is it built from
  // Listed().
  if (auto current = served_.Current()) return current;
  return served_.For(Listed());
}

std::vector<Event> Registry::TakeEvents() { return probes_.TakeEvents(); }

}  // namespace ms_master
