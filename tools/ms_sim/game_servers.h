// Game servers on loopback answering status queries, each on its own
// address and port, after a delay of its own: ms-sim's and the tests'.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sockets.h"

namespace ms_sim {

struct GameServer {
  std::uint32_t address;  // host order
  std::uint16_t port;
  std::string reply;  // sent for every status query
  int delay_ms = 0;   // from query to reply
  int copies = 1;     // replies per query: 0 never answers, 2 a duplicate
};

// The list message a master sends for these servers, in their order.
std::string ListMessage(const std::vector<GameServer>& servers);

// The datagram a game server registers itself with at a master: the port
// its status query goes to and its game; statechanged 2 when it goes down.
std::string HeartbeatDatagram(std::uint16_t query_port,
                              std::string_view game_name, bool going_down);

// Binds every server at construction and answers from a thread of its own
// until destroyed.
class MockGameServers {
 public:
  explicit MockGameServers(std::vector<GameServer> servers);
  ~MockGameServers();
  MockGameServers(const MockGameServers&) = delete;
  MockGameServers& operator=(const MockGameServers&) = delete;

  bool ready() const { return !failure_; }
  // Why not: the first server that could not be bound.
  const SocketFailure& failure() const { return failure_; }
  const std::vector<GameServer>& servers() const { return servers_; }
  std::string ListMessage() const { return ms_sim::ListMessage(servers_); }
  // Status queries received, by all servers together.
  int queries_seen() const { return queries_.load(); }

  // Each server sends the datagram made for it from its own socket (its
  // address and port) to address:port (host order). Answering goes on.
  template <typename MakeDatagram>
  void SendFromEach(MakeDatagram make, std::uint32_t address,
                    std::uint16_t port) {
    for (std::size_t i = 0; i < fds_.size(); ++i)
      SendFrom(i, make(servers_[i]), address, port);
  }
  // No status query is answered from now on; the sockets stay bound (and
  // queries wait in them unread) until destruction.
  void StopAnswering();

 private:
  void Serve();
  void SendFrom(std::size_t server, const std::string& datagram,
                std::uint32_t address, std::uint16_t port);

  const std::vector<GameServer> servers_;
  SocketFailure failure_;
  std::vector<int> fds_;
  WakePipe wake_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace ms_sim
