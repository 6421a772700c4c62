// One client the loop watches, from the moment the exchange done at once
// on accept could not finish it: the rest of its request, the rest of the
// list, or the list draining to the client, until it is closed. Its
// Exchanges (exchanges.h) counts it against the limits meanwhile.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/wire.h"

namespace ms_master {

// A client's read takes up to this many bytes: the request and whatever a
// careless client sends after it in the same breath ("001\n"), so nothing
// is left unread at the close, which would make it a reset that costs the
// client the list.
inline constexpr std::size_t kRequestReadBytes = 4096;
// Bytes after the request read on before the close, in all; past them the
// close may be a reset.
inline constexpr std::size_t kMaxTrailingBytes = 65536;

// The read that found the request filled the buffer: more may wait. Read
// on (into the same buffer, discarded) up to kMaxTrailingBytes.
void ReadTrailingBytes(int client, char* buffer, std::size_t capacity);

class Exchanges;

// A client the loop watches: the rest of its request is waited for (until
// the deadline), or the rest of the list is written when the socket can
// take it, or the kernel's copy of the list drains to the client; then it
// is closed.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Exchanges& owner, asio::ip::tcp::socket socket, std::uint64_t peer)
      : owner_(owner), socket_(std::move(socket)), peer_(peer) {}
  ~Exchange();

  // got: the beginning of the request that came already (maybe nothing).
  void AwaitRestOfRequest(const char* got, std::size_t count);
  // The request was answered: writes the list from byte `sent` on.
  void SendList(std::shared_ptr<const std::string> list, std::size_t sent);
  // The whole list is with the kernel, more than kLeaveToKernelBytes of it
  // not yet acknowledged: the end of the data is sent, and the connection
  // kept until the client has it (or closes, or the deadline).
  void Drain();
  // Past the deadline: closed, without an answer or with part of one.
  void Expire();
  // Draining: closed once the client acknowledged all but a little.
  void CheckDrained();
  // Draining and the client closed or took all but a little: closed, and
  // no longer counted, now.
  void LetGoIfDone();
  // Open and still waiting for its request: what the total limit sheds
  // first.
  bool Waiting() const { return !answered_ && socket_.is_open(); }
  bool Draining() const { return draining_ && socket_.is_open(); }
  bool Open() const { return socket_.is_open(); }
  // Closed to make room: it stops counting against the limits now, not
  // when its handlers have run.
  void Shed() {
    Abort();
    Release();
  }
  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  // Closed with a reset when the kernel still holds part of the list, so
  // it is not left draining to a client that does not read.
  void Abort();

 private:
  void Release();
  void WaitForBytes();
  void ReadRequest();
  void WriteList();
  // After the last byte went to the kernel: closed, or left draining.
  void Finish();
  void WaitForClose();
  Exchanges& owner_;
  asio::ip::tcp::socket socket_;
  std::uint64_t peer_;
  bool answered_ = false;
  bool draining_ = false;
  bool counted_ = true;                         // against the limits
  char request_[ms::kListRequest.size()] = {};  // a beginning of it
  std::size_t got_ = 0;
  std::shared_ptr<const std::string> list_;
  std::size_t sent_ = 0;
};

}  // namespace ms_master
