// DatagramBatch: the batch of recvmmsg slots and what each received.
#include "net/datagram_batch.h"

#include <arpa/inet.h>

#include <cerrno>

namespace ms_master {

DatagramBatch::DatagramBatch(std::size_t count, std::size_t slot_bytes)
    : bytes_(count * slot_bytes), from_(count), slots_(count), headers_(count) {
  for (std::size_t i = 0; i < count; ++i) {
    slots_[i] = {bytes_.data() + i * slot_bytes, slot_bytes};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &from_[i];
    header.msg_iov = &slots_[i];
    header.msg_iovlen = 1;
  }
}

int DatagramBatch::Receive(int socket) {
  // The call writes each sender's length over the room it was given.
  for (mmsghdr& header : headers_) header.msg_hdr.msg_namelen = sizeof from_[0];
  const int n =
      ::recvmmsg(socket, headers_.data(),
                 static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

DatagramBatch::Datagram DatagramBatch::operator[](std::size_t i) const {
  return {static_cast<const char*>(slots_[i].iov_base), headers_[i].msg_len,
          ntohl(from_[i].sin_addr.s_addr), ntohs(from_[i].sin_port)};
}

}  // namespace ms_master
