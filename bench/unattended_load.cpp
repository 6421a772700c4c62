// Game servers that register themselves, for measuring ms-master running
// unattended. N game servers bind UDP sockets on 127.1.B.C:27000 and answer
// every status query at once (with a score that moves, so each answer
// is news for the state file); then, each as its own phase:
//   --register: each sends one heartbeat (gap-ms apart) and the time from
//     its heartbeat to its first appearance in the master's list (asked
//     every poll-ms) is measured: p50, p99, max; with --peer-port, also to
//     its appearance in that (second) master's list;
//   --flood R: heartbeats at R a second, spread over the servers' own
//     sockets, for flood-seconds (renewals: the master's cheapest path and
//     its most common); with --flood-cpu C, sent from CPU C only; with
//     --flood-only, from the same addresses but other ports (the heartbeat
//     names port 27000), so it can run beside the process that answers;
//   --pause-seconds S: answering on for S seconds before the flood;
//   --serve-seconds S: answering on for S seconds at the end;
//   --wait-listed N: from this program's start, the time until the master
//     lists N servers (a restart's warm start).
//
//   unattended_load --servers N --heartbeat-port P --list-port L
//                   [--register] [--gap-ms 2] [--poll-ms 2] [--peer-port L2]
//                   [--pause-seconds S] [--flood R --flood-seconds S]
//                   [--flood-cpu C] [--flood-only]
//                   [--serve-seconds S] [--base B: 127.B.x.y, default 1]
//                   [--players N: each server has N players, named]
//   unattended_load --wait-listed N --list-port L [--timeout-s 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/heartbeat_wire.h"
#include "protocol/host_port.h"
#include "support/master_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every game server answers status queries on this port of its own address,
// and its heartbeat names it.
constexpr std::uint16_t kQueryPort = 27000;

double MsSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// 127.<base>.B.C
std::uint32_t g_base = 0x7F010000u;

std::uint32_t ServerAddress(std::size_t i) {
  return g_base + static_cast<std::uint32_t>((i / 250) << 8) +
         static_cast<std::uint32_t>(i % 250 + 1);
}

