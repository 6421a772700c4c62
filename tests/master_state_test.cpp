// ms-master's state in SQLite: what it stores comes back, a file that is
// not its database is left alone, a write that fails loses nothing, and a
// master killed mid-write leaves a database that opens whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/privileges.h"
#include "store/history.h"
#include "store/state_batch.h"
#include "store/state_keeper.h"
#include "store/state_store.h"
#include "support/loopback.h"

namespace ms_master {
namespace {

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/ms_state_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/state.db";
  }
  void TearDown() override {
    ::umount2(folder_.c_str(), MNT_DETACH);  // where a test mounted one
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  static StoredServer Server(std::uint32_t i) {
    StoredServer s;
    s.endpoint = {0x0A000000u + i, static_cast<std::uint16_t>(27000 + i)};
    s.known_by = kByHeartbeat;
    s.name = "10.0.0." + std::to_string(i);
    s.last_reply = "\\hostname\\s" + std::to_string(i) + "\\numplayers\\2";
    s.first_seen_ms = 1000 + i;
    s.last_heartbeat_ms = 2000 + i;
    s.last_answer_ms = 3000 + i;
    s.listed = i % 2 == 1;
    return s;
  }
  std::string folder_;
  std::string path_;
};

TEST_F(StateStoreTest, WhatIsWrittenComesBackAfterReopening) {
  std::string error;
  {
    auto store = StateStore::Open(path_, &error);
    ASSERT_NE(store, nullptr) << error;
    StateBatch batch;
    for (std::uint32_t i = 1; i <= 3; ++i) batch.Upsert(Server(i));
    batch.samples.push_back({Server(1).endpoint, {5000, 4, 30}});
    batch.samples.push_back({Server(1).endpoint, {9000, 6, 31}});
    batch.totals.push_back({60000, 10, 3});
    ASSERT_TRUE(store->Write(batch, &error)) << error;
    StateBatch second;
    second.Remove(Server(2).endpoint);
    ASSERT_TRUE(store->Write(second, &error)) << error;
  }
  auto store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  const std::vector<StoredServer> servers = store->LoadServers(&error);
  ASSERT_EQ(servers.size(), 2u);
  const StoredServer expected = Server(3);
  const StoredServer& got = servers[1];
  EXPECT_EQ(got.endpoint, expected.endpoint);
  EXPECT_EQ(got.known_by, expected.known_by);
  EXPECT_EQ(got.name, expected.name);
  EXPECT_EQ(got.last_reply, expected.last_reply);
  EXPECT_EQ(got.first_seen_ms, expected.first_seen_ms);
  EXPECT_EQ(got.last_heartbeat_ms, expected.last_heartbeat_ms);
  EXPECT_EQ(got.last_answer_ms, expected.last_answer_ms);
  EXPECT_TRUE(got.listed);
  EXPECT_FALSE(Server(2).listed);
  const std::vector<Sample> history =
      store->History(Server(1).endpoint, 6000, &error);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].players, 6);
  EXPECT_EQ(store->Totals(0, &error).size(), 1u);
  StateBatch prune;
  prune.keep_since_ms = 7000;
  ASSERT_TRUE(store->Write(prune, &error));
  EXPECT_EQ(store->History(Server(1).endpoint, 0, &error).size(), 1u);
  EXPECT_EQ(store->Totals(0, &error).size(), 1u) << "60 s is after 7 s";
}

// A file written before the store kept whether each server was listed
// opens, keeps its servers (none of them taken as listed) and takes the
// flag from then on.
TEST_F(StateStoreTest, AFileOfTheFirstVersionOpensAndGainsTheListedFlag) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE candidates(address INTEGER NOT NULL, port INTEGER NOT "
          "NULL, known_by INTEGER NOT NULL, name TEXT NOT NULL, first_seen "
          "INTEGER NOT NULL, last_heartbeat INTEGER NOT NULL, last_answer "
          "INTEGER NOT NULL, last_reply BLOB, PRIMARY KEY(address, port)) "
          "WITHOUT ROWID;"
          "INSERT INTO candidates VALUES (167772161, 27001, 2, 'old', 1, 2, 3, "
          "x'5c615c62');"
          "PRAGMA application_id=1836281203; PRAGMA user_version=1;",
          nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::string error;
  auto store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  std::vector<StoredServer> servers = store->LoadServers(&error);
  ASSERT_EQ(servers.size(), 1u) << error;
  EXPECT_EQ(servers[0].name, "old");
  EXPECT_FALSE(servers[0].listed);
  servers[0].listed = true;
  StateBatch batch;
  batch.Upsert(servers[0]);
  ASSERT_TRUE(store->Write(batch, &error)) << error;
  store.reset();
  store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  servers = store->LoadServers(&error);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].listed);
}

