// The status page's front door. Anyone may connect to the page's port and
// send anything, so the HTTP library never reads from a visitor's socket:
// one thread of the gate accepts, and polls every connection until it has
// sent its whole request head (request line and headers), within a byte
// budget and a time limit; only then does a worker read that head
// (http_request.h, a pure function the fuzzer tries) and write the answer. A
// slow or endless sender costs a poll entry for a few seconds, never a worker
// and never more memory than the budget. The page is GET and HEAD only: a
// request with a body is refused before the body is read. A response the
// visitor has not taken when it is written whole stays the gate's (and counted)
// until the visitor has it or the write deadline resets the connection:
// nothing is left for the kernel to hold after the close. Its threads run only
// on what the rest of the master leaves of the core (idle_priority.h).
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "page/http_limits.h"
#include "page/http_request.h"

namespace ms_master {

// The answer to a request the page reads: its status, its content type
// (a literal), and the body, shared with whoever rendered it (the page and
// its JSON are megabytes, written from the snapshot, never copied).
struct PageResponse {
  int status = 200;
  std::string_view content_type;
  bool no_store = false;
  std::shared_ptr<const std::string> body;
};

// Answers a request the gate has read (status 200, GET or HEAD); called on
// the gate's worker threads.
using PageHandler = std::function<PageResponse(const HttpRequest&)>;

// The gate's listening socket, accept loop and workers.
class HttpGate {
 public:
  HttpGate(HttpLimits limits, PageHandler handler);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  // Binds and listens on host (a numeric IPv4 or IPv6 address) and port,
  // for this process alone: a second master on the same port fails here.
  // False with *error (the system's reason).
  bool Open(const std::string& host, unsigned short port, std::string* error);
  // Starts the gate's thread and the workers.
  void Start();
  // Stops accepting, closes what is open and joins every thread.
  void Close();

 private:
  struct Pending {
    int fd;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Ready {
    int fd;
    std::string head;
  };
  // Answered, with part of the response still in the kernel: kept until
  // the visitor has it, closes, or the write deadline resets it.
  struct Draining {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  void Gate();
  void Accept();
  // Reads what the connection sent; true when it is done with (handed to
  // a worker, answered or closed).
  bool ReadHead(Pending& pending);
  void HandOver(Pending& pending);
  void Work();
  void Answer(Ready ready);
  // The handler's answer, or the status the request is refused with.
  PageResponse Respond(const HttpRequest& request) const;
  void Refuse(int fd, int status);
  // The gate's: takes the answered connections handed over, and closes
  // those drained, closed by the visitor or past their deadline.
  void TakeDraining();
  void SweepDraining(const std::vector<pollfd>& polled, std::size_t first);

  HttpLimits limits_;
  PageHandler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};       // the gate's poll wakes when Close writes
  std::deque<Pending> pending_;  // the gate thread's own, oldest first
  std::thread gate_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::deque<Ready> ready_;             // under mutex_
  bool closing_ = false;                // under mutex_
  std::atomic<int> answering_{0};       // handed over, not yet closed
  std::deque<Draining> handed_;         // under mutex_: from the workers
  std::vector<Draining> draining_;      // the gate thread's own
  std::atomic<int> draining_count_{0};  // handed_ and draining_
};

}  // namespace ms_master
