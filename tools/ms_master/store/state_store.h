// What ms-master knows, kept in SQLite so that a restart serves its full
// list again within seconds: the candidates (how each is known, when it was
// first seen, last heard from, last answered, its last reply) and their
// history (players and ping over time, the total of players each minute).
// Writes come in batches, one transaction each, never on a client's path.
// Times are milliseconds of the wall clock (Unix epoch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/clock.h"
#include "registry/registry.h"

struct sqlite3;

namespace ms_master {

struct Sample {
  std::int64_t at_ms = 0;
  int players = 0;
  int ping_ms = 0;
};

struct TotalSample {
  std::int64_t at_ms = 0;
  int players = 0;
  int servers = 0;  // listed at that minute
};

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

// Where the page's history comes from: the state keeper, which reads the
// store. Called from the loop (totals) and the HTTP thread (one server).
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  virtual std::vector<TotalSample> Totals(std::int64_t since_unix_ms) = 0;
  // Only a master with a state file keeps each server's history.
  virtual bool KeepsServerHistory() const = 0;
  virtual std::vector<Sample> History(const Endpoint& server,
                                      std::int64_t since_unix_ms) = 0;
};

class StateStore {
 public:
  // Opens the database at path, creating it when there is no file. A file
  // that is not this master's database (another program's mark, tables or
  // version, even with no tables yet), or that is damaged, is refused with
  // a sentence naming it, and left as it was.
  static std::unique_ptr<StateStore> Open(const std::string& path,
                                          std::string* error);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  std::vector<StoredServer> LoadServers(std::string* error);
  // All of the batch, or nothing of it (error says why: disk full, read
  // only, ...); the caller keeps it and tries again.
  bool Write(const StateBatch& batch, std::string* error);

  std::vector<Sample> History(const Endpoint& server, std::int64_t since_ms,
                              std::string* error);
  std::vector<TotalSample> Totals(std::int64_t since_ms, std::string* error);

  // A read or write found the file damaged (not merely full or read only):
  // nothing written to it from then on can be trusted.
  bool damaged() const { return damaged_; }

 private:
  explicit StateStore(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql, std::string* error);
  // The statement that failed: *error says why, and damaged() whether the
  // file is damaged.
  void Failed(std::string* error);
  sqlite3* db_;
  bool damaged_ = false;
};

// What the master says of a damaged state file: its name, what SQLite
// found, and what to do.
std::string DamagedSentence(const std::string& path,
                            const std::string& finding);

// Which answered probes become history: at most one sample per server per
// thinning period. Pure; the master feeds it every answer.
class HistoryThinning {
 public:
  explicit HistoryThinning(std::int64_t period_ms) : period_ms_(period_ms) {}
  bool Keep(const Endpoint& server, std::int64_t at_ms);
  void Forget(const Endpoint& server) { last_.erase(server); }

 private:
  std::int64_t period_ms_;
  std::map<Endpoint, std::int64_t> last_;
};

inline constexpr std::int64_t kHistoryThinningMs = 5 * 60 * 1000;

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
