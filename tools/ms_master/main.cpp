// ms-master: the master server a community runs. It lists the game servers
// of its servers file, its heartbeats and its peers that answered one of
// their last status probes, and answers each client's list request with that
// list. Its folders are its floors, each using only those below it:
//   registry/  whom to believe and what to list: pure (no I/O, time given)
//   net/       the loop (one thread, standalone Asio) and its sockets: the
//              clients' exchanges, the probes, heartbeats, peers, reloading
//              the servers file, the log and the system calls outside Asio
//   store/     the --state file: SQLite, restored at start, written in batches
//   page/      the status page, its JSON and the metrics, on threads of
//              their own, reading snapshots the loop publishes
// Here, on top: the options, the defaults, and this file, which ties the
// rooms together and handles the signals.
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "metrics.h"
#include "net/asio_loop.h"
#include "net/exchanges.h"
#include "net/heartbeats.h"
#include "net/log.h"
#include "net/peers.h"
#include "net/privileges.h"
#include "net/prober.h"
#include "net/reloader.h"
#include "net/system.h"
#include "options.h"
#include "page/metrics_text.h"
#include "page/status_page.h"
#include "protocol/host_port.h"
#include "registry/registry.h"
#include "store/state_keeper.h"

namespace ms_master {
namespace {

// Where the master itself listens: never a game server to probe.
std::vector<Endpoint> OwnEndpoints(const Settings& settings) {
  std::vector<std::string> where = settings.listen;
  where.push_back(settings.http);
  where.push_back(settings.heartbeat_listen);
  std::vector<Endpoint> own;
  for (const std::string& text : where) {
    const std::optional<ms::HostPort> parsed =
        ms::ParseHostPort(text, ms::kPortRequired);
    if (!parsed) continue;
    const std::optional<ms::Host> host = ms::ParseHost(parsed->host);
    own.push_back({host && host->is_address ? host->address : 0, parsed->port});
  }
  return own;
}

RegistryOptions RegistryOptionsOf(const Settings& settings) {
  RegistryOptions o;
  o.interval_ms = settings.probe_interval_s * 1000LL;
  o.expire = settings.expire;
  o.forget_after_ms = settings.forget_after_s * 1000LL;
  o.peer_interval_ms = settings.peer_interval_s * 1000LL;
  o.servers_per_address =
      static_cast<std::size_t>(settings.servers_per_address);
  o.max_servers = static_cast<std::size_t>(settings.max_servers);
  o.unverified_probes = settings.unverified_probes;
  o.own = OwnEndpoints(settings);
  o.reply_window_ms = settings.reply_window_ms;
  o.confirm_answers = settings.confirm_answers;
  o.confirm_band_ms = settings.confirm_band_ms;
  return o;
}

HeartbeatPolicy HeartbeatPolicyOf(const Settings& settings) {
  HeartbeatPolicy o;
  o.game_name = settings.game_name;
  o.per_second = settings.heartbeat_rate;
  o.burst = static_cast<double>(kHeartbeatBurstPerServer) *
            settings.servers_per_address;
  return o;
}

class Master {
 public:
  explicit Master(Settings settings)
      : settings_(std::move(settings)),
        registry_(RegistryOptionsOf(settings_)),
        exchanges_(loop_, io_, settings_.clients, registry_, metrics_, log_),
        prober_(loop_, registry_, log_, settings_.probe_ports,
                [this] { ListingChanged(); }),
        reloader_(loop_, settings_.servers_path, registry_, metrics_, log_,
                  [this] { ListingChanged(); }),
        status_page_(io_, registry_, metrics_, settings_.http_limits),
        heartbeats_(
            loop_, io_, registry_, metrics_, log_, HeartbeatPolicyOf(settings_),
            [this] { prober_.Soon(); }, [this] { ListingChanged(); }),
        peers_(loop_, registry_, metrics_, log_,
               settings_.peer_interval_s * 1000LL,
               static_cast<std::size_t>(settings_.max_servers),
               static_cast<std::size_t>(settings_.peer_adds),
               OwnEndpoints(settings_), [this] { prober_.Soon(); }),
        state_(loop_, registry_, metrics_, log_, settings_.history_days),
        signals_(io_, SIGINT, SIGTERM, SIGHUP) {}

  int Run() {
    if (!settings_.servers_path.empty() && !reloader_.Load()) return 1;
    if (!settings_.state_path.empty() &&
        !state_.Open(settings_.state_path, ServingUser(),
                     settings_.state_follow_link))
      return 1;
    if (!settings_.heartbeat_listen.empty() &&
        !heartbeats_.Listen(settings_.heartbeat_listen))
      return 1;
    for (const std::string& where : settings_.listen)
      if (!exchanges_.Listen(where)) return 1;
    prober_.Start();
    exchanges_.SweepDeadlines();
    reloader_.Watch();
    heartbeats_.StartForgetting();
    peers_.Start(settings_.peers);
    state_.Start();
    const bool page = !settings_.http.empty();
    status_page_.SetHistory(&state_);
    if (page) status_page_.Publish();  // the page's data only
    WaitForSignals();
    if (page && !status_page_.Serve(settings_.http)) return 1;
    if (!LeaveRoot()) return 1;
    const std::size_t candidates = registry_.candidates();
    std::fprintf(stderr, "%sms-master: ready: %zu %s, listening on",
                 LogStamp().c_str(), candidates,
                 candidates == 1 ? "candidate" : "candidates");
    for (const std::string& where : settings_.listen)
      std::fprintf(stderr, " %s", where.c_str());
    if (!settings_.heartbeat_listen.empty())
      std::fprintf(stderr, ", heartbeats on %s",
                   settings_.heartbeat_listen.c_str());
    if (page)
      std::fprintf(stderr, ", status page on http://%s/",
                   settings_.http.c_str());
    std::fprintf(stderr, "\n");
    io_.run();
    exchanges_.CloseAll();
    io_.restart();
    io_.run();
    reloader_.Abandon();
    peers_.Abandon();
    state_.Close();
    status_page_.Close();
    std::fprintf(stderr, "%sms-master: stopped\n", LogStamp().c_str());
    return 0;
  }

