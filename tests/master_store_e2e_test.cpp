// ms-master's state file, for real over loopback: a restart that lists
// what was known, a full disk (a tmpfs in mounts of the test's own), and
// damaged, foreign, deleted or truncated files and a wrong place for them.
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>

#include <sqlite3.h>

#include "support/master_fixture.h"

namespace ms::testing {
namespace {

// The tests have mounts of their own to fill a disk in.
[[maybe_unused]] const bool kMounts = AskForPrivateMounts();

class StoreE2eTest : public MasterFixture {};

// What a master said when it would not start (status 1), or "started".
std::string StartRefusal(const std::vector<std::string>& argv) {
  std::vector<std::string> timed = {"/usr/bin/timeout", "3"};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const Finished run = RunProgram(timed);
  return run.status == 1 ? run.out + run.err : "started";
}

// A state file the master made and stopped with: some candidates in it.
void MakeStateFile(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA application_id=1836281203; PRAGMA user_version=1;"
      "CREATE TABLE candidates(address INTEGER NOT NULL, port INTEGER NOT "
      "NULL, known_by INTEGER NOT NULL, name TEXT NOT NULL, first_seen "
      "INTEGER NOT NULL, last_heartbeat INTEGER NOT NULL, last_answer INTEGER "
      "NOT NULL, last_reply BLOB, PRIMARY KEY(address, port)) WITHOUT ROWID;"
      "BEGIN;";
  for (int i = 0; i < 2000; ++i)
    sql += "INSERT INTO candidates VALUES(" + std::to_string(0x7F020000 + i) +
           ", 27000, 2, 'x', 0, 0, 0, randomblob(40));";
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Killed outright and started again with its state file, the master lists
// what it knew before any new heartbeat comes (here none can: heartbeats
// are off). A file that is not its database is refused at start.
TEST_F(StoreE2eTest, ARestartWithItsStateListsTheServersAgain) {
  ASSERT_TRUE(StartHeartbeatMaster({"--state", state_}));
  MockGameServers servers({Server(2), Server(3), Server(4)});
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  const std::set<std::string> all = {Address(2), Address(3), Address(4)};
  ASSERT_TRUE(ListBecomes(kMasterPort, all, 3));
  // The first batch goes within 5 s.
  const auto end = Clock::now() + std::chrono::seconds(8);
  while (Metric("ms_master_state_writes_total") < 1 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  ASSERT_EQ(::kill(master_->pid(), SIGKILL), 0);
  master_->Stop(2000);
  master_ = Master(kMasterPort, kHttpPort,
                   {"--heartbeat-listen", "off", "--state", state_});
  ASSERT_TRUE(master_->started());
  // The whole list from the first request on: what was listed when it
  // stopped, not what has answered so far.
  EXPECT_EQ(MasterListAt(kMasterPort), all) << master_->first_output();
  EXPECT_NE(master_->first_output().find("3 of them listed when it stopped"),
            std::string::npos)
      << master_->first_output();
  EXPECT_EQ(Refresh(), all);
  EXPECT_NE(master_->first_output().find("3 servers stored"), std::string::npos)
      << master_->first_output();
  // What it learned before the kill is the page's history now: a server's
  // own chart comes from the state file.
  const std::string history =
      HttpGetAt(kHttpPort, "/servers/" + Address(3) + ".json");
  EXPECT_NE(history.find("\"address\":\"" + Address(3) + "\""),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("\"samples\":[{\"at\":"), std::string::npos)
      << history;
  EXPECT_NE(history.find("\"uptime_percent\":"), std::string::npos) << history;
  EXPECT_NE(
      HttpGetAt(kHttpPort, "/servers/10.0.0.1:1.json").find("\"samples\":[]"),
      std::string::npos)
      << "a server it never heard of has no samples";
  master_.reset();

  // Without a state file there is no history to give.
  master_ = Master(kMasterPort, kHttpPort, {"--heartbeat-listen", "off"});
  ASSERT_TRUE(master_->started());
  EXPECT_NE(HttpGetAt(kHttpPort, "/servers/" + Address(3) + ".json")
                .find("no history is kept"),
            std::string::npos);
  master_.reset();

  const std::string text = (folder_ / "notes.txt").string();
  std::ofstream(text) << "these are my notes, not a database\n";
  const Finished refused = RunProgram(
      {MS_MASTER_PATH, "--listen", "127.0.0.1:" + std::to_string(kMasterPort),
       "--heartbeat-listen", "off", "--state", text});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(text + " is not an ms-master state database"),
            std::string::npos)
      << refused.err;
  std::ifstream kept(text);
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, "these are my notes, not a database");
}

// The disk under the state file fills while the master runs (a small tmpfs
// of the test's own): one log line, the list still served from memory, and
// once there is room again what it kept is written: killed and restarted,
// it lists every server again.
TEST_F(StoreE2eTest, AFullDiskCostsALogLineAndWhatWasKeptIsWrittenLater) {
  if (!HavePrivateMounts()) GTEST_SKIP() << WhyNoPrivateMounts();
  const std::string disk = (folder_ / "disk").string();
  std::filesystem::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string state = disk + "/state.db";
  ASSERT_TRUE(StartHeartbeatMaster({"--state", state}));

  const std::string filler = disk + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  std::vector<GameServer> many;
  std::set<std::string> all;
  for (std::uint32_t octet = 10; octet < 70; ++octet) {
    many.push_back(Server(octet));
    all.insert(Address(octet));
  }
  MockGameServers servers(many);
  ASSERT_TRUE(servers.ready());
  HeartbeatFromEach(servers);
  ASSERT_TRUE(ListBecomes(kMasterPort, all, 3));
  EXPECT_EQ(Refresh(), all) << "served from memory";

  // Two batches fail (they are 5 s apart); the log says so once.
  const auto end = Clock::now() + std::chrono::seconds(14);
  while (Metric("ms_master_state_write_failures_total") < 2 &&
         Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(Metric("ms_master_state_write_failures_total"), 2);
  master_->WaitForOutput("cannot write", 2, 200);
  const std::string& said = master_->first_output();
  const std::size_t first = said.find("cannot write " + state + ": ");
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("cannot write", first + 1), std::string::npos) << said;
  EXPECT_EQ(MasterListAt(kMasterPort), all);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(master_->WaitForOutput("again: caught up", 1, 8000))
      << master_->first_output();
  ASSERT_EQ(::kill(master_->pid(), SIGKILL), 0);
  master_->Stop(2000);
  master_ = Master(kMasterPort, kHttpPort,
                   {"--heartbeat-listen", "off", "--state", state});
  ASSERT_TRUE(master_->started());
  EXPECT_TRUE(ListBecomes(kMasterPort, all, 2)) << master_->first_output();
  EXPECT_NE(master_->first_output().find("60 servers stored"),
            std::string::npos)
      << master_->first_output();
  master_.reset();
}

// A damaged state file, and another program's database with no tables
// yet, are refused at start with a sentence naming the file, and left as
// they were.
TEST_F(StoreE2eTest, ADamagedOrForeignStateFileIsRefusedAtStart) {
  WriteServers(Line(2));
  const std::string damaged = (folder_ / "damaged.db").string();
  MakeStateFile(damaged);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(8192, '\x5A');
    file.seekp(8192);
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string foreign = (folder_ / "foreign.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA application_id=305419896", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    std::string path;
    std::string said;
  } const cases[] = {
      {damaged, damaged + " is damaged (SQLite finds: "},
      {foreign, foreign + " is a database of another program"},
  };
  for (const Case& c : cases) {
    std::ifstream before_in(c.path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)),
                             std::istreambuf_iterator<char>());
    const std::string said = StartRefusal(
        {MasterPath(), "--servers", servers_file_, "--listen",
         "127.0.0.1:" + std::to_string(kMasterPort), "--state", c.path});
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    std::ifstream after_in(c.path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)),
                            std::istreambuf_iterator<char>());
    EXPECT_TRUE(before == after) << c.path << " was changed";
  }
}

