// Probing's judgement of the master's own link: the counts of the listed
// and of those missing, the panic, the listed servers held through a
// silence that may be the master's, the cross-check that asks, and
// delisting.
#include <algorithm>

#include "registry/probing.h"

namespace ms_master {

void Probing::Count(const ServerState& server, int sign) {
  if (!server.list.listed) return;
  const auto add = [sign](std::size_t& count) {
    count = sign > 0 ? count + 1 : count - 1;
  };
  add(listed_);
  if (!server.answers.confirmed) return;
  add(confirmed_listed_);
  if (server.answers.misses > 0) add(missing_);
}

bool Probing::MayDelist(const ServerState& server) const {
  if (panic_.on) return false;
  // Too few servers to tell the master's fault from theirs.
  if (listed_ < kPanicMinServers) return true;
  return last_answered_sent_ms_ > server.answers.silent_since_ms;
}

void Probing::Doubt(const ServerState& server, bool answered) {
  const bool was_answering =
      server.answers.confirmed && server.answers.misses == 0;
  if (doubt_since_ms_ >= 0 && server.probe.sent_ms >= doubt_since_ms_) {
    if (answered) {
      doubt_since_ms_ = -1;
      return;
    }
    if (was_answering) ++doubt_missed_;
  }
  if (answered || doubt_since_ms_ >= 0) return;
  // Silent now, and nobody has answered a probe sent since it fell silent.
  const std::int64_t silent_since = server.answers.silent_since_ms >= 0
                                        ? server.answers.silent_since_ms
                                        : server.probe.sent_ms;
  if (last_answered_sent_ms_ > silent_since) return;
  doubt_since_ms_ = silent_since;
  doubt_missed_ = 0;
  // Those answering until now are the witnesses; when none is left, the
  // silence of every listed server says it all.
  const std::size_t answering =
      confirmed_listed_ > missing_ ? confirmed_listed_ - missing_ : 0;
  doubt_needs_ = std::min(answering, kDeafAfterMissed);
}

void Probing::CrossCheck(std::int64_t now_ms) {
  if (last_cross_check_ms_ >= 0 &&
      now_ms - last_cross_check_ms_ < options_.interval_ms)
    return;
  last_cross_check_ms_ = now_ms;
  const std::int64_t spread = WithinASecondMs();
  known_.ForEach([&](ServerState& server) {
    if (server.list.listed && !server.probe.outstanding &&
        server.answers.misses == 0)
      ProbeSoon(server, now_ms + SpreadOver(server.endpoint, spread));
  });
}

void Probing::ProbeAllSoon(std::int64_t now_ms) {
  const std::int64_t spread = WithinASecondMs();
  known_.ForEach([&](ServerState& server) {
    std::int64_t at = now_ms + SpreadOver(server.endpoint, spread);
    // A probe out since the outage is replaced, within the second too.
    if (server.probe.outstanding)
      at = std::max(at, server.probe.sent_ms + spread);
    ProbeSoon(server, at);
  });
}

void Probing::JudgePanic(std::int64_t now_ms) {
  const std::int64_t window = options_.interval_ms + 4 * kRetryMs;
  while (!recently_delisted_.empty() &&
         now_ms - recently_delisted_.front().first > window)
    recently_delisted_.pop_front();
  std::set<Endpoint> recent;
  for (const auto& delisted : recently_delisted_) {
    const ServerState* server = known_.Find(delisted.second);
    if (server && !server->list.listed && server->answers.confirmed)
      recent.insert(delisted.second);
  }
  const std::size_t missing = missing_ + recent.size();
  const std::size_t listed = confirmed_listed_ + recent.size();
  panic_.missing = missing;
  panic_.listed = listed;
  // Many servers falling silent is the master's own fault only when it
  // hears nothing at all (Deaf). A master that still hears the others is
  // not cut off, however many of its servers die together (a datacentre)
  // or are silenced on purpose (one address running many servers).
  const bool on = missing >= kPanicMinServers && 2 * missing > listed && Deaf();
  if (on == panic_.on) return;
  panic_.on = on;
  if (on) {
    panic_.since_ms = now_ms;
    events_.push_back({EventKind::kPanic, std::string()});
    // The last good list: those that left a moment ago come back, held.
    panic_.relisted = recent.size();
    for (const Endpoint& endpoint : recent) {
      ServerState& server = *known_.Find(endpoint);
      server.list.listed = true;
      held_.insert(endpoint);
      Count(server, +1);
      served_.Changed();
    }
    recently_delisted_.clear();
    return;
  }
  panic_.since_ms = -1;
  events_.push_back({EventKind::kCalm, std::string()});
  // What they missed while the link was down is not held against them:
  // each starts again as after an answer, and is probed within a second.
  for (const Endpoint& endpoint : held_) {
    ServerState* found = known_.Find(endpoint);
    if (!found) continue;
    ServerState& server = *found;
    Count(server, -1);
    server.answers.history |= 1u;
    server.answers.misses = 0;
    server.answers.silent_since_ms = -1;
    server.list.rechecked = false;
    Count(server, +1);
  }
  held_.clear();
  panic_.missing = missing_;
  ProbeAllSoon(now_ms);
}

void Probing::ReleaseHeld(std::int64_t now_ms) {
  // A server answered since they fell silent: one more probe each, at
  // once, and a miss then takes it off the list.
  for (const Endpoint& endpoint : held_) {
    ServerState* found = known_.Find(endpoint);
    if (!found || found->list.rechecked) continue;
    ServerState& server = *found;
    if (last_answered_sent_ms_ <= server.answers.silent_since_ms) continue;
    server.list.rechecked = true;
    if (!server.probe.outstanding) ProbeSoon(server, now_ms);
  }
}

void Probing::Delist(ServerState& server) {
  server.list.listed = false;
  server.answers.unlisted_answers = 0;
  server.answers.confirm_probes = 0;
  held_.erase(server.endpoint);
  events_.push_back({EventKind::kExpired, server.name});
  served_.Changed();
}

}  // namespace ms_master
