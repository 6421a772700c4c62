// What the end-to-end tests of ms-master share: a master started on fixed
// loopback ports (CTest's lock master_fixture_addresses keeps programs run
// as a user from meeting there; as root each has a network of its own),
// with a servers file, heartbeats, peers or a state file; game servers at
// 127.0.0.N:271NN; clients connecting from chosen loopback addresses, the
// status page read over HTTP, and the built library refreshing through the
// master. Each test program includes it with MS_MASTER_PATH and
// MS_CLIENT_LIBRARY_PATH defined, and links ms_master_e2e_main.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/host_port.h"
#include "support/loopback.h"
#include "support/master_client.h"
#include "support/master_e2e_main.h"
#include "support/process.h"

namespace ms::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint16_t kMasterPort = 28960;
inline constexpr std::uint16_t kHttpPort = 28961;
inline constexpr std::uint16_t kMasterPort6 = 28962;
// Where the masters that take heartbeats take them (one that is not told
// takes them at its default, 0.0.0.0:27900).
inline constexpr std::uint16_t kHeartbeatPort = 27960;
// A second master beside the first, and a mock master as its peer.
inline constexpr std::uint16_t kSecondMasterPort = 28970;
inline constexpr std::uint16_t kSecondHttpPort = 28971;
inline constexpr std::uint16_t kPeerPort = 28972;
// Where nothing answers: the ports spoofed heartbeats and the fake peer
// name, on loopback networks no other test uses (127.44/16, 127.45/16).
inline constexpr std::uint32_t kSpoofedNet = 0x7F2C0000u;
inline constexpr std::uint16_t kSpoofedPort = 29101;
inline constexpr std::uint32_t kPeerNamedNet = 0x7F2D0000u;
inline constexpr std::uint16_t kPeerNamedPort = 29201;

// The master under test: the one built here, or another build named by
// MS_MASTER_UNDER_TEST (to show a test fails on an older master).
inline std::string MasterPath() {
  const char* other = std::getenv("MS_MASTER_UNDER_TEST");
  return other ? other : MS_MASTER_PATH;
}

// A game server at 127.0.0.N:271NN.
inline GameServer Server(std::uint32_t last_octet) {
  const auto port = static_cast<std::uint16_t>(27100 + last_octet);
  return {0x7F000000u + last_octet, port,
          "\\hostname\\Server " + std::to_string(last_octet) + "\\hostport\\" +
              std::to_string(port) + "\\numplayers\\1\\maxplayers\\8",
          0};
}

// Its line of a servers file.
inline std::string Line(std::uint32_t last_octet) {
  return "127.0.0." + std::to_string(last_octet) + ":" +
         std::to_string(27100 + last_octet) + "\n";
}

// Its "address:port", as the master lists it.
inline std::string Address(std::uint32_t last_octet) {
  return ms::ToString(
      ms::Endpoint{0x7F000000u + last_octet,
                   static_cast<std::uint16_t>(27100 + last_octet)});
}
inline std::string Address(const GameServer& server) {
  return Dotted(server.address) + ":" + std::to_string(server.port);
}

// A heartbeat naming port, for game (going down: with statechanged 2), as
// the simulator's servers send it.
inline std::string Heartbeat(std::uint16_t port,
                             const std::string& game = "nolk",
                             bool going_down = false) {
  return ms_sim::HeartbeatDatagram(port, game, going_down);
}

// Every server of `servers` heartbeats once from its own socket.
inline void HeartbeatFromEach(MockGameServers& servers,
                              bool going_down = false) {
  servers.SendFromEach(
      [going_down](const GameServer& s) {
        return Heartbeat(s.port, "nolk", going_down);
      },
      0x7F000001u, kHeartbeatPort);
}

// A connection from an IPv6 source to the master's IPv6 port, -1 if none.
inline int ConnectFrom6(const char* source) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source, &local.sin6_addr);
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(kMasterPort6);
  remote.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the master closed fd (end of file or reset) within ms.
