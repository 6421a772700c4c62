#include "net/peers.h"

#include <thread>
#include <utility>

#include "platform/platform.h"
#include "protocol/host_port.h"
#include "protocol/server_list.h"
#include "registry/candidate_address.h"
#include "registry/servers_file.h"
#include "trace/trace.h"

namespace ms_master {

void Peers::Start(const std::vector<std::string>& peers) {
  for (const std::string& peer : peers) {
    schedules_.push_back(std::make_unique<Schedule>());
    Schedule& schedule = *schedules_.back();
    schedule.peer = peer;
    schedule.timer = loop_.NewTimer();
    FetchNow(schedule);
  }
}

void Peers::Abandon() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = true;
  }
  for (auto& schedule : schedules_) schedule->timer->Cancel();
}

void Peers::FetchNow(Schedule& schedule) {
  schedule.fetching = true;
  schedule.next_ms = loop_.NowMs() + interval_ms_;
  // Due again while this one may still run: the next starts when it ends.
  schedule.timer->After(interval_ms_, [this, &schedule] {
    if (!schedule.fetching) FetchNow(schedule);
  });
  fetch_(schedule.peer,
         [this, &schedule](Fetched fetched) { Done(schedule, fetched); });
}

void Peers::Done(Schedule& schedule, const Fetched& fetched) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->abandoned) return;
  }
  schedule.fetching = false;
  Take(fetched);
  if (loop_.NowMs() >= schedule.next_ms) FetchNow(schedule);
}

Peers::Fetcher Peers::ThreadFetcher() {
  return [this](const std::string& peer, std::function<void(Fetched)> done) {
    std::thread([this, peer, done = std::move(done), shared = shared_,
                 max_servers = max_servers_, own = own_] {
      Fetched fetched = Fetch(peer, max_servers, own);
      // The master sets abandoned under this lock before its loop goes.
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->abandoned) return;
      loop_.Post([done, fetched = std::move(fetched)] { done(fetched); });
    }).detach();
  };
}

// Touches nothing of the master's: it runs on the peer's thread.
Peers::Fetched Peers::Fetch(const std::string& peer, std::size_t max_servers,
                            const std::vector<Endpoint>& own) {
  Fetched fetched{peer, ms::MasterOutcome::kResolveFailed, {}, 0};
  const std::optional<ms::HostPort> where =
      ms::ParseHostPort(peer, ms::kMasterPort);
  if (!where) return fetched;  // the command line checked it already
  const std::optional<ms::Host> host = ms::ParseHost(where->host);
  if (!host) return fetched;
  // Resolved here, once: whether the peer is on loopback is judged on the
  // address the list then comes from.
  ms::Ipv4 address = host->address;
  if (!host->is_address &&
      !ms::SystemPlatform().Resolve(where->host.c_str(), &address))
    return fetched;
  char dotted[ms::kDottedAddressBytes];
  ms::FormatDottedAddress(address, dotted);
  ms::Trace trace(ms::SystemPlatform());  // off: the log says the outcome
  const ms::MasterListResult result =
      ms::FetchMasterList(ms::SystemPlatform(), {dotted, where->port}, trace);
  fetched.outcome = result.outcome;
  if (!result.has_list) return fetched;
  // The servers file's reader and rules: a line written any other way is
  // refused, never read as some other address.
  PeerList list =
      ParsePeerList(result.list_text, max_servers, own, IsLoopback(address));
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
  const std::int64_t now = loop_.NowMs();
  // A peer that answers again after failing, while the master takes its
  // servers' silence to be its own link's fault: the outage may be over,
  // and every server it knows is probed at once. Otherwise a peer's
  // return says nothing of this master's link (a peer that failed and
  // answered on alternate fetches had every server probed each time); its
  // new servers are probed as any peer's are.
  const bool back = failing_.erase(fetched.peer) > 0;
  const bool probe_all = back && registry_.panic().on;
  if (probe_all) registry_.ProbeAllSoon(now);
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
                                      "a.b.c.d:port, or loopback named by "
                                      "a peer on another host)"
                                : std::string()) +
               (held_back ? ", " + std::to_string(held_back) +
                                " left for the next fetch (--peer-adds)"
                          : std::string()) +
               (probe_all ? "; answering again: probing every server at once"
                : back    ? "; answering again"
                          : std::string()));
  // New ones, those not listed here and (after a failure) every one.
  probe_soon_();
}

}  // namespace ms_master
