// Exchanges' listening sockets and the exchange done at once on accept:
// the listen, the wait for clients, the batch of accepts and the serving of
// each client where it can be done without the loop.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "net/endpoint_text.h"
#include "net/exchanges.h"

namespace ms_master {

using tcp = asio::ip::tcp;

bool Exchanges::Listen(const std::string& where) {
  asio::ip::address address;
  unsigned short port = 0;
  if (!ParseEndpoint(where, &address, &port)) {
    std::fprintf(stderr, "%sms-master: --listen %s is not ADDRESS:PORT\n",
                 LogStamp().c_str(), where.c_str());
    return false;
  }
  auto listener = std::make_unique<Listener>(io_, loop_);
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
    loop_.Post([this, &listener] {
      if (listening_) TakeClients(listener);
    });
  } else if (outcome == AcceptOutcome::kDrained) {
    WaitForClients(listener);
  } else {
    // Out of descriptors or memory: try again shortly rather than spin.
    log_.Say("accept", std::string("accept failed: ") + std::strerror(error));
    listener.pause->After(kAcceptPauseMs, [this, &listener] {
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
  if (verdict == ms::RequestVerdict::kAnswer &&
      !ListAllowed(peer, list->size())) {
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

}  // namespace ms_master
