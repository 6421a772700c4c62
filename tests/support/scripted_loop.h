// ms-master's loop, scripted: a clock that moves only when the test says,
// timers fired in order as it moves, posted work run when the test says,
// and probe sockets whose sends are recorded and whose datagrams the test
// delivers. The rooms' rules about time run on it in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/loop.h"

namespace ms_master::testing {

class ScriptedLoop final : public Loop {
 public:
  // A datagram a probe socket sent.
  struct Sent {
    ms::Endpoint to;
    std::string bytes;
  };

  // What the test sees of one probe socket; it outlives the socket.
  struct Port {
    std::vector<Sent> sent;
    bool open = true;
    std::deque<std::pair<ms::Endpoint, std::string>> inbox;
    std::function<void(bool)> ready;  // the reader waiting, if any
  };

  class Socket final : public LoopDatagramSocket {
   public:
    Socket(ScriptedLoop& loop, std::shared_ptr<Port> port)
        : loop_(loop), port_(std::move(port)) {}
    ~Socket() override { Close(); }
    void SendTo(const ms::Endpoint& to, const char* data,
                std::size_t length) override {
      if (port_->open) port_->sent.push_back({to, std::string(data, length)});
    }
    DatagramRead Receive(char* buffer, std::size_t capacity,
                         std::size_t* length, ms::Endpoint* from) override {
      if (!port_->open || port_->inbox.empty()) return DatagramRead::kNone;
      auto [sender, bytes] = std::move(port_->inbox.front());
      port_->inbox.pop_front();
      *length = std::min(capacity, bytes.size());
      std::memcpy(buffer, bytes.data(), *length);
      *from = sender;
      return DatagramRead::kDatagram;
    }
    void WhenReadable(std::function<void(bool open)> ready) override {
      port_->ready = std::move(ready);
      if (!port_->inbox.empty()) loop_.Wake(*port_, true);
    }
    void Close() override {
      if (!port_->open) return;
      port_->open = false;
      port_->inbox.clear();
      loop_.Wake(*port_, false);
    }
    bool IsOpen() const override { return port_->open; }

   private:
    ScriptedLoop& loop_;
    std::shared_ptr<Port> port_;
  };

  // A datagram arrives at the i-th socket opened: read in the loop's next
  // turn, if a reader waits; dropped when that socket is closed.
  void Deliver(std::size_t i, const ms::Endpoint& from, std::string bytes) {
    Port& port = *ports.at(i);
    if (!port.open) return;
    port.inbox.push_back({from, std::move(bytes)});
    Wake(port, true);
  }

  explicit ScriptedLoop(std::int64_t now_ms = 1000000,
                        std::int64_t wall_ms = 1772366400000)
      : now_ms_(now_ms), wall_offset_ms_(wall_ms - now_ms) {}

  std::int64_t NowMs() override { return now_ms_; }
  std::int64_t WallNowMs() override { return now_ms_ + wall_offset_ms_; }
  void Post(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(work));
    posted_cv_.notify_all();
  }
  std::unique_ptr<LoopTimer> NewTimer() override {
    return std::make_unique<Timer>(*this);
  }
  std::unique_ptr<LoopDatagramSocket> OpenProbeSocket(
      const PortRange&, std::string* error) override {
    if (refuse_sockets) {
      *error = "no socket (scripted)";
      return nullptr;
    }
    ports.push_back(std::make_shared<Port>());
    return std::make_unique<Socket>(*this, ports.back());
  }

  // Runs what is posted, including what that posts, until none is left.
  // The count run.
  int RunPosted() {
    int run = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        if (posted_.empty()) return run;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
      ++run;
    }
  }

  // Waits (on the real clock, up to limit) for work another thread posts,
  // then runs what is posted. False when none came.
  bool WaitForPosted(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    {
      std::unique_lock<std::mutex> lock(posted_mutex_);
      if (!posted_cv_.wait_for(lock, limit, [&] { return !posted_.empty(); }))
        return false;
    }
    RunPosted();
    return true;
  }

  // Moves the clock by ms, firing each timer at its time, in order, and
  // running what is posted at each step.
  void Advance(std::int64_t ms) {
    const std::int64_t until = now_ms_ + ms;
    RunPosted();
    for (;;) {
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > until) break;
      now_ms_ = first->first;
      Due due = std::move(first->second);
      timers_.erase(first);
      due.owner->pending_ = timers_.end();
      due.fire();
      RunPosted();
    }
    now_ms_ = until;
    RunPosted();
  }

  // Timers set, and when the first is due (-1: none).
  std::size_t timers_set() const { return timers_.size(); }
  std::int64_t NextTimerMs() const {
    return timers_.empty() ? -1 : timers_.begin()->first;
  }

  bool refuse_sockets = false;
  // Every probe socket opened, in order, closed or not.
  std::vector<std::shared_ptr<Port>> ports;

 private:
  // A waiting reader is called in the loop's next turn, as Asio's would.
  void Wake(Port& port, bool open) {
    if (!port.ready) return;
    Post([ready = std::exchange(port.ready, nullptr), open] { ready(open); });
  }

  class Timer;
  struct Due {
    Timer* owner;
    std::function<void()> fire;
  };
  using Timers = std::multimap<std::int64_t, Due>;

  class Timer final : public LoopTimer {
   public:
    explicit Timer(ScriptedLoop& loop)
        : loop_(loop), pending_(loop.timers_.end()) {}
    ~Timer() override { Cancel(); }
    void After(std::int64_t after_ms, std::function<void()> fire) override {
      Cancel();
      pending_ = loop_.timers_.emplace(
          loop_.now_ms_ + std::max<std::int64_t>(after_ms, 0),
          Due{this, std::move(fire)});
    }
    void Cancel() override {
      if (pending_ == loop_.timers_.end()) return;
      loop_.timers_.erase(pending_);
      pending_ = loop_.timers_.end();
    }

   private:
    friend class ScriptedLoop;
    ScriptedLoop& loop_;
    Timers::iterator pending_;
  };

  std::int64_t now_ms_;
  std::int64_t wall_offset_ms_;
  Timers timers_;
  std::mutex posted_mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace ms_master::testing
