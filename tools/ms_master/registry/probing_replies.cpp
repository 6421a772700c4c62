// Probing's reading of a datagram at a probe socket: whose answer it is, if
// anyone's, and what it changes.
#include <algorithm>
#include <cstdlib>

#include "protocol/wire.h"
#include "registry/probing.h"

namespace ms_master {

ReplyVerdict Probing::Reply(const Endpoint& from, ProbeRound round,
                            const char* data, std::size_t length,
                            std::int64_t now_ms) {
  ServerState* found = known_.Find(from);
  if (!found) {
    ++counters_.replies_from_strangers;
    return ReplyVerdict::kStranger;
  }
  ServerState& server = *found;
  const auto refused = [&](ReplyVerdict verdict, std::uint64_t& counter) {
    ++counter;
    server.answers.refused_verdict = static_cast<std::uint8_t>(verdict);
    server.answers.refused_ms = now_ms;
    return verdict;
  };
  const std::int64_t elapsed_ms = now_ms - server.probe.sent_ms;
  if (!server.probe.outstanding || server.probe.spoiled ||
      !InReplyWindow(options_, server, elapsed_ms, TimeoutMs())) {
    // Status text at the outstanding probe's socket within the timeout:
    // what only the server, or a forger who hit that socket, can send. A
    // real server sends one reply per probe: the first to reach a
    // confirming probe's socket decides it, and one out of the band (a
    // forger's spray lands at random) spoils it; to a listed server's, it
    // is late.
    if (server.probe.outstanding && server.probe.round == round &&
        elapsed_ms <= TimeoutMs() && length <= ms::kMaxDatagramBytes &&
        IsStatusText(data, length)) {
      if (AwaitsConfirmation(server))
        server.probe.spoiled = true;
      else
        Late(server, elapsed_ms);
    }
    return refused(ReplyVerdict::kUnasked, counters_.replies_unasked);
  }
  if (server.probe.round != round)
    return refused(ReplyVerdict::kWrongSocket, counters_.replies_wrong_socket);
  if (length > ms::kMaxDatagramBytes)
    return refused(ReplyVerdict::kOversize, counters_.replies_oversize);
  if (length == 0 || !IsStatusText(data, length))
    return refused(ReplyVerdict::kMalformed, counters_.replies_malformed);
  ++counters_.probe_replies;
  std::shared_ptr<const ServerRecord> record = DecodedRecord(data, length);
  const std::int32_t old_players =
      server.list.record ? server.list.record->numplayers : -1;
  const std::int32_t new_players = record->numplayers;
  server.list.record = std::move(record);
  server.list.last_reply.assign(data, length);
  server.answers.last_seen_ms = now_ms;
  server.answers.late_ms = -1;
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

void Probing::Late(ServerState& server, std::int64_t elapsed_ms) {
  Answers& answers = server.answers;
  if (!server.list.listed || answers.ping_estimate_ms < 0) return;
  const bool again = answers.late_ms >= 0 &&
                     answers.late_probe_sent_ms != server.probe.sent_ms &&
                     std::abs(elapsed_ms - answers.late_ms) <=
                         AboutAsFastMs(kLateAlikeMs, elapsed_ms);
  if (!again) {
    answers.late_ms = static_cast<std::int32_t>(elapsed_ms);
    answers.late_probe_sent_ms = server.probe.sent_ms;
    return;
  }
  // Its estimate goes up at once, as for an answer: the next probe's
  // window holds a reply this late.
  answers.ping_estimate_ms =
      std::max({answers.ping_estimate_ms, answers.late_ms,
                static_cast<std::int32_t>(elapsed_ms)});
  answers.late_ms = -1;
  ++counters_.reply_time_jumps;
}

}  // namespace ms_master
