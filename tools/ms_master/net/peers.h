// Other masters this one takes candidates from: every peer's list is
// fetched with the library's own master exchange, on a thread per peer (an
// exchange blocks for up to about six seconds, a dead peer's for its
// connect timeout), and every server in it becomes a candidate on the loop.
// Like a heartbeat's, a peer's server is listed only once it answers this
// master's own probe, so masters that name each other are harmless: each
// lists only what it saw answer.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/master_list.h"
#include "metrics.h"
#include "net/log.h"
#include "registry/registry.h"

namespace ms_master {

class Peers {
 public:
  // `probe_soon` runs when a candidate's probe may be due at once.
  Peers(asio::io_context& io, Registry& registry, Metrics& metrics, Log& log,
        std::int64_t interval_ms, std::size_t max_servers, std::size_t adds,
        std::vector<Endpoint> own, std::function<void()> probe_soon)
      : io_(io),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        interval_ms_(interval_ms),
        max_servers_(max_servers),
        adds_(adds),
        own_(std::move(own)),
        probe_soon_(std::move(probe_soon)),
        shared_(std::make_shared<Shared>()) {}
  ~Peers() { Abandon(); }

  // Each HOST[:PORT] is fetched now and every interval from then on.
  void Start(const std::vector<std::string>& peers);
  // The threads stop at their next wake; one in an exchange is left to end
  // alone and posts nothing more.
  void Abandon();

  // What one fetch of a peer's list got.
  struct Fetched {
    std::string peer;  // as given
    ms::MasterOutcome outcome;
    std::vector<Endpoint> servers;
    std::size_t refused;  // lines that name no usable server
  };
  // One fetch, on the loop: its servers become candidates, a failure is
  // counted every time and said once until the peer answers again (or
  // fails some other way).
  void Take(const Fetched& fetched);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool abandoned = false;
  };

  static Fetched Fetch(const std::string& peer, std::size_t max_servers,
                       const std::vector<Endpoint>& own);
  void TakeFailure(const Fetched& fetched, const std::string& what);

  // Peers whose last fetch failed, and how (the loop's).
  std::map<std::string, ms::MasterOutcome> failing_;

  asio::io_context& io_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  std::int64_t interval_ms_;
  std::size_t max_servers_;
  std::size_t adds_;           // new candidates per fetch
  std::vector<Endpoint> own_;  // the master's own ports
  std::function<void()> probe_soon_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ms_master
