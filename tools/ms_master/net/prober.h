// ms-master's health checks: the status query to every candidate when the
// registry says it is due, and the replies handed to the registry.
//
// The protocol has no challenge: a reply is believed for where it comes
// from. So the probes of each round (kRoundMs) leave from a socket of
// their own, opened for that round on a port drawn at random (DrawPort;
// 1024 to 65535 unless --probe-ports says otherwise) and closed once the
// round's replies are due; a reply counts only at the socket its server's probe
// left from. A forger who is not on the path between master and server has to
// hit a port open for a moment with a reply in the probe's window; one who sees
// the probes can still answer them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "net/log.h"
#include "net/loop.h"
#include "net/probe_ports.h"
#include "protocol/wire.h"
#include "registry/registry.h"

namespace ms_master {

// The prober wakes at most this often: the probes and timeouts that fall
// due meanwhile are handled together, a few milliseconds late, instead of
// one wake-up each (at 10,000 servers, hundreds a second).
inline constexpr std::int64_t kProbeTickMs = 50;
// A round's socket stays open until the last of its probes' windows is
// over, and a little after, for replies on their way.
inline constexpr std::int64_t kRoundOpenMs = kRoundMs + kProbeTimeoutMs + 250;
// Datagrams read from one socket in one turn of the loop.
inline constexpr int kRepliesPerTurn = 64;

class Prober {
 public:
  // `changed` runs after anything that may have changed the listing.
  Prober(Loop& loop, Registry& registry, Log& log, PortRange ports,
         std::function<void()> changed)
      : loop_(loop),
        registry_(registry),
        log_(log),
        ports_(ports),
        changed_(std::move(changed)),
        timer_(loop.NewTimer()) {}

  // Sends the probes that are due, and from then on whenever they are.
  void Start();
  void Stop();
  // A candidate's probe is due now (a heartbeat, a peer's list): the due
  // probes go out in the loop's next turn, once however many ask.
  void Soon();

 private:
  struct Round {
    ProbeRound id = 0;
    std::int64_t opened_ms = 0;
    std::unique_ptr<LoopDatagramSocket> socket;
  };

  // The round whose socket the probes due now leave from, opened if need
  // be; null when no socket can be had.
  Round* CurrentRound(std::int64_t now_ms);
  void CloseSpentRounds(std::int64_t now_ms);
  void ReceiveReplies(Round& round);
  void ReadReplies(Round& round);
  void SendDueProbes();

  Loop& loop_;
  Registry& registry_;
  Log& log_;
  PortRange ports_;  // where the rounds' sockets are bound
  std::function<void()> changed_;
  // Oldest first; each is closed once its probes' window is over.
  std::deque<std::unique_ptr<Round>> rounds_;
  ProbeRound next_round_ = 1;
  // One byte more than a reply may have: a datagram that fills it was cut.
  char datagram_[ms::kMaxDatagramBytes + 1];
  std::unique_ptr<LoopTimer> timer_;
  bool stopped_ = false;
  bool soon_ = false;
  // When the timer is set to wake; a reply that makes probes due sooner
  // (the master's outage is over) wakes it earlier.
  std::int64_t wake_ms_ = 0;
};

}  // namespace ms_master
