// The gate's workers: each takes a request head the gate collected, reads
// it, writes the answer, and leaves what the visitor has not yet taken to
// drain under the gate's eye.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "net/system.h"
#include "page/http_gate.h"
#include "page/socket_writer.h"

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

PageResponse HttpGate::Respond(const HttpRequest& request) const {
  PageResponse response;
  response.status = request.status;
  if (request.status != 200) return response;
  try {
    return handler_(request);
  } catch (const std::exception&) {
    response.status = 500;  // out of memory, most likely: nothing is sent
    return response;
  }
}

void HttpGate::Answer(Ready ready) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limits_.write_timeout_ms);
  const HttpRequest request = ParseRequestHead(ready.head);
  const PageResponse response = Respond(request);
  const std::string none;
  const std::string& body = response.body ? *response.body : none;
  std::string head = ResponseHead(response.status, response.content_type,
                                  body.size(), response.no_store);
  const bool with_body = request.method != HttpMethod::kHead;
  const SocketWriter writer(ready.fd, deadline);
  // A small answer goes in one send.
  if (with_body && head.size() + body.size() <= kSendStep) {
    head += body;
    writer.Write(head);
  } else if (writer.Write(head) && with_body) {
    writer.Write(body);
  }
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
