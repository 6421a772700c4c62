#include "registry.h"

#include <algorithm>
#include <cstdio>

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

Registry::Change Registry::SetCandidates(
    const std::vector<std::pair<Endpoint, std::string>>& candidates,
    std::int64_t now_ms) {
  Change change;
  std::map<Endpoint, ServerState> next;
  for (const auto& [endpoint, name] : candidates) {
    if (next.count(endpoint)) continue;
    auto old = servers_.find(endpoint);
    if (old != servers_.end()) {
      ServerState state = std::move(old->second);
      state.name = name;
      next.emplace(endpoint, std::move(state));
      continue;
    }
    ServerState state;
    state.endpoint = endpoint;
    state.name = name;
    // The first probe soon, so a new server is listed within a second or
    // so; later ones on a phase of its own, so probes are spread over the
    // interval rather than sent in one burst.
    state.next_probe_ms =
        now_ms +
        Spread(endpoint, std::min<std::int64_t>(options_.interval_ms, 1000));
    state.anchor_ms = now_ms + Spread(endpoint, options_.interval_ms);
    next.emplace(endpoint, std::move(state));
    change.added.push_back(name);
  }
  for (const auto& [endpoint, state] : servers_)
    if (!next.count(endpoint)) change.removed.push_back(state.name);
  servers_ = std::move(next);
  if (!change.added.empty() || !change.removed.empty()) Changed();
  return change;
}

std::vector<Endpoint> Registry::TakeDueProbes(std::int64_t now_ms) {
  std::vector<Endpoint> due;
  for (auto& [endpoint, server] : servers_) {
    if (server.next_probe_ms > now_ms) continue;
    // The last probe had its chance: a new one replaces it.
    if (server.outstanding) Finish(server, false);
    server.outstanding = true;
    server.probe_sent_ms = now_ms;
    // The next slot of this server's phase after now.
    const std::int64_t since = now_ms - server.anchor_ms;
    server.next_probe_ms =
        since < 0 ? server.anchor_ms
                  : server.anchor_ms + (since / options_.interval_ms + 1) *
                                           options_.interval_ms;
    ++counters_.probes_sent;
    due.push_back(endpoint);
  }
  return due;
}

void Registry::ExpireProbes(std::int64_t now_ms) {
  const std::int64_t timeout =
      std::min<std::int64_t>(kProbeTimeoutMs, options_.interval_ms);
  for (auto& [endpoint, server] : servers_)
    if (server.outstanding && now_ms - server.probe_sent_ms >= timeout)
      Finish(server, false);
}

std::int64_t Registry::NextDueMs() const {
  const std::int64_t timeout =
      std::min<std::int64_t>(kProbeTimeoutMs, options_.interval_ms);
  std::int64_t next = -1;
  for (const auto& [endpoint, server] : servers_) {
    std::int64_t due = server.next_probe_ms;
    if (server.outstanding) due = std::min(due, server.probe_sent_ms + timeout);
    if (next < 0 || due < next) next = due;
  }
  return next;
}

void Registry::Finish(ServerState& server, bool answered) {
  server.outstanding = false;
  server.history = (server.history << 1) | (answered ? 1u : 0u);
  if (!answered) ++counters_.probe_timeouts;
  const bool listed = (server.history & mask_) != 0;
  if (listed != server.listed) {
    server.listed = listed;
    events_.push_back(
        {listed ? EventKind::kLive : EventKind::kExpired, server.name});
    Changed();
  }
}

void Registry::Reply(const Endpoint& from, const char* data, std::size_t length,
                     std::int64_t now_ms) {
  auto it = servers_.find(from);
  if (it == servers_.end() || length == 0 || length > ms::kMaxDatagramBytes)
    return;
  ServerState& server = it->second;
  ++counters_.probe_replies;
  ServerRecord record{};
  ms::DecodeStatusReply(record, data, length);
  const std::int32_t old_players =
      server.has_record ? server.record.numplayers : -1;
  server.record = record;
  server.has_record = true;
  server.last_seen_ms = now_ms;
  if (server.outstanding) {
    server.ping_ms = static_cast<std::int32_t>(now_ms - server.probe_sent_ms);
    Finish(server, true);
  } else {
    // A late answer: the server is there all the same.
    server.history |= 1u;
    if (!server.listed) {
      server.listed = true;
      events_.push_back({EventKind::kLive, server.name});
      Changed();
    }
  }
  if (old_players != record.numplayers) Changed();
  order_dirty_ = true;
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
