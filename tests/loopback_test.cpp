// The built library over real loopback sockets, loaded by name as a host
// loads it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "module/refresh.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/status_reply.h"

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

// A master whose address drops every connection attempt, as a dead
// master's address does: a firewall rule in the test's own network
// namespace. The connection must give up at its limit, and a second master
// must then serve the list.
TEST(PrivateNetworkTest, ABlackholedMasterGivesUpWithinItsLimit) {
  if (!g_private_network)
    GTEST_SKIP() << "needs a private network namespace (root)";
  ASSERT_EQ(std::system("iptables -A INPUT -p tcp --dport 28931 -j DROP"), 0)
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
  ScopedVariable masters("MS_CLIENT_MASTER",
                         "127.0.0.1:28931, 127.0.0.1:28932");
  const auto start = Clock::now();
  EXPECT_EQ(library.Reset(), 0);
  const long long wall_ms = MsSince(start);
  EXPECT_GE(wall_ms, 2900);
  EXPECT_LT(wall_ms, 6000);
  const std::vector<ServerRecord> records = library.ReadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].hostname, "Alive");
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

TEST(PrivateNetworkTest, UnresolvableMasterGivesThree) {
  if (!g_private_network)
    GTEST_SKIP() << "needs a private network namespace (root)";
  auto table = std::make_unique<ServerTable>();
  table->count = 1;
  EXPECT_EQ(Refresh(SystemPlatform(), *table, "master.invalid"), 3);
  EXPECT_EQ(table->count, 1);
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  ms::testing::g_private_network = ms::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
