// Probing: when each candidate is probed and what its answers mean: the
// probe schedule and its timers, the checks a reply must pass, listing and
// delisting, and the panic.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "protocol/wire.h"
#include "registry/probing.h"

namespace ms_master {

Probing::Probing(const RegistryOptions& options, KnownServers& known,
                 ServedList& served)
    : options_(options),
      known_(known),
      served_(served),
      timers_(known, std::min(kProbeTimeoutMs, options.interval_ms)) {}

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
  timers_.ProbeDue(server);
}

void Probing::NamedAgain(ServerState& server) {
  if (!Verified(server))
    server.probe.credit = std::min(server.probe.credit + kProbesPerNamingAgain,
                                   options_.unverified_probes);
}

void Probing::Resumed(ServerState& server, const RememberedProbes& before,
                      std::int64_t now_ms) {
  server.answers.misses = before.misses;
  if (server.answers.misses <= options_.expire) return;
  server.probe.sent_ms = before.probe_sent_ms;
  server.probe.next_ms = std::max(now_ms, server.probe.sent_ms + GapMs(server));
  timers_.ProbeDue(server);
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
  timers_.ProbeDue(server);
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
  if (AwaitsConfirmation(server)) ++server.answers.confirm_probes;
  server.probe.outstanding = true;
  server.probe.spoiled = false;
  server.probe.sent_ms = now_ms;
  server.probe.round = round;
  // The first slot of this server's phase at least its gap after now.
  server.probe.next_ms =
      SlotAfter(server, now_ms + GapMs(server) - options_.interval_ms);
  timers_.ProbeDue(server);
  timers_.TimeoutDue(server);
  ++counters_.probes_sent;
}

std::vector<Endpoint> Probing::TakeDueProbes(std::int64_t now_ms,
                                             ProbeRound round) {
  std::vector<Endpoint> due;
  // A probe that replaces an outstanding one finishes it as unanswered.
  timers_.TakeDue(now_ms, false, [&](ServerState& server) {
    if (!Verified(server)) {
      // Probes to an address that never answered are paid for by what
      // came in its name; without one left, it waits for the next.
      // (A confirming probe that nothing came to earns one more as it
      // ends.)
      if (server.probe.credit <= 0 && server.probe.outstanding)
        Finish(server, false, now_ms);
      if (server.probe.credit <= 0) {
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
  timers_.TakeDue(now_ms, true,
                  [&](ServerState& server) { Finish(server, false, now_ms); });
}

std::int64_t Probing::NextDueMs() const { return timers_.NextDueMs(); }

int Probing::MissesToLeave(const ServerState& server) const {
  if (server.answers.loss == 0) return options_.expire;
  const double loss = server.answers.loss / 65536.0;
  const double needed =
      std::ceil(std::log(kLiveMissesAllOdds) / std::log(loss));
  return std::max(options_.expire, static_cast<int>(std::min<double>(
                                       needed, kMaxMissesToLeave)));
}

void Probing::MeasureLoss(ServerState& server) const {
  std::uint16_t& loss = server.answers.loss;
  if (server.answers.misses < kMaxMissesToLeave)
    for (int i = 0; i < server.answers.misses; ++i)
      loss = static_cast<std::uint16_t>(loss + ((65535 - loss) >> 5));
  loss = static_cast<std::uint16_t>(loss - (loss >> 5));
}

void Probing::Unconfirmed(ServerState& server) {
  // Its first answer is not believed: a forger's lucky reply would
  // otherwise stand and wait for another, and make it look verified.
  server.answers.unlisted_answers = 0;
  server.answers.confirm_probes = 0;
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
  if (server.list.listed) Doubt(server, answered);
  if (!answered && server.answers.misses + 1 >= options_.expire) {
    // Silent for long: its reply time is measured again when it is back.
    server.answers.ping_estimate_ms = -1;
  }
  if (answered) {
    server.answers.silent_since_ms = -1;
    MeasureLoss(server);
    server.answers.misses = 0;
    server.answers.confirmed = true;
    server.list.rechecked = false;
    // Backed off until now: probed every interval again.
    ProbeSoon(server, SlotAfter(server, now_ms));
  } else {
    ++server.answers.misses;
  }
  if (AwaitsConfirmation(server) &&
      (server.answers.misses >= options_.expire ||
       (!answered && server.answers.confirm_probes >= kConfirmProbes)))
    Unconfirmed(server);
  server.answers.history = (server.answers.history << 1) | (answered ? 1u : 0u);
  if (answered) server.answers.going_down = false;
  if (!answered) ++counters_.probe_timeouts;
  const int keep = server.list.listed ? MissesToLeave(server) : options_.expire;
  const std::uint32_t mask = keep >= 32 ? 0xFFFFFFFFu : (1u << keep) - 1;
  const bool answers = (server.answers.history & mask) != 0;
  const bool confirmed_enough =
      server.answers.unlisted_answers >= options_.confirm_answers;
  if (answers && !server.list.listed && !confirmed_enough) {
    // Once more from another socket before it is listed; again soon if
    // that one brought nothing and it may have another.
    if (answered) {
      ProbeSoon(server, now_ms + kConfirmAfterMs);
    } else if (server.answers.confirm_probes == 1 && !server.probe.spoiled) {
      // Nothing came to the probe confirming its first answer: a lossy link
      // may have lost it, and one more goes out soon.
      ++server.probe.credit;
      ProbeSoon(server, std::max(now_ms, server.probe.sent_ms + kRetryMs));
    }
  } else if (answers && !server.list.listed) {
    server.answers.unlisted_answers = 0;
    server.answers.confirm_probes = 0;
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
    if (server.answers.misses < keep) {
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

}  // namespace ms_master
