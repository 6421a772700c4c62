#include "registry.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "discovery/reply_decoder.h"
#include "discovery/server_list.h"
#include "discovery/wire.h"

namespace ms_master {
namespace {

// Spreads servers over a period by their address, the same on every run.
std::int64_t Spread(const Endpoint& e, std::int64_t period_ms) {
  if (period_ms <= 0) return 0;
  std::uint64_t h = (static_cast<std::uint64_t>(e.address) << 16) | e.port;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(period_ms));
}

bool ListedBefore(const ServerState* a, const ServerState* b) {
  const bool a_players = a->has_record && a->record.numplayers > 0;
  const bool b_players = b->has_record && b->record.numplayers > 0;
  if (a_players != b_players) return a_players;
  if (a->ping_ms != b->ping_ms) return a->ping_ms < b->ping_ms;
  return a->endpoint < b->endpoint;
}

}  // namespace

bool IsStatusText(const char* data, std::size_t length) {
  if (length < 2 || data[0] != '\\') return false;
  // Keys sit at the odd fields of the text split at backslashes: between
  // the first and second backslash, the third and fourth, and so on.
  std::size_t field = 0;
  std::size_t field_length = 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\') {
      if (field % 2 == 0 && field_length == 0) return false;  // empty key
      ++field;
      field_length = 0;
      continue;
    }
    if (field % 2 == 0 && (c < 0x21 || c > 0x7E)) return false;
    ++field_length;
  }
  // At least one key with its value's backslash.
  return field >= 1;
}

std::string ToString(const Endpoint& e) {
  char dotted[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(e.address, dotted);
  return std::string(dotted) + ":" + std::to_string(e.port);
}

Registry::Registry(RegistryOptions options) : options_(options) {
  options_.expire = std::clamp(options_.expire, 1, 32);
  options_.interval_ms = std::max<std::int64_t>(options_.interval_ms, 1);
  mask_ = options_.expire == 32 ? 0xFFFFFFFFu : (1u << options_.expire) - 1;
}

ServerState& Registry::Add(const Endpoint& endpoint, std::string name,
                           std::int64_t now_ms, std::int64_t first_probe_ms) {
  ServerState& state = servers_[endpoint];
  state.endpoint = endpoint;
  state.name = std::move(name);
  state.first_seen_ms = now_ms;
  // Later probes fall on a phase of the server's own, so probes are spread
  // over the interval rather than sent in one burst.
  state.anchor_ms = now_ms + Spread(endpoint, options_.interval_ms);
  state.next_probe_ms = first_probe_ms;
  timers_.push({first_probe_ms, endpoint, false});
  ++per_address_[endpoint.address];
  return state;
}

void Registry::Remove(std::map<Endpoint, ServerState>::iterator it) {
  if (it->second.listed) Changed();
  auto count = per_address_.find(it->first.address);
  if (count != per_address_.end() && --count->second == 0)
    per_address_.erase(count);
  // Its timers stay queued and are skipped when they come up.
  servers_.erase(it);
}

void Registry::ProbeSoon(ServerState& server, std::int64_t at_ms) {
  if (server.next_probe_ms <= at_ms) return;
  server.next_probe_ms = at_ms;
  timers_.push({at_ms, server.endpoint, false});
}

Registry::Change Registry::SetCandidates(
    const std::vector<std::pair<Endpoint, std::string>>& candidates,
    std::int64_t now_ms) {
  Change change;
  std::set<Endpoint> in_file;
  for (const auto& candidate : candidates) in_file.insert(candidate.first);
  for (auto it = servers_.begin(); it != servers_.end();) {
    ServerState& server = it->second;
    if (!(server.known_by & kByFile) || in_file.count(it->first)) {
      ++it;
      continue;
    }
    change.removed.push_back(server.name);
    server.known_by &= ~kByFile;
    if (server.known_by == 0)
      Remove(it++);
    else
      ++it;
  }
  std::set<Endpoint> seen;
  for (const auto& [endpoint, name] : candidates) {
    if (!seen.insert(endpoint).second) continue;  // the first of a repeat
    auto it = servers_.find(endpoint);
    if (it == servers_.end()) {
      // The first probe soon, so a new server is listed within a second.
      const std::int64_t first =
          now_ms +
          Spread(endpoint, std::min<std::int64_t>(options_.interval_ms, 1000));
      Add(endpoint, name, now_ms, first).known_by = kByFile;
      change.added.push_back(name);
      continue;
    }
    ServerState& server = it->second;
    if (!(server.known_by & kByFile)) change.added.push_back(name);
    server.known_by |= kByFile;
    server.name = name;
  }
  if (!change.added.empty() || !change.removed.empty()) Changed();
  return change;
}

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
        now_ms, now_ms + Spread(candidate.endpoint, spread));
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

std::vector<const ServerState*> Registry::Candidates() const {
  std::vector<const ServerState*> all;
  all.reserve(servers_.size());
  for (const auto& [endpoint, server] : servers_) all.push_back(&server);
  return all;
}

const ServerState* Registry::Find(const Endpoint& endpoint) const {
  auto it = servers_.find(endpoint);
  return it == servers_.end() ? nullptr : &it->second;
}

std::int64_t Registry::TimeoutMs() const {
  return std::min<std::int64_t>(kProbeTimeoutMs, options_.interval_ms);
}

bool Registry::Stands(const Timer& timer) const {
  auto it = servers_.find(timer.endpoint);
  if (it == servers_.end()) return false;
  const ServerState& server = it->second;
  if (timer.timeout)
    return server.outstanding &&
           server.probe_sent_ms + TimeoutMs() == timer.due_ms;
  return server.next_probe_ms == timer.due_ms;
}

