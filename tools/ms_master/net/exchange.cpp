// Exchange: one client the loop watches until it is closed.
#include "net/exchange.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/client_limits.h"
#include "net/exchanges.h"
#include "net/system.h"

namespace ms_master {

using tcp = asio::ip::tcp;

void ReadTrailingBytes(int client, char* buffer, std::size_t capacity) {
  std::size_t total = capacity;
  std::size_t got = capacity;
  while (got == capacity && total < kMaxTrailingBytes &&
         ReadSome(client, buffer, capacity, &got))
    total += got;
}

Exchange::~Exchange() { Release(); }

void Exchange::Release() {
  if (!counted_) return;
  counted_ = false;
  owner_.Closed(this, peer_);
}

void Exchange::Expire() {
  if (!socket_.is_open()) return;
  ++owner_.metrics().closed_without_answer;
  Abort();
}

void Exchange::Abort() {
  if (!socket_.is_open()) return;
  asio::error_code ignored;
  if (Unsent(socket_.native_handle()) > 0)
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  Close();
}

void Exchange::Drain() {
  answered_ = true;
  draining_ = true;
  owner_.Draining(this, peer_);
  EndSending(socket_.native_handle());
  WaitForClose();
}

void Exchange::CheckDrained() {
  if (!Draining() || Unsent(socket_.native_handle()) > kLeaveToKernelBytes)
    return;
  Close();
  Release();
}

void Exchange::LetGoIfDone() {
  if (!Draining()) return;
  char byte;
  const ssize_t n =
      ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  const bool closed = n == 0 || (n < 0 && errno != EAGAIN &&
                                 errno != EWOULDBLOCK && errno != EINTR);
  if (!closed && Unsent(socket_.native_handle()) > kLeaveToKernelBytes) return;
  if (closed)
    Abort();
  else
    Close();
  Release();
}

// A client that took the list closes its end: what it sends meanwhile is
// read and dropped.
void Exchange::WaitForClose() {
  auto self = shared_from_this();
  socket_.async_wait(tcp::socket::wait_read, [self](asio::error_code error) {
    if (error == asio::error::operation_aborted) return;
    char scratch[1024];
    std::size_t got = 0;
    if (!error &&
        ReadSome(self->socket_.native_handle(), scratch, sizeof scratch, &got))
      return self->WaitForClose();
    self->Abort();  // a reset when the list did not all reach the client
  });
}

void Exchange::Finish() {
  ++owner_.metrics().exchanges;
  if (list_->size() <= kLeaveToKernelBytes ||
      Unsent(socket_.native_handle()) <= kLeaveToKernelBytes)
    return Close();
  Drain();
}

void Exchange::AwaitRestOfRequest(const char* got, std::size_t count) {
  std::memcpy(request_, got, count);
  got_ = count;
  WaitForBytes();  // the socket was just found to hold no more
}

void Exchange::SendList(std::shared_ptr<const std::string> list,
                        std::size_t sent) {
  answered_ = true;
  list_ = std::move(list);
  sent_ = sent;
  WriteList();
}

// The socket is waited on, not polled, until the request is whole.
void Exchange::WaitForBytes() {
  auto self = shared_from_this();
  socket_.async_wait(tcp::socket::wait_read, [self](asio::error_code error) {
    if (error) {
      if (error != asio::error::operation_aborted)
        ++self->owner_.metrics().closed_without_answer;
      return self->Close();
    }
    self->ReadRequest();
  });
}

// The same reading and the same judgement as the exchange done at once:
// the beginning kept so far, then what came since.
void Exchange::ReadRequest() {
  char buffer[kRequestReadBytes];
  std::memcpy(buffer, request_, got_);
  std::size_t got = 0;
  const int fd = socket_.native_handle();
  if (!ReadSome(fd, buffer + got_, sizeof buffer - got_, &got)) {
    ++owner_.metrics().closed_without_answer;
    return Close();
  }
  if (got == 0) return WaitForBytes();
  const std::size_t total = got_ + got;
  switch (ms::ReadListRequest({buffer, total})) {
    case ms::RequestVerdict::kNeedMore:
      std::memcpy(request_, buffer, total);
      got_ = total;
      return ReadRequest();
    case ms::RequestVerdict::kRefuse:
      ++owner_.metrics().closed_without_answer;
      return Close();
    case ms::RequestVerdict::kAnswer: {
      std::shared_ptr<const std::string> list = owner_.List();
      if (!owner_.ListAllowed(peer_, list->size())) return Close();
      if (total == sizeof buffer) ReadTrailingBytes(fd, buffer, sizeof buffer);
      return SendList(std::move(list), 0);
    }
  }
}

// Closing after the list ends the message for the client.
void Exchange::WriteList() {
  auto self = shared_from_this();
  asio::async_write(socket_,
                    asio::buffer(list_->data() + sent_, list_->size() - sent_),
                    [self](asio::error_code write_error, std::size_t) {
                      if (write_error) return self->Close();
                      self->Finish();
                    });
}

}  // namespace ms_master
