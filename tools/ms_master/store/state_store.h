// What ms-master knows, kept in SQLite so that a restart serves its full
// list again within seconds: the candidates (how each is known, when it was
// first seen, last heard from, last answered, its last reply) and their
// history (players and ping over time, the total of players each minute).
// Writes come in batches, one transaction each, never on a client's path.
// Times are milliseconds of the wall clock (Unix epoch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "store/history.h"
#include "store/state_batch.h"

struct sqlite3;

namespace ms_master {

class StateStore {
 public:
  // Opens the database at path, creating it when there is no file. A file
  // that is not this master's database (another program's mark, tables or
  // version, even with no tables yet), or that is damaged, is refused with
  // a sentence naming it, and left as it was. A symbolic link is refused
  // unless follow_link: the link may lead to another program's file.
  static std::unique_ptr<StateStore> Open(const std::string& path,
                                          std::string* error,
                                          bool follow_link = false);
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

}  // namespace ms_master
