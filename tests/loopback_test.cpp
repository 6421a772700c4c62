// The built library over real loopback sockets, loaded by name as a host
// loads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/master_list.h"
#include "discovery/status_sweep.h"
#include "module/refresh.h"
#include "module/server_table.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/record_cases.h"
#include "support/status_reply.h"
#include "trace/trace.h"
#include "trace/trace_records.h"

namespace ms::testing {
namespace {

bool g_private_network = false;

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.loaded()) << library_.error();
    ASSERT_EQ(library_.error(), "");
  }

  // n servers on 127.0.0.2 and up, each answering with reply.
  static std::vector<GameServer> Servers(int n, const std::string& reply) {
    std::vector<GameServer> servers;
    for (int i = 0; i < n; ++i)
      servers.push_back({0x7F000002u + static_cast<std::uint32_t>(i),
                         static_cast<std::uint16_t>(27001 + i),
                         reply + "\\hostport\\" + std::to_string(27001 + i),
                         0});
    return servers;
  }

  LoadedLibrary library_{MS_CLIENT_LIBRARY_PATH};
};

TEST_F(LoopbackTest, ExportsAnswerBeforeAnyRefresh) {
  EXPECT_EQ(library_.VerifyNolkVersion(), 0);
  ServerRecord record;
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(library_.GetServerInfo(&record), 1);
  EXPECT_EQ(static_cast<unsigned char>(record.hostname[0]), 0x5A);
  char id[13];
  ASSERT_EQ(library_.GetPlayerID(id), 0);
  EXPECT_EQ(std::strlen(id), 12u);
  EXPECT_EQ(std::string(id + 8), "FFFF");
}

TEST_F(LoopbackTest, FullRefreshOf128ServersEndsAsSoonAsAllAnswered) {
  MockGameServers servers(Servers(128, "\\hostname\\Loop\\mapname\\dm1"));
  ASSERT_TRUE(servers.ready());
  MockMaster master({servers.ListMessage(), "", 0, 0, MasterEnd::kStaySilent});
  ASSERT_TRUE(master.listening());

  const auto start = Clock::now();
  ASSERT_EQ(library_.Reset(), 0);
  const long long wall_ms = MsSince(start);
  EXPECT_EQ(master.last_request(), "001");
  EXPECT_EQ(servers.queries_seen(), 128);

  const std::vector<ServerRecord> records = library_.ReadAll();
  ASSERT_EQ(records.size(), 128u);
  std::set<std::string> addresses;
  for (const ServerRecord& r : records) {
    EXPECT_STREQ(r.hostname, "Loop");
    EXPECT_STREQ(r.mapname, "dm1");
    addresses.insert(r.address);
    // Each server on its own address, answering with its own port.
    const unsigned last_octet =
        static_cast<unsigned>(std::stoi(std::string(r.address).substr(8)));
    EXPECT_EQ(r.hostport, 27001 + last_octet - 2) << r.address;
    EXPECT_GE(r.ping, 0);
  }
  EXPECT_EQ(addresses.size(), 128u);
  EXPECT_EQ(*addresses.begin(), "127.0.0.10");  // sorted as text
  // All answered: collecting ended long before its 1200 ms window.
  EXPECT_LT(wall_ms, 1000);
}

TEST_F(LoopbackTest, InstantFullRepliesFromEveryServerAreNeverLost) {
  // 128 servers answering at once with 16-player replies (about 1.5 KB):
  // the replies pile up while queries are still going out.
  const std::string reply = TypicalStatusReply();
  ASSERT_GT(reply.size(), 1000u);
  MockGameServers servers(Servers(128, reply));
  ASSERT_TRUE(servers.ready());
  MockMaster master({servers.ListMessage(), "", 0, 0, MasterEnd::kStaySilent});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto start = Clock::now();
    ASSERT_EQ(library_.Reset(), 0);
    EXPECT_LT(MsSince(start), 1000);
    const std::vector<ServerRecord> records = library_.ReadAll();
    ASSERT_EQ(records.size(), 128u);
    for (const ServerRecord& r : records) {
      ASSERT_STREQ(r.players[15].name, "Player Number 15 [clan]");
    }
  }
}