// How many servers the master at 127.0.0.1:port lists; 0 while there is
// no master (yet).
std::size_t ListedCount(std::uint16_t port) {
  const std::set<std::string> listed = ms::testing::MasterListAt(port);
  const bool none = listed.size() == 1 && listed.begin()->front() == '(';
  return none ? 0 : listed.size();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t i = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

struct Options {
  std::size_t servers = 0;
  std::uint16_t heartbeat_port = 0;
  std::uint16_t list_port = 0;
  std::uint16_t peer_port = 0;
  bool register_servers = false;
  int gap_ms = 2;
  int poll_ms = 2;
  int flood_rate = 0;
  int flood_seconds = 0;
  int flood_cpu = -1;
  bool flood_only = false;
  int serve_seconds = 0;
  int pause_seconds = 0;
  std::size_t wait_listed = 0;
  int timeout_s = 10;
  int players = -1;  // each server's players; -1: i % 9, no player entries
};

class Servers {
 public:
  explicit Servers(const Options& o) : o_(o), epoll_(::epoll_create1(0)) {
    for (std::size_t i = 0; i < o.servers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(ServerAddress(i));
      local.sin_port = htons(o.flood_only ? 0 : kQueryPort);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        std::exit(1);
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      fds_.push_back(fd);
      const int players = o.players >= 0 ? o.players : static_cast<int>(i % 9);
      std::string reply = "\\hostname\\Bench " + std::to_string(i) +
                          "\\hostport\\" + std::to_string(kQueryPort) +
                          "\\mapname\\Cargo\\gametype\\dm\\numplayers\\" +
                          std::to_string(players) + "\\maxplayers\\16";
      for (int p = 0; o.players >= 0 && p < players; ++p) {
        const std::string n = std::to_string(p);
        reply += "\\player_" + n + "\\Player " + n + " of " +
                 std::to_string(i) + "\\score_" + n + "\\" +
                 std::to_string(p * 3) + "\\ping_" + n + "\\" +
                 std::to_string(20 + p);
      }
      replies_.push_back(std::move(reply));
    }
  }

  // Answers what waits, for up to wait_ms.
  void Answer(int wait_ms) {
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, wait_ms);
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      for (;;) {
        char buffer[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(fds_[i], buffer, sizeof buffer, 0,
                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) break;
        ++queries_;
        // A score that moves, as a game's does: every answer is news for
        // the state file.
        const std::string reply =
            replies_[i] + "\\frags_0\\" + std::to_string(queries_ % 1000);
        ::sendto(fds_[i], reply.data(), reply.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  void Heartbeat(std::size_t i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(o_.heartbeat_port);
    static const std::string datagram = [] {
      ms::Heartbeat heartbeat;
      heartbeat.query_port = kQueryPort;
      heartbeat.game_name = "nolk";
      return ms::EncodeHeartbeat(heartbeat);
    }();
    ::sendto(fds_[i], datagram.data(), datagram.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    bytes_out_ += datagram.size();
  }

  void Register() {
    const std::size_t n = fds_.size();
    std::vector<Clock::time_point> sent(n);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i)
      index[ms::ToString(ms::Endpoint{ServerAddress(i), kQueryPort})] = i;
    std::vector<double> listed_ms(n, -1), peer_ms(n, -1);
    std::size_t next = 0, listed = 0, peer_listed = 0;
    const auto start = Clock::now();
    auto next_send = start;
    auto next_poll = start;
    while ((listed < n || (o_.peer_port && peer_listed < n)) &&
           Clock::now() - start < std::chrono::seconds(o_.timeout_s + 60)) {
      const auto now = Clock::now();
      if (next < n && now >= next_send) {
        sent[next] = now;
        Heartbeat(next++);
        next_send += std::chrono::milliseconds(o_.gap_ms);
      }
      if (now >= next_poll) {
        const auto take = [&](std::uint16_t port, std::vector<double>& ms,
                              std::size_t& count) {
          for (const std::string& a : ms::testing::MasterListAt(port)) {
            auto it = index.find(a);
            if (it == index.end() || ms[it->second] >= 0) continue;
            ms[it->second] = MsSince(sent[it->second], Clock::now());
            ++count;
          }
        };
        if (listed < n) take(o_.list_port, listed_ms, listed);
        if (o_.peer_port && peer_listed < n)
          take(o_.peer_port, peer_ms, peer_listed);
        next_poll = Clock::now() + std::chrono::milliseconds(o_.poll_ms);
      }
      Answer(0);
      const auto wake = std::min(next < n ? next_send : next_poll, next_poll);
      const double wait = MsSince(Clock::now(), wake);
      if (wait > 0.2) Answer(static_cast<int>(wait));
    }
    std::printf(
        "register: %zu servers, a heartbeat every %d ms, the list asked "
        "every %d ms: heartbeat to listed p50 %.1f ms, p99 %.1f ms, max "
        "%.1f ms (%zu of %zu listed)\n",
        n, o_.gap_ms, o_.poll_ms, Percentile(listed_ms, 0.5),
        Percentile(listed_ms, 0.99), Percentile(listed_ms, 1.0), listed, n);
    if (o_.peer_port)
      std::printf(
          "peer: heartbeat at the first master to listed by the second: "
          "p50 %.0f ms, max %.0f ms (%zu of %zu)\n",
          Percentile(peer_ms, 0.5), Percentile(peer_ms, 1.0), peer_listed, n);
    std::printf(
        "bytes: %llu heartbeat bytes out, %llu status queries in (%llu "
        "bytes)\n",
        static_cast<unsigned long long>(bytes_out_),
        static_cast<unsigned long long>(queries_),
        static_cast<unsigned long long>(queries_ * 8));
    std::fflush(stdout);
  }

  void Flood() {
    if (o_.flood_cpu >= 0) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(o_.flood_cpu, &cpus);
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
      }
    }
    std::printf("flooding: %d heartbeats a second for %d s\n", o_.flood_rate,
                o_.flood_seconds);
    std::fflush(stdout);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o_.flood_seconds);
    std::uint64_t sent = 0;
    std::size_t next = 0;
    const std::uint64_t queries_before = queries_;
    for (auto now = start; now < end; now = Clock::now()) {
      const auto due = static_cast<std::uint64_t>(MsSince(start, now) *
                                                  o_.flood_rate / 1000.0);
      for (; sent < due; ++sent) {
        Heartbeat(next);
        next = (next + 1) % fds_.size();
      }
      Answer(0);
      Answer(1);
    }
    std::printf("flood: %llu heartbeats sent in %.1f s (%.0f/s)",
                static_cast<unsigned long long>(sent),
                MsSince(start, Clock::now()) / 1000,
                sent * 1000.0 / MsSince(start, Clock::now()));
    // With --flood-only the answers are another process's.
    if (!o_.flood_only)
      std::printf("; status queries meanwhile: %llu",
                  static_cast<unsigned long long>(queries_ - queries_before));
    std::printf("\n");
    std::fflush(stdout);
  }

  void Serve(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) Answer(50);
  }

 private:
  const Options& o_;
  int epoll_;
  std::vector<int> fds_;
  std::vector<std::string> replies_;
  std::uint64_t queries_ = 0;
  std::uint64_t bytes_out_ = 0;
};

