#include "net/peers.h"

#include <chrono>
#include <thread>

#include "net/clock.h"
#include "platform/platform.h"
#include "protocol/host_port.h"
#include "protocol/server_list.h"
#include "registry/servers_file.h"
#include "trace/trace.h"

namespace ms_master {

void Peers::Start(const std::vector<std::string>& peers) {
  for (const std::string& peer : peers) {
    std::thread([this, peer, shared = shared_,
                 interval = std::chrono::milliseconds(interval_ms_),
                 max_servers = max_servers_, own = own_] {
      for (;;) {
        const auto next = std::chrono::steady_clock::now() + interval;
        Fetched fetched = Fetch(peer, max_servers, own);
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The master sets abandoned under this lock before its loop goes.
        if (shared->abandoned) return;
        asio::post(io_,
                   [this, fetched = std::move(fetched)] { Take(fetched); });
        if (shared->wake.wait_until(lock, next,
                                    [&] { return shared->abandoned; }))
          return;
      }
    }).detach();
  }
}

void Peers::Abandon() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->wake.notify_all();
}

// Touches nothing of the master's: it runs on the peer's thread.
Peers::Fetched Peers::Fetch(const std::string& peer, std::size_t max_servers,
                            const std::vector<Endpoint>& own) {
  Fetched fetched{peer, ms::MasterOutcome::kResolveFailed, {}, 0};
  const std::optional<ms::HostPort> where =
      ms::ParseHostPort(peer, ms::kMasterPort);
  if (!where) return fetched;             // the command line checked it already
  ms::Trace trace(ms::SystemPlatform());  // off: the log says the outcome
  const ms::MasterListResult result = ms::FetchMasterList(
      ms::SystemPlatform(), {where->host, where->port}, trace);
  fetched.outcome = result.outcome;
  if (!result.has_list) return fetched;
  // The servers file's reader and rules: a line written any other way is
  // refused, never read as some other address.
  PeerList list = ParsePeerList(result.list_text, max_servers, own);
  fetched.servers = std::move(list.servers);
  fetched.refused = list.refused;
  return fetched;
}

// A dead peer fails every interval: the log says so when it starts failing
// (or fails another way), not each time; the metric counts every fetch.
void Peers::TakeFailure(const Fetched& fetched, const std::string& what) {
  ++metrics_.peer_failures;
  const auto [it, first] = failing_.emplace(fetched.peer, fetched.outcome);
  if (!first && it->second == fetched.outcome) return;
  it->second = fetched.outcome;
  log_.Say("peer " + fetched.peer,
           what + (fetched.outcome == ms::MasterOutcome::kOverflow
                       ? " " + std::to_string(ms::kMaxMessageBytes) +
                             " bytes without a list"
                       : std::string()));
}

void Peers::Take(const Fetched& fetched) {
  const std::string what =
      "peer " + fetched.peer + ": " + ms::Phrase(fetched.outcome);
  if (fetched.outcome != ms::MasterOutcome::kList) {
    TakeFailure(fetched, what);
    return;
  }
  ++metrics_.peer_lists;
  const std::int64_t now = NowMs();
  // A peer that answers again after failing: the outage may have been this
  // master's own link, and every server it knows is probed at once.
  const bool back = failing_.erase(fetched.peer) > 0;
  if (back) registry_.ProbeAllSoon(now);
  std::size_t added = 0;
  std::size_t refused = 0;
  std::size_t held_back = 0;
  for (const Endpoint& server : fetched.servers) {
    if (added >= adds_ && !registry_.Find(server)) {
      ++held_back;
      continue;
    }
    const Admission admission = registry_.NamedByPeer(server, now);
    added += admission == Admission::kNew;
    refused +=
        admission == Admission::kAddressFull || admission == Admission::kFull;
  }
  // "list of 12 servers", as the library's trace says "list of 240 bytes".
  log_.Say("peer " + fetched.peer,
           what + " " + std::to_string(fetched.servers.size()) + " servers, " +
               std::to_string(added) + " new" +
               (refused ? ", " + std::to_string(refused) + " refused (caps)"
                        : std::string()) +
               (fetched.refused ? ", " + std::to_string(fetched.refused) +
                                      " lines refused (not a usable "
                                      "a.b.c.d:port)"
                                : std::string()) +
               (held_back ? ", " + std::to_string(held_back) +
                                " left for the next fetch (--peer-adds)"
                          : std::string()) +
               (back ? "; answering again: probing every server at once"
                     : std::string()));
  // New ones, those not listed here and (after a failure) every one.
  probe_soon_();
}

}  // namespace ms_master