// What the host receives, every byte of it, over real sockets: the same
// cases as the scripted sweep's. Only ping is measured, so it is taken from
// the record after checking it lies in the window.
TEST_F(LoopbackTest, RecordsAreTheirRepliesByteForByte) {
  const std::vector<RecordCase> cases = RecordCases();
  // Queried (and so mostly answering) longest address first, then shortest
  // first: see record_bytes_test.cpp.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<GameServer> game_servers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const RecordCase& c = cases[round % 2 ? cases.size() - 1 - i : i];
      game_servers.push_back(
          {c.sender, static_cast<std::uint16_t>(27001 + i), c.reply, 0});
    }
    MockGameServers servers(game_servers);
    ASSERT_TRUE(servers.ready());
    MockMaster master({servers.ListMessage()});
    ASSERT_TRUE(master.listening());
    PoisonStack();
    ASSERT_EQ(library_.Reset(), 0);
    std::vector<ServerRecord> delivered;
    for (int call = 0; call < 10; ++call) {
      ServerRecord record;
      std::memset(&record, 0x5A, sizeof record);
      const int32_t answer = library_.GetServerInfo(&record);
      delivered.push_back(record);
      if (answer == 1) break;
    }
    // The servers' records in the order they answered, then two empty ones.
    ASSERT_EQ(delivered.size(), cases.size() + 2);
    ServerRecord zero;
    std::memset(&zero, 0, sizeof zero);
    for (std::size_t i = cases.size(); i < delivered.size(); ++i)
      EXPECT_EQ(RecordDiff(zero, delivered[i]), "") << "call " << i + 1;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const ServerRecord& got = delivered[i];
      const std::string address(got.address,
                                strnlen(got.address, sizeof got.address));
      seen.insert(address);
      const RecordCase* match = nullptr;
      for (const RecordCase& c : cases)
        if (address == c.expected.address) match = &c;
      ASSERT_NE(match, nullptr) << "no case for " << address;
      SCOPED_TRACE(match->what);
      EXPECT_GE(got.ping, 0);
      EXPECT_LT(got.ping, 1200);
      ServerRecord expected = match->expected;
      expected.ping = got.ping;
      const std::string diff = RecordDiff(expected, got);
      EXPECT_TRUE(diff.empty()) << diff;
    }
    EXPECT_EQ(seen.size(), cases.size());
  }
}

TEST_F(LoopbackTest, MasterWithoutAListLeavesTheTable) {
  MockGameServers servers(Servers(3, "\\hostname\\Kept"));
  {
    MockMaster master({servers.ListMessage()});
    ASSERT_EQ(library_.Reset(), 0);
    ASSERT_EQ(library_.ReadAll().size(), 3u);
  }
  {
    MockMaster master({"", "", 0, 0, MasterEnd::kClose});
    EXPECT_EQ(library_.Reset(), 0);
    EXPECT_EQ(library_.ReadAll().size(), 3u);  // from the start again
  }
  {
    MockMaster master({"", "", 0, 0, MasterEnd::kReset});
    EXPECT_EQ(library_.Reset(), 2);
    EXPECT_EQ(library_.ReadAll().size(), 3u);
  }
  // Nobody listening: connecting fails.
  EXPECT_EQ(library_.Reset(), 4);
  EXPECT_EQ(library_.ReadAll().size(), 3u);
}

TEST_F(LoopbackTest, SilentMasterEndsAfterThreeSeconds) {
  MockMaster master({"", "", 0, 0, MasterEnd::kStaySilent});
  const auto start = Clock::now();
  EXPECT_EQ(library_.Reset(), 0);
  const long long wall_ms = MsSince(start);
  EXPECT_GE(wall_ms, 3000);
  EXPECT_LT(wall_ms, 4500);
}

TEST_F(LoopbackTest, EmptyListEmptiesTheTable) {
  MockMaster master({"101\x01\x01\x02"});
  EXPECT_EQ(library_.Reset(), 0);
  ServerRecord record;
  EXPECT_EQ(library_.GetServerInfo(&record), 1);
}

// A datagram socket of the test's own on 127.0.0.1, on a port the system
// picks (no fixed address), that gives up a read after three seconds.
struct BoundUdp {
  BoundUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    port = ntohs(sa.sin_port);
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~BoundUdp() { ::close(fd); }
  BoundUdp(const BoundUdp&) = delete;
  BoundUdp& operator=(const BoundUdp&) = delete;

