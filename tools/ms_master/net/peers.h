// Other masters this one takes candidates from: every peer's list is
// fetched with the library's own master exchange, each fetch on a thread of
// its own (an exchange blocks for up to about six seconds, a dead peer's for
// its connect timeout), and every server in it becomes a candidate on the
// loop. When each peer is fetched is the loop's: a fetch starts when the
// peer's interval has passed since the last one started, or when the last
// one ends if that took longer; never two at once for one peer.
// Like a heartbeat's, a peer's server is listed only once it answers this
// master's own probe, so masters that name each other are harmless: each
// lists only what it saw answer.
#pragma once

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
#include "net/loop.h"
#include "registry/registry.h"

namespace ms_master {

class Peers {
 public:
  struct Fetched;
  // Starts one fetch of a peer's list and calls done, on the loop, with
  // what it got; done is never called once the Peers are abandoned.
  using Fetcher = std::function<void(const std::string& peer,
                                     std::function<void(Fetched)> done)>;

  // `probe_soon` runs when a candidate's probe may be due at once. Without
  // a fetcher, each fetch is the library's exchange on a thread of its own.
  Peers(Loop& loop, Registry& registry, Metrics& metrics, Log& log,
        std::int64_t interval_ms, std::size_t max_servers, std::size_t adds,
        std::vector<Endpoint> own, std::function<void()> probe_soon,
        Fetcher fetch = {})
      : loop_(loop),
        registry_(registry),
        metrics_(metrics),
        log_(log),
        interval_ms_(interval_ms),
        max_servers_(max_servers),
        adds_(adds),
        own_(std::move(own)),
        probe_soon_(std::move(probe_soon)),
        fetch_(fetch ? std::move(fetch) : ThreadFetcher()),
        shared_(std::make_shared<Shared>()) {}
  ~Peers() { Abandon(); }

  // Each HOST[:PORT] is fetched now and every interval from then on.
  void Start(const std::vector<std::string>& peers);
  // No fetch starts any more; one under way is left to end alone and its
  // result is dropped.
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
  // What the fetching threads share with the loop.
  struct Shared {
    std::mutex mutex;
    bool abandoned = false;
  };
  // One peer's fetches: one at a time, the next due at next_ms.
  struct Schedule {
    std::string peer;
    std::unique_ptr<LoopTimer> timer;
    bool fetching = false;
    std::int64_t next_ms = 0;
  };

  static Fetched Fetch(const std::string& peer, std::size_t max_servers,
                       const std::vector<Endpoint>& own);
  Fetcher ThreadFetcher();
  void FetchNow(Schedule& schedule);
  void Done(Schedule& schedule, const Fetched& fetched);
  void TakeFailure(const Fetched& fetched, const std::string& what);

  // Peers whose last fetch failed, and how (the loop's).
  std::map<std::string, ms::MasterOutcome> failing_;

  Loop& loop_;
  Registry& registry_;
  Metrics& metrics_;
  Log& log_;
  std::int64_t interval_ms_;
  std::size_t max_servers_;
  std::size_t adds_;           // new candidates per fetch
  std::vector<Endpoint> own_;  // the master's own ports
  std::function<void()> probe_soon_;
  Fetcher fetch_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Schedule>> schedules_;
};

}  // namespace ms_master
