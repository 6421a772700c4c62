#include "net/prober.h"

#include <algorithm>

#include "net/clock.h"
#include "net/probe_ports.h"

namespace ms_master {

using udp = asio::ip::udp;

namespace {

// A round's socket stays open until the last of its probes' windows is
// over, and a little after, for replies on their way.
constexpr std::int64_t kRoundOpenMs = kRoundMs + kProbeTimeoutMs + 250;
// Ports drawn for a round's socket before the kernel is left to choose one.
constexpr int kPortDraws = 8;

}  // namespace

void Prober::Start() { SendDueProbes(); }

void Prober::Stop() {
  stopped_ = true;
  timer_.cancel();
  asio::error_code ignored;
  for (auto& round : rounds_) round->socket.close(ignored);
}

Prober::Round* Prober::CurrentRound(std::int64_t now_ms) {
  if (!rounds_.empty() && now_ms - rounds_.back()->opened_ms < kRoundMs)
    return rounds_.back().get();
  auto round = std::make_unique<Round>(io_);
  asio::error_code error;
  round->socket.open(udp::v4(), error);
  int failed = 0;
  const auto draw = [this] { return DrawPort(ports_); };
  if (!error && BindDrawnPort(round->socket.native_handle(), INADDR_ANY, draw,
                              kPortDraws, &failed) == 0)
    error = asio::error_code(failed, asio::system_category());
  if (error) {
    log_.Say("probe", "cannot open a probe socket: " + error.message());
    return nullptr;
  }
  round->socket.non_blocking(true, error);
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
    if (now_ms - round->opened_ms >= kRoundOpenMs && round->socket.is_open()) {
      asio::error_code ignored;
      round->socket.close(ignored);
    }
}

void Prober::ReceiveReplies(Round& round) {
  round.socket.async_wait(
      udp::socket::wait_read, [this, &round](asio::error_code error) {
        if (stopped_) return;
        if (error || !round.socket.is_open()) {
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
    asio::error_code error;
    const std::size_t n =
        round.socket.receive_from(asio::buffer(datagram_), sender_, 0, error);
    if (error == asio::error::would_block) break;
    // An ICMP error from an earlier probe's server: nothing to read there.
    if (error) continue;
    if (!sender_.address().is_v4()) continue;
    registry_.Reply({sender_.address().to_v4().to_uint(), sender_.port()},
                    round.id, datagram_, n, NowMs());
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
  asio::post(io_, [this] {
    soon_ = false;
    if (stopped_) return;
    timer_.cancel();  // its wait ends aborted, and sends nothing
    SendDueProbes();
  });
}

void Prober::SendDueProbes() {
  const std::int64_t now = NowMs();
  registry_.ExpireProbes(now);
  CloseSpentRounds(now);
  if (registry_.NextDueMs() >= 0 && registry_.NextDueMs() <= now) {
    // Without a socket the probes due are let go unsent: they count as
    // unanswered, and the loop does not spin on them.
    Round* round = CurrentRound(now);
    for (const Endpoint& e :
         registry_.TakeDueProbes(now, round ? round->id : 0)) {
      if (!round) continue;
      asio::error_code ignored;
      round->socket.send_to(
          asio::buffer(ms::kStatusQuery.data(), ms::kStatusQuery.size()),
          udp::endpoint(asio::ip::address_v4(e.address), e.port), 0, ignored);
    }
  }
  changed_();
  std::int64_t next = registry_.NextDueMs();
  if (next < 0) next = now + 1000;
  for (const auto& r : rounds_)
    if (r->socket.is_open()) next = std::min(next, r->opened_ms + kRoundOpenMs);
  wake_ms_ = now + std::max(next - now, kProbeTickMs);
  timer_.expires_after(std::chrono::milliseconds(wake_ms_ - now));
  timer_.async_wait([this](asio::error_code error) {
    if (!error && !stopped_) SendDueProbes();
  });
}

}  // namespace ms_master
