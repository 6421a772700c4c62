/*
 * Implements the loop interface over one Asio io_context: the clocks come from clock.h, posted
 * work and timers go to that context, and probe sockets are IPv4 UDP sockets bound to a port drawn
 * from a range and made non-blocking. Receive never waits; WhenReadable tells when it is worth
 * calling.
 */
#include "net/asio_loop.h"

#include <chrono>
#include <utility>

#include "net/clock.h"

namespace ms_master {
namespace {

using udp = asio::ip::udp;

// Ports drawn for a probe socket before the kernel is left to choose one.
constexpr int kPortDraws = 8;

// One steady_timer reused for each After, so setting it again replaces the wait it had.
class AsioTimer final : public LoopTimer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void After(std::int64_t after_ms, std::function<void()> fire) override {
    // A wait that was set ends aborted, and calls nothing.
    timer_.expires_after(
        std::chrono::milliseconds(after_ms > 0 ? after_ms : 0));
    timer_.async_wait([fire = std::move(fire)](asio::error_code error) {
      if (!error) fire();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class AsioDatagramSocket final : public LoopDatagramSocket {
 public:
  explicit AsioDatagramSocket(asio::io_context& io) : socket_(io) {}
  udp::socket& socket() { return socket_; }

  void SendTo(const ms::Endpoint& to, const char* data,
              std::size_t length) override {
    asio::error_code ignored;
    // Failures are dropped: the send is as best-effort as the datagram itself.
    socket_.send_to(asio::buffer(data, length),
                    udp::endpoint(asio::ip::address_v4(to.address), to.port), 0,
                    ignored);
  }
  DatagramRead Receive(char* buffer, std::size_t capacity, std::size_t* length,
                       ms::Endpoint* from) override {
    asio::error_code error;
    *length =
        socket_.receive_from(asio::buffer(buffer, capacity), sender_, 0, error);
    if (error == asio::error::would_block) return DatagramRead::kNone;
    // Any sender that is not IPv4 counts as an error, since ms::Endpoint holds only a 32-bit
    // address.
    if (error || !sender_.address().is_v4()) return DatagramRead::kError;
    *from = {sender_.address().to_v4().to_uint(), sender_.port()};
    return DatagramRead::kDatagram;
  }
  void WhenReadable(std::function<void(bool open)> ready) override {
    // Closed, the wait ends aborted in the loop's next turn: the handler
    // then touches nothing of this socket, which may be gone.
    socket_.async_wait(
        udp::socket::wait_read,
        [ready = std::move(ready)](asio::error_code error) { ready(!error); });
  }
  void Close() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  bool IsOpen() const override { return socket_.is_open(); }

 private:
  udp::socket socket_;
  udp::endpoint sender_;
};

}  // namespace

std::int64_t AsioLoop::NowMs() { return ms_master::NowMs(); }

std::int64_t AsioLoop::WallNowMs() { return ms_master::WallNowMs(); }

void AsioLoop::Post(std::function<void()> work) {
  asio::post(io_, std::move(work));
}

std::unique_ptr<LoopTimer> AsioLoop::NewTimer() {
  return std::make_unique<AsioTimer>(io_);
}

std::unique_ptr<LoopDatagramSocket> AsioLoop::OpenProbeSocket(
    const PortRange& ports, std::string* error) {
  auto socket = std::make_unique<AsioDatagramSocket>(io_);
  asio::error_code failure;
  socket->socket().open(udp::v4(), failure);
  // The steps run in turn (open, bind, non-blocking), each only if all before it succeeded, so
  // failure ends up holding the first error.
  int failed = 0;
  const auto draw = [&ports] { return DrawPort(ports); };
  // A zero from BindDrawnPort means no bind took; failed then carries the system error it
  // reported.
  if (!failure && BindDrawnPort(socket->socket().native_handle(), INADDR_ANY,
                                draw, kPortDraws, &failed) == 0)
    failure = asio::error_code(failed, asio::system_category());
  if (!failure) socket->socket().non_blocking(true, failure);
  if (failure) {
    *error = failure.message();
    // The half-made socket is destroyed here, which closes it.
    return nullptr;
  }
  return socket;
}

}  // namespace ms_master