  int fd = -1;
  std::uint16_t port = 0;
};

// Over real sockets each record is told from its sender's port: two
// servers on one address, answering in the reverse order of the queries.
TEST(RealSweepTest, RepliesAreToldApartByTheirSendersPort) {
  const BoundUdp first, second;
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  std::thread servers([&] {
    sockaddr_in asker[2] = {};
    const BoundUdp* both[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
      char query[64];
      socklen_t length = sizeof asker[i];
      ::recvfrom(both[i]->fd, query, sizeof query, 0,
                 reinterpret_cast<sockaddr*>(&asker[i]), &length);
    }
    for (int i : {1, 0}) {
      const std::string reply =
          i == 0 ? "\\hostname\\first" : "\\hostname\\second";
      ::sendto(both[i]->fd, reply.data(), reply.size(), 0,
               reinterpret_cast<const sockaddr*>(&asker[i]), sizeof asker[i]);
    }
  });
  Platform& platform = SystemPlatform();
  ASSERT_EQ(platform.StartUp(), 0);
  const std::vector<ListedServer> asked = {{0x7F000001, first.port},
                                           {0x7F000001, second.port}};
  auto table = std::make_unique<ServerTable>();
  Trace off(platform);
  const std::optional<SweepResult> swept = QueryServers(
      platform, asked, table->slots, platform.CounterFrequency(), off);
  platform.CleanUp();
  servers.join();
  ASSERT_TRUE(swept.has_value());
  ASSERT_EQ(swept->count, 2);
  EXPECT_STREQ(table->slots[0].hostname, "second");
  EXPECT_EQ(swept->source[0], 1);
  EXPECT_STREQ(table->slots[1].hostname, "first");
  EXPECT_EQ(swept->source[1], 0);
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

std::string ReadWhole(const std::filesystem::path& path);

// True when the trace has a line about master with that outcome (nullopt:
// a note) whose detail begins with detail.
bool HasMasterLine(const std::string& text, std::string_view master,
                   std::optional<MasterOutcome> outcome,
                   std::string_view detail) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<TraceRecord> record = ReadRecord(line);
    const MasterRecord* about =
        record ? std::get_if<MasterRecord>(&*record) : nullptr;
    if (about && about->master == master && about->outcome == outcome &&
        about->detail.substr(0, detail.size()) == detail)
      return true;
  }
  return false;
}

// A master whose address drops every connection attempt, as a dead
// master's address does: a firewall rule in the test's own network
// namespace. Alone, the connection must give up at its limit. Named before
// a live master, it costs a quarter of a second, not its limit: the live
// master is asked after 250 ms and its connection carries the exchange.
// And the library, still loaded, asks a master that failed lately after
// the others.
// A frozen master (its process stopped: the connection is made, nothing
// comes) named first of three costs a quarter of a second, not the 3 s
// window: it is passed over and the next master's list is used.
TEST(PrivateNetworkTest, AFrozenMasterIsPassedOverForTheNext) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
  LoadedLibrary library(MS_CLIENT_LIBRARY_PATH);
  ASSERT_TRUE(library.loaded()) << library.error();
  MockGameServers servers({{0x7F000002u, 27003, "\\hostname\\Alive", 0}});
  ASSERT_TRUE(servers.ready());
  MasterScript frozen;
  frozen.end = MasterEnd::kStaySilent;
  MockMaster first(frozen, 28941);
  MockMaster live({servers.ListMessage()}, 28942);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(live.listening());
  const std::filesystem::path trace =
      std::filesystem::temp_directory_path() /
      ("ms_frozen_" + std::to_string(::getpid()));
  ScopedVariable traced("MS_CLIENT_TRACE", trace.string());
  ScopedVariable masters("MS_CLIENT_MASTER",
                         "127.0.0.1:28941, 127.0.0.1:28942, 127.0.0.1:28943");
  const auto start = Clock::now();
  EXPECT_EQ(library.Reset(), 0);
  EXPECT_LT(MsSince(start), 2000) << "the frozen master held the refresh";
  const std::vector<ServerRecord> records = library.ReadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].hostname, "Alive");
  const std::string text = ReadWhole(trace);
  EXPECT_TRUE(
      HasMasterLine(text, "127.0.0.1:28941", MasterOutcome::kQuiet, "for "))
      << text;
  std::filesystem::remove(trace);
}

