// A master on loopback that answers every list request by playing one
// script: ms-sim's master and its fault modes, and the tests' masters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "sockets.h"

namespace ms_sim {

// What the master does once the script's bytes are out.
enum class MasterEnd {
  kClose,       // an orderly close: the client reads the end of the stream
  kReset,       // an abortive close: the client reads a reset
  kStaySilent,  // the connection stays open, and nothing more comes
  kRepeat,      // `later` again after every pause, never ending a message
};

// One way of answering a list request. With nothing to send, the end comes
// as soon as the request has been read.
struct MasterScript {
  std::string first = {};       // sent once the request is read
  std::string later = {};       // sent a pause after first is out
  std::size_t piece_bytes = 0;  // each send at most this long; 0: no limit
  int pause_ms = 0;             // after every piece, and before later
  MasterEnd end = MasterEnd::kClose;
};

// Listens on address:port (127.0.0.1 unless given) from construction and
// serves any number of clients at once from a thread of its own, until
// destroyed. A client that
// sends anything but the list request is closed on.
class MockMaster {
 public:
  explicit MockMaster(MasterScript script, std::uint16_t port = ms::kMasterPort,
                      std::uint32_t address = 0x7F000001);
  ~MockMaster();
  MockMaster(const MockMaster&) = delete;
  MockMaster& operator=(const MockMaster&) = delete;

  bool listening() const { return !failure_; }
  // Why it is not listening.
  const SocketFailure& failure() const { return failure_; }
  // The bytes the last client sent before the master answered.
  std::string last_request() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Client;
  void Serve();
  // Reads what the client sent; the script starts once its request is whole.
  void OnReadable(Client& c, TimePoint now);
  // Takes every connection waiting on the listening socket.
  void Accept(std::vector<Client>& clients) const;

  const MasterScript script_;
  SocketFailure failure_;
  int listen_fd_ = -1;
  WakePipe wake_;
  std::thread thread_;
  mutable std::mutex request_mutex_;
  std::string last_request_;
};

}  // namespace ms_sim
