// The clients' side of ms-master: the listening sockets and the exchanges.
// Nearly every exchange is done at once when the connection is accepted
// (accept, read the request, send the list, close); a client whose request
// has not all come yet, or whose list does not go in one send, becomes an
// Exchange the loop watches until it is answered, refused or past its
// deadline. Every client counts against the per-address and total limits
// while it is open.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metrics.h"
#include "net/client_limits.h"
#include "net/exchange.h"
#include "net/log.h"
#include "net/loop.h"
#include "net/system.h"
#include "protocol/wire.h"
#include "registry/rate_limiter.h"
#include "registry/registry.h"

namespace ms_master {

// Connections taken from a backlog in one turn of the loop, so timers and
// probe replies are not kept waiting by a flood.
inline constexpr int kAcceptBatch = 64;

class Exchanges {
 public:
  // The clients' sockets are io's; time and timers are the loop's.
  Exchanges(Loop& loop, asio::io_context& io, ClientLimits limits,
            Registry& registry, Metrics& metrics, Log& log)
      : loop_(loop),
        io_(io),
        limits_(limits),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        list_rate_(limits.list_rate, limits.list_burst, kListRateAddresses),
        list_bytes_(limits.list_bytes_rate, limits.list_bytes_burst,
                    kListRateAddresses),
        deadline_timer_(loop.NewTimer()) {}

  // Listens on ADDRESS:PORT; false (and said) when it cannot.
  bool Listen(const std::string& where);
  // Closes the exchanges whose deadline passed, every kDeadlineSweepMs.
  void SweepDeadlines();
  // The listeners close and the deadlines stop; `drained` runs when the
  // last exchange still open closes.
  void StopListening(std::function<void()> drained);
  // After the loop stopped: the exchanges still open are closed; their
  // handlers run to their end in the loop's next run, while everything they
  // touch is alive.
  void CloseAll();
  std::uint64_t open() const { return open_; }

  // For the exchanges.
  std::shared_ptr<const std::string> List() { return registry_.ListMessage(); }
  Metrics& metrics() { return metrics_; }
  void Closed(Exchange* exchange, std::uint64_t peer);
  void Draining(Exchange* exchange, std::uint64_t peer);
  // A list of list_bytes for this client now, by its address's budget (and
  // its count, when the operator set one); a refusal is counted (and said,
  // unless held back).
  bool ListAllowed(std::uint64_t peer, std::size_t list_bytes);

 private:
  struct Listener {
    Listener(asio::io_context& io, Loop& loop)
        : acceptor(io), pause(loop.NewTimer()) {}
    asio::ip::tcp::acceptor acceptor;
    std::unique_ptr<LoopTimer> pause;  // after a failed accept
  };
  struct Deadline {
    std::int64_t when_ms;
    std::weak_ptr<Exchange> exchange;
  };

  void WaitForClients(Listener& listener);
  void TakeClients(Listener& listener);
  bool ServeAtOnce(int client, const sockaddr_storage& remote,
                   const std::shared_ptr<const std::string>& list);
  // At its limit, the peer's draining exchanges whose client is done with
  // them (it closed, or took all but a little) are let go first: a client
  // that reads its list, closes and asks again at once is not refused
  // because the loop has not seen its close yet.
  bool PeerFull(std::uint64_t peer);
  bool Full() const;
  // Counted, and said unless held back.
  void Refuse(int client, const sockaddr_storage& remote, const char* why);
  // At the total: closes the oldest client still waiting for its request,
  // else the oldest still being written to or draining (which has had the
  // most time to take its list); false when none is open.
  bool MakeRoom();
  std::shared_ptr<Exchange> Adopt(int client, const sockaddr_storage& remote,
                                  std::uint64_t peer);

  Loop& loop_;
  asio::io_context& io_;
  ClientLimits limits_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  RateLimiter list_rate_;
  RateLimiter list_bytes_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::deque<Deadline> deadlines_;
  std::unique_ptr<LoopTimer> deadline_timer_;
  struct Peer {
    int open = 0;
    std::vector<Exchange*> draining;  // of those open
  };
  std::unordered_map<std::uint64_t, Peer> per_address_;
  std::uint64_t open_ = 0;
  std::unordered_set<Exchange*> live_;
  bool listening_ = true;
  bool ending_ = false;
  std::function<void()> drained_;
};

}  // namespace ms_master
