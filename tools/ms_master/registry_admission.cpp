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
  const std::int64_t previous = state->last_heartbeat_ms;
  state->last_heartbeat_ms = now_ms;
  // Backed off, and its heartbeats had stopped for longer than its gap:
  // it was down and is back, so it is probed as a new one would be.
  if (!going_down && !state->listed && state->misses > options_.expire &&
      previous >= 0 && now_ms - previous > GapMs(*state))
    state->misses = options_.expire;
  if (!going_down) {
    PromptProbe(*state, now_ms);
  } else {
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
  if (!state) return admission;
  state->last_named_by_peer_ms = now_ms;
  PromptProbe(*state, now_ms);
  return admission;
}

void Registry::PromptProbe(ServerState& server, std::int64_t now_ms) {
  // Not listed here, though it says it runs or a peer lists it: probed at
  // once rather than at its next slot, unless it is backed off (then its
  // heartbeats would bring a probe each).
  if (server.listed || server.outstanding || server.misses > options_.expire)
    return;
  ProbeSoon(server, now_ms);
}

void Registry::Restore(const std::vector<StoredCandidate>& stored,
                       std::int64_t now_ms) {
  const std::int64_t spread =
      std::min<std::int64_t>(options_.interval_ms, 1000);
  for (const StoredCandidate& candidate : stored) {
    const std::uint8_t by = candidate.known_by & (kByHeartbeat | kByPeer);
    auto known = servers_.find(candidate.endpoint);
    if (known != servers_.end()) {  // from the servers file
      if (candidate.listed) ListRestored(known->second);
      continue;
    }
    if (by == 0) continue;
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
    if (candidate.listed) ListRestored(state);
  }
}

// A restart serves the whole list of servers listed when the earlier run
// stopped, rather than a partial one that grows over the first round of
// probes: each is listed as if it had answered its last probe, and leaves
// as a server that stops answering does (three missed probes, the first
// within a second). The other way, closing connections without a list
// until the first round is over, would leave a community with one master
// without any list at each restart, and one whose masters restart
// together (a host's reboot) without any anywhere.
void Registry::ListRestored(ServerState& server) {
  if (server.listed) return;
  server.history = 1;
  server.listed = true;
  server.confirmed = false;  // not counted for the panic until it answers
  Count(server, +1);
  Changed();
}

std::vector<Forgotten> Registry::Forget(std::int64_t now_ms) {
  std::vector<Forgotten> forgotten;
  const auto seconds = [now_ms](std::int64_t since_ms) {
    return std::to_string((now_ms - since_ms) / 1000) + " s";
  };
  for (auto it = servers_.begin(); it != servers_.end();) {
    ServerState& server = it->second;
    // Its silence is taken to be the master's own fault.
    if (panic_.on && server.listed) {
      ++it;
      continue;
    }
    const std::uint8_t was = server.known_by;
    const std::int64_t answered =
        server.last_seen_ms >= 0 ? server.last_seen_ms : server.first_seen_ms;
    const bool silent = now_ms - answered > options_.forget_after_ms;
    const std::int64_t heard = std::max(server.last_heartbeat_ms, answered);
    if ((server.known_by & kByHeartbeat) &&
        now_ms - heard > options_.forget_after_ms)
      server.known_by &= ~kByHeartbeat;
    // A server a peer named is kept while it answers this master's probes.
    if ((server.known_by & kByPeer) && silent &&
        now_ms - server.last_named_by_peer_ms > 2 * options_.peer_interval_ms)
      server.known_by &= ~kByPeer;
    if (server.known_by != 0) {
      ++it;
      continue;
    }
    std::string why;
    if (was & kByHeartbeat)
      why += "no heartbeat for " + seconds(server.last_heartbeat_ms) + ", ";
    if (was & kByPeer)
      why += "no peer named it for " + seconds(server.last_named_by_peer_ms) +
             ", ";
    why +=
        (server.last_seen_ms >= 0 ? "no answer for " : "never answered in ") +
        seconds(answered);
    forgotten.push_back({server.name, why});
    Remove(it++);
  }
  return forgotten;
}

}  // namespace ms_master
