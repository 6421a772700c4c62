// Probing: when each candidate is probed and what its answers mean: the
// probe schedule and its timers, the checks a reply must pass, listing and
// delisting, and the panic.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "protocol/wire.h"
#include "registry/probing.h"

namespace ms_master {

Probing::Probing(const RegistryOptions& options, KnownServers& known,
                 ServedList& served)
    : options_(options),
      mask_(options.expire >= 32 ? 0xFFFFFFFFu : (1u << options.expire) - 1),
      known_(known),
      served_(served) {}

void Probing::Added(ServerState& server, FirstProbe first,
                    std::int64_t now_ms) {
  // Later probes fall on a phase of the server's own, so probes are spread
  // over the interval rather than sent in one burst.
  server.probe.anchor_ms =
      now_ms + SpreadOver(server.endpoint, options_.interval_ms);
  // The operator's and the restored ones soon, spread, so a new server is
  // listed within a second; one that announced itself at once.
  server.probe.next_ms =
      first == FirstProbe::kAtOnce
          ? now_ms
          : now_ms + SpreadOver(server.endpoint, WithinASecondMs());
  // One that never answered is probed only as often as it is named.
  server.probe.credit = Verified(server) ? 0 : 1;
  timers_.push({server.probe.next_ms, server.endpoint, false});
}

void Probing::NamedAgain(ServerState& server) {
  if (!Verified(server))
    server.probe.credit =
        std::min(server.probe.credit + 1, options_.unverified_probes);
}

void Probing::Resumed(ServerState& server, const RememberedProbes& before,
                      std::int64_t now_ms) {
  server.answers.misses = before.misses;
  if (server.answers.misses <= options_.expire) return;
  server.probe.sent_ms = before.probe_sent_ms;
  server.probe.next_ms = std::max(now_ms, server.probe.sent_ms + GapMs(server));
  timers_.push({server.probe.next_ms, server.endpoint, false});
}

void Probing::Leaving(const ServerState& server) {
  if (server.list.listed) served_.Changed();
  Count(server, -1);
  held_.erase(server.endpoint);
  // Its timers stay queued and are skipped when they come up.
}

void Probing::Heartbeat(ServerState& server, bool going_down,
                        std::int64_t previous_ms, std::int64_t now_ms) {
  // Backed off, and its heartbeats had stopped for longer than its gap:
  // it was down and is back, so it is probed as a new one would be.
  if (!going_down && !server.list.listed &&
      server.answers.misses > options_.expire && previous_ms >= 0 &&
      now_ms - previous_ms > GapMs(server))
    server.answers.misses = options_.expire;
  if (!going_down) {
    PromptProbe(server, now_ms);
    return;
  }
  // Probed soon, and it leaves as any server does: when its last `expire`
  // probes go unanswered. A probe already out decides, and a stream of
  // forged ones draws no more than a probe each kRetryMs.
  server.answers.going_down = true;
  if (!server.probe.outstanding)
    ProbeSoon(server, std::max(now_ms, server.probe.sent_ms + kRetryMs));
}

// A restart serves the whole list of servers listed when the earlier run
// stopped, rather than a partial one that grows over the first round of
// probes: each is listed as if it had answered its last probe, and leaves
// as a server that stops answering does (three missed probes, the first
// within a second). The other way, closing connections without a list
// until the first round is over, would leave a community with one master
// without any list at each restart, and one whose masters restart
// together (a host's reboot) without any anywhere.
void Probing::Restored(const RestoredServer& restored) {
  ServerState& server = *restored.server;
  if (restored.last_reply) {
    server.list.last_reply = *restored.last_reply;
    if (!server.list.last_reply.empty())
      server.list.record = DecodedRecord(server.list.last_reply.data(),
                                         server.list.last_reply.size());
  }
  if (!restored.listed || server.list.listed) return;
  server.answers.history = 1;
  server.list.listed = true;
  server.answers.confirmed =
      false;  // not counted for the panic until it answers
  Count(server, +1);
  served_.Changed();
}

std::vector<Event> Probing::TakeEvents() {
  std::vector<Event> events;
  events.swap(events_);
  return events;
}

void Probing::ProbeSoon(ServerState& server, std::int64_t at_ms) {
  if (server.probe.next_ms <= at_ms) return;
  server.probe.next_ms = at_ms;
  timers_.push({at_ms, server.endpoint, false});
}

void Probing::PromptProbe(ServerState& server, std::int64_t now_ms) {
  // Not listed here, though it says it runs or a peer lists it: probed at
  // once rather than at its next slot, unless it is backed off (then its
  // heartbeats would bring a probe each).
  if (server.list.listed || server.probe.outstanding ||
      server.answers.misses > options_.expire)
    return;
  ProbeSoon(server, now_ms);
}

std::int64_t Probing::WithinASecondMs() const {
  return std::min(kWithinASecondMs, options_.interval_ms);
}

std::int64_t Probing::TimeoutMs() const {
  return std::min<std::int64_t>(kProbeTimeoutMs, options_.interval_ms);
}

std::int64_t Probing::WindowMs(const ServerState& server) const {
  if (server.answers.ping_estimate_ms < 0) return TimeoutMs();
  return std::min(TimeoutMs(), std::max(options_.reply_window_ms,
                                        kReplyWindowFactor *
                                            server.answers.ping_estimate_ms));
}

bool Probing::InWindow(const ServerState& server,
                       std::int64_t elapsed_ms) const {
  if (elapsed_ms > WindowMs(server)) return false;
  // Confirming a first answer: about as fast as it.
  if (server.list.listed || server.answers.unlisted_answers == 0) return true;
  const std::int64_t band = std::max<std::int64_t>(
      options_.confirm_band_ms, server.answers.first_answer_ms / 8);
  return elapsed_ms >= server.answers.first_answer_ms - band &&
         elapsed_ms <= server.answers.first_answer_ms + band;
}

bool Probing::Stands(const Timer& timer) const {
  const ServerState* found = std::as_const(known_).Find(timer.endpoint);
  if (!found) return false;
  const ServerState& server = *found;
  if (timer.timeout)
    return server.probe.outstanding &&
           server.probe.sent_ms + TimeoutMs() == timer.due_ms;
  return server.probe.next_ms == timer.due_ms;
}

ServerState* Probing::Current(const Timer& timer) {
  return Stands(timer) ? known_.Find(timer.endpoint) : nullptr;
}

void Probing::DropStale() const {
  while (!timers_.empty() && !Stands(timers_.top())) timers_.pop();
}

std::int64_t Probing::GapMs(const ServerState& server) const {
  const std::int64_t interval = options_.interval_ms;
  if (server.list.listed || server.answers.misses <= options_.expire)
    return interval;
  const int doublings = std::min(server.answers.misses - options_.expire, 20);
  return std::min(interval << doublings, std::max(interval, kMaxProbeGapMs));
}

std::int64_t Probing::SlotAfter(const ServerState& server,
                                std::int64_t after_ms) const {
  const std::int64_t since = after_ms - server.probe.anchor_ms;
  return since < 0
             ? server.probe.anchor_ms
             : server.probe.anchor_ms +
                   (since / options_.interval_ms + 1) * options_.interval_ms;
}

void Probing::Probe(ServerState& server, std::int64_t now_ms,
                    ProbeRound round) {
  // The last probe had its chance: a new one replaces it.
  if (server.probe.outstanding) Finish(server, false, now_ms);
  server.probe.outstanding = true;
  server.probe.sent_ms = now_ms;
  server.probe.round = round;
  // The first slot of this server's phase at least its gap after now.
  server.probe.next_ms =
      SlotAfter(server, now_ms + GapMs(server) - options_.interval_ms);
  timers_.push({server.probe.next_ms, server.endpoint, false});
  timers_.push({now_ms + TimeoutMs(), server.endpoint, true});
  ++counters_.probes_sent;
}

template <typename Act>
void Probing::TakeDue(std::int64_t now_ms, bool timeouts, Act act) {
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

std::vector<Endpoint> Probing::TakeDueProbes(std::int64_t now_ms,
                                             ProbeRound round) {
  std::vector<Endpoint> due;
  // A probe that replaces an outstanding one finishes it as unanswered.
  TakeDue(now_ms, false, [&](ServerState& server) {
    if (!Verified(server)) {
      // Probes to an address that never answered are paid for by what
      // came in its name; without one left, it waits for the next.
      if (server.probe.credit <= 0) {
        if (server.probe.outstanding) Finish(server, false, now_ms);
        server.probe.next_ms = std::numeric_limits<std::int64_t>::max();
        return;
      }
      --server.probe.credit;
    }
    Probe(server, now_ms, round);
    due.push_back(server.endpoint);
  });
  return due;
}

void Probing::ExpireProbes(std::int64_t now_ms) {
  TakeDue(now_ms, true,
          [&](ServerState& server) { Finish(server, false, now_ms); });
}

std::int64_t Probing::NextDueMs() const {
  DropStale();
  return timers_.empty() ? -1 : timers_.top().due_ms;
}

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

void Probing::Delist(ServerState& server) {
  server.list.listed = false;
  server.answers.unlisted_answers = 0;
  held_.erase(server.endpoint);
  events_.push_back({EventKind::kExpired, server.name});
  served_.Changed();
}

void Probing::Unconfirmed(ServerState& server) {
  // Its first answer is not believed: a forger's lucky reply would
  // otherwise stand and wait for another, and make it look verified.
  server.answers.unlisted_answers = 0;
  server.answers.first_answer_ms = -1;
  server.list.last_reply.clear();
  server.list.record.reset();
}

void Probing::Finish(ServerState& server, bool answered, std::int64_t now_ms) {
  Count(server, -1);
  server.probe.outstanding = false;
  if (!answered && (server.answers.history & 1u) &&
      server.answers.silent_since_ms < 0)
    server.answers.silent_since_ms = server.probe.sent_ms;
  if (!answered && server.answers.misses + 1 >= options_.expire) {
    // Silent for long: its reply time is measured again when it is back.
    server.answers.ping_estimate_ms = -1;
  }
  if (answered) {
    server.answers.silent_since_ms = -1;
    server.answers.misses = 0;
    server.answers.confirmed = true;
    server.list.rechecked = false;
    // Backed off until now: probed every interval again.
    ProbeSoon(server, SlotAfter(server, now_ms));
  } else {
    ++server.answers.misses;
    if (!server.list.listed && server.answers.unlisted_answers > 0)
      Unconfirmed(server);
  }
  server.answers.history = (server.answers.history << 1) | (answered ? 1u : 0u);
  if (answered) server.answers.going_down = false;
  if (!answered) ++counters_.probe_timeouts;
  const bool answers = (server.answers.history & mask_) != 0;
  const bool confirmed_enough =
      server.answers.unlisted_answers >= options_.confirm_answers;
  if (answers && !server.list.listed && !confirmed_enough) {
    // Once more from another socket before it is listed.
    if (answered) ProbeSoon(server, now_ms + kConfirmAfterMs);
  } else if (answers && !server.list.listed) {
    server.answers.unlisted_answers = 0;
    server.list.listed = true;
    held_.erase(server.endpoint);
    events_.push_back({EventKind::kLive, server.name});
    served_.Changed();
  } else if (answers) {
    held_.erase(server.endpoint);
  } else if (server.list.listed &&
             (server.answers.going_down || MayDelist(server))) {
    Delist(server);
    if (!server.answers.going_down)
      recently_delisted_.push_back({now_ms, server.endpoint});
  } else if (server.list.listed) {
    held_.insert(server.endpoint);  // the fault may be the master's
  }
  Count(server, +1);
  if (!answered && server.list.listed) {
    ++run_of_misses_;
    // Probed again soon while another answer can still keep it listed.
    if (server.answers.misses < options_.expire) {
      const std::int64_t delay =
          std::min(kRetryMs << std::min(server.answers.misses - 1, 20),
                   options_.interval_ms);
      ProbeSoon(server, std::max(now_ms, server.probe.sent_ms + delay));
    }
    // No server has answered since this one fell silent: are they all
    // silent, or only this one?
    if (!panic_.on && listed_ >= kPanicMinServers &&
        last_answered_sent_ms_ <= server.answers.silent_since_ms)
      CrossCheck(now_ms);
  }
  JudgePanic(now_ms);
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
  const bool on = missing >= kPanicMinServers && 2 * missing > listed;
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

ReplyVerdict Probing::Reply(const Endpoint& from, ProbeRound round,
                            const char* data, std::size_t length,
                            std::int64_t now_ms) {
  ServerState* found = known_.Find(from);
  if (!found) {
    ++counters_.replies_from_strangers;
    return ReplyVerdict::kStranger;
  }
  ServerState& server = *found;
  if (!server.probe.outstanding ||
      !InWindow(server, now_ms - server.probe.sent_ms)) {
    ++counters_.replies_unasked;
    return ReplyVerdict::kUnasked;
  }
  if (server.probe.round != round) {
    ++counters_.replies_wrong_socket;
    return ReplyVerdict::kWrongSocket;
  }
  if (length == 0 || length > ms::kMaxDatagramBytes ||
      !IsStatusText(data, length)) {
    ++counters_.replies_malformed;
    return ReplyVerdict::kMalformed;
  }
  ++counters_.probe_replies;
  std::shared_ptr<const ServerRecord> record = DecodedRecord(data, length);
  const std::int32_t old_players =
      server.list.record ? server.list.record->numplayers : -1;
  const std::int32_t new_players = record->numplayers;
  server.list.record = std::move(record);
  server.list.last_reply.assign(data, length);
  server.answers.last_seen_ms = now_ms;
  server.answers.ping_ms =
      static_cast<std::int32_t>(now_ms - server.probe.sent_ms);
  server.answers.ping_estimate_ms =
      server.answers.ping_estimate_ms < 0
          ? server.answers.ping_ms
          : std::max(
                server.answers.ping_ms,
                server.answers.ping_estimate_ms -
                    (server.answers.ping_estimate_ms - server.answers.ping_ms) /
                        2);
  if (!server.list.listed && (server.answers.unlisted_answers == 0 ||
                              round != server.answers.answered_round)) {
    if (server.answers.unlisted_answers == 0)
      server.answers.first_answer_ms = server.answers.ping_ms;
    ++server.answers.unlisted_answers;
    server.answers.answered_round = round;
  }
  // Its answer pays for the probe that confirms it.
  if (!Verified(server)) ++server.probe.credit;
  last_answered_sent_ms_ =
      std::max(last_answered_sent_ms_, server.probe.sent_ms);
  // The first answer after a run of misses of many listed servers: the
  // master's own outage is over, and every candidate is probed at once.
  const bool outage_over =
      run_of_misses_ >= std::max(kPanicMinServers, listed_ / 2);
  run_of_misses_ = 0;
  Finish(server, true, now_ms);
  if (outage_over) ProbeAllSoon(now_ms);
  if (!held_.empty() && !panic_.on) ReleaseHeld(now_ms);
  if (old_players != new_players) served_.Changed();
  served_.MayReorder();
  return ReplyVerdict::kCounted;
}

}  // namespace ms_master