int WaitListed(const Options& o) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(o.timeout_s)) {
    const std::size_t n = ListedCount(o.list_port);
    if (n >= o.wait_listed) {
      std::printf("warm start: %zu servers listed %.0f ms after the start\n", n,
                  MsSince(start, Clock::now()));
      return 0;
    }
    ::usleep(5000);
  }
  std::printf("warm start: not %zu listed within %d s (%zu)\n", o.wait_listed,
              o.timeout_s, ListedCount(o.list_port));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--servers")
      o.servers = static_cast<std::size_t>(value());
    else if (a == "--heartbeat-port")
      o.heartbeat_port = static_cast<std::uint16_t>(value());
    else if (a == "--list-port")
      o.list_port = static_cast<std::uint16_t>(value());
    else if (a == "--peer-port")
      o.peer_port = static_cast<std::uint16_t>(value());
    else if (a == "--register")
      o.register_servers = true;
    else if (a == "--gap-ms")
      o.gap_ms = value();
    else if (a == "--poll-ms")
      o.poll_ms = value();
    else if (a == "--flood")
      o.flood_rate = value();
    else if (a == "--flood-seconds")
      o.flood_seconds = value();
    else if (a == "--flood-cpu")
      o.flood_cpu = value();
    else if (a == "--flood-only")
      o.flood_only = true;
    else if (a == "--base")
      g_base = 0x7F000000u | (static_cast<std::uint32_t>(value() & 0xFF) << 16);
    else if (a == "--pause-seconds")
      o.pause_seconds = value();
    else if (a == "--serve-seconds")
      o.serve_seconds = value();
    else if (a == "--wait-listed")
      o.wait_listed = static_cast<std::size_t>(value());
    else if (a == "--timeout-s")
      o.timeout_s = value();
    else if (a == "--players")
      o.players = value();
    else {
      std::fprintf(stderr, "unattended_load: unknown %s\n", a.c_str());
      return 2;
    }
  }
  if (o.wait_listed > 0) return WaitListed(o);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Servers servers(o);
  std::printf("ready: %zu game servers\n", o.servers);
  std::fflush(stdout);
  if (o.register_servers) servers.Register();
  if (o.pause_seconds > 0) servers.Serve(o.pause_seconds);
  if (o.flood_rate > 0) servers.Flood();
  if (o.serve_seconds > 0) servers.Serve(o.serve_seconds);
  return 0;
}