TEST_F(StateStoreTest, AFileThatIsNotItsDatabaseIsRefusedAndLeftAlone) {
  const std::string text = "game.example.net:27001\nnot a database\n";
  std::ofstream(path_) << text;
  std::string error;
  EXPECT_EQ(StateStore::Open(path_, &error), nullptr);
  EXPECT_NE(error.find(path_), std::string::npos) << error;
  EXPECT_NE(error.find("not an ms-master state database"), std::string::npos)
      << error;
  std::stringstream after;
  after << std::ifstream(path_).rdbuf();
  EXPECT_EQ(after.str(), text);

  // Another program's database: refused too.
  const std::string other = folder_ + "/other.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(StateStore::Open(other, &error), nullptr);
  EXPECT_NE(error.find("another program"), std::string::npos) << error;
}

// A state file that is a symbolic link (to another program's empty file,
// say) is refused and the file it leads to left as it was, unless the
// operator said to follow it.
TEST_F(StateStoreTest, ASymbolicLinkIsFollowedOnlyWhenAskedTo) {
  const std::string target = folder_ + "/someone-elses";
  std::ofstream(target).close();
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  std::string error;
  EXPECT_EQ(StateStore::Open(path_, &error), nullptr);
  EXPECT_NE(error.find(path_ + " is a symbolic link"), std::string::npos)
      << error;
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(StateFileProblem(path_, {}), error);

  EXPECT_NE(StateStore::Open(path_, &error, true), nullptr) << error;
  EXPECT_GT(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(StateFileProblem(path_, {}, true), "");
}

// Another program's database is refused even before it has a table: its
// mark (application_id) or its version is not this master's. The file is
// left as it was.
TEST_F(StateStoreTest, AnotherProgramsDatabaseIsRefusedEvenWithoutTables) {
  struct Case {
    const char* name;
    const char* sql;
  } const cases[] = {
      {"marked", "PRAGMA application_id=305419896"},
      {"versioned", "PRAGMA user_version=7"},
      {"tables", "CREATE TABLE t(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_ + "/" + c.name + ".db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_EQ(StateStore::Open(path, &error), nullptr);
    EXPECT_NE(error.find(path + " is a database of another program"),
              std::string::npos)
        << error;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT count(*) FROM sqlite_master) || ' ' ||"
                       " (SELECT application_id FROM pragma_application_id)"
                       " || ' ' || (SELECT user_version FROM "
                       "pragma_user_version)",
                       -1, &tables, nullptr);
    ASSERT_EQ(sqlite3_step(tables), SQLITE_ROW);
    const std::string left =
        reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    sqlite3_finalize(tables);
    sqlite3_close(db);
    const std::string expected = std::string(c.name) == "marked"
                                     ? "0 305419896 0"
                                 : std::string(c.name) == "versioned" ? "0 0 7"
                                                                      : "1 0 0";
    EXPECT_EQ(left, expected);
  }
}

