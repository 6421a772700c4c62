// The seam under ms-master's loop, as the library's platform layer is under
// its refresh: "now", timers, work handed to the loop's next turn, and the
// probe rounds' UDP sockets. AsioLoop (asio_loop.h) is the real one; the
// tests script one and move its clock by hand, so the rooms' rules about
// time are proven in milliseconds. Everything here runs on the loop's one
// thread, except Post, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/probe_ports.h"
#include "protocol/host_port.h"

namespace ms_master {

// One pending call at a time.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;  // cancels what is set
  // Calls fire once, after_ms from now (0 or less: in the loop's next
  // turn), in place of whatever was set.
  virtual void After(std::int64_t after_ms, std::function<void()> fire) = 0;
  virtual void Cancel() = 0;
};

// What one read of a datagram socket found.
enum class DatagramRead {
  kDatagram,  // *length bytes from *from
  kNone,      // nothing waiting
  kError,     // a failed read (an ICMP error of an earlier send): read on
};

// A UDP socket bound for one probe round.
class LoopDatagramSocket {
 public:
  virtual ~LoopDatagramSocket() = default;
  // Fire and forget: a send that fails is a probe lost.
  virtual void SendTo(const ms::Endpoint& to, const char* data,
                      std::size_t length) = 0;
  // One datagram, cut to capacity (the caller gives one byte more than a
  // datagram may have, to see a cut one), without blocking.
  virtual DatagramRead Receive(char* buffer, std::size_t capacity,
                               std::size_t* length, ms::Endpoint* from) = 0;
  // Calls ready(true) once a datagram waits, or ready(false) once the
  // socket is closed; once per call. ready must not touch the socket when
  // given false: it may be gone by then.
  virtual void WhenReadable(std::function<void(bool open)> ready) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

class Loop {
 public:
  virtual ~Loop() = default;
  // Steady milliseconds: what the registry counts in. Never goes back.
  virtual std::int64_t NowMs() = 0;
  // Milliseconds of the wall clock (Unix epoch): what the state file
  // stores and the page shows.
  virtual std::int64_t WallNowMs() = 0;
  // Runs work on the loop's thread, in a later turn. Any thread may post.
  virtual void Post(std::function<void()> work) = 0;
  virtual std::unique_ptr<LoopTimer> NewTimer() = 0;
  // A socket bound to a port drawn from `ports` (the kernel's choice when
  // the draws found only taken ones); null, and *error says why, when no
  // socket can be had.
  virtual std::unique_ptr<LoopDatagramSocket> OpenProbeSocket(
      const PortRange& ports, std::string* error) = 0;
};

}  // namespace ms_master