inline bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// True when the master ended the connection (whatever it said before)
// within ms.
inline bool EndedWithin(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - Clock::now())
                          .count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0)
      return false;
    char buffer[512];
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// True when nothing arrives at fd within ms.
inline bool NothingArrives(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// GET path from the status page, the body only.
inline std::string HttpGet(const std::string& path) {
  return HttpGetAt(kHttpPort, path);
}

// The page's data is published twice a second: asks until needle shows.
inline std::string HttpGetShowing(const std::string& path,
                                  const std::string& needle) {
  std::string body;
  for (int i = 0; i < 30; ++i) {
    body = HttpGet(path);
    if (body.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return body;
}

// A counter or gauge of the master's /metrics, -1 when it is not there.
inline long long Metric(const std::string& name) {
  return MetricAt(kHttpPort, name);
}

// How many times text occurs in body.
inline std::size_t Occurrences(const std::string& body,
                               const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = body.find(text); at != std::string::npos;
       at = body.find(text, at + text.size()))
    ++count;
  return count;
}

// A line of /proc/PID/status ("VmRSS", "Uid"), its first number.
inline long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Sockets of this namespace on the local port that the kernel still holds
// data for (sent and not acknowledged, or not sent): the master's own and
// those it closed and left to the kernel.
inline int QueuedOnPort(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  int queued = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const unsigned long local_port =
        std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    const unsigned long tx =
        std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    if (local_port == port && state != "0A" && tx > 0) ++queued;
  }
  return queued;
}

// Send buffers of this namespace set to `wmem` (tcp_wmem: least, first,
// most) while it lives, so that what the master queues for a client that
// does not read is known; ok() is false without a namespace of the test's
// own.
class SendBuffers {
 public:
  explicit SendBuffers(const char* wmem) {
    std::getline(std::ifstream(kPath), before_);
    ok_ = std::getenv("MS_TESTS_IN_NAMESPACE") != nullptr &&
          static_cast<bool>(std::ofstream(kPath) << wmem);
  }
  ~SendBuffers() {
    if (ok_) std::ofstream(kPath) << before_;
  }
  SendBuffers(const SendBuffers&) = delete;
  SendBuffers& operator=(const SendBuffers&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_wmem";
  std::string before_;
  bool ok_ = false;
};

// The fixture each file's own derives from: a folder of the test's own
// with the servers file and the state file's path, the library pointed at
// the master, and the masters started, stopped when the test ends.
class MasterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ms_master_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    servers_file_ = (folder_ / "servers.txt").string();
    state_ = (folder_ / "state.db").string();
    ::setenv("MS_CLIENT_MASTER",
             ("127.0.0.1:" + std::to_string(kMasterPort)).c_str(), 1);
    ASSERT_TRUE(library_.loaded()) << library_.error();
  }
  void TearDown() override {
    second_.reset();
    master_.reset();
    ::unsetenv("MS_CLIENT_MASTER");
    std::filesystem::remove_all(folder_);
  }

  void WriteServers(const std::string& text) {
    // Through a new file renamed over the old: the master never reads half.
    const std::string next = servers_file_ + ".new";
    std::ofstream(next) << text;
    std::filesystem::rename(next, servers_file_);
  }

  // ms-master on 127.0.0.1 at port and http_port, probing every second,
  // with args; its probe ports are the tests' own unless it is to keep
  // the default.
  static std::unique_ptr<Background> Launch(
      std::uint16_t port, std::uint16_t http_port,
      const std::vector<std::string>& args, bool test_probe_ports = true) {
    std::vector<std::string> argv = {MasterPath(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--http",
                                     "127.0.0.1:" + std::to_string(http_port),
                                     "--probe-interval",
                                     "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (test_probe_ports) AddTestProbePorts(argv);
    return std::make_unique<Background>(StderrToStdout(argv),
                                        "ms-master: ready:");
  }

  // The master of the servers file, forgetting after `expire` probes.
  bool StartMaster(std::vector<std::string> extra = {},
                   const std::string& expire = "2") {
    extra.insert(extra.begin(),
                 {"--servers", servers_file_, "--expire", expire});
    master_ = Launch(kMasterPort, kHttpPort, extra);
    return master_->started();
  }

  // A master with no servers file, forgetting after 5 probes: what it
  // lists comes by heartbeat, from peers or from its state file.
  static std::unique_ptr<Background> Master(
      std::uint16_t port, std::uint16_t http_port,
      const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--expire", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Launch(port, http_port, args);
  }
  // Such a master, taking heartbeats at kHeartbeatPort.
  bool StartHeartbeatMaster(std::vector<std::string> extra = {}) {
    extra.insert(
        extra.begin(),
        {"--heartbeat-listen", "127.0.0.1:" + std::to_string(kHeartbeatPort)});
    master_ = Master(kMasterPort, kHttpPort, extra);
    return master_->started();
  }

  // A master with no servers file that takes heartbeats, forgets after 3
  // probes and serves its list to a polling test without a rate.
  bool StartPolledMaster(const std::vector<std::string>& extra,
                         bool default_probe_ports = false) {
    std::vector<std::string> args = {
        "--heartbeat-listen", "127.0.0.1:" + std::to_string(kHeartbeatPort),
        "--expire",           "3",
        "--list-bytes-rate",  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    master_ = Launch(kMasterPort, kHttpPort, args, !default_probe_ports);
    return master_->started();
  }

  // The addresses a refresh through the master lists.
  std::set<std::string> Refresh() { return library_.RefreshAddresses(); }

  // The servers the master lists, asked directly ("001").
  static std::set<std::string> MasterList() {
    return MasterListAt(kMasterPort);
  }
  static bool Listed(const std::string& address) {
    return MasterListAt(kMasterPort).count(address) == 1;
  }

  // Asks the master until it lists `want`, for up to seconds.
  static bool MasterListBecomes(const std::set<std::string>& want,
                                double seconds) {
    return ListBecomesAt(kMasterPort, want, seconds);
  }
  // Asks the master at port the same, and says what it listed if never.
  static bool ListBecomes(std::uint16_t port, const std::set<std::string>& want,
                          double seconds) {
    if (ListBecomesAt(port, want, seconds)) return true;
    std::string shown;
    for (const std::string& a : MasterListAt(port)) shown += a + " ";
    ADD_FAILURE() << "listed: " << shown;
    return false;
  }

  // Refreshes until the listing is `want`, for up to seconds.
  bool Becomes(const std::set<std::string>& want, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (Refresh() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::set<std::string> last = Refresh();
    std::string shown;
    for (const std::string& a : last) shown += a + " ";
    ADD_FAILURE() << "listed: " << shown;
    return last == want;
  }

  // The candidates gauge until it reaches want (true), for up to seconds.
  static bool CandidatesReach(long long want, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (Metric("ms_master_servers_probed") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Metric("ms_master_servers_probed") == want;
  }

  // The real server heartbeats twice a second, as a restarted one may,
  // until the master lists it; the candidates never pass the cap
  // meanwhile. The time it took, or a negative one when it never was.
  static double ListedDespiteTheCap(MockGameServers& real, long long cap,
                                    double seconds) {
    const std::string address = Address(real.servers().front());
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      real.SendFromEach([](const GameServer& s) { return Heartbeat(s.port); },
                        0x7F000001u, kHeartbeatPort);
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(Metric("ms_master_servers_probed"), cap);
        if (Listed(address))
          return std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    return -1;
  }

  std::filesystem::path folder_;
  std::string servers_file_;
  std::string state_;
  std::unique_ptr<Background> master_;
  std::unique_ptr<Background> second_;
  LoadedLibrary library_{MS_CLIENT_LIBRARY_PATH};
};

}  // namespace ms::testing