// What is wrong with a state file's place is said: the folder is missing,
// the file belongs to another user, the user the master runs as cannot
// write in the folder. Started as root, the files it makes are handed to
// --user, and a later start as that user works.
TEST_F(StoreE2eTest, StateFileErrorsSayWhatIsWrong) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  WriteServers(Line(2));
  const std::string listen = "127.0.0.1:" + std::to_string(kMasterPort);
  const std::filesystem::path mine = folder_ / "nobody";
  std::filesystem::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  const std::string owned = (mine / "owned.db").string();
  std::ofstream(owned).close();
  ASSERT_EQ(::chown(owned.c_str(), 4242, 4242), 0);
  const std::string missing = (folder_ / "no-such-folder" / "s.db").string();
  struct Case {
    std::vector<std::string> argv;
    std::string said;
  } const cases[] = {
      {{MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        missing},
       "the folder " + (folder_ / "no-such-folder").string() +
           " of the state file " + missing + " does not exist"},
      {{MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        owned},
       owned + " belongs to user #4242, and ms-master runs as nobody"},
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        MasterPath(), "--servers", servers_file_, "--listen", listen, "--state",
        (folder_ / "s.db").string()},
       "nobody, the user ms-master runs as, cannot write in " +
           folder_.string()},
  };
  for (const Case& c : cases)
    EXPECT_NE(StartRefusal(c.argv).find(c.said), std::string::npos)
        << StartRefusal(c.argv);
  // Made as root, handed to nobody; then nobody starts with them.
  const std::string made = (mine / "made.db").string();
  ASSERT_TRUE(StartMaster({"--state", made}));
  master_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((made + suffix).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, 65534u) << made << suffix;
    }
  }
  const std::string said =
      StartRefusal({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", MasterPath(), "--servers", servers_file_,
                    "--listen", listen, "--state", made});
  EXPECT_EQ(said, "started");
}

