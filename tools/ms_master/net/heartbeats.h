// Game servers that register themselves: heartbeats on one UDP socket. A
// heartbeat only makes a candidate (the registry's), from the datagram's
// source address and the port it names; the candidate is listed once it
// answers the master's own status probe. Nothing is ever sent back to a
// heartbeat's sender: the one thing the master sends is the probe, to the
// port named, at most once per probe interval. Everything dropped is
// counted: not a heartbeat, another game, over the rate of its address, or
// beyond the per-address and total caps.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "defaults.h"
#include "metrics.h"
#include "net/datagram_batch.h"
#include "net/log.h"
#include "net/loop.h"
#include "protocol/heartbeat_wire.h"
#include "registry/rate_limiter.h"
#include "registry/registry.h"

namespace ms_master {

// Datagrams taken in one turn of the loop, so a flood does not keep timers
// and clients waiting; at most kHeartbeatsPerCall of them in one system call.
inline constexpr int kHeartbeatBatch = 256;
inline constexpr std::size_t kHeartbeatsPerCall = 64;
// After a turn that took datagrams, the next waits this long: a stream of
// heartbeats is then taken in batches rather than a wake-up each. A lone
// heartbeat is taken at once.
inline constexpr std::int64_t kGatherPauseMs = 1;
// Source addresses whose rate is tracked at once; a flood from more is
// refused rather than grown into.
inline constexpr std::size_t kRateTrackedAddresses = 65536;
inline constexpr int kReceiveBufferBytes = 1 << 20;
// How often candidates nothing keeps any more are looked for.
inline constexpr std::int64_t kForgetTickMs = 5000;

struct HeartbeatPolicy {
  std::string game_name;                      // empty: any
  double per_second = kDefaultHeartbeatRate;  // per source address
  double burst = kHeartbeatBurstPerServer * kDefaultServersPerAddress;
};

class Heartbeats {
 public:
  // `probe_soon` runs when a candidate's probe is due at once; `changed`
  // after candidates were forgotten. The socket is io's (it reads batches
  // of datagrams a system call); time and timers are the loop's.
  Heartbeats(Loop& loop, asio::io_context& io, Registry& registry,
             Metrics& metrics, Log& log, HeartbeatPolicy policy,
             std::function<void()> probe_soon, std::function<void()> changed)
      : loop_(loop),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        policy_(std::move(policy)),
        limiter_(policy_.per_second, policy_.burst, kRateTrackedAddresses),
        probe_soon_(std::move(probe_soon)),
        changed_(std::move(changed)),
        socket_(io),
        gather_timer_(loop.NewTimer()),
        forget_timer_(loop.NewTimer()) {}

  // Listens on ADDRESS:PORT (IPv4); false (and said) when it cannot.
  bool Listen(const std::string& where);
  // Forgets candidates nothing keeps, every kForgetTickMs from now on.
  void StartForgetting();
  void Stop();

  // One datagram from address:port at now_ms, as the socket got it.
  void Take(const char* data, std::size_t size, std::uint32_t address,
            std::uint16_t port, std::int64_t now_ms);

 private:
  void WaitForDatagrams();
  // How many were taken.
  int TakeDatagrams();
  void Forget();

  Loop& loop_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  HeartbeatPolicy policy_;
  RateLimiter limiter_;
  std::function<void()> probe_soon_;
  std::function<void()> changed_;
  asio::ip::udp::socket socket_;
  std::unique_ptr<LoopTimer> gather_timer_;
  std::unique_ptr<LoopTimer> forget_timer_;
  // Slots of one byte more than a heartbeat may have: a datagram that fills
  // its slot is too large.
  DatagramBatch batch_{kHeartbeatsPerCall, ms::kMaxHeartbeatBytes + 1};
  bool stopped_ = false;
};

}  // namespace ms_master