TEST(PrivateNetworkTest, ABlackholedMasterGivesUpWithinItsLimit) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
  ASSERT_EQ(std::system("iptables -A INPUT -p tcp --dport 28931 -j DROP && "
                        "iptables -A INPUT -p tcp --dport 28937 -j DROP"),
            0)
      << "iptables is needed (scripts/deps.sh installs it)";
  LoadedLibrary library(MS_CLIENT_LIBRARY_PATH);
  ASSERT_TRUE(library.loaded()) << library.error();

  {
    ScopedVariable master("MS_CLIENT_MASTER", "127.0.0.1:28931");
    const auto start = Clock::now();
    EXPECT_EQ(library.Reset(), 4);
    const long long wall_ms = MsSince(start);
    EXPECT_GE(wall_ms, 2900);
    EXPECT_LT(wall_ms, 6000);
  }

  MockGameServers servers({{0x7F000002u, 27001, "\\hostname\\Alive", 0}});
  ASSERT_TRUE(servers.ready());
  MockMaster live({servers.ListMessage()}, 28932);
  ASSERT_TRUE(live.listening());
  const std::filesystem::path trace =
      std::filesystem::temp_directory_path() /
      ("ms_stagger_" + std::to_string(::getpid()));
  ScopedVariable traced("MS_CLIENT_TRACE", trace.string());
  {
    // 28937 has never failed: it is asked first, and left after 250 ms.
    ScopedVariable masters("MS_CLIENT_MASTER",
                           "127.0.0.1:28937, 127.0.0.1:28932");
    const auto start = Clock::now();
    EXPECT_EQ(library.Reset(), 0);
    const long long wall_ms = MsSince(start);
    EXPECT_GE(wall_ms, 250);
    EXPECT_LT(wall_ms, 2000);
    const std::vector<ServerRecord> records = library.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].hostname, "Alive");
  }
  std::string text = ReadWhole(trace);
  EXPECT_TRUE(HasMasterLine(text, "127.0.0.1:28937", MasterOutcome::kOutpaced,
                            "after "))
      << text;
  std::filesystem::remove(trace);

  // 28931 failed a few seconds ago: the live master is asked first, and
  // 28931 not at all.
  ScopedVariable masters("MS_CLIENT_MASTER",
                         "127.0.0.1:28931, 127.0.0.1:28932");
  EXPECT_EQ(library.Reset(), 0);
  ASSERT_EQ(library.ReadAll().size(), 1u);
  text = ReadWhole(trace);
  const std::size_t failed = text.find("master 127.0.0.1:28931: failed ");
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_NE(text.find(", asked after the others", failed), std::string::npos)
      << text;
  EXPECT_TRUE(HasMasterLine(text, "127.0.0.1:28931", std::nullopt, "failed "))
      << text;
  EXPECT_FALSE(
      HasMasterLine(text, "127.0.0.1:28931", std::nullopt, "no connection"))
      << text;
  std::filesystem::remove(trace);
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A player's setting: ms_client.ini beside the library names the master and
// the trace. The host loads the library by a relative path and then moves to
// another directory; the file is still found beside the library.
TEST(SettingsFileTest, TheFileBesideTheLibraryIsFoundFromAnywhere) {
  namespace fs = std::filesystem;
  const fs::path work =
      fs::temp_directory_path() / ("ms_ini_" + std::to_string(::getpid()));
  const fs::path library_dir = work / "game";
  const fs::path elsewhere = work / "elsewhere";
  fs::create_directories(library_dir);
  fs::create_directories(elsewhere);
  fs::copy_file(MS_CLIENT_LIBRARY_PATH, library_dir / "libms_client.so",
                fs::copy_options::overwrite_existing);
  const fs::path trace = work / "refresh.log";
  {
    std::ofstream ini(library_dir / "ms_client.ini");
    ini << "; our community's master\r\n[ms_client]\r\nmaster = "
           "127.0.0.1:28933\r\ntrace = "
        << trace.string() << "\r\n";
  }

  MockGameServers servers({{0x7F000002u, 27001, "\\hostname\\Ours", 0}});
  ASSERT_TRUE(servers.ready());
  MockMaster master({servers.ListMessage()}, 28933);
  ASSERT_TRUE(master.listening());

  const fs::path before = fs::current_path();
  fs::current_path(library_dir);
  {
    LoadedLibrary library("./libms_client.so");
    fs::current_path(elsewhere);
    ASSERT_TRUE(library.loaded()) << library.error();
    ASSERT_EQ(library.Reset(), 0);
    EXPECT_EQ(master.last_request(), "001");
    const std::vector<ServerRecord> records = library.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].hostname, "Ours");
  }
  fs::current_path(before);

  const std::string text = ReadWhole(trace);
  EXPECT_NE(text.find("masters from ms_client.ini: 127.0.0.1:28933"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("result 0"), std::string::npos) << text;
  // Nothing else was written, here or beside the library.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(std::distance(fs::directory_iterator(library_dir),
                          fs::directory_iterator()),
            2);
  fs::remove_all(work);
}

