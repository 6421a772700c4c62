// KnownServers: which servers are known and why: the servers file's
// candidates, heartbeats, peers, what an earlier run stored, the caps on
// what comes from outside the file, and forgetting what nothing keeps.
#include <algorithm>
#include <set>

#include "registry/known_servers.h"

#include "registry/candidate_address.h"

namespace ms_master {

// Callers call this only for endpoints not yet in servers_, so operator[] creates the entry and
// per_address_ counts each endpoint once; the reference stays valid while the entry stays in the
// map.
ServerState& KnownServers::Add(const Endpoint& endpoint, std::string name,
                               std::uint8_t by, std::int64_t now_ms,
                               FirstProbe first) {
  ServerState& state = servers_[endpoint];
  state.endpoint = endpoint;
  state.name = std::move(name);
  state.known.by = by;
  state.known.first_seen_ms = now_ms;
  watcher_->Added(state, first, now_ms);
  ++per_address_[endpoint.address];
  return state;
}

// The watcher is told while the entry still exists; an address count that reaches zero is erased,
// so per_address_ holds only addresses that have candidates. The iterator is dead afterwards,
// hence callers pass it++.
void KnownServers::Remove(std::map<Endpoint, ServerState>::iterator it) {
  watcher_->Leaving(it->second);
  auto count = per_address_.find(it->first.address);
  if (count != per_address_.end() && --count->second == 0)
    per_address_.erase(count);
  // Its timers stay queued and are skipped when they come up.
  servers_.erase(it);
}

KnownServers::Change KnownServers::SetCandidates(
    const std::vector<std::pair<Endpoint, std::string>>& candidates,
    std::int64_t now_ms) {
  Change change;
  std::set<Endpoint> in_file;
  for (const auto& candidate : candidates) in_file.insert(candidate.first);
  // A file candidate missing from the new list loses kByFile and is reported removed, but is
  // erased only when no other way still knows it: by = kByFile|kByPeer (5) becomes 4 and stays.
  for (auto it = servers_.begin(); it != servers_.end();) {
    ServerState& server = it->second;
    if (!(server.known.by & kByFile) || in_file.count(it->first)) {
      ++it;
      continue;
    }
    change.removed.push_back(server.name);
    server.known.by &= ~kByFile;
    if (server.known.by == 0)
      Remove(it++);
    else
      ++it;
  }
  std::set<Endpoint> seen;
  for (const auto& [endpoint, name] : candidates) {
    if (!seen.insert(endpoint).second) continue;  // the first of a repeat
    auto it = servers_.find(endpoint);
    if (it == servers_.end()) {
      Add(endpoint, name, kByFile, now_ms, FirstProbe::kWithinASecond);
      change.added.push_back(name);
      continue;
    }
    ServerState& server = it->second;
    // A known candidate counts as added only if the file did not already list it; the file's name
    // replaces whatever name it had.
    if (!(server.known.by & kByFile)) change.added.push_back(name);
    server.known.by |= kByFile;
    server.name = name;
  }
  return change;
}

bool KnownServers::Displace(std::uint32_t address, bool per_address) {
  // A candidate that has not missed a probe yet is never pushed out, so a newcomer gets at least
  // one chance to answer.
  const auto displaceable = [](const ServerState& server) {
    return !Verified(server) && server.answers.misses > 0;
  };
  if (per_address) {
    auto oldest = servers_.end();
    // Walks from {address, 0} while the address matches, keeping the displaceable one first seen
    // earliest.
    for (auto it = servers_.lower_bound({address, 0});
         it != servers_.end() && it->first.address == address; ++it)
      if (displaceable(it->second) &&
          (oldest == servers_.end() ||
           it->second.known.first_seen_ms < oldest->second.known.first_seen_ms))
        oldest = it;
    if (oldest == servers_.end()) return false;
    Remove(oldest);
    return true;
  }
  // The oldest first: it had its probe the longest ago.
  while (!admitted_.empty()) {
    const auto [since, endpoint] = admitted_.front();
    auto it = servers_.find(endpoint);
    // An entry is stale when its candidate is gone, was added again since (first_seen_ms differs)
    // or has answered; stale entries are popped and the search goes on.
    if (it == servers_.end() || it->second.known.first_seen_ms != since ||
        Verified(it->second)) {
      admitted_.pop_front();
      continue;
    }
    // Only the oldest live entry is tried: if it cannot be displaced yet, room is refused rather
    // than searching behind it.
    if (!displaceable(it->second)) return false;
    admitted_.pop_front();
    Remove(it);
    return true;
  }
  return false;
}

// Checks usability, then the per-address cap, then the total cap; with displace each full cap may
// free one slot. Example: servers_per_address 2, two there, one displaceable: it is removed, which
// also lowers servers_.size() before the total cap is checked.
Admission KnownServers::Room(const Endpoint& endpoint, bool displace) {
  if (UnusableCandidate(endpoint, options_.own)) return Admission::kUnusable;
  auto count = per_address_.find(endpoint.address);
  if (count != per_address_.end() &&
      count->second >= options_.servers_per_address &&
      !(displace && Displace(endpoint.address, true)))
    return Admission::kAddressFull;
  if (servers_.size() >= options_.max_servers &&
      !(displace && Displace(0, false)))
    return Admission::kFull;
  return Admission::kNew;
}

Admission KnownServers::Admit(const Endpoint& endpoint, KnownBy by,
                              std::int64_t now_ms, ServerState** state) {
  // A known candidate only gains the way it was named and may earn probes through the watcher; no
  // cap applies.
  auto it = servers_.find(endpoint);
  if (it != servers_.end()) {
    ServerState& server = it->second;
    server.known.by |= by;
    watcher_->NamedAgain(server);
    *state = &server;
    return Admission::kRenewed;
  }
  const Admission room = Room(endpoint, true);
  if (room != Admission::kNew) return room;
  // A newcomer is named by its endpoint text, probed at once, queued for displacement and given
  // back any misses Recall kept.
  ServerState& added =
      Add(endpoint, ToString(endpoint), by, now_ms, FirstProbe::kAtOnce);
  admitted_.push_back({now_ms, endpoint});
  Recall(added, now_ms);
  *state = &added;
  return Admission::kNew;
}

void KnownServers::Recall(ServerState& added, std::int64_t now_ms) {
  // Forgotten lately for its silence: it goes on where it stopped (backed
  // off), rather than as new.
  auto remembered = remembered_.find(added.endpoint);
  if (remembered == remembered_.end()) return;
  added.known.last_heartbeat_ms = remembered->second.last_heartbeat_ms;
  watcher_->Resumed(added, remembered->second.probes, now_ms);
  remembered_.erase(remembered);
}

std::vector<RestoredServer> KnownServers::Restore(
    const std::vector<StoredServer>& stored, std::int64_t now_ms) {
  std::vector<RestoredServer> restored;
  for (const StoredServer& candidate : stored) {
    // Only heartbeat and peer provenance is taken back; a stored kByFile bit counts for nothing,
    // so a candidate only the earlier file knew is dropped unless the current file names it.
    const std::uint8_t by = candidate.known_by & (kByHeartbeat | kByPeer);
    auto known = servers_.find(candidate.endpoint);
    if (known != servers_.end()) {  // from the servers file
      restored.push_back({&known->second, nullptr, candidate.listed});
      continue;
    }
    // Restored candidates never displace others: at a full cap they are skipped.
    if (by == 0 || Room(candidate.endpoint, false) != Admission::kNew) continue;
    ServerState& state = Add(
        candidate.endpoint,
        candidate.name.empty() ? ToString(candidate.endpoint) : candidate.name,
        by, now_ms, FirstProbe::kWithinASecond);
    admitted_.push_back({now_ms, candidate.endpoint});
    // What it knew is kept for the page; the clocks that forget it start
    // again now, so a long pause does not forget everything at once.
    if (by & kByHeartbeat) state.known.last_heartbeat_ms = now_ms;
    if (by & kByPeer) state.known.last_named_by_peer_ms = now_ms;
    restored.push_back({&state, &candidate.last_reply, candidate.listed});
  }
  return restored;
}

void KnownServers::Remember(const ServerState& server) {
  // At the cap the oldest remembered endpoint goes first.
  if (remembered_.size() >= kRememberedUnverified) {
    remembered_.erase(remembered_order_.front());
    remembered_order_.pop_front();
  }
  // insert_or_assign's second is false for an endpoint already remembered, so it gets no second
  // order entry.
  if (remembered_
          .insert_or_assign(
              server.endpoint,
              Remembered{{server.answers.misses, server.probe.sent_ms},
                         server.known.last_heartbeat_ms})
          .second)
    remembered_order_.push_back(server.endpoint);
}

std::vector<Forgotten> KnownServers::Forget(std::int64_t now_ms,
                                            bool keep_listed) {
  std::vector<Forgotten> forgotten;
  const auto seconds = [now_ms](std::int64_t since_ms) {
    return std::to_string((now_ms - since_ms) / 1000) + " s";
  };
  for (auto it = servers_.begin(); it != servers_.end();) {
    ServerState& server = it->second;
    // Its silence is taken to be the master's own fault.
    if (keep_listed && server.list.listed) {
      ++it;
      continue;
    }
    const std::uint8_t was = server.known.by;
    // Never answered, and missed its few probes: it has had its chance.
    if (!Verified(server) && !server.probe.outstanding &&
        server.answers.misses >= options_.unverified_probes) {
      forgotten.push_back(
          {server.name, "never answered " +
                            std::to_string(server.answers.misses) + " probes"});
      Remember(server);
      Remove(it++);
      continue;
    }
    // Silence counts from the last answer, or from when it was first seen if it never answered.
    const std::int64_t answered = server.answers.last_seen_ms >= 0
                                      ? server.answers.last_seen_ms
                                      : server.known.first_seen_ms;
    const bool silent = now_ms - answered > options_.forget_after_ms;
    // kByHeartbeat survives while either the last heartbeat or the last answer is within
    // forget_after_ms.
    const std::int64_t heard =
        std::max(server.known.last_heartbeat_ms, answered);
    if ((server.known.by & kByHeartbeat) &&
        now_ms - heard > options_.forget_after_ms)
      server.known.by &= ~kByHeartbeat;
    // A server a peer named is kept while it answers this master's probes.
    if ((server.known.by & kByPeer) && silent &&
        now_ms - server.known.last_named_by_peer_ms >
            2 * options_.peer_interval_ms)
      server.known.by &= ~kByPeer;
    // kByFile is never cleared here, so a file candidate goes only through the never-answered
    // check above.
    if (server.known.by != 0) {
      ++it;
      continue;
    }
    // Example: was = 6, heartbeat 2000 s and naming 700 s ago, first seen 2100 s ago and never
    // answered: "no heartbeat for 2000 s, no peer named it for 700 s, never answered in 2100 s".
    std::string why;
    if (was & kByHeartbeat)
      why +=
          "no heartbeat for " + seconds(server.known.last_heartbeat_ms) + ", ";
    if (was & kByPeer)
      why += "no peer named it for " +
             seconds(server.known.last_named_by_peer_ms) + ", ";
    why += (server.answers.last_seen_ms >= 0 ? "no answer for "
                                             : "never answered in ") +
           seconds(answered);
    forgotten.push_back({server.name, why});
    Remove(it++);
  }
  return forgotten;
}

}  // namespace ms_master