// Bytes over the pages after the first: the tables' pages, the header
// intact.
void Damage(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  ASSERT_GT(size, 3 * 4096) << "a file of a few pages";
  const std::string junk(static_cast<std::size_t>(size - 4096), '\x5A');
  file.seekp(4096);
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A damaged file is refused at open with a sentence naming it and what to
// do; one damaged under an open store makes its next write fail as damaged,
// not as a disk that is full.
TEST_F(StateStoreTest, ADamagedFileIsRefusedAtOpenAndToldWhenFoundLater) {
  std::string error;
  {
    auto store = StateStore::Open(path_, &error);
    ASSERT_NE(store, nullptr) << error;
    StateBatch batch;
    for (std::uint32_t i = 1; i <= 2000; ++i) batch.Upsert(Server(i));
    ASSERT_TRUE(store->Write(batch, &error)) << error;
    EXPECT_FALSE(store->damaged());
  }  // closed: everything is in the file itself
  const std::string good = folder_ + "/good.db";
  std::system(("cp '" + path_ + "' '" + good + "'").c_str());
  Damage(path_);
  EXPECT_EQ(StateStore::Open(path_, &error), nullptr);
  EXPECT_NE(error.find(path_ + " is damaged"), std::string::npos) << error;
  EXPECT_NE(error.find("move it aside"), std::string::npos) << error;

  auto store = StateStore::Open(good, &error);
  ASSERT_NE(store, nullptr) << error;
  Damage(good);
  // Another connection's write makes the store read the file again.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(good.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  StateBatch more;
  more.Upsert(Server(2001));
  EXPECT_FALSE(store->Write(more, &error));
  EXPECT_TRUE(store->damaged()) << error;
}

// A disk that fills up while the master runs: a real one, a small tmpfs in
// a mount namespace of the test's own. The write fails whole, what was
// stored before stays, and the same batch succeeds once there is room.
TEST_F(StateStoreTest, AWriteToAFullDiskFailsWholeAndSucceedsLater) {
  if (!ms::testing::EnterPrivateMounts())
    GTEST_SKIP() << ms::testing::NoPrivateMounts();
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  std::string error;
  auto store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  StateBatch first;
  first.Upsert(Server(1));
  ASSERT_TRUE(store->Write(first, &error)) << error;

  // Fill the disk to the last byte.
  const std::string filler = folder_ + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  StateBatch big;
  for (std::uint32_t i = 2; i < 3000; ++i) big.Upsert(Server(i));
  EXPECT_FALSE(store->Write(big, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(store->LoadServers(&error).size(), 1u) << "all or nothing";

  ::unlink(filler.c_str());
  EXPECT_TRUE(store->Write(big, &error)) << error;
  store.reset();
  store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->LoadServers(&error).size(), 2999u);
}

// kill -9 at any moment: the database opens, passes its integrity check,
// and holds every batch whose commit had returned.
TEST_F(StateStoreTest, AMasterKilledMidWriteLeavesAWholeDatabase) {
  for (int round = 0; round < 5; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      std::string error;
      auto store = StateStore::Open(path_, &error);
      if (!store) ::_exit(1);
      for (std::uint32_t n = 1;; ++n) {
        StateBatch batch;
        for (std::uint32_t i = 0; i < 200; ++i) {
          StoredServer s = Server(i);
          s.last_answer_ms = static_cast<std::int64_t>(n);
          batch.Upsert(s);
          batch.samples.push_back(
              {s.endpoint, {static_cast<std::int64_t>(n), 1, 1}});
        }
        if (!store->Write(batch, &error)) ::_exit(2);
        if (::write(progress[1], &n, sizeof n) != sizeof n) ::_exit(3);
      }
    }
    ::close(progress[1]);
    std::uint32_t committed = 0;
    std::uint32_t n = 0;
    // Let it write a while, at a moment that differs each round.
    for (int reads = 0; reads < 20 + round * 13; ++reads)
      if (::read(progress[0], &n, sizeof n) == sizeof n) committed = n;
    ::kill(child, SIGKILL);
    while (::read(progress[0], &n, sizeof n) == sizeof n) committed = n;
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)),
                 "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    std::string error;
    auto store = StateStore::Open(path_, &error);
    ASSERT_NE(store, nullptr) << error;
    const std::vector<StoredServer> servers = store->LoadServers(&error);
    ASSERT_EQ(servers.size(), 200u);
    EXPECT_GE(servers[0].last_answer_ms, committed);
  }
}

TEST(HistoryThinningTest, KeepsAtMostOneSamplePerPeriodPerServer) {
  HistoryThinning thinning(kHistoryThinningMs);
  const Endpoint a{1, 1};
  const Endpoint b{2, 2};
  int kept_a = 0;
  int kept_b = 0;
  // A probe answered every 30 s for a day, by two servers.
  for (std::int64_t t = 0; t < 24 * 3600 * 1000; t += 30000) {
    kept_a += thinning.Keep(a, t);
    kept_b += thinning.Keep(b, t + 7000);
  }
  EXPECT_EQ(kept_a, 24 * 12);
  EXPECT_EQ(kept_b, 24 * 12);
  thinning.Forget(a);
  EXPECT_TRUE(thinning.Keep(a, 24 * 3600 * 1000)) << "a returning server";
}