// The library copied into a folder of its own, for files beside it. A FIFO
// where a file is expected: nothing may wait for its other end.
class ModuleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    work_ =
        fs::temp_directory_path() / ("ms_fifo_" + std::to_string(::getpid()));
    fs::create_directories(work_ / "game");
    fs::copy_file(MS_CLIENT_LIBRARY_PATH, work_ / "game" / "libms_client.so",
                  fs::copy_options::overwrite_existing);
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  std::filesystem::path MakeFifo(const std::string& name) {
    const std::filesystem::path path = work_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }

  // Runs the refresh on a thread. Should it hang on the FIFO, the test
  // fails and opens the FIFO's other ends until it comes back.
  std::int32_t ResetWithin(LoadedLibrary& library,
                           const std::filesystem::path& fifo) {
    auto result = std::async(std::launch::async, library.Reset);
    if (result.wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "the refresh waited on the FIFO " << fifo;
      while (result.wait_for(std::chrono::milliseconds(10)) !=
             std::future_status::ready) {
        for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
          const int fd = ::open(fifo.c_str(), flags);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    return result.get();
  }

  std::filesystem::path work_;
};

TEST_F(ModuleFilesTest, FileFunctionsTurnAFifoAwayAtOnce) {
  const std::filesystem::path fifo = MakeFifo("pipe");
  std::string text;
  EXPECT_EQ(ReadRegularFile(fifo.string(), 100, &text),
            FileStatus::kNotRegular);
  // No reader: opening for writing would wait for one.
  EXPECT_FALSE(AppendRegularFile(fifo.c_str(), "line\n", 100));
  // With a reader: still no regular file, and nothing reaches the reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(AppendRegularFile(fifo.c_str(), "line\n", 100));
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_EQ(ReadRegularFile("/dev/zero", 100, &text), FileStatus::kNotRegular);
  EXPECT_FALSE(AppendRegularFile("/dev/null", "line\n", 100));
}

// ms_client.ini beside the library is a FIFO: the masters come from the
// variable and the refresh runs as usual.
TEST_F(ModuleFilesTest, AFifoForTheSettingsFileDoesNotHoldTheRefresh) {
  MakeFifo("game/ms_client.ini");
  MockGameServers servers({{0x7F000002u, 27001, "\\hostname\\Piped", 0}});
  ASSERT_TRUE(servers.ready());
  MockMaster master({servers.ListMessage()}, 28934);
  ASSERT_TRUE(master.listening());
  ScopedVariable variable("MS_CLIENT_MASTER", "127.0.0.1:28934");
  LoadedLibrary library((work_ / "game" / "libms_client.so").c_str());
  ASSERT_TRUE(library.loaded()) << library.error();
  EXPECT_EQ(ResetWithin(library, work_ / "game" / "ms_client.ini"), 0);
  const std::vector<ServerRecord> records = library.ReadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].hostname, "Piped");
}

