/*
 * Builds the list and heartbeat messages ms-sim sends, and runs the mock game servers. The
 * constructor binds one UDP socket per server and then starts a thread in Serve, which polls every
 * socket plus the wake pipe. Each exact status query is counted and, unless the server's copies is
 * 0, queued by due time (now plus its delay). Once due, the reply goes out copies times from that
 * server's own socket. StopAnswering wakes and joins the thread, and the destructor closes the
 * sockets after it.
 */
#include "game_servers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "protocol/heartbeat_wire.h"
#include "protocol/server_list.h"
#include "protocol/wire.h"

namespace ms_sim {
namespace {

// The head ms-sim's master puts before its list; clients skip any head.
constexpr std::string_view kListHead = "\\basic\\\\secure\\SIMSIM";

}  // namespace

std::string ListMessage(const std::vector<GameServer>& servers) {
  std::vector<ms::ListedServer> listed;
  listed.reserve(servers.size());
  // Servers are listed in the order given, each by its address and port.
  for (const GameServer& s : servers) listed.push_back({s.address, s.port});
  return ms::EncodeListMessage(listed, kListHead);
}

std::string HeartbeatDatagram(std::uint16_t query_port,
                              std::string_view game_name, bool going_down) {
  ms::Heartbeat heartbeat;
  heartbeat.query_port = query_port;
  heartbeat.game_name = std::string(game_name);
  if (going_down) heartbeat.state_changed = ms::kStateGoingDown;
  return ms::EncodeHeartbeat(heartbeat);
}

void MockGameServers::SendFrom(std::size_t server, const std::string& datagram,
                               std::uint32_t address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  ::sendto(fds_[server], datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void MockGameServers::StopAnswering() {
  // Does nothing when the thread never started (a bind failed) or was already joined, so the
  // destructor may call it after StopAnswering.
  if (!thread_.joinable()) return;
  wake_.Wake();
  thread_.join();
}

MockGameServers::MockGameServers(std::vector<GameServer> servers)
    : servers_(std::move(servers)) {
  if (!wake_.ok()) {
    failure_.error = errno;
    return;
  }
  for (const GameServer& server : servers_) {
    const int fd =
        BindLoopback(SOCK_DGRAM, server.address, server.port, &failure_);
    // One failed bind closes every socket opened so far and leaves fds_ empty, so no thread is
    // started.
    if (fd < 0) {
      for (int open : fds_) ::close(open);
      fds_.clear();
      return;
    }
    fds_.push_back(fd);
  }
  // Started last, once fds_ is complete, because Serve reads fds_ and servers_ without a lock.
  thread_ = std::thread([this] { Serve(); });
}

MockGameServers::~MockGameServers() {
  StopAnswering();
  for (int fd : fds_) ::close(fd);
}

void MockGameServers::Serve() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::size_t server;
    sockaddr_in to;
  };
  std::multimap<Clock::time_point, Pending> pending;
  std::vector<pollfd> fds;
  // fds[i] belongs to servers_[i]; the wake pipe goes last, so fds.back() is the stop signal.
  for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_.read_fd(), POLLIN, 0});
  for (;;) {
    int timeout_ms = -1;
    if (!pending.empty()) {
      // Rounded up: a reply due in 2.3 ms gives a 3 ms timeout, so poll never wakes early and
      // spins; a past due time gives 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          pending.begin()->first - Clock::now());
      timeout_ms = static_cast<int>(std::max<long long>(0, wait.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
    // Any event on the wake pipe ends the thread, and replies still pending are never sent.
    if (fds.back().revents) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Every query waiting at this server, not just the first.
      for (;;) {
        char buffer[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                       reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        if (std::string_view(buffer, static_cast<std::size_t>(n)) !=
            ms::kStatusQuery)
          continue;
        // Counts queries to silent servers too.
        ++queries_;
        if (servers_[i].copies > 0)
          pending.emplace(
              Clock::now() + std::chrono::milliseconds(servers_[i].delay_ms),
              Pending{i, from});
      }
    }
    const auto now = Clock::now();
    // The multimap keeps replies ordered by due time, so only its front needs checking.
    while (!pending.empty() && pending.begin()->first <= now) {
      const Pending p = pending.begin()->second;
      pending.erase(pending.begin());
      const GameServer& server = servers_[p.server];
      for (int copy = 0; copy < server.copies; ++copy)
        ::sendto(fds_[p.server], server.reply.data(), server.reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
    }
  }
}

}  // namespace ms_sim