// Batches not written yet merge: a server's newer state wins (a removal
// over an update, an update over a removal), samples and totals add up and
// only the newest samples are held beyond the cap; the removal's history
// goes from the file with it.
TEST_F(StateStoreTest, UnwrittenBatchesMergeNewestFirstUnderTheCap) {
  const Endpoint a = Server(1).endpoint;
  const Endpoint b = Server(2).endpoint;
  StateBatch older;
  older.Upsert(Server(1));
  older.Remove(b);
  older.samples = {{a, {1, 1, 1}}, {b, {2, 2, 2}}, {a, {3, 3, 3}}};
  older.totals = {{60000, 1, 1}};
  older.keep_since_ms = 2;
  StateBatch newer;
  newer.Remove(a);
  StoredServer renamed = Server(2);
  renamed.name = "back again";
  newer.Upsert(renamed);
  newer.samples = {{b, {4, 4, 4}}, {b, {5, 5, 5}}};
  newer.totals = {{120000, 2, 2}};
  newer.keep_since_ms = 1;
  older.Add(std::move(newer), /*max_samples=*/3);

  ASSERT_EQ(older.servers.size(), 2u);
  EXPECT_FALSE(older.servers.at(a).has_value());
  ASSERT_TRUE(older.servers.at(b).has_value());
  EXPECT_EQ(older.servers.at(b)->name, "back again");
  std::vector<std::int64_t> kept;
  for (const auto& [endpoint, sample] : older.samples)
    kept.push_back(sample.at_ms);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{3, 4, 5})) << "the oldest go";
  EXPECT_EQ(older.totals.size(), 2u);
  EXPECT_EQ(older.keep_since_ms, 2);

  std::string error;
  auto store = StateStore::Open(path_, &error);
  ASSERT_NE(store, nullptr) << error;
  StateBatch first;
  first.Upsert(Server(1));
  first.samples = {{a, {0, 9, 9}}};
  ASSERT_TRUE(store->Write(first, &error)) << error;
  ASSERT_TRUE(store->Write(older, &error)) << error;
  const std::vector<StoredServer> servers = store->LoadServers(&error);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].endpoint, b);
  EXPECT_TRUE(store->History(a, 0, &error).empty())
      << "a removed server's history, old and new, is gone";
  EXPECT_EQ(store->History(b, 0, &error).size(), 2u)
      << "4 and 5; the batch kept history from 2 on";
}

// One projection from a registry's server to what is stored: its steady
// times told in wall-clock time, the first sighting kept from before, and
// a change in what a restart needs noticed, a few seconds' drift not.
TEST(StoredServerTest, ProjectionTellsWallTimesAndWhatChanged) {
  ServerState server;
  server.endpoint = {0x0A000001u, 27001};
  server.known.by = kByHeartbeat | kByPeer;
  server.name = "one";
  server.known.first_seen_ms = 1000;
  server.known.last_heartbeat_ms = 4000;
  server.answers.last_seen_ms = -1;
  server.list.last_reply = "\\hostname\\one";
  server.list.listed = true;
  constexpr std::int64_t kBoot = 1'700'000'000'000;  // wall time at steady 0
  const auto at = [](std::int64_t steady_ms) {
    ClockPair clocks;
    clocks.steady_ms = steady_ms;
    clocks.wall_ms = kBoot + steady_ms;
    return clocks;
  };
  ClockPair now = at(5000);
  const StoredServer fresh = ToStored(server, now, nullptr);
  EXPECT_EQ(fresh.endpoint, server.endpoint);
  EXPECT_EQ(fresh.known_by, server.known.by);
  EXPECT_EQ(fresh.name, "one");
  EXPECT_EQ(fresh.last_reply, server.list.last_reply);
  EXPECT_TRUE(fresh.listed);
  EXPECT_EQ(fresh.first_seen_ms, now.wall_ms - 4000);
  EXPECT_EQ(fresh.last_heartbeat_ms, now.wall_ms - 1000);
  EXPECT_EQ(fresh.last_answer_ms, -1) << "never stays never";

  StoredServer before = fresh;
  before.first_seen_ms = 42;  // from an earlier run
  EXPECT_EQ(ToStored(server, now, &before).first_seen_ms, 42);

  server.known.last_heartbeat_ms = 5000;  // a second later: not worth a write
  EXPECT_FALSE(StoredChanged(fresh, ToStored(server, at(6000), &fresh)));
  server.known.last_heartbeat_ms = 4000 + kStoredTimeSlackMs;
  EXPECT_TRUE(StoredChanged(
      fresh, ToStored(server, at(5000 + kStoredTimeSlackMs), &fresh)));
  for (auto change : std::vector<void (*)(ServerState&)>{
           [](ServerState& s) { s.list.listed = false; },
           [](ServerState& s) { s.name = "renamed"; },
           [](ServerState& s) { s.known.by = kByPeer; },
           [](ServerState& s) { s.answers.last_seen_ms = 5500; },
       }) {
    ServerState changed = server;
    now = at(6000);
    changed.known.last_heartbeat_ms = 4000;
    change(changed);
    EXPECT_TRUE(StoredChanged(fresh, ToStored(changed, now, &fresh)));
  }
}

}  // namespace
}  // namespace ms_master