// The trace is to go to a FIFO: it is not written, and the refresh runs as
// usual.
TEST_F(ModuleFilesTest, AFifoForTheTraceDoesNotHoldTheRefresh) {
  const std::filesystem::path fifo = MakeFifo("trace");
  {
    std::ofstream ini(work_ / "game" / "ms_client.ini");
    ini << "master = 127.0.0.1:28935\ntrace = " << fifo.string() << "\n";
  }
  MockGameServers servers({{0x7F000002u, 27001, "\\hostname\\Traced", 0}});
  ASSERT_TRUE(servers.ready());
  MockMaster master({servers.ListMessage()}, 28935);
  ASSERT_TRUE(master.listening());
  LoadedLibrary library((work_ / "game" / "libms_client.so").c_str());
  ASSERT_TRUE(library.loaded()) << library.error();
  EXPECT_EQ(ResetWithin(library, fifo), 0);
  const std::vector<ServerRecord> records = library.ReadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].hostname, "Traced");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// An ini over 64 KiB whose master line straddles the limit: read up to the
// limit it named 127.0.0.1:289. It is not used at all, and the trace says
// why.
TEST_F(ModuleFilesTest, AnIniOverTheLimitIsNotUsedAtAll) {
  const std::filesystem::path trace = work_ / "refresh.log";
  const std::string line = "master = 127.0.0.1:28936\r\n";
  {
    std::ofstream ini(work_ / "game" / "ms_client.ini", std::ios::binary);
    ini << std::string(64 * 1024 - line.size() + 4, '\n') << line;
  }
  MockMaster master({"101\x01\x01\x02"}, 28936);
  ASSERT_TRUE(master.listening());
  ScopedVariable variable("MS_CLIENT_TRACE", trace.string());
  LoadedLibrary library((work_ / "game" / "libms_client.so").c_str());
  ASSERT_TRUE(library.loaded()) << library.error();
  EXPECT_EQ(library.Reset(), 3);
  EXPECT_EQ(master.last_request(), "");
  const std::string text = ReadWhole(trace);
  EXPECT_NE(text.find("ms_client.ini not used: larger than 64 KiB"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("masters from ms_client.ini: none usable"),
            std::string::npos)
      << text;
}

// The system's own errors for a failed connection, each told apart through
// the platform: routes and firewall rules of the test's own namespace.
TEST(PrivateNetworkTest, EachConnectionFailureIsToldApart) {
  if (!g_private_network)
    GTEST_SKIP() << "needs a private network namespace (root)";
  ASSERT_EQ(std::system("ip route add unreachable 192.0.2.0/24 && "
                        "ip route add prohibit 198.51.100.0/24"),
            0)
      << "ip is needed (scripts/deps.sh installs iproute2)";
  ASSERT_EQ(std::system("iptables -A INPUT -p tcp --dport 28938 -j REJECT "
                        "--reject-with icmp-host-unreachable"),
            0)
      << "iptables is needed (scripts/deps.sh installs it)";
  struct Case {
    const char* what;
    MasterEndpoint master;
    MasterOutcome outcome;
  };
  const Case cases[] = {
      {"nothing listens", {"127.0.0.1", 28936}, MasterOutcome::kConnectRefused},
      {"an unreachable route",
       {"192.0.2.1", 28900},
       MasterOutcome::kUnreachable},
      {"no route at all", {"203.0.113.1", 28900}, MasterOutcome::kUnreachable},
      {"the host answers unreachable",
       {"127.0.0.1", 28938},
       MasterOutcome::kUnreachable},
      {"a prohibited route",
       {"198.51.100.1", 28900},
       MasterOutcome::kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trace trace(SystemPlatform());
    const MasterListResult result =
        FetchMasterList(SystemPlatform(), c.master, trace);
    EXPECT_EQ(result.outcome, c.outcome)
        << "got \"" << Phrase(result.outcome) << "\"";
  }
}

TEST(PrivateNetworkTest, UnresolvableMasterGivesThree) {
  if (!g_private_network) GTEST_SKIP() << NoPrivateNetwork();
  auto table = std::make_unique<ServerTable>();
  table->count = 1;
  MasterHistory history;
  EXPECT_EQ(Refresh(SystemPlatform(), *table, history, "master.invalid"), 3);
  EXPECT_EQ(table->count, 1);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  ms::testing::g_private_network = ms::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
