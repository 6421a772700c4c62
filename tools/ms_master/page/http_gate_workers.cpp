// The gate's workers: each takes a request head the gate collected, has
// the library answer it, and leaves what the visitor has not yet taken to
// drain under the gate's eye.
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "net/system.h"
#include "page/head_stream.h"
#include "page/http_gate.h"

namespace ms_master {

void HttpGate::Work() {
  for (;;) {
    Ready ready;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_cv_.wait(lock, [this] { return closing_ || !ready_.empty(); });
      if (closing_) return;
      ready = std::move(ready_.front());
      ready_.pop_front();
    }
    Answer(std::move(ready));
    --answering_;  // counted as draining first when it drains
  }
}

void HttpGate::Answer(Ready ready) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limits_.write_timeout_ms);
  HeadStream stream(ready.fd, std::move(ready.head), deadline);
  bool closed = false;
  // Ranges are not served: a head full of them would make one response
  // many times the page.
  process_request(stream, true, closed,
                  [](httplib::Request& req) { req.ranges.clear(); });
  if (Unsent(ready.fd) == 0) {
    ::close(ready.fd);
    return;
  }
  if (MsUntil(deadline) == 0) {
    AbortClient(ready.fd);
    return;
  }
  // The rest drains under the gate's eye, not a worker's.
  EndSending(ready.fd);
  ++draining_count_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed_.push_back({ready.fd, deadline});
  }
  (void)!::write(wake_[1], "d", 1);
}

}  // namespace ms_master
