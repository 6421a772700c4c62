/*
 * Opens the state file through SQLite, refusing symbolic links, other programs' databases and
 * damaged files, and brings an older schema up to date. It then loads the stored candidates,
 * writes each StateBatch as one transaction, and reads back a server's samples or the totals. Each
 * statement is a Statement that is finalized on every way out. Errors come back as strings. Any
 * code in the corruption family sets damaged_, which stays set, so the keeper can tell a damaged
 * file from a passing failure and stop writing to it.
 */
#include "store/state_store.h"

#include <sqlite3.h>

#include "net/privileges.h"
#include "store/sqlite_statement.h"

namespace ms_master {
namespace {

// "msms" in the file's header: this master's database, not another's.
constexpr int kApplicationId = 0x6D736D73;
// 2: candidates.listed, whether it was listed when the master stopped.
constexpr int kSchemaVersion = 2;

// candidates are keyed by address and port, and samples by address, port and time, so INSERT OR
// REPLACE overwrites a server's row or a sample taken at the same instant. totals are keyed by
// their minute. samples_at serves the prune by time.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS candidates("
    " address INTEGER NOT NULL, port INTEGER NOT NULL,"
    " known_by INTEGER NOT NULL, name TEXT NOT NULL,"
    " first_seen INTEGER NOT NULL, last_heartbeat INTEGER NOT NULL,"
    " last_answer INTEGER NOT NULL, last_reply BLOB,"
    " listed INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(address, port)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS samples("
    " address INTEGER NOT NULL, port INTEGER NOT NULL, at INTEGER NOT NULL,"
    " players INTEGER NOT NULL, ping INTEGER NOT NULL,"
    " PRIMARY KEY(address, port, at)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS samples_at ON samples(at);"
    "CREATE TABLE IF NOT EXISTS totals("
    " at INTEGER PRIMARY KEY, players INTEGER NOT NULL,"
    " servers INTEGER NOT NULL);";

// Sets *error when it is given and returns false, so a caller can report and fail in one
// statement.
bool Fail(sqlite3* db, std::string* error) {
  if (error) *error = sqlite3_errmsg(db);
  return false;
}

// The integer a pragma answers, or -1 when it cannot be read.
std::int64_t Pragma(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.ok() || !statement.Row()) return -1;
  return statement.Int(0);
}

// SQLite's verdict on a whole file's structure: "ok", or its first finding.
std::string QuickCheck(sqlite3* db) {
  // quick_check(1) stops at its first finding. A step with no row and no error gives "no verdict",
  // which is not "ok", so Open refuses the file.
  Statement statement(db, "PRAGMA quick_check(1)");
  if (!statement.ok()) return sqlite3_errmsg(db);
  if (!statement.Row())
    return statement.Failed() ? sqlite3_errmsg(db) : "no verdict";
  const std::string verdict = statement.Bytes(0);
  return verdict;
}

bool IsCorruption(int code) {
  // The low byte of an extended code is its primary code, so every extended corruption code counts
  // too.
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::unique_ptr<StateStore> StateStore::Open(const std::string& path,
                                             std::string* error,
                                             bool follow_link) {
  sqlite3* db = nullptr;
  // With NOMUTEX the connection does no locking of its own, so the caller must use it from one
  // thread at a time. NOFOLLOW is set unless the operator allowed a link.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_NOMUTEX |
                                     (follow_link ? 0 : SQLITE_OPEN_NOFOLLOW),
                                 nullptr);
  // A refused link gets its own sentence instead of SQLite's message.
  if (rc != SQLITE_OK && db && !follow_link &&
      sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK) {
    *error = SymbolicLinkSentence(path);
    sqlite3_close(db);
    return nullptr;
  }
  // db can be null when SQLite could not allocate a handle; the message then comes from the result
  // code.
  if (rc != SQLITE_OK) {
    *error = path + " cannot be opened: " +
             (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns db, so every early return below closes it through the destructor.
  std::unique_ptr<StateStore> store(new StateStore(db));
  // Waits up to a second for another connection's lock before a statement reports busy.
  sqlite3_busy_timeout(db, 1000);
  // Reading the header first: a file that is not a database fails here,
  // before anything is written to it.
  const std::int64_t tables = Pragma(db, "SELECT count(*) FROM sqlite_master");
  if (tables < 0) {
    *error = path + " is not an ms-master state database (" +
             sqlite3_errmsg(db) + "); give another --state file";
    return nullptr;
  }
  // Another program's mark, or another program's tables or version without
  // a mark: not this master's, whatever else it holds.
  const std::int64_t id = Pragma(db, "PRAGMA application_id");
  const std::int64_t version = Pragma(db, "PRAGMA user_version");
  // The mark present: accepted. No mark, no tables and version 0 (a new or empty file): accepted
  // and marked below. No mark but tables or a version, or any other mark: refused.
  if (id != kApplicationId && (id != 0 || tables > 0 || version != 0)) {
    *error =
        path + " is a database of another program; give another --state file";
    return nullptr;
  }
  // A new file has no tables to check; an existing one must pass quick_check before anything is
  // written to it.
  if (tables > 0) {
    const std::string verdict = QuickCheck(db);
    if (verdict != "ok") {
      *error = DamagedSentence(path, verdict);
      return nullptr;
    }
  }
  // A file of the first version lacks the listed column: added, as 0.
  std::string why;
  // The ALTER must come before kSchema, because CREATE TABLE IF NOT EXISTS leaves an existing
  // table as it is. The chain stops at the first failing step, and why holds its message. The mark
  // and the version are written only once the schema exists.
  if ((tables > 0 && version < 2 &&
       !store->Exec("ALTER TABLE candidates ADD COLUMN listed INTEGER NOT "
                    "NULL DEFAULT 0",
                    &why)) ||
      !store->Exec("PRAGMA journal_mode=WAL", &why) ||
      !store->Exec("PRAGMA synchronous=NORMAL", &why) ||
      !store->Exec(kSchema, &why) ||
      !store->Exec(
          ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(),
          &why) ||
      !store->Exec(
          ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(),
          &why)) {
    *error = path + " cannot be set up: " + why;
    return nullptr;
  }
  return store;
}

StateStore::~StateStore() { sqlite3_close(db_); }

std::string DamagedSentence(const std::string& path,
                            const std::string& finding) {
  return path + " is damaged (SQLite finds: " + finding +
         "): move it aside, or put back a copy, and start again; a new file "
         "is made in its place, and heartbeats and peers fill it again";
}

void StateStore::Failed(std::string* error) {
  // damaged_ is never cleared: once a corruption code has been seen, it stays set.
  damaged_ = damaged_ || IsCorruption(sqlite3_extended_errcode(db_));
  Fail(db_, error);
}

bool StateStore::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
    return true;
  // Uses sqlite3_exec's own message when it gave one; the message is freed either way.
  if (error) *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

std::vector<StoredServer> StateStore::LoadServers(std::string* error) {
  std::vector<StoredServer> servers;
  Statement select(db_,
                   "SELECT address, port, known_by, name, first_seen,"
                   " last_heartbeat, last_answer, last_reply, listed"
                   " FROM candidates");
  if (!select.ok()) {
    Fail(db_, error);
    return servers;
  }
  while (select.Row()) {
    StoredServer server;
    // Stored as integers, then narrowed back to the endpoint's 32-bit address and 16-bit port.
    server.endpoint = {static_cast<std::uint32_t>(select.Int(0)),
                       static_cast<std::uint16_t>(select.Int(1))};
    server.known_by = static_cast<std::uint8_t>(select.Int(2));
    server.name = select.Bytes(3);
    server.first_seen_ms = select.Int(4);
    server.last_heartbeat_ms = select.Int(5);
    server.last_answer_ms = select.Int(6);
    server.last_reply = select.Bytes(7);
    server.listed = select.Int(8) != 0;
    servers.push_back(std::move(server));
  }
  // Row() is false both at the end and on an error. Only an error sets *error and may mark the
  // store damaged; the rows read so far are still returned.
  if (select.Failed()) Failed(error);
  return servers;
}

bool StateStore::Write(const StateBatch& batch, std::string* error) {
  // An empty batch opens no transaction.
  if (batch.empty()) return true;
  // IMMEDIATE takes the write lock at once, so a busy file fails here, after the busy timeout and
  // before any statement runs.
  if (!Exec("BEGIN IMMEDIATE", error)) {
    damaged_ = damaged_ || IsCorruption(sqlite3_extended_errcode(db_));
    return false;
  }
  Statement upsert(db_,
                   "INSERT OR REPLACE INTO candidates (address, port,"
                   " known_by, name, first_seen, last_heartbeat, last_answer,"
                   " last_reply, listed) VALUES"
                   " (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  Statement remove(db_, "DELETE FROM candidates WHERE address=?1 AND port=?2");
  Statement forget(db_, "DELETE FROM samples WHERE address=?1 AND port=?2");
  Statement sample(
      db_, "INSERT OR REPLACE INTO samples VALUES (?1, ?2, ?3, ?4, ?5)");
  Statement total(db_, "INSERT OR REPLACE INTO totals VALUES (?1, ?2, ?3)");
  Statement prune_samples(db_, "DELETE FROM samples WHERE at < ?1");
  Statement prune_totals(db_, "DELETE FROM totals WHERE at < ?1");
  // Each statement is prepared once per transaction and reused, since Run resets it and clears its
  // bindings after every step.
  bool ok = upsert.ok() && remove.ok() && forget.ok() && sample.ok() &&
            total.ok() && prune_samples.ok() && prune_totals.ok();
  for (const auto& [e, server] : batch.servers) {
    // Once ok is false, every later loop stops at once and the transaction is rolled back below.
    if (!ok) break;
    // A removal deletes the candidate's row and all of its samples.
    if (!server) {
      ok = remove.Bind(1, e.address).Bind(2, e.port).Run() &&
           forget.Bind(1, e.address).Bind(2, e.port).Run();
      continue;
    }
    const StoredServer& s = *server;
    ok = upsert.Bind(1, e.address)
             .Bind(2, e.port)
             .Bind(3, s.known_by)
             .BindText(4, s.name)
             .Bind(5, s.first_seen_ms)
             .Bind(6, s.last_heartbeat_ms)
             .Bind(7, s.last_answer_ms)
             .BindBlob(8, s.last_reply)
             .Bind(9, s.listed ? 1 : 0)
             .Run();
  }
  for (const auto& [e, s] : batch.samples) {
    if (!ok) break;
    // A removal deletes the server's history: samples taken before it go
    // too.
    const auto server = batch.servers.find(e);
    // Samples of a server that this batch removes are skipped, so the history deleted above does
    // not come back.
    if (server != batch.servers.end() && !server->second) continue;
    ok = sample.Bind(1, e.address)
             .Bind(2, e.port)
             .Bind(3, s.at_ms)
             .Bind(4, s.players)
             .Bind(5, s.ping_ms)
             .Run();
  }
  for (const TotalSample& t : batch.totals) {
    if (!ok) break;
    ok = total.Bind(1, t.at_ms).Bind(2, t.players).Bind(3, t.servers).Run();
  }
  // A keep_since_ms of 0 means no prune. Otherwise samples and totals older than it are deleted in
  // the same transaction.
  if (ok && batch.keep_since_ms > 0)
    ok = prune_samples.Bind(1, batch.keep_since_ms).Run() &&
         prune_totals.Bind(1, batch.keep_since_ms).Run();
  if (!ok) {
    // Failed reads the error code and message before ROLLBACK, which would replace them.
    Failed(error);
    Exec("ROLLBACK", nullptr);
    return false;
  }
  if (!Exec("COMMIT", error)) {
    // Checked before ROLLBACK for the same reason.
    damaged_ = damaged_ || IsCorruption(sqlite3_extended_errcode(db_));
    Exec("ROLLBACK", nullptr);
    return false;
  }
  return true;
}

std::vector<Sample> StateStore::History(const Endpoint& server,
                                        std::int64_t since_ms,
                                        std::string* error) {
  std::vector<Sample> samples;
  Statement select(db_,
                   "SELECT at, players, ping FROM samples WHERE address=?1"
                   " AND port=?2 AND at>=?3 ORDER BY at");
  if (!select.ok()) {
    Fail(db_, error);
    return samples;
  }
  // Oldest first. A failed step still returns the samples read so far, with *error set.
  select.Bind(1, server.address).Bind(2, server.port).Bind(3, since_ms);
  while (select.Row())
    samples.push_back({select.Int(0), static_cast<int>(select.Int(1)),
                       static_cast<int>(select.Int(2))});
  if (select.Failed()) Failed(error);
  return samples;
}

std::vector<TotalSample> StateStore::Totals(std::int64_t since_ms,
                                            std::string* error) {
  std::vector<TotalSample> totals;
  Statement select(db_,
                   "SELECT at, players, servers FROM totals WHERE at>=?1"
                   " ORDER BY at");
  if (!select.ok()) {
    Fail(db_, error);
    return totals;
  }
  // Open reads these to seed the page's totals: rows from since_ms on, oldest first.
  select.Bind(1, since_ms);
  while (select.Row())
    totals.push_back({select.Int(0), static_cast<int>(select.Int(1)),
                      static_cast<int>(select.Int(2))});
  if (select.Failed()) Failed(error);
  return totals;
}

}  // namespace ms_master
