// How candidates come and go besides the servers file: heartbeats, peers,
// what an earlier run stored, and forgetting what nothing keeps.
#include <algorithm>

#include "discovery/reply_decoder.h"
#include "registry.h"

namespace ms_master {

Admission Registry::Admit(const Endpoint& endpoint, KnownBy by,
                          std::int64_t now_ms, ServerState** state) {
  auto it = servers_.find(endpoint);
  if (it != servers_.end()) {
    it->second.known_by |= by;
    *state = &it->second;
    return Admission::kRenewed;
  }
  auto count = per_address_.find(endpoint.address);
  if (count != per_address_.end() &&
      count->second >= options_.servers_per_address)
    return Admission::kAddressFull;
  if (servers_.size() >= options_.max_servers) return Admission::kFull;
  ServerState& added = Add(endpoint, ToString(endpoint), now_ms, now_ms);
  added.known_by = by;
  *state = &added;
  return Admission::kNew;
}

Admission Registry::Heartbeat(const Endpoint& server, bool going_down,
                              std::int64_t now_ms) {
  ServerState* state = nullptr;
  const Admission admission = Admit(server, kByHeartbeat, now_ms, &state);
  if (!state) return admission;
  state->last_heartbeat_ms = now_ms;
  if (going_down) {
    state->going_down = true;
    // A probe already out decides: a new one would count the one out as
    // missed, so a forged "going down" could take a live server off the
    // list, and a stream of them would draw a probe each.
    if (!state->outstanding) ProbeSoon(*state, now_ms);
  }
  return admission;
}

Admission Registry::NamedByPeer(const Endpoint& server, std::int64_t now_ms) {
  ServerState* state = nullptr;
  const Admission admission = Admit(server, kByPeer, now_ms, &state);
  if (state) state->last_named_by_peer_ms = now_ms;
  return admission;
}

void Registry::Restore(const std::vector<StoredCandidate>& stored,
                       std::int64_t now_ms) {
  const std::int64_t spread =
      std::min<std::int64_t>(options_.interval_ms, 1000);
  for (const StoredCandidate& candidate : stored) {
    const std::uint8_t by = candidate.known_by & (kByHeartbeat | kByPeer);
    if (by == 0 || servers_.count(candidate.endpoint)) continue;
    auto count = per_address_.find(candidate.endpoint.address);
    if ((count != per_address_.end() &&
         count->second >= options_.servers_per_address) ||
        servers_.size() >= options_.max_servers)
      continue;
    ServerState& state = Add(
        candidate.endpoint,
        candidate.name.empty() ? ToString(candidate.endpoint) : candidate.name,
        now_ms, now_ms + SpreadOver(candidate.endpoint, spread));
    state.known_by = by;
    // What it knew is kept for the page; the clocks that forget it start
    // again now, so a long pause does not forget everything at once.
    if (by & kByHeartbeat) state.last_heartbeat_ms = now_ms;
    if (by & kByPeer) state.last_named_by_peer_ms = now_ms;
    state.last_reply = candidate.last_reply;
    if (!state.last_reply.empty()) {
      ms::DecodeStatusReply(state.record, state.last_reply.data(),
                            state.last_reply.size());
      state.has_record = true;
    }
  }
}

std::vector<std::string> Registry::Forget(std::int64_t now_ms) {
  std::vector<std::string> forgotten;
  for (auto it = servers_.begin(); it != servers_.end();) {
    ServerState& server = it->second;
    const std::int64_t heard =
        std::max(server.last_heartbeat_ms, server.last_seen_ms);
    if ((server.known_by & kByHeartbeat) &&
        now_ms - heard > options_.forget_after_ms)
      server.known_by &= ~kByHeartbeat;
    if ((server.known_by & kByPeer) &&
        now_ms - server.last_named_by_peer_ms > 2 * options_.peer_interval_ms)
      server.known_by &= ~kByPeer;
    if (server.known_by == 0) {
      forgotten.push_back(server.name);
      Remove(it++);
    } else {
      ++it;
    }
  }
  return forgotten;
}

}  // namespace ms_master
