// A load generator for master servers: many concurrent clients, each doing
// the exchange (connect, "001", read until the master closes) and checking
// that the answer ends in 0x02, as fast as the master allows. Event-driven
// (epoll), one thread. Client connections come from many loopback source
// addresses, at most 8 per address, as real players do.
//
//   master_load --port P [--clients N] [--seconds S] [--pid PID]
//               [--request 0] [--every MS] [--latencies FILE]
//   master_load --port P --idle N [--idle-byte 1] [--clients N]
//               [--seconds S] [--pid PID]
//     --request 0: send nothing, only read: for a peer that answers every
//     connection without reading (nginx's "return"), where a request it
//     never reads makes its close a reset that can cost the client the
//     answer.
//     --every: paced, as players refreshing now and then rather than as
//     fast as the master allows: each client starts an exchange every MS
//     milliseconds (the clients spread evenly over the first MS), and an
//     exchange's time counts from when it was due, so a master that falls
//     behind shows in the percentiles rather than in fewer exchanges.
//     --latencies: also append every exchange's time (ms, one a line) to
//     FILE, for percentiles over several runs.
//     --pid: also print the CPU time the process PID (the master) used per
//     exchange, and with --idle its resident memory.
//     --idle: first open N connections that never send and hold them while
//     the clients run (--idle-byte 1: each sends one byte of a request it
//     never finishes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The n-th source address with at most 8 connections each: 127.B.C.D.
std::uint32_t SourceAddress(std::uint32_t base, std::size_t slot) {
  const std::size_t group = slot / 8;
  return base + static_cast<std::uint32_t>((group / 250) << 8) +
         static_cast<std::uint32_t>(group % 250 + 1);
}

int Open(std::uint32_t source, std::uint16_t port) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  // The port is chosen at connect, where the kernel does it cheaply.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(0x7F000001u);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Client {
  int fd = -1;
  bool sent = false;
  char last = 0;
  std::size_t bytes = 0;
  Clock::time_point start;
};

// The process's user and system CPU time so far, in seconds.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / ::sysconf(_SC_CLK_TCK);
}

long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// What the clients did: run until the end time, each finished client
// started again at once, or when its next exchange is due when paced.
struct Outcome {
  std::vector<double> latencies_ms;
  std::size_t ok = 0;
  std::size_t failed = 0;
};