 private:
  // Started as root, whom the master serves as.
  std::string ServingUser() const {
    return settings_.user.empty() ? kDefaultUser : settings_.user;
  }

  // Every port is bound: a master started as root serves as another user.
  bool LeaveRoot() {
    if (!RunningAsRoot()) return true;
    const std::string user = ServingUser();
    std::string error;
    if (DropPrivileges(user, &error)) return true;
    std::fprintf(stderr, "%sms-master: cannot run as user %s: %s\n",
                 LogStamp().c_str(), user.c_str(), error.c_str());
    return false;
  }

  // After anything that may change the listing: says what did, counts,
  // and marks the page's data stale.
  void ListingChanged() {
    for (const Event& e : registry_.TakeEvents()) {
      const Panic& panic = registry_.panic();
      switch (e.kind) {
        case EventKind::kLive:
          log_.SayAbout("live", "answers: listed", e.server);
          break;
        case EventKind::kExpired:
          log_.SayAbout("expired", "stopped answering: no longer listed",
                        e.server);
          break;
        case EventKind::kPanic:
          ++metrics_.panics;
          log_.Say(
              "panic",
              std::to_string(panic.missing) + " of " +
                  std::to_string(panic.listed) +
                  " listed servers missed their probes at once: taking "
                  "the fault to be this master's own link, keeping "
                  "every server listed until replies come back" +
                  (panic.relisted > 0 ? " (" + std::to_string(panic.relisted) +
                                            " that had just left listed again)"
                                      : std::string()));
          break;
        case EventKind::kCalm:
          log_.Say("panic",
                   "replies are back (" +
                       std::to_string(panic.listed - panic.missing) + " of " +
                       std::to_string(panic.listed) +
                       " listed servers answer): trusting the probes again, "
                       "probing every server at once");
          break;
      }
    }
    metrics_.panic = registry_.panic().on ? 1 : 0;
    CopyRegistryCounters(registry_.counters(), metrics_);
    status_page_.MarkStale();
  }

  void WaitForSignals() {
    signals_.async_wait([this](asio::error_code error, int signal) {
      if (error || stopping_) return;
      // Said under a kind of its own, so the reload's result that follows
      // at once is not held back by the log's limit.
      if (signal == SIGHUP && settings_.servers_path.empty()) {
        log_.Say("signal",
                 "SIGHUP: no servers file (--servers) to read again; nothing "
                 "changed");
        WaitForSignals();
        return;
      }
      if (signal == SIGHUP) {
        log_.Say("signal", "SIGHUP: reading " + settings_.servers_path +
                               " again, applied whatever it holds");
        reloader_.Reload(true);
        WaitForSignals();
        return;
      }
      Stop();
    });
  }

  // Listening stops; open exchanges get kDrainTime to finish. A timer that
  // had fired already when it was cancelled still runs its handler: every
  // periodic handler looks at its room's stopped flag, or it would keep the
  // loop alive.
  void Stop() {
    stopping_ = true;
    std::fprintf(stderr, "%sms-master: stopping: %llu exchanges open\n",
                 LogStamp().c_str(),
                 static_cast<unsigned long long>(exchanges_.open()));
    exchanges_.StopListening([this] { StopLoop(); });
    prober_.Stop();
    reloader_.Stop();
    // No fetch starts, and none that ends is taken: its timer is let go.
    peers_.Abandon();
    status_page_.Stop();
    heartbeats_.Stop();
    state_.Stop();
    if (exchanges_.open() == 0) {
      StopLoop();
      return;
    }
    auto drain = std::make_shared<asio::steady_timer>(io_, kDrainTime);
    drain->async_wait([this, drain](asio::error_code) { StopLoop(); });
  }

  void StopLoop() { io_.stop(); }

  Settings settings_;
  // One thread runs the loop, which Asio takes as a hint for its queues;
  // its locking stays, so the lookup thread may post to it.
  asio::io_context io_{1};
  AsioLoop loop_{io_};
  Registry registry_;
  Metrics metrics_;
  Log log_;
  Exchanges exchanges_;
  Prober prober_;
  Reloader reloader_;
  StatusPage status_page_;
  Heartbeats heartbeats_;
  Peers peers_;
  StateKeeper state_;
  asio::signal_set signals_;
  bool stopping_ = false;
};

}  // namespace
}  // namespace ms_master

int main(int argc, char** argv) {
  using namespace ms_master;
  Settings settings;
  const int status = ParseCommandLine(argc, argv, &settings);
  if (status >= 0) return status;
  IgnoreBrokenPipes();
  RaiseDescriptorLimit();
  Master master(std::move(settings));
  return master.Run();
}