ServerState* Registry::Current(const Timer& timer) {
  return Stands(timer) ? &servers_.find(timer.endpoint)->second : nullptr;
}

void Registry::DropStale() const {
  while (!timers_.empty() && !Stands(timers_.top())) timers_.pop();
}

void Registry::Probe(ServerState& server, std::int64_t now_ms,
                     ProbeRound round) {
  // The last probe had its chance: a new one replaces it.
  if (server.outstanding) Finish(server, false);
  server.outstanding = true;
  server.probe_sent_ms = now_ms;
  server.probe_round = round;
  // The next slot of this server's phase after now.
  const std::int64_t since = now_ms - server.anchor_ms;
  server.next_probe_ms =
      since < 0 ? server.anchor_ms
                : server.anchor_ms +
                      (since / options_.interval_ms + 1) * options_.interval_ms;
  timers_.push({server.next_probe_ms, server.endpoint, false});
  timers_.push({now_ms + TimeoutMs(), server.endpoint, true});
  ++counters_.probes_sent;
}

template <typename Act>
void Registry::TakeDue(std::int64_t now_ms, bool timeouts, Act act) {
  // Timers of the other kind that are due too wait for their own call.
  std::vector<Timer> other;
  while (!timers_.empty() && timers_.top().due_ms <= now_ms) {
    const Timer timer = timers_.top();
    timers_.pop();
    ServerState* server = Current(timer);
    if (!server) continue;
    if (timer.timeout == timeouts)
      act(*server);
    else
      other.push_back(timer);
  }
  for (const Timer& timer : other) timers_.push(timer);
}

std::vector<Endpoint> Registry::TakeDueProbes(std::int64_t now_ms,
                                              ProbeRound round) {
  std::vector<Endpoint> due;
  // A probe that replaces an outstanding one finishes it as unanswered.
  TakeDue(now_ms, false, [&](ServerState& server) {
    Probe(server, now_ms, round);
    due.push_back(server.endpoint);
  });
  return due;
}

void Registry::ExpireProbes(std::int64_t now_ms) {
  TakeDue(now_ms, true, [this](ServerState& server) { Finish(server, false); });
}

std::int64_t Registry::NextDueMs() const {
  DropStale();
  return timers_.empty() ? -1 : timers_.top().due_ms;
}

void Registry::Finish(ServerState& server, bool answered) {
  server.outstanding = false;
  if (!answered && (server.history & 1u) && server.silent_since_ms < 0)
    server.silent_since_ms = server.probe_sent_ms;
  if (answered) server.silent_since_ms = -1;
  server.history = (server.history << 1) | (answered ? 1u : 0u);
  // A server that said it is going down and then missed its probe is gone.
  if (server.going_down && !answered) server.history = 0;
  server.going_down = false;
  if (!answered) ++counters_.probe_timeouts;
  const bool listed = (server.history & mask_) != 0;
  if (listed != server.listed) {
    server.listed = listed;
    events_.push_back(
        {listed ? EventKind::kLive : EventKind::kExpired, server.name});
    Changed();
  }
}

ReplyVerdict Registry::Reply(const Endpoint& from, ProbeRound round,
                             const char* data, std::size_t length,
                             std::int64_t now_ms) {
  auto it = servers_.find(from);
  if (it == servers_.end()) {
    ++counters_.replies_from_strangers;
    return ReplyVerdict::kStranger;
  }
  ServerState& server = it->second;
  if (!server.outstanding || now_ms - server.probe_sent_ms > TimeoutMs()) {
    ++counters_.replies_unasked;
    return ReplyVerdict::kUnasked;
  }
  if (server.probe_round != round) {
    ++counters_.replies_wrong_socket;
    return ReplyVerdict::kWrongSocket;
  }
  if (length == 0 || length > ms::kMaxDatagramBytes ||
      !IsStatusText(data, length)) {
    ++counters_.replies_malformed;
    return ReplyVerdict::kMalformed;
  }
  ++counters_.probe_replies;
  ServerRecord record{};
  ms::DecodeStatusReply(record, data, length);
  const std::int32_t old_players =
      server.has_record ? server.record.numplayers : -1;
  server.record = record;
  server.has_record = true;
  server.last_reply.assign(data, length);
  server.last_seen_ms = now_ms;
  server.ping_ms = static_cast<std::int32_t>(now_ms - server.probe_sent_ms);
  Finish(server, true);
  if (old_players != record.numplayers) Changed();
  order_dirty_ = true;
  return ReplyVerdict::kCounted;
}

std::vector<const ServerState*> Registry::Listed() const {
  std::vector<const ServerState*> listed;
  for (const auto& [endpoint, server] : servers_)
    if (server.listed) listed.push_back(&server);
  std::sort(listed.begin(), listed.end(), ListedBefore);
  return listed;
}

std::shared_ptr<const std::string> Registry::ListMessage() {
  if (list_ && !order_dirty_) return list_;
  order_dirty_ = false;
  const std::vector<const ServerState*> listed = Listed();
  std::vector<Endpoint> order;
  for (const ServerState* s : listed) order.push_back(s->endpoint);
  if (list_ && order == list_order_) return list_;
  std::vector<ms::ListedServer> servers;
  servers.reserve(order.size());
  for (const Endpoint& e : order) servers.push_back({e.address, e.port});
  list_ = std::make_shared<const std::string>(ms::EncodeListMessage(servers));
  list_order_ = std::move(order);
  return list_;
}

std::vector<Event> Registry::TakeEvents() {
  std::vector<Event> events;
  events.swap(events_);
  return events;
}

}  // namespace ms_master
