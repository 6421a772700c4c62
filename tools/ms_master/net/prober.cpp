#include "net/prober.h"

#include <algorithm>

namespace ms_master {

void Prober::Start() { SendDueProbes(); }

void Prober::Stop() {
  stopped_ = true;
  timer_->Cancel();
  for (auto& round : rounds_) round->socket->Close();
}

Prober::Round* Prober::CurrentRound(std::int64_t now_ms) {
  if (!rounds_.empty() && now_ms - rounds_.back()->opened_ms < kRoundMs)
    return rounds_.back().get();
  auto round = std::make_unique<Round>();
  std::string error;
  round->socket = loop_.OpenProbeSocket(ports_, &error);
  if (!round->socket) {
    log_.Say("probe", "cannot open a probe socket: " + error);
    return nullptr;
  }
  round->id = next_round_++;
  round->opened_ms = now_ms;
  rounds_.push_back(std::move(round));
  ReceiveReplies(*rounds_.back());
  return rounds_.back().get();
}

// The socket closes; its wait ends in the loop's next turn, and the round
// goes with it there.
void Prober::CloseSpentRounds(std::int64_t now_ms) {
  for (auto& round : rounds_)
    if (now_ms - round->opened_ms >= kRoundOpenMs && round->socket->IsOpen())
      round->socket->Close();
}

void Prober::ReceiveReplies(Round& round) {
  round.socket->WhenReadable([this, &round](bool open) {
    if (stopped_) return;
    if (!open) {
      // Spent: closed by CloseSpentRounds.
      rounds_.erase(std::find_if(rounds_.begin(), rounds_.end(),
                                 [&round](const std::unique_ptr<Round>& r) {
                                   return r.get() == &round;
                                 }));
      return;
    }
    ReadReplies(round);
    ReceiveReplies(round);
  });
}

void Prober::ReadReplies(Round& round) {
  const std::int64_t due_before = registry_.NextDueMs();
  bool any = false;
  for (int i = 0; i < kRepliesPerTurn; ++i) {
    std::size_t n = 0;
    Endpoint from;
    const DatagramRead read =
        round.socket->Receive(datagram_, sizeof datagram_, &n, &from);
    if (read == DatagramRead::kNone) break;
    // An ICMP error from an earlier probe's server: nothing to read there.
    if (read == DatagramRead::kError) continue;
    registry_.Reply(from, round.id, datagram_, n, loop_.NowMs());
    any = true;
  }
  if (!any) return;
  changed_();
  // The replies made probes due sooner than the prober wakes for.
  const std::int64_t next = registry_.NextDueMs();
  if (next >= 0 && next < wake_ms_ && (due_before < 0 || next < due_before))
    Soon();
}

// Then sleeps until the registry next has work (a probe due or one late),
// or a round's socket is to close.
void Prober::Soon() {
  if (soon_ || stopped_) return;
  soon_ = true;
  loop_.Post([this] {
    soon_ = false;
    if (stopped_) return;
    timer_->Cancel();
    SendDueProbes();
  });
}

void Prober::SendDueProbes() {
  const std::int64_t now = loop_.NowMs();
  registry_.ExpireProbes(now);
  CloseSpentRounds(now);
  if (registry_.NextDueMs() >= 0 && registry_.NextDueMs() <= now) {
    // Without a socket the probes due are let go unsent: they count as
    // unanswered, and the loop does not spin on them.
    Round* round = CurrentRound(now);
    for (const Endpoint& e :
         registry_.TakeDueProbes(now, round ? round->id : 0)) {
      if (round)
        round->socket->SendTo(e, ms::kStatusQuery.data(),
                              ms::kStatusQuery.size());
    }
  }
  changed_();
  std::int64_t next = registry_.NextDueMs();
  if (next < 0) next = now + 1000;
  for (const auto& r : rounds_)
    if (r->socket->IsOpen()) next = std::min(next, r->opened_ms + kRoundOpenMs);
  wake_ms_ = now + std::max(next - now, kProbeTickMs);
  timer_->After(wake_ms_ - now, [this] {
    if (!stopped_) SendDueProbes();
  });
}

}  // namespace ms_master
