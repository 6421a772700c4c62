// Three masters on three hosts, each naming the other two as peers, thirty
// game servers heartbeating ten to each, and a player refreshing through
// the built library with the three masters named in order: the hosts are
// network namespaces joined by a bridge, and links are cut with packet
// filters. The rule checked throughout: a refresh that succeeds lists every
// live server, and a master that answers with a list answers with all of
// them. The figures measured are printed for the log.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "support/loopback.h"
#include "support/master_client.h"
#include "support/netns_world.h"

namespace ms::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Set by main: the test process has a network namespace of its own, where
// the bridge goes.
bool g_private_network = false;

constexpr std::uint32_t kPlayerAddress = 0x0A4D00C8u;    // 10.77.0.200
constexpr std::uint32_t kMasterAddress = 0x0A4D0001u;    // A; B, C follow
constexpr std::uint32_t kGameHostAddress = 0x0A4D0065u;  // 10.77.0.101...
// Host g's game servers are seen as 10.78.(g+1).0/24.
constexpr std::uint32_t kServerBlock = 0x0A4E0100u;
constexpr std::uint32_t kServerNetwork = 0x0A4E0000u;  // 10.78.0.0/16
constexpr std::uint16_t kHeartbeatPort = 27900;
constexpr int kMasters = 3;
constexpr int kServersPerHost = 10;
constexpr int kServers = kMasters * kServersPerHost;
const char* const kMasterNames[kMasters] = {"A", "B", "C"};

// The programs under test: the ones built here, or others named in the
// environment (to show the figures of an older build).
std::string Built(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other ? other : built;
}

std::uint32_t MasterAddress(int m) {
  return kMasterAddress + static_cast<std::uint32_t>(m);
}
std::string HostOf(int m) { return std::string(1, static_cast<char>('a' + m)); }
std::string GameHost(int g) { return "g" + std::to_string(g); }

