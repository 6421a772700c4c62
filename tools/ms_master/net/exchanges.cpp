#include "net/exchanges.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/clock.h"
#include "net/endpoint_text.h"

namespace ms_master {

using tcp = asio::ip::tcp;

namespace {

// The read that found the request filled the buffer: more may wait. Read
// on (into the same buffer, discarded) up to kMaxTrailingBytes.
void ReadTrailingBytes(int client, char* buffer, std::size_t capacity) {
  std::size_t total = capacity;
  std::size_t got = capacity;
  while (got == capacity && total < kMaxTrailingBytes &&
         ReadSome(client, buffer, capacity, &got))
    total += got;
}

}  // namespace

bool Exchanges::Listen(const std::string& where) {
  asio::ip::address address;
  unsigned short port = 0;
  if (!ParseEndpoint(where, &address, &port)) {
    std::fprintf(stderr, "%sms-master: --listen %s is not ADDRESS:PORT\n",
                 LogStamp().c_str(), where.c_str());
    return false;
  }
  auto listener = std::make_unique<Listener>(io_);
  tcp::acceptor* acceptor = &listener->acceptor;
  asio::error_code error;
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error)
    acceptor->listen(asio::socket_base::max_listen_connections, error);
  // The kernel hands a connection over once its request has arrived (or
  // after the client's deadline): a client that connects and says nothing
  // costs the master nothing meanwhile, and the request is read without a
  // wait.
  if (!error)
    DeferAccept(acceptor->native_handle(),
                static_cast<int>(kClientDeadline.count()));
  if (error) {
    std::fprintf(stderr, "%sms-master: cannot listen on %s: %s\n",
                 LogStamp().c_str(), where.c_str(), error.message().c_str());
    return false;
  }
  asio::error_code ignored;
  acceptor->non_blocking(true, ignored);
  WaitForClients(*listener);
  listeners_.push_back(std::move(listener));
  return true;
}

void Exchanges::WaitForClients(Listener& listener) {
  listener.acceptor.async_wait(
      tcp::acceptor::wait_read, [this, &listener](asio::error_code error) {
        if (!listening_ || error == asio::error::operation_aborted) return;
        TakeClients(listener);
      });
}

// Accepts what the backlog holds and serves each client at once where it
// can: with deferred accepts the request is nearly always there already,
// so the common exchange is accept, read, send, close and nothing else:
// no allocation, no registration with the loop.
void Exchanges::TakeClients(Listener& listener) {
  const int fd = listener.acceptor.native_handle();
  const std::shared_ptr<const std::string> list = registry_.ListMessage();
  std::uint64_t served = 0;
  int taken = 0;
  AcceptOutcome outcome = AcceptOutcome::kDrained;
  int error = 0;
  for (; taken < kAcceptBatch; ++taken) {
    sockaddr_storage remote{};
    int client = -1;
    outcome = AcceptClient(fd, &client, &remote, &error);
    if (outcome == AcceptOutcome::kClient) {
      if (ServeAtOnce(client, remote, list)) ++served;
      continue;
    }
    if (outcome == AcceptOutcome::kVanished) continue;
    break;
  }
  metrics_.exchanges += served;
  if (taken == kAcceptBatch) {
    asio::post(io_, [this, &listener] {
      if (listening_) TakeClients(listener);
    });
  } else if (outcome == AcceptOutcome::kDrained) {
    WaitForClients(listener);
  } else {
    // Out of descriptors or memory: try again shortly rather than spin.
    log_.Say("accept", std::string("accept failed: ") + std::strerror(error));
    auto pause = std::make_shared<asio::steady_timer>(
        io_, std::chrono::milliseconds(100));
    pause->async_wait([this, &listener, pause](asio::error_code) {
      if (listening_) WaitForClients(listener);
    });
  }
}

