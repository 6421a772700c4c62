/*
 * Heartbeats reads UDP datagrams from one IPv4 socket. An async wait for readability leads to
 * TakeDatagrams, which drains up to kHeartbeatBatch datagrams through batched receives and hands
 * each one to Take with a single shared timestamp. Take checks the source address's rate, then the
 * parse, then the game name, before the registry decides on the server; it asks for an early probe
 * when one is due. After a turn that took anything, the next wait starts only when the gather
 * timer fires. A separate self-rearming timer forgets stale candidates, and every pending callback
 * checks stopped_ first.
 */
#include "net/heartbeats.h"

#include <cstdio>

#include "net/endpoint_text.h"

namespace ms_master {

using udp = asio::ip::udp;

bool Heartbeats::Listen(const std::string& where) {
  asio::ip::address address;
  unsigned short port = 0;
  asio::error_code error;
  // Only IPv4 is taken: an IPv6 address, like unparsable text, ends in invalid_argument and the
  // same message.
  if (ParseEndpoint(where, &address, &port) && address.is_v4()) {
    socket_.open(udp::v4(), error);
    if (!error) socket_.bind(udp::endpoint(address, port), error);
    if (!error) socket_.non_blocking(true, error);
    // Room for a burst while the loop is busy elsewhere; the system caps it.
    asio::error_code ignored;
    // A refused buffer size is ignored; the socket then works with the system's default.
    if (!error)
      socket_.set_option(udp::socket::receive_buffer_size(kReceiveBufferBytes),
                         ignored);
  } else {
    error = asio::error::invalid_argument;
  }
  if (error) {
    std::fprintf(stderr, "%sms-master: cannot take heartbeats on %s: %s\n",
                 LogStamp().c_str(), where.c_str(), error.message().c_str());
    return false;
  }
  WaitForDatagrams();
  return true;
}

void Heartbeats::StartForgetting() {
  forget_timer_->After(kForgetTickMs, [this] {
    if (stopped_) return;
    Forget();
    StartForgetting();
  });
}

void Heartbeats::Stop() {
  // stopped_ goes first, so callbacks already queued return without touching the closed socket or
  // timers.
  stopped_ = true;
  forget_timer_->Cancel();
  gather_timer_->Cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

void Heartbeats::WaitForDatagrams() {
  socket_.async_wait(udp::socket::wait_read, [this](asio::error_code error) {
    // operation_aborted is what a pending wait gets when Stop closes the socket.
    if (stopped_ || error == asio::error::operation_aborted) return;
    // With nothing taken there is nothing to gather, so the wait restarts at once without the
    // pause.
    if (TakeDatagrams() == 0) return WaitForDatagrams();
    gather_timer_->After(kGatherPauseMs, [this] {
      if (stopped_) return;
      WaitForDatagrams();
    });
  });
}

int Heartbeats::TakeDatagrams() {
  // One timestamp serves the whole turn, for the rate limiter and the registry alike.
  const std::int64_t now = loop_.NowMs();
  int taken = 0;
  // With full receives of 64, four calls reach 256 and the loop gets its turn; what is left wakes
  // the next wait.
  while (taken < kHeartbeatBatch) {
    const int n = batch_.Receive(socket_.native_handle());
    if (n == 0) break;
    // Counting an error toward the batch keeps a stream of queued errors from looping without end.
    if (n < 0) {  // an error queued for the socket: taken, go on
      ++taken;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const DatagramBatch::Datagram d = batch_[static_cast<std::size_t>(i)];
      Take(d.data, d.size, d.address, d.port, now);
    }
    taken += n;
  }
  return taken;
}

void Heartbeats::Take(const char* data, std::size_t size, std::uint32_t address,
                      std::uint16_t port, std::int64_t now_ms) {
  // The rate first: a flood costs a lookup per datagram, not a parse.
  if (!limiter_.Allow(address, now_ms)) {
    ++metrics_.heartbeats_rate_limited;
    return;
  }
  ms::Heartbeat heartbeat;
  const ms::HeartbeatFault fault =
      ms::ParseHeartbeat(std::string_view(data, size), &heartbeat);
  if (fault != ms::HeartbeatFault::kNone) {
    ++metrics_.heartbeats_malformed;
    if (log_.Due("malformed"))
      log_.Say("malformed", ToString(Endpoint{address, port}) +
                                ": not a heartbeat, " + ms::Describe(fault));
    return;
  }
  if (!policy_.game_name.empty() && heartbeat.game_name != policy_.game_name) {
    ++metrics_.heartbeats_other_game;
    return;
  }
  // The address is always the datagram's source and never taken from its contents; a query_port of
  // zero means the source port.
  const Endpoint server{address,
                        heartbeat.query_port ? heartbeat.query_port : port};
  const bool going_down = heartbeat.state_changed == ms::kStateGoingDown;
  switch (registry_.Heartbeat(server, going_down, now_ms)) {
    case Admission::kNew:
      ++metrics_.heartbeats_taken;
      probe_soon_();
      break;
    case Admission::kRenewed: {
      ++metrics_.heartbeats_taken;
      // Going down, or not listed here: its probe may be due at once.
      const ServerState* state = registry_.Find(server);
      // Find may return null; then only a going-down heartbeat asks for a probe.
      if (going_down || (state && state->probe.next_ms <= now_ms))
        probe_soon_();
      break;
    }
    case Admission::kAddressFull:
      ++metrics_.heartbeats_refused;
      if (log_.Due("refused"))
        log_.Say("refused", ToString(server) +
                                ": heartbeat refused, as many servers at "
                                "that address as --servers-per-address "
                                "allows");
      break;
    case Admission::kUnusable:
      ++metrics_.heartbeats_refused;
      if (log_.Due("unusable"))
        log_.Say("unusable",
                 ToString(server) +
                     ": heartbeat refused, no game server can be there");
      break;
    case Admission::kFull:
      ++metrics_.heartbeats_refused;
      if (log_.Due("full"))
        log_.Say("full", ToString(server) +
                             ": heartbeat refused, the master knows as many "
                             "servers as --max-servers allows");
      break;
  }
}

void Heartbeats::Forget() {
  const std::vector<Forgotten> forgotten = registry_.Forget(loop_.NowMs());
  // changed_ runs only when the registry actually dropped something.
  if (forgotten.empty()) return;
  // Each one goes through Say, so past one line per second the rest are held and counted by Log.
  for (const Forgotten& f : forgotten)
    log_.Say("forgotten", f.server + ": " + f.why + ": forgotten");
  changed_();
}

}  // namespace ms_master
