// What the mock master and the mock game servers share: binding a loopback
// address, saying why that failed, and waking a serving thread to stop it.
#pragma once

#include <cstdint>
#include <string>

namespace ms_sim {

// Dotted text of a host-order address.
std::string Dotted(std::uint32_t address);

// Why a socket could not be set up: the errno and the address it was for.
struct SocketFailure {
  int error = 0;  // 0: nothing failed
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  explicit operator bool() const { return error != 0; }
  // "127.0.0.1:port is already in use ...", for a person.
  std::string Describe() const;
};

// A non-blocking socket of type (SOCK_STREAM, listening, or SOCK_DGRAM)
// bound to address:port; -1 with *failure filled when that fails.
int BindLoopback(int type, std::uint32_t address, std::uint16_t port,
                 SocketFailure* failure);

// A pipe whose read end a serving thread polls beside its sockets.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_fd() const { return fds_[0]; }
  void Wake();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace ms_sim
