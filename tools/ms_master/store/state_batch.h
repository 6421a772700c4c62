// What goes to the state file in one transaction: the candidates as they
// are now (or gone), their new samples and totals, and how old a history
// may grow; batches not written yet are merged. Also what the store holds
// of a candidate, and when it is worth writing again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "net/clock.h"
#include "registry/registry.h"
#include "store/history.h"

namespace ms_master {

// History samples held while the file cannot be written; the oldest go
// first beyond this.
inline constexpr std::size_t kMaxPendingSamples = 1 << 20;

// One transaction's worth of changes; batches not written yet are merged,
// the newer laid over the older.
struct StateBatch {
  // Each server as it is now; none: removed, and its history with it.
  std::map<Endpoint, std::optional<StoredServer>> servers;
  std::vector<std::pair<Endpoint, Sample>> samples;
  std::vector<TotalSample> totals;
  // History older than this is deleted in the same transaction; 0: none.
  std::int64_t keep_since_ms = 0;

  bool empty() const {
    return servers.empty() && samples.empty() && totals.empty() &&
           keep_since_ms == 0;
  }
  void Upsert(StoredServer server) {
    const Endpoint endpoint = server.endpoint;
    servers[endpoint] = std::move(server);
  }
  void Remove(const Endpoint& endpoint) { servers[endpoint] = std::nullopt; }
  // Lays newer over this batch: a server's newer state wins, samples and
  // totals add up, the oldest samples going beyond max_samples.
  void Add(StateBatch&& newer, std::size_t max_samples = kMaxPendingSamples);
};

// A stored time is written again only when it moved this much: a restart
// needs to know roughly when a server was last heard from, not to the probe.
inline constexpr std::int64_t kStoredTimeSlackMs = kHistoryThinningMs;

// What the store is to hold of a candidate now: its registry state told in
// wall-clock time. first_seen_ms is the earlier stored one when there is
// one (a restart does not make a server new).
StoredServer ToStored(const ServerState& server, const ClockPair& now,
                      const StoredServer* before);

// Whether now differs from what was stored in what a restart needs: times
// count only when they moved kStoredTimeSlackMs.
bool StoredChanged(const StoredServer& before, const StoredServer& now);

}  // namespace ms_master
