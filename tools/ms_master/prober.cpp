/*
 * Runs the registry's probes over one UDP socket on the asio loop. Start begins two loops:
 * receiving, which hands each reply to the registry, and sending, which expires late probes, sends
 * due ones and sleeps until the registry's next due time. changed_ runs after each counted reply
 * and after each send pass. Stop sets stopped_, which the receive, timer and posted handlers all
 * check.
 */
#include "prober.h"

#include <algorithm>

#include "clock.h"

namespace ms_master {

using udp = asio::ip::udp;

void Prober::Start() {
  socket_.open(udp::v4());
  // Port 0 lets the system pick a free port.
  socket_.bind(udp::endpoint(udp::v4(), 0));
  ReceiveReplies();
  SendDueProbes();
}

void Prober::Stop() {
  stopped_ = true;
  timer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

void Prober::Soon() {
  // soon_ folds several requests made before the loop turns into one posted pass.
  if (soon_ || stopped_) return;
  soon_ = true;
  asio::post(socket_.get_executor(), [this] {
    soon_ = false;
    if (stopped_) return;
    // Cancelling wakes the pending wait with an error, so it does nothing; SendDueProbes then sets
    // a new wait.
    timer_.cancel();
    SendDueProbes();
  });
}

void Prober::ReceiveReplies() {
  socket_.async_receive_from(
      asio::buffer(datagram_), sender_,
      [this](asio::error_code error, std::size_t n) {
        if (stopped_ || error == asio::error::operation_aborted) return;
        // A datagram larger than kMaxDatagramBytes filled the buffer and was cut, so it is
        // dropped; so are non-IPv4 senders.
        if (!error && n > 0 && n <= ms::kMaxDatagramBytes &&
            sender_.address().is_v4()) {
          registry_.Reply({sender_.address().to_v4().to_uint(), sender_.port()},
                          datagram_, n, NowMs());
          changed_();
        }
        ReceiveReplies();
      });
}

// Then sleeps until the registry next has work: a probe due or one late.
void Prober::SendDueProbes() {
  const std::int64_t now = NowMs();
  registry_.ExpireProbes(now);
  for (const Endpoint& e : registry_.TakeDueProbes(now)) {
    asio::error_code ignored;
    socket_.send_to(
        asio::buffer(ms::kStatusQuery.data(), ms::kStatusQuery.size()),
        udp::endpoint(asio::ip::address_v4(e.address), e.port), 0, ignored);
  }
  changed_();
  std::int64_t next = registry_.NextDueMs();
  // With nothing due, the loop checks again a second later.
  if (next < 0) next = now + 1000;
  timer_.expires_after(
      std::chrono::milliseconds(std::max<std::int64_t>(next - now, 1)));
  timer_.async_wait([this](asio::error_code error) {
    if (!error && !stopped_) SendDueProbes();
  });
}

}  // namespace ms_master
