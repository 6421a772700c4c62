#include "mock_master.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace ms_sim {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A request longer than this is not kept whole: the verdict needs 3 bytes.
constexpr std::size_t kRequestKeptBytes = 64;

}  // namespace

struct MockMaster::Client {
  int fd = -1;  // -1: closed, to be dropped
  std::string request;
  bool answered = false;
  bool writing = false;   // out is being sent, a piece at a time
  bool on_later = false;  // out holds the script's later bytes
  std::string out;
  Clock::time_point due{};  // the next piece may go from then on

  // Closes the connection; with reset, abortively.
  void HangUp(bool reset) {
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    fd = -1;
  }
  // Once out is empty: the later bytes (again, when they repeat), or the
  // script's end.
  void NextPart(const MasterScript& script, Clock::time_point now) {
    const bool later = !script.later.empty() &&
                       (!on_later || script.end == MasterEnd::kRepeat);
    if (later) {
      out = script.later;
      on_later = true;
      due = now + Ms(script.pause_ms);
      return;
    }
    writing = false;
    if (script.end == MasterEnd::kClose) HangUp(false);
    if (script.end == MasterEnd::kReset) HangUp(true);
  }
  // Sends the next piece of out.
  void OnWritable(const MasterScript& script, Clock::time_point now) {
    const std::size_t piece = script.piece_bytes
                                  ? std::min(script.piece_bytes, out.size())
                                  : out.size();
    const ssize_t n = ::send(fd, out.data(), piece, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return HangUp(false);
    out.erase(0, static_cast<std::size_t>(n));
    if (out.empty()) return NextPart(script, now);
    // A piece cut short by a full socket goes on when it drains.
    due =
        static_cast<std::size_t>(n) == piece ? now + Ms(script.pause_ms) : now;
  }
};

MockMaster::MockMaster(MasterScript script, std::uint16_t port,
                       std::uint32_t address)
    : script_(std::move(script)) {
  if (!wake_.ok()) {
    failure_ = {errno, address, port};
    return;
  }
  listen_fd_ = BindLoopback(SOCK_STREAM, address, port, &failure_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

MockMaster::~MockMaster() {
  if (thread_.joinable()) {
    wake_.Wake();
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string MockMaster::last_request() const {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return last_request_;
}

void MockMaster::OnReadable(Client& c, TimePoint now) {
  char buffer[256];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return c.HangUp(false);
  if (c.answered) return;  // whatever follows the request is not read
  c.request.append(buffer, std::min(static_cast<std::size_t>(n),
                                    kRequestKeptBytes - c.request.size()));
  const ms::RequestVerdict verdict = ms::ReadListRequest(c.request);
  if (verdict == ms::RequestVerdict::kNeedMore) return;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    last_request_ = c.request;
  }
  if (verdict == ms::RequestVerdict::kRefuse) return c.HangUp(false);
  c.answered = true;
  c.writing = true;
  c.out = script_.first;
  c.due = now;
  if (c.out.empty()) c.NextPart(script_, now);
}

void MockMaster::Accept(std::vector<Client>& clients) const {
  for (;;) {
    const int fd =
        ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    clients.emplace_back();
    clients.back().fd = fd;
  }
}

void MockMaster::Serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}});
    int timeout_ms = -1;  // until the first piece due later, if any
    for (const Client& c : clients) {
      const bool due = c.writing && c.due <= now;
      fds.push_back(
          {c.fd, static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0});
      if (c.writing && !due) {
        const auto wait = std::chrono::ceil<Ms>(c.due - now).count();
        if (timeout_ms < 0 || wait < timeout_ms)
          timeout_ms = static_cast<int>(wait);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
    if (fds[1].revents) break;
    now = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short events = fds[i + 2].revents;
      if (events & (POLLIN | POLLHUP | POLLERR)) OnReadable(c, now);
      if (c.fd >= 0 && c.writing && (events & POLLOUT))
        c.OnWritable(script_, now);
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const Client& c) { return c.fd < 0; }),
                  clients.end());
    if (fds[0].revents & POLLIN) Accept(clients);
  }
  for (Client& c : clients) ::close(c.fd);
}

}  // namespace ms_sim