// ms-sim's k-th server (from 0) of game host g, as the world sees it: the
// simulator serves on 127.0.0.2 upwards, from port 27001 upwards.
std::string ServerAddress(int g, int k) {
  return Dotted(kServerBlock + 0x100u * static_cast<std::uint32_t>(g) + 2u +
                static_cast<std::uint32_t>(k)) +
         ":" + std::to_string(27001 + k);
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One refresh of the player.
struct Refresh {
  std::string scenario;
  double at_s = 0;     // its start, from the world's start
  double seconds = 0;  // how long it took
  int result = -1;     // sms_clientReset's answer
  std::size_t records = 0;
  int live_before = 0;  // live servers when it started, and when it ended
  int live_after = 0;
  // A success that does not list every live server.
  bool Short() const {
    return result == 0 && static_cast<int>(records) != live_before &&
           static_cast<int>(records) != live_after;
  }
};

// A player refreshing over and over on a thread of its own, each time with
// a freshly loaded library (a host started anew: nothing remembered from
// the scenario before).
class Player {
 public:
  Player(std::string library, Clock::time_point epoch,
         const std::atomic<int>* live)
      : library_(std::move(library)), epoch_(epoch), live_(live) {}
  ~Player() { Stop(); }

  void Start(const std::string& scenario) {
    running_ = true;
    thread_ = std::thread([this, scenario] { Loop(scenario); });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Refresh> Refreshes(const std::string& scenario) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Refresh> chosen;
    for (const Refresh& r : refreshes_)
      if (r.scenario == scenario) chosen.push_back(r);
    return chosen;
  }
  std::vector<Refresh> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_;
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void Loop(const std::string& scenario) {
    LoadedLibrary library(library_.c_str());
    if (!library.loaded()) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = library.error();
      return;
    }
    while (running_) {
      Refresh r;
      r.scenario = scenario;
      r.live_before = live_->load();
      const auto start = Clock::now();
      r.at_s = std::chrono::duration<double>(start - epoch_).count();
      r.result = library.Reset();
      r.records = r.result == 0 ? library.ReadAll().size() : 0;
      r.seconds = Since(start);
      r.live_after = live_->load();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshes_.push_back(r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }

  std::string library_;
  Clock::time_point epoch_;
  const std::atomic<int>* live_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Refresh> refreshes_;
  std::string error_;
};

// What the test measures, printed at its end whatever happened.
struct Figures {
  std::vector<double> blackholed_s;  // refreshes while A was cut off
  double link_back_s = -1;           // A back: until it lists all
  double peers_cut_min_listed = -1;  // fewest A listed, cut from peers
  double servers_cut_min_listed = -1;
  double restart_full_s = -1;       // B restarted: until it lists all
  std::vector<double> dead_gone_s;  // per master, the dead server gone
  std::vector<double> dead_listed_refresh_s;  // refreshes meanwhile
  std::vector<double> normal_refresh_s;       // refreshes before any cut
  // Per scenario: short lists the player took and masters gave directly.
  std::vector<std::pair<std::string, std::pair<int, int>>> short_by_scenario;
  int short_refreshes = 0;  // player: success, not every server
  int short_answers = 0;    // masters asked directly
  int failed_refreshes = 0;
  int refreshes = 0;
  double total_s = 0;

  void Print() const {
    std::printf("\n==== federation figures ====\n");
    auto seconds = [](double s) {
      return s < 0 ? std::string("not reached") : std::to_string(s) + " s";
    };
    std::printf("refresh, no fault (median):               %s\n",
                seconds(Median(normal_refresh_s)).c_str());
    if (!blackholed_s.empty())
      std::printf(
          "refresh with the first master black-holed:  first %s, median %s,"
          " max %s (goal <= 1.0 s)\n",
          seconds(blackholed_s.front()).c_str(),
          seconds(Median(blackholed_s)).c_str(),
          seconds(*std::max_element(blackholed_s.begin(), blackholed_s.end()))
              .c_str());
    std::printf("master whose link came back lists all:     %s (goal <= 5 s)\n",
                seconds(link_back_s).c_str());
    std::printf("fewest listed by A cut from its peers:     %.0f of %d\n",
                peers_cut_min_listed, kServers);
    std::printf("fewest listed by A cut from the servers:   %.0f of %d\n",
                servers_cut_min_listed, kServers);
    std::printf("restarted master lists all:                %s (goal <= 2 s)\n",
                seconds(restart_full_s).c_str());
    std::string gone;
    for (int m = 0; m < static_cast<int>(dead_gone_s.size()); ++m)
      gone += std::string(kMasterNames[m]) + " " + seconds(dead_gone_s[m]) +
              (m + 1 < static_cast<int>(dead_gone_s.size()) ? ", " : "");
    std::printf(
        "dead server left every list:               %s (goal <= 20 s)\n",
        gone.c_str());
    std::printf("refresh while A lists the dead server:     %s (median)\n",
                seconds(Median(dead_listed_refresh_s)).c_str());
    std::printf(
        "short lists served with success:           %d of %d refreshes, "
        "%d direct answers (goal 0)\n",
        short_refreshes, refreshes, short_answers);
    for (const auto& [name, counts] : short_by_scenario)
      std::printf("  %-45s %d refreshes, %d direct answers\n", name.c_str(),
                  counts.first, counts.second);
    std::printf("refreshes that failed:                     %d\n",
                failed_refreshes);
    std::printf("whole run:                                 %.1f s\n", total_s);
    std::printf("============================\n\n");
    std::fflush(stdout);
  }
};

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNoNetnsWorld();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!g_private_network)
      GTEST_SKIP() << "needs a network namespace of its own (unshare)";
    folder_ = std::filesystem::temp_directory_path() /
              ("ms_federation_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // The masters serve as nobody and keep their state here.
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    world_ = std::make_unique<NetnsWorld>(kPlayerAddress);
    for (int m = 0; m < kMasters; ++m)
      world_->AddHost(HostOf(m), MasterAddress(m));
    for (int g = 0; g < kMasters; ++g)
      world_->AddHost(GameHost(g),
                      kGameHostAddress + static_cast<std::uint32_t>(g));
    for (int g = 0; g < kMasters; ++g)
      world_->ExposeLoopback(
          GameHost(g), kServerBlock + 0x100u * static_cast<std::uint32_t>(g));
    // NETMAP may be missing from a kernel: that is a reason to skip, not a
    // failure of the code under test.
    if (!world_->ok())
      GTEST_SKIP() << "cannot build the network: " << world_->error();
    for (int g = 0; g < kMasters; ++g)
      for (int k = 0; k < kServersPerHost; ++k)
        all_.insert(ServerAddress(g, k));
  }

  void TearDown() override {
    if (player_) player_->Stop();
    for (auto& sim : sims_)
      if (sim) sim->Stop(3000);
    for (auto& master : masters_)
      if (master) master->Stop(3000);
    world_.reset();
    ::unsetenv("MS_CLIENT_MASTER");
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<LoggedProgram> StartMaster(int m) {
    std::vector<std::string> argv = {
        Built("MS_MASTER_UNDER_TEST", MS_MASTER_PATH), "--peer-interval", "1",
        "--state", (folder_ / (HostOf(m) + ".db")).string()};
    for (int other = 0; other < kMasters; ++other)
      if (other != m) {
        argv.push_back("--peer");
        argv.push_back(Dotted(MasterAddress(other)));
      }
    auto master = std::make_unique<LoggedProgram>(
        world_->In(HostOf(m), argv), (folder_ / (HostOf(m) + ".log")).string());
    return master;
  }

  std::unique_ptr<LoggedProgram> StartSim(int g) {
    return std::make_unique<LoggedProgram>(
        world_->In(
            GameHost(g),
            {Built("MS_SIM_UNDER_TEST", MS_SIM_PATH), "--no-master",
             "--servers", std::to_string(kServersPerHost), "--seed",
             std::to_string(g + 1), "--silent-percent", "0", "--delay-max",
             "40", "--heartbeat",
             Dotted(MasterAddress(g)) + ":" + std::to_string(kHeartbeatPort),
             "--heartbeat-interval", "5"}),
        (folder_ / (GameHost(g) + ".log")).string());
  }

  // The end of every master's log (its last 60 lines), for a failure's
  // message; the whole logs are in the scratch folder while the test runs.
  std::string Logs() const {
    std::string text;
    for (int m = 0; m < kMasters; ++m) {
      if (!masters_[m]) continue;
      const std::string log = masters_[m]->Log();
      std::size_t from = log.size();
      for (int lines = 0; lines <= 60 && from > 0; ++lines)
        from = log.rfind('\n', from - 1);
      text += "---- master " + std::string(kMasterNames[m]) + ", its end\n" +
              log.substr(from == std::string::npos ? 0 : from + 1);
    }
    return text;
  }

  static MasterAnswer Ask(int m) {
    return AskMaster(MasterAddress(m), ms::kMasterPort, 1000);
  }

  // Asks master m now and then for `seconds`: a list it gives must be
  // whole. Answers the fewest servers it listed (-1: no list at all).
  int WatchMaster(int m, double seconds, Figures* figures) {
    int fewest = -1;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      const MasterAnswer answer = Ask(m);
      CountShort(answer, m, figures);
      if (answer.list)
        fewest = fewest < 0 ? static_cast<int>(answer.servers.size())
                            : std::min(fewest,
                                       static_cast<int>(answer.servers.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return fewest;
  }

  // A list that is not every live server counts against the rule.
  void CountShort(const MasterAnswer& answer, int m, Figures* figures) {
    if (!answer.list || static_cast<int>(answer.servers.size()) == live_)
      return;
    // The first few are told; all are counted.
    if (++figures->short_answers <= 5)
      ADD_FAILURE() << "master " << kMasterNames[m] << " served a list of "
                    << answer.servers.size() << " with " << live_ << " live";
  }

  // Asks master m until it lists `want`, for up to seconds; the time it
  // took, or -1. Lists on the way that are not whole are counted.
  double UntilLists(int m, const std::set<std::string>& want, double seconds,
                    Figures* figures, bool count_short) {
    const auto start = Clock::now();
    while (Since(start) < seconds) {
      const MasterAnswer answer = Ask(m);
      if (answer.list && answer.servers == want) return Since(start);
      if (count_short) CountShort(answer, m, figures);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Cuts (or restores) every packet between host `one` and each of `others`.
  void Cut(const std::string& one, std::uint32_t one_address,
           const std::vector<std::pair<std::string, std::uint32_t>>& others,
           int other_prefix, bool on) {
    for (const auto& [host, address] : others) {
      world_->DropFrom(one, address, other_prefix, on);
      world_->DropFrom(host, one_address, 32, on);
    }
    ASSERT_TRUE(world_->ok()) << world_->error();
  }

  std::vector<std::pair<std::string, std::uint32_t>> Peers(int m) const {
    std::vector<std::pair<std::string, std::uint32_t>> peers;
    for (int other = 0; other < kMasters; ++other)
      if (other != m) peers.push_back({HostOf(other), MasterAddress(other)});
    return peers;
  }
  std::vector<std::pair<std::string, std::uint32_t>> GameHosts() const {
    std::vector<std::pair<std::string, std::uint32_t>> hosts;
    for (int g = 0; g < kMasters; ++g)
      hosts.push_back(
          {GameHost(g), kGameHostAddress + static_cast<std::uint32_t>(g)});
    return hosts;
  }

  std::filesystem::path folder_;
  std::unique_ptr<NetnsWorld> world_;
  std::unique_ptr<LoggedProgram> masters_[kMasters];
  std::unique_ptr<LoggedProgram> sims_[kMasters];
  std::unique_ptr<Player> player_;
  std::set<std::string> all_;
  std::atomic<int> live_{kServers};
};

TEST_F(FederationTest, NoShortListIsServedAsSuccessWhateverHappensToAHost) {
  const auto epoch = Clock::now();
  Figures figures;
  struct PrintAtEnd {
    Figures* figures;
    Clock::time_point epoch;
    ~PrintAtEnd() {
      figures->total_s = Since(epoch);
      figures->Print();
    }
  } print_at_end{&figures, epoch};

  for (int m = 0; m < kMasters; ++m) {
    masters_[m] = StartMaster(m);
    ASSERT_TRUE(masters_[m]->started());
  }
  for (int m = 0; m < kMasters; ++m)
    ASSERT_TRUE(masters_[m]->WaitForLog("ms-master: ready:", 1, 5000))
        << Logs();
  for (int g = 0; g < kMasters; ++g) {
    sims_[g] = StartSim(g);
    ASSERT_TRUE(sims_[g]->started());
    ASSERT_TRUE(sims_[g]->WaitForLog("ms-sim: ready:", 1, 5000))
        << sims_[g]->Log();
  }
  // Each master hears ten servers by heartbeat and twenty from its peers.
  for (int m = 0; m < kMasters; ++m)
    ASSERT_GE(UntilLists(m, all_, 45 - Since(epoch), &figures, false), 0)
        << "master " << kMasterNames[m] << " lists " << Ask(m).servers.size()
        << " servers\n"
        << Logs();
  std::printf("world ready after %.1f s\n", Since(epoch));

  const std::string library =
      Built("MS_CLIENT_LIBRARY_UNDER_TEST", MS_CLIENT_LIBRARY_PATH);
  ::setenv("MS_CLIENT_MASTER",
           (Dotted(MasterAddress(0)) + "," + Dotted(MasterAddress(1)) + "," +
            Dotted(MasterAddress(2)))
               .c_str(),
           1);
  player_ = std::make_unique<Player>(library, epoch, &live_);
  // A scenario: the player starts anew, what happens happens, the player
  // stops.
  auto scenario = [&](const std::string& name,
                      const std::function<void()>& body) {
    SCOPED_TRACE(name);
    std::printf("-- %s (at %.1f s)\n", name.c_str(), Since(epoch));
    std::fflush(stdout);
    const int short_answers_before = figures.short_answers;
    player_->Start(name);
    body();
    player_->Stop();
    int short_refreshes = 0;
    for (const Refresh& r : player_->Refreshes(name))
      short_refreshes += r.Short();
    figures.short_by_scenario.push_back(
        {name,
         {short_refreshes, figures.short_answers - short_answers_before}});
    // The next scenario starts from a whole world, as far as it comes back
    // within 12 s (that time is not a figure).
    const auto settle = Clock::now();
    for (int m = 0; m < kMasters && live_ == kServers; ++m)
      if (UntilLists(m, all_, std::max(0.1, 12 - Since(settle)), &figures,
                     false) < 0)
        std::printf("   master %s does not list every server again\n",
                    kMasterNames[m]);
    ASSERT_EQ(player_->error(), "");
    int succeeded = 0;
    for (const Refresh& r : player_->Refreshes(name))
      succeeded += r.result == 0;
    EXPECT_GT(succeeded, 0) << "the player never got a list";
  };

  scenario("no fault",
           [&] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  for (const Refresh& r : player_->Refreshes("no fault"))
    figures.normal_refresh_s.push_back(r.seconds);

  // A's link is cut for longer than a dead server may stay listed, then
  // comes back. Meanwhile the player's refreshes go to B.
  double cut_at = 0;
  double back_at = 0;
  scenario("A's link cut and brought back", [&] {
    std::vector<std::pair<std::string, std::uint32_t>> everyone = Peers(0);
    for (const auto& host : GameHosts()) everyone.push_back(host);
    everyone.push_back({"", kPlayerAddress});
    // The player starts anew once A is cut off: its first refresh meets
    // the black hole, not a connection cut halfway.
    player_->Stop();
    Cut(HostOf(0), MasterAddress(0), everyone, 32, true);
    // The servers' own addresses are behind the game hosts.
    world_->DropFrom(HostOf(0), kServerNetwork, 16, true);
    cut_at = Since(epoch);
    player_->Start("A's link cut and brought back");
    std::this_thread::sleep_for(std::chrono::seconds(24));
    Cut(HostOf(0), MasterAddress(0), everyone, 32, false);
    world_->DropFrom(HostOf(0), kServerNetwork, 16, false);
    ASSERT_TRUE(world_->ok()) << world_->error();
    back_at = Since(epoch);
    figures.link_back_s = UntilLists(0, all_, 15, &figures, true);
    WatchMaster(0, 2, &figures);
  });
  for (const Refresh& r : player_->Refreshes("A's link cut and brought back"))
    if (r.at_s >= cut_at && r.at_s + r.seconds <= back_at)
      figures.blackholed_s.push_back(r.seconds);

  // A keeps its link to the servers and the player, not to its peers.
  scenario("A cut from its peers only", [&] {
    Cut(HostOf(0), MasterAddress(0), Peers(0), 32, true);
    figures.peers_cut_min_listed = WatchMaster(0, 8, &figures);
    Cut(HostOf(0), MasterAddress(0), Peers(0), 32, false);
  });

  // A keeps its peers and the player, but no game server reaches it.
  scenario("A cut from the game servers only", [&] {
    for (int g = 0; g < kMasters; ++g)
      world_->DropFrom(GameHost(g), MasterAddress(0), 32, true);
    world_->DropFrom(HostOf(0), kServerNetwork, 16, true);
    ASSERT_TRUE(world_->ok()) << world_->error();
    figures.servers_cut_min_listed = WatchMaster(0, 24, &figures);
    for (int g = 0; g < kMasters; ++g)
      world_->DropFrom(GameHost(g), MasterAddress(0), 32, false);
    world_->DropFrom(HostOf(0), kServerNetwork, 16, false);
    ASSERT_TRUE(world_->ok()) << world_->error();
    WatchMaster(0, 2, &figures);
  });

  // B dies outright and starts again from its state file; a player asking
  // B first meanwhile gets every server or no list.
  scenario("B killed with -9 and restarted from its state", [&] {
    ASSERT_EQ(::kill(masters_[1]->pid(), SIGKILL), 0);
    masters_[1]->Stop(2000);
    const auto started = Clock::now();
    masters_[1] = StartMaster(1);
    ASSERT_TRUE(masters_[1]->started());
    while (Since(started) < 5 && !Ask(1).connected)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double took = UntilLists(1, all_, 5, &figures, true);
    figures.restart_full_s = took < 0 ? -1 : Since(started);
    WatchMaster(1, 1, &figures);
  });

  // One of A's servers dies without a word: its packets go nowhere.
  const std::string dead = ServerAddress(0, 3);
  const std::uint32_t dead_address = kServerBlock + 2u + 3u;
  scenario("a game server dies", [&] {
    for (int m = 0; m < kMasters; ++m)
      world_->DropFrom(HostOf(m), dead_address, 32, true);
    world_->DropFrom("", dead_address, 32, true);
    ASSERT_TRUE(world_->ok()) << world_->error();
    // Dead for everyone from here; a refresh that began before may count
    // it or not.
    live_ = kServers - 1;
    const double died_at = Since(epoch);
    figures.dead_gone_s.assign(kMasters, -1);
    const auto start = Clock::now();
    int gone = 0;
    while (gone < kMasters && Since(start) < 25) {
      for (int m = 0; m < kMasters; ++m) {
        if (figures.dead_gone_s[m] >= 0) continue;
        const MasterAnswer answer = Ask(m);
        if (answer.list && !answer.servers.count(dead)) {
          figures.dead_gone_s[m] = Since(start);
          ++gone;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The player asks A, its first master: refreshes while A lists it.
    const double a_gone =
        figures.dead_gone_s[0] < 0 ? 1e9 : died_at + figures.dead_gone_s[0];
    for (const Refresh& r : player_->Refreshes("a game server dies"))
      if (r.at_s >= died_at && r.at_s + r.seconds < a_gone)
        figures.dead_listed_refresh_s.push_back(r.seconds);
  });

  for (const Refresh& r : player_->All()) {
    ++figures.refreshes;
    figures.failed_refreshes += r.result != 0;
    if (!r.Short()) continue;
    if (++figures.short_refreshes <= 5)
      ADD_FAILURE() << r.scenario << ": at " << r.at_s << " s a refresh listed "
                    << r.records << " servers with " << r.live_before
                    << " live";
  }

  // The simulator heartbeats for as long as it runs (many intervals here).
  for (int g = 0; g < kMasters; ++g)
    EXPECT_TRUE(sims_[g]->Running()) << "ms-sim stopped by itself\n"
                                     << sims_[g]->Log();

  // The goals, with some room for a busy machine.
  EXPECT_EQ(figures.short_refreshes + figures.short_answers, 0);
  ASSERT_FALSE(figures.blackholed_s.empty());
  EXPECT_LE(*std::max_element(figures.blackholed_s.begin(),
                              figures.blackholed_s.end()),
            1.5);
  EXPECT_GE(figures.link_back_s, 0);
  EXPECT_LE(figures.link_back_s, 7);
  EXPECT_EQ(figures.peers_cut_min_listed, kServers);
  EXPECT_EQ(figures.servers_cut_min_listed, kServers);
  EXPECT_GE(figures.restart_full_s, 0);
  EXPECT_LE(figures.restart_full_s, 3);
  for (double s : figures.dead_gone_s) {
    EXPECT_GE(s, 0) << "the dead server is still listed";
    EXPECT_LE(s, 22);
  }
  if (HasFailure()) std::printf("%s", Logs().c_str());
}

}  // namespace
}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a network of its own, where the test builds its bridge.
  ms::testing::g_private_network = ms::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