void RunClients(std::uint16_t port, bool request, std::size_t count,
                Clock::duration every, Clock::time_point end, Outcome* out) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> slots(count);
  std::vector<double>& latencies_ms = out->latencies_ms;
  latencies_ms.reserve(1 << 20);
  std::size_t& ok = out->ok;
  std::size_t& failed = out->failed;
  std::size_t active = 0;
  // The request goes once the connection is up; what comes back is read,
  // when an event says there is something, until the master closes.
  // Registered once, edge-triggered: no changes to the set per exchange.
  // 1 done, -1 failed, 0 wait for the next event.
  auto advance = [&](std::size_t slot, std::uint32_t events) -> int {
    Client& c = slots[slot];
    if (!c.sent) {
      if (::send(c.fd, "001", 3, MSG_NOSIGNAL) == 3) {
        c.sent = true;
      } else if (errno == EAGAIN || errno == ENOTCONN || errno == EWOULDBLOCK) {
        return 0;
      } else {
        return -1;
      }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return 0;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        c.bytes += static_cast<std::size_t>(got);
        c.last = buffer[got - 1];
        continue;
      }
      if (got == 0) return c.bytes > 0 && c.last == '\x02' ? 1 : -1;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  };
  // Paced: when each client's next exchange is due (max(): none).
  std::vector<Clock::time_point> due(count, Clock::time_point::max());
  std::size_t waiting = 0;
  auto start = [&](std::size_t slot) {
    Client& c = slots[slot];
    c = Client();
    c.start = every.count() > 0 ? due[slot] : Clock::now();
    c.fd = Open(SourceAddress(0x7F0A0000u, slot), port);
    if (c.fd < 0) {
      ++failed;
      return false;
    }
    ++active;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = slot;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
    c.sent = !request;
    return true;
  };
  auto finish = [&](std::size_t slot, bool good) {
    Client& c = slots[slot];
    ::close(c.fd);
    c.fd = -1;
    --active;
    if (good) {
      ++ok;
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - c.start)
              .count());
    } else {
      ++failed;
    }
    if (every.count() > 0) {
      const Clock::time_point next = c.start + every;
      if (next < end) {
        due[slot] = next;
        ++waiting;
      }
    } else if (Clock::now() < end) {
      start(slot);
    }
  };
  // Starts the paced clients that are due; the milliseconds until the next.
  auto start_due = [&]() -> int {
    if (waiting == 0) return 100;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (due[slot] == Clock::time_point::max()) continue;
      if (due[slot] <= now) {
        --waiting;
        const Clock::time_point was = due[slot];
        const bool opened = start(slot);
        due[slot] = Clock::time_point::max();
        if (!opened && was + every < end) {  // counted failed; next one due
          due[slot] = was + every;
          ++waiting;
        }
      } else {
        next = std::min(next, due[slot]);
      }
    }
    if (next == Clock::time_point::max()) return 100;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    return static_cast<int>(wait.count()) + 1;
  };

  const Clock::time_point first = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (every.count() > 0) {
      due[i] = first + every * static_cast<long>(i) / static_cast<long>(count);
      ++waiting;
    } else {
      start(i);
    }
  }
  std::vector<epoll_event> events(4096);
  while (active > 0 || waiting > 0) {
    const int timeout = start_due();
    const int n = ::epoll_wait(epoll, events.data(),
                               static_cast<int>(events.size()), timeout);
    for (int e = 0; e < n; ++e) {
      const std::size_t slot = events[e].data.u64;
      if (slots[slot].fd < 0) continue;
      const int state = advance(slot, events[e].events);
      if (state != 0) finish(slot, state > 0);
    }
  }
  ::close(epoll);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::size_t clients = 100;
  double seconds = 5;
  std::size_t idle = 0;
  int pid = 0;
  bool idle_byte = false;
  bool request = true;
  double every_ms = 0;
  std::string latencies_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port")
      port = std::atoi(argv[i + 1]);
    else if (arg == "--clients")
      clients = std::strtoul(argv[i + 1], nullptr, 10);
    else if (arg == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (arg == "--idle")
      idle = std::strtoul(argv[i + 1], nullptr, 10);
    else if (arg == "--pid")
      pid = std::atoi(argv[i + 1]);
    else if (arg == "--request")
      request = std::atoi(argv[i + 1]) != 0;
    else if (arg == "--latencies")
      latencies_file = argv[i + 1];
    else if (arg == "--every")
      every_ms = std::atof(argv[i + 1]);
    else if (arg == "--idle-byte")
      idle_byte = std::atoi(argv[i + 1]) != 0;
  }
  if (port <= 0 || clients == 0) {
    std::fprintf(stderr,
                 "usage: master_load --port P [--clients N] "
                 "[--seconds S] [--every MS] [--latencies FILE] [--idle N] "
                 "[--pid PID]\n");
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const long rss_before = pid > 0 ? ResidentKiB(pid) : -1;
  std::vector<int> held;
  for (std::size_t i = 0; i < idle; ++i) {
    const int fd =
        Open(SourceAddress(0x7F140000u, i), static_cast<std::uint16_t>(port));
    if (fd >= 0) held.push_back(fd);
  }
  if (idle_byte) {
    // Once connected, one byte of a request that never ends.
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (int fd : held) {
      while (::send(fd, "0", 1, MSG_NOSIGNAL) < 0 &&
             (errno == ENOTCONN || errno == EAGAIN) && Clock::now() < until)
        ::usleep(1000);
    }
  }
  if (idle > 0) {
    // Let the master accept them all.
    const auto settle = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < settle) ::usleep(100000);
  }
  const long rss_idle = pid > 0 ? ResidentKiB(pid) : -1;

  const double cpu_before = pid > 0 ? CpuSeconds(pid) : 0;
  const auto began = Clock::now();
  const Clock::time_point end =
      began + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(seconds));
  Outcome outcome;
  RunClients(static_cast<std::uint16_t>(port), request, clients,
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double, std::milli>(every_ms)),
             end, &outcome);
  std::vector<double>& latencies_ms = outcome.latencies_ms;
  const std::size_t ok = outcome.ok;
  const std::size_t failed = outcome.failed;
  const double wall_s =
      std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu_s = pid > 0 ? CpuSeconds(pid) - cpu_before : 0;
  if (!latencies_file.empty()) {
    std::ofstream out(latencies_file, std::ios::app);
    for (const double ms : latencies_ms) out << ms << '\n';
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double p) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(
        latencies_ms.size() - 1,
        static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  std::printf(
      "clients %zu: %zu exchanges in %.2f s = %.0f/s, failed %zu, "
      "p50 %.2f ms, p99 %.2f ms",
      clients, ok, wall_s, ok / wall_s, failed, percentile(0.50),
      percentile(0.99));
  if (idle > 0)
    std::printf("; %zu idle connections held%s", held.size(),
                idle_byte ? " (one byte sent each)" : "");
  if (pid > 0 && ok > 0)
    std::printf("; server CPU %.1f us per exchange (%.0f%% of a core)",
                cpu_s * 1e6 / ok, cpu_s * 100 / wall_s);
  if (pid > 0 && idle > 0)
    std::printf(
        "; master resident memory %.1f MiB before, %.1f MiB with the "
        "idle connections, %.1f MiB after the load",
        rss_before / 1024.0, rss_idle / 1024.0, ResidentKiB(pid) / 1024.0);
  std::printf("\n");
  for (int fd : held) ::close(fd);
  return failed == 0 || ok > 0 ? 0 : 1;
}
