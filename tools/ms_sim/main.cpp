// ms-sim: a local internet of game servers. Serves the master protocol on
// 127.0.0.1 and answers status queries from N game servers, each on its own
// loopback address, with realistic content and reply delays.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "game_servers.h"
#include "mock_master.h"
#include "options.h"
#include "platform/platform.h"
#include "population.h"
#include "protocol/host_port.h"
#include "sockets.h"

namespace ms_sim {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInUse = 3;
constexpr int kExitNoAddress = 4;

int Fail(const std::string& message) {
  std::fprintf(stderr, "ms-sim: %s\n", message.c_str());
  return kExitFailed;
}

int Fail(const SocketFailure& failure) {
  Fail(failure.Describe());
  if (failure.error == EADDRINUSE) return kExitInUse;
  if (failure.error == EADDRNOTAVAIL) return kExitNoAddress;
  return kExitFailed;
}

// Each simulated server as the game servers serve it: the reply fault on
// every fourth, the silent ones never answering.
std::vector<GameServer> Served(const std::vector<SimServer>& population,
                               const ReplyFault& fault) {
  std::vector<GameServer> served;
  for (std::size_t i = 0; i < population.size(); ++i) {
    const SimServer& s = population[i];
    GameServer server{s.address, s.port, s.reply, s.delay_ms};
    ApplyReplyFault(i % 4 == 0 ? fault : kNoReplyFault, &server);
    if (!s.answers) server.copies = 0;
    served.push_back(std::move(server));
  }
  return served;
}

// One JSON line per server: what the tests compare the browser's output
// with.
bool WriteManifest(const std::string& path,
                   const std::vector<SimServer>& population,
                   const std::vector<GameServer>& served,
                   const ReplyFault& fault) {
  std::ofstream out(path);
  for (std::size_t i = 0; i < population.size(); ++i) {
    const SimServer& s = population[i];
    nlohmann::ordered_json players = nlohmann::ordered_json::array();
    for (const Player& p : s.players)
      players.push_back({{"name", p.name},
                         {"race", p.race},
                         {"score", p.score},
                         {"ping", p.ping}});
    const nlohmann::ordered_json line = {
        {"address", Dotted(s.address)},
        {"port", s.port},
        {"answers", s.answers},
        {"delay_ms", s.delay_ms},
        {"hostname", s.hostname},
        {"mapname", s.mapname},
        {"gametype", s.gametype_code},
        {"maxplayers", s.maxplayers},
        {"numplayers", s.players.size()},
        {"reply_bytes", served[i].reply.size()},
        {"players", std::move(players)},
        {"fault", (i % 4 == 0 ? fault : kNoReplyFault).name},
    };
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  }
  return static_cast<bool>(out);
}

bool WriteServersFile(const std::string& path,
                      const std::vector<GameServer>& served) {
  std::ofstream out(path);
  out << "# ms-sim's game servers\n";
  for (const GameServer& s : served)
    out << ms::ToString(ms::Endpoint{s.address, s.port}) << "\n";
  return static_cast<bool>(out);
}

void ReportReady(const std::vector<GameServer>& served, bool master) {
  int answering = 0;
  for (const GameServer& s : served) answering += s.copies > 0;
  const std::string range = served.empty()
                                ? std::string("none")
                                : Dotted(served.front().address) + "-" +
                                      Dotted(served.back().address);
  const std::string where =
      master ? "master on 127.0.0.1:" + std::to_string(ms::kMasterPort)
             : std::string("no master");
  std::printf("ms-sim: ready: %s, %zu game servers on %s (%d answer)\n",
              where.c_str(), served.size(), range.c_str(), answering);
  std::fflush(stdout);
}

// Until SIGINT or SIGTERM, or until duration_s has passed (0: no limit);
// `tick` runs every tick_s meanwhile (0: never).
void WaitForStop(const sigset_t& stop, int duration_s, int tick_s,
                 const std::function<void()>& tick) {
  if (duration_s == 0 && tick_s == 0) {
    int signal = 0;
    while (::sigwait(&stop, &signal) != 0) {
    }
    return;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      duration_s == 0 ? Clock::time_point::max()
                      : Clock::now() + std::chrono::seconds(duration_s);
  Clock::time_point next_tick = Clock::now() + std::chrono::seconds(tick_s);
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    if (tick_s > 0 && now >= next_tick) {
      tick();
      next_tick += std::chrono::seconds(tick_s);
      continue;
    }
    const Clock::time_point until = tick_s > 0 ? std::min(end, next_tick) : end;
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    timespec wait{};
    wait.tv_sec = static_cast<std::time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    // A signal taken ends the wait; a wait that timed out (EAGAIN) or was
    // interrupted goes round again, to the tick or to the end.
    if (::sigtimedwait(&stop, nullptr, &wait) >= 0) return;
  }
}

void IgnoreSignal(int) {}

int Run(const Options& options) {
  // Blocked before any thread starts, so that only WaitForStop takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // not SIG_IGN: that would drop them
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<SimServer> population = MakePopulation(options.population);
  std::vector<GameServer> served = Served(population, *options.reply);
  std::unique_ptr<MockMaster> master;
  if (!options.no_master) {
    master = std::make_unique<MockMaster>(
        ScriptFor(*options.master, ListMessage(served)));
    if (!master->listening()) return Fail(master->failure());
  }
  MockGameServers servers(std::move(served));
  if (!servers.ready()) return Fail(servers.failure());

  if (!options.manifest.empty() &&
      !WriteManifest(options.manifest, population, servers.servers(),
                     *options.reply))
    return Fail("cannot write the manifest " + options.manifest);
  if (!options.servers_file.empty() &&
      !WriteServersFile(options.servers_file, servers.servers()))
    return Fail("cannot write the servers file " + options.servers_file);
  // Heartbeats from every server's own socket: the master registers the
  // address it sees them come from.
  ms::Ipv4 heartbeat_address = 0;
  std::uint16_t heartbeat_port = 0;
  if (!options.heartbeat.empty()) {
    // Both read before, by ParseOptions.
    const auto where = ms::ParseHostPort(options.heartbeat, ms::kPortRequired);
    const std::optional<ms::Host> host = ms::ParseHost(where->host);
    heartbeat_address = host->address;
    if (!host->is_address &&
        !ms::SystemPlatform().Resolve(where->host.c_str(), &heartbeat_address))
      return Fail(where->host + " does not resolve (--heartbeat)");
    heartbeat_port = where->port;
  }
  const auto heartbeat = [&](bool going_down) {
    if (heartbeat_port == 0) return;
    servers.SendFromEach(
        [going_down](const GameServer& s) {
          return HeartbeatDatagram(s.port, kGameName, going_down);
        },
        heartbeat_address, heartbeat_port);
  };
  heartbeat(false);
  ReportReady(servers.servers(), master != nullptr);
  WaitForStop(stop, options.duration_s,
              heartbeat_port ? options.heartbeat_interval_s : 0,
              [&] { heartbeat(false); });
  // Gone for real: nothing answers the probe the going-down draws.
  servers.StopAnswering();
  heartbeat(true);
  return 0;
}

}  // namespace
}  // namespace ms_sim

int main(int argc, char** argv) {
  using namespace ms_sim;
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case ParseOutcome::kDone:
      return 0;
    case ParseOutcome::kUsage:
      return kExitUsage;
    case ParseOutcome::kRun:
      break;
  }
  const int status = Run(options);
  if (status == 0) std::printf("ms-sim: stopped\n");
  return status;
}
