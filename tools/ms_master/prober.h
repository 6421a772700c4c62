// ms-master's health checks: the status query to every candidate when the
// registry says it is due, and the replies handed to the registry. One UDP
// socket for all of them.
#pragma once

#include <asio.hpp>
#include <functional>

#include "discovery/wire.h"
#include "registry.h"

namespace ms_master {

class Prober {
 public:
  // `changed` runs after anything that may have changed the listing.
  Prober(asio::io_context& io, Registry& registry,
         std::function<void()> changed)
      : registry_(registry),
        changed_(std::move(changed)),
        socket_(io),
        timer_(io) {}

  // Opens the socket and sends the probes that are due.
  void Start();
  void Stop();
  // A candidate's probe is due now (a heartbeat, a peer's list): the due
  // probes go out in the loop's next turn, once however many ask.
  void Soon();

 private:
  void ReceiveReplies();
  void SendDueProbes();

  Registry& registry_;
  std::function<void()> changed_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint sender_;
  // One byte more than a reply may have: a datagram that fills it was cut.
  char datagram_[ms::kMaxDatagramBytes + 1];
  asio::steady_timer timer_;
  bool stopped_ = false;
  bool soon_ = false;
};

}  // namespace ms_master