// --state naming a symbolic link to another program's empty file: the
// master does not start, says why, and the file stays empty; with
// --state-follow-link it starts and keeps its state there.
TEST_F(StoreE2eTest, AStateFileThatIsALinkIsRefusedUnlessFollowed) {
  WriteServers(Line(2));
  const std::string target = (folder_ / "another-programs.conf").string();
  std::ofstream(target).close();
  const std::string link = (folder_ / "state.db").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string said = StartRefusal(
      {MasterPath(), "--servers", servers_file_, "--listen",
       "127.0.0.1:" + std::to_string(kMasterPort), "--state", link});
  EXPECT_NE(said.find(link + " is a symbolic link"), std::string::npos) << said;
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  ASSERT_TRUE(StartMaster({"--state", link, "--state-follow-link"}));
  master_.reset();
  EXPECT_GT(std::filesystem::file_size(target), 0u);
}

// The state file deleted under a running master is noticed and made
// again, with every candidate; one truncated is said, and on /metrics.
TEST_F(StoreE2eTest, AStateFileDeletedOrTruncatedUnderTheMasterIsNoticed) {
  MockGameServers servers({Server(2), Server(3)});
  WriteServers(Line(2) + Line(3));
  const std::filesystem::path mine = folder_ / "state";
  std::filesystem::create_directories(mine);
  // Started as root the master serves as nobody, who must own its folder.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  }
  const std::string path = (mine / "s.db").string();
  ASSERT_TRUE(StartMaster({"--state", path}));
  ASSERT_TRUE(MasterListBecomes({Address(2), Address(3)}, 5));
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path + suffix);
  EXPECT_TRUE(master_->WaitForOutput(
      path + " was deleted while the master ran: made again", 1, 12000))
      << master_->first_output();
  master_.reset();  // its last batch written
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM candidates", -1, &count,
                     nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(db);

  ASSERT_TRUE(StartMaster({"--state", path}));
  std::filesystem::resize_file(path, 0);
  EXPECT_TRUE(master_->WaitForOutput(path + " was truncated while the master "
                                            "ran",
                                     1, 12000))
      << master_->first_output();
  EXPECT_EQ(Metric("ms_master_state_file_damaged"), 1);
}

}  // namespace
}  // namespace ms::testing