// One accepted client: refused by a limit or for its request, served at
// once, or handed to an Exchange that waits for the rest of its request or
// of the list, or for the client to take the list. True when the list was
// handed whole to the kernel here. At the total limit a new client is still
// taken, at the cost of the oldest client that has not sent its request,
// else of the oldest one not taking its list: a flood of clients that
// never finish their request or never read does not lock out those that
// do.
bool Exchanges::ServeAtOnce(int client, const sockaddr_storage& remote,
                            const std::shared_ptr<const std::string>& list) {
  const std::uint64_t peer = ClientKey(remote);
  if (PeerFull(peer)) {
    Refuse(client, remote, "per-address limit");
    return false;
  }
  char request[kRequestReadBytes];
  std::size_t got = 0;
  const bool open = ReadSome(client, request, sizeof request, &got);
  const ms::RequestVerdict verdict =
      open ? ms::ReadListRequest({request, got}) : ms::RequestVerdict::kRefuse;
  if (verdict == ms::RequestVerdict::kRefuse) {
    ++metrics_.closed_without_answer;
    CloseClient(client);
    return false;
  }
  if (verdict == ms::RequestVerdict::kAnswer && !ListAllowed(peer)) {
    CloseClient(client);
    return false;
  }
  if (Full() && !MakeRoom()) {
    Refuse(client, remote, "connection limit");
    return false;
  }
  if (verdict == ms::RequestVerdict::kNeedMore) {
    if (auto exchange = Adopt(client, remote, peer))
      exchange->AwaitRestOfRequest(request, got);
    return false;
  }
  if (got == sizeof request) ReadTrailingBytes(client, request, sizeof request);
  // One send nearly always takes the whole list.
  std::size_t sent = 0;
  switch (SendBeforeClose(client, list->data(), list->size(), &sent)) {
    case SendOutcome::kAll:
      // A list no longer than what is left to the kernel needs no look.
      if (list->size() <= kLeaveToKernelBytes ||
          Unsent(client) <= kLeaveToKernelBytes) {
        CloseClient(client);
      } else if (auto exchange = Adopt(client, remote, peer)) {
        exchange->Drain();
      }
      return true;
    case SendOutcome::kFailed:
      CloseClient(client);
      return false;
    case SendOutcome::kPart:
      break;
  }
  if (auto exchange = Adopt(client, remote, peer))
    exchange->SendList(list, sent);
  return false;
}

bool Exchanges::PeerFull(std::uint64_t peer) {
  auto held = per_address_.find(peer);
  if (held == per_address_.end() || held->second.open < limits_.per_address)
    return false;
  if (held->second.draining.empty()) return true;
  // Letting one go may forget the peer's entry: a copy is walked.
  for (Exchange* exchange : std::vector<Exchange*>(held->second.draining))
    exchange->LetGoIfDone();
  held = per_address_.find(peer);
  return held != per_address_.end() && held->second.open >= limits_.per_address;
}

bool Exchanges::Full() const {
  return open_ >= static_cast<std::uint64_t>(limits_.max_connections);
}

void Exchanges::Refuse(int client, const sockaddr_storage& remote,
                       const char* why) {
  CloseClient(client);
  ++metrics_.refused_by_limit;
  // Under a flood most of these are held back: no text is made for them.
  if (log_.Due("limit"))
    log_.Say("limit",
             "connection from " + AddressText(remote) + " refused: " + why);
}

bool Exchanges::ListAllowed(std::uint64_t peer) {
  if (limits_.list_rate == 0 || list_rate_.Allow(peer, NowMs())) return true;
  ++metrics_.lists_rate_limited;
  if (log_.Due("list-rate"))
    log_.Say("list-rate",
             "a list request refused: over --list-rate for its address");
  return false;
}

