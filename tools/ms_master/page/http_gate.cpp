#include "page/http_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/system.h"
#include "page/idle_priority.h"
#include "page/socket_writer.h"

namespace ms_master {
namespace {

// Connections taken from the backlog in one turn of the gate, so the
// heads already waiting are read between two bursts.
constexpr int kAcceptBatch = 64;

// The end of a request head: a blank line (CRLF, or a bare LF, which the
// reader then refuses).
bool HeadEnded(const std::string& head) {
  return head.find("\r\n\r\n") != std::string::npos ||
         head.find("\n\n") != std::string::npos;
}

}  // namespace

HttpGate::HttpGate(HttpLimits limits, PageHandler handler)
    : limits_(limits), handler_(std::move(handler)) {}

HttpGate::~HttpGate() { Close(); }

bool HttpGate::Open(const std::string& host, unsigned short port,
                    std::string* error) {
  listener_ = ListenExclusive(host, port, error);
  if (listener_ < 0) return false;
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

void HttpGate::Start() {
  for (int i = 0; i < limits_.threads; ++i)
    workers_.emplace_back([this] {
      RunAfterEverythingElse();
      Work();
    });
  gate_ = std::thread([this] {
    RunAfterEverythingElse();
    Gate();
  });
}

void HttpGate::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  ready_cv_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (gate_.joinable()) gate_.join();
  for (std::thread& worker : workers_) worker.join();
  for (Pending& p : pending_) ::close(p.fd);
  pending_.clear();
  for (Draining& d : handed_) AbortClient(d.fd);
  handed_.clear();
  for (Draining& d : draining_) AbortClient(d.fd);
  draining_.clear();
  for (Ready& r : ready_) ::close(r.fd);
  ready_.clear();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  listener_ = wake_[0] = wake_[1] = -1;
}

// Every pending connection has the same time limit after its accept, so
// the oldest is also the first whose time runs out.
void HttpGate::Gate() {
  std::vector<pollfd> polled;
  for (;;) {
    while (!pending_.empty() && MsUntil(pending_.front().deadline) == 0) {
      Refuse(pending_.front().fd, 408);
      pending_.pop_front();
    }
    TakeDraining();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return;
    }
    polled.assign({{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    for (const Pending& p : pending_) polled.push_back({p.fd, POLLIN, 0});
    const std::size_t first_draining = polled.size();
    for (const Draining& d : draining_) polled.push_back({d.fd, POLLIN, 0});
    int timeout =
        pending_.empty() ? -1 : std::max(1, MsUntil(pending_.front().deadline));
    // What drains makes no event: it is looked at ten times a second.
    if (!draining_.empty())
      timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR)
      return;
    if (polled[1].revents) {
      char bytes[64];
      while (::read(wake_[0], bytes, sizeof bytes) > 0) {
      }
    }
    SweepDraining(polled, first_draining);
    // Reads first: a connection shed by this turn's accepts is not looked at.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const bool done = polled[i + 2].revents != 0 && ReadHead(pending_[i]);
      if (!done) {
        if (kept != i) pending_[kept] = std::move(pending_[i]);
        ++kept;
      }
    }
    pending_.resize(kept);
    if (polled[0].revents) Accept();
  }
}

void HttpGate::TakeDraining() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Draining& d : handed_) draining_.push_back(d);
  handed_.clear();
}

void HttpGate::SweepDraining(const std::vector<pollfd>& polled,
                             std::size_t first) {
  std::size_t kept = 0;
  const std::size_t count = draining_.size();
  for (std::size_t i = 0; i < count; ++i) {
    Draining& d = draining_[i];
    bool done = false;
    if (first + i < polled.size() && polled[first + i].revents) {
      char scratch[1024];
      const ssize_t n = ::recv(d.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      // The visitor closed (or reset): what it did not take is dropped.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                     errno != EINTR)) {
        AbortClient(d.fd);
        done = true;
      }
    }
    if (!done && Unsent(d.fd) == 0) {
      ::close(d.fd);
      done = true;
    }
    if (!done && MsUntil(d.deadline) == 0) {
      AbortClient(d.fd);
      done = true;
    }
    if (done) {
      --draining_count_;
    } else {
      draining_[kept++] = d;
    }
  }
  draining_.resize(kept);
}

void HttpGate::Accept() {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    const int fd =
        ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // drained, or out of descriptors until some close
    }
    const auto open = static_cast<std::size_t>(answering_.load()) +
                      static_cast<std::size_t>(draining_count_.load()) +
                      pending_.size();
    if (open >= static_cast<std::size_t>(limits_.max_connections)) {
      if (pending_.empty()) {
        Refuse(fd, 503);
        continue;
      }
      // The oldest that has not sent its head makes room: under a flood of
      // slow senders a visitor whose request comes whole is still served.
      ::close(pending_.front().fd);
      pending_.pop_front();
    }
    pending_.push_back(
        {fd, std::string(),
         Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms)});
  }
}

bool HttpGate::ReadHead(Pending& pending) {
  char buffer[4096];
  const std::size_t room = limits_.max_head_bytes + 1 - pending.head.size();
  const ssize_t n =
      ::recv(pending.fd, buffer, std::min(room, sizeof buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return false;
  if (n <= 0) {
    ::close(pending.fd);
    return true;
  }
  pending.head.append(buffer, static_cast<std::size_t>(n));
  if (HeadEnded(pending.head)) {
    HandOver(pending);
    return true;
  }
  if (pending.head.size() > limits_.max_head_bytes) {
    Refuse(pending.fd, 431);
    return true;
  }
  return false;
}

void HttpGate::HandOver(Pending& pending) {
  ++answering_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back({pending.fd, std::move(pending.head)});
  }
  ready_cv_.notify_one();
}

// A short answer that fits any socket buffer, then the close.
void HttpGate::Refuse(int fd, int status) {
  const std::string response = ResponseHead(status, {}, 0, false);
  (void)!::send(fd, response.data(), response.size(),
                MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace ms_master
