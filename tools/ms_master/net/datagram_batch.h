// Datagrams taken in batches: one system call (recvmmsg) empties what a
// UDP socket holds, up to a batch, rather than one call per datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ms_master {

// Datagrams taken from a non-blocking IPv4 UDP socket, up to a batch in one
// system call, each into a slot of its own. A datagram longer than a slot
// is cut to the slot: give slots a byte more than the longest datagram
// wanted, and one that fills its slot was too long.
class DatagramBatch {
 public:
  struct Datagram {
    const char* data;
    std::size_t size;
    std::uint32_t address;  // host order
    std::uint16_t port;
  };

  DatagramBatch(std::size_t count, std::size_t slot_bytes);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // How many were taken: 0 when none wait; -1 when the socket had an error
  // to report (it is taken; datagrams may still wait).
  int Receive(int socket);
  Datagram operator[](std::size_t i) const;

 private:
  std::vector<char> bytes_;
  std::vector<sockaddr_in> from_;
  std::vector<struct iovec> slots_;
  std::vector<struct mmsghdr> headers_;
};

}  // namespace ms_master