// The deadlines are in order of arrival. Entries of exchanges that are gone
// or closed are dropped on the way, so a run of sheddings does not walk
// the same entries again. A waiting client is looked for among the oldest
// kShedLookAhead open ones only: past them, the oldest open one goes.
bool Exchanges::MakeRoom() {
  constexpr int kShedLookAhead = 256;
  std::shared_ptr<Exchange> oldest;
  int looked = 0;
  for (auto it = deadlines_.begin();
       it != deadlines_.end() && looked < kShedLookAhead;) {
    std::shared_ptr<Exchange> exchange = it->exchange.lock();
    if (exchange && exchange->Waiting()) {
      ++metrics_.closed_without_answer;
      exchange->Shed();
      deadlines_.erase(it);
      return true;
    }
    if (exchange && exchange->Open()) {
      if (!oldest) oldest = std::move(exchange);
      ++looked;
      ++it;
      continue;
    }
    it = deadlines_.erase(it);
  }
  if (!oldest) return false;
  ++metrics_.closed_without_answer;
  oldest->Shed();
  return true;
}

// The client becomes an Exchange the loop watches; it counts against the
// limits until it is closed.
std::shared_ptr<Exchange> Exchanges::Adopt(int client,
                                           const sockaddr_storage& remote,
                                           std::uint64_t peer) {
  asio::error_code error;
  tcp::socket socket(io_);
  socket.assign(IsIpv6(remote) ? tcp::v6() : tcp::v4(), client, error);
  if (error) {
    CloseClient(client);
    return nullptr;
  }
  // It was accepted non-blocking; Asio's own writes must know it.
  socket.non_blocking(true, error);
  if (error) return nullptr;  // the socket closes it
  ++per_address_[peer].open;
  ++open_;
  metrics_.open_connections = open_;
  auto exchange = std::make_shared<Exchange>(*this, std::move(socket), peer);
  // Every client has the same deadline after its accept, so one queue in
  // order of arrival and one timer serve them all.
  deadlines_.push_back({Clock::now() + kClientDeadline, exchange});
  live_.insert(exchange.get());
  return exchange;
}

void Exchanges::Closed(Exchange* exchange, std::uint64_t peer) {
  live_.erase(exchange);
  auto it = per_address_.find(peer);
  if (it != per_address_.end()) {
    std::vector<Exchange*>& draining = it->second.draining;
    draining.erase(std::remove(draining.begin(), draining.end(), exchange),
                   draining.end());
    if (--it->second.open == 0) per_address_.erase(it);
  }
  --open_;
  metrics_.open_connections = open_;
  if (drained_ && !ending_ && open_ == 0) drained_();
}

void Exchanges::Draining(Exchange* exchange, std::uint64_t peer) {
  auto it = per_address_.find(peer);
  if (it != per_address_.end()) it->second.draining.push_back(exchange);
}

// Also forgets the exchanges that finished before their deadline, and
// closes those whose list has drained to the client.
void Exchanges::SweepDeadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().when <= now) {
    if (auto exchange = deadlines_.front().exchange.lock()) exchange->Expire();
    deadlines_.pop_front();
  }
  // A copy: a drained one stops counting (and leaves live_) at once.
  for (Exchange* exchange : std::vector<Exchange*>(live_.begin(), live_.end()))
    exchange->CheckDrained();
  deadline_timer_.expires_after(std::chrono::milliseconds(250));
  deadline_timer_.async_wait([this](asio::error_code error) {
    if (!error && listening_) SweepDeadlines();
  });
}

void Exchanges::StopListening(std::function<void()> drained) {
  listening_ = false;
  drained_ = std::move(drained);
  asio::error_code ignored;
  for (auto& listener : listeners_) listener->acceptor.close(ignored);
  deadline_timer_.cancel();
}

void Exchanges::CloseAll() {
  ending_ = true;
  for (Exchange* exchange : std::vector<Exchange*>(live_.begin(), live_.end()))
    exchange->Close();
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
    case ms::RequestVerdict::kAnswer:
      if (!owner_.ListAllowed(peer_)) return Close();
      if (total == sizeof buffer) ReadTrailingBytes(fd, buffer, sizeof buffer);
      return SendList(owner_.List(), 0);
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
