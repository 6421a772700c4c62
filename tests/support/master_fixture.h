// What the end-to-end tests of ms-master share: a master started on fixed
// loopback ports with a servers file of its own, clients connecting from
// chosen loopback addresses, the status page read over HTTP, and the built
// library refreshing through the master. Each test program includes it with
// MS_MASTER_PATH and MS_CLIENT_LIBRARY_PATH defined.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/host_port.h"
#include "support/loopback.h"
#include "support/master_client.h"
#include "support/process.h"

namespace ms::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint16_t kMasterPort = 28960;
inline constexpr std::uint16_t kHttpPort = 28961;
inline constexpr std::uint16_t kMasterPort6 = 28962;

// The master under test: the one built here, or another build named by
// MS_MASTER_UNDER_TEST (to show a test fails on an older master).
inline std::string MasterPath() {
  const char* other = std::getenv("MS_MASTER_UNDER_TEST");
  return other ? other : MS_MASTER_PATH;
}

inline GameServer Server(std::uint32_t last_octet) {
  const auto port = static_cast<std::uint16_t>(27100 + last_octet);
  return {0x7F000000u + last_octet, port,
          "\\hostname\\Server " + std::to_string(last_octet) + "\\hostport\\" +
              std::to_string(port) + "\\numplayers\\1\\maxplayers\\8",
          0};
}

inline std::string Line(std::uint32_t last_octet) {
  return "127.0.0." + std::to_string(last_octet) + ":" +
         std::to_string(27100 + last_octet) + "\n";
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

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ms_master_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    servers_file_ = (folder_ / "servers.txt").string();
    ::setenv("MS_CLIENT_MASTER",
             ("127.0.0.1:" + std::to_string(kMasterPort)).c_str(), 1);
    ASSERT_TRUE(library_.loaded()) << library_.error();
  }
  void TearDown() override {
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

  bool StartMaster(std::vector<std::string> extra = {},
                   const std::string& expire = "2") {
    std::vector<std::string> argv = {MasterPath(),
                                     "--servers",
                                     servers_file_,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(kMasterPort),
                                     "--http",
                                     "127.0.0.1:" + std::to_string(kHttpPort),
                                     "--probe-interval",
                                     "1",
                                     "--expire",
                                     expire};
    argv.insert(argv.end(), extra.begin(), extra.end());
    AddTestProbePorts(argv);
    master_ =
        std::make_unique<Background>(StderrToStdout(argv), "ms-master: ready:");
    return master_->started();
  }

  // The addresses a refresh through the master lists.
  std::set<std::string> Refresh() { return library_.RefreshAddresses(); }

  // The servers the master lists, asked directly ("001").
  static std::set<std::string> MasterList() {
    return MasterListAt(kMasterPort);
  }

  // Asks the master until it lists `want`, for up to seconds.
  static bool MasterListBecomes(const std::set<std::string>& want,
                                double seconds) {
    return ListBecomesAt(kMasterPort, want, seconds);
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

  static std::string Address(std::uint32_t last_octet) {
    return ms::ToString(
        ms::Endpoint{0x7F000000u + last_octet,
                     static_cast<std::uint16_t>(27100 + last_octet)});
  }

  std::filesystem::path folder_;
  std::string servers_file_;
  std::unique_ptr<Background> master_;
  LoadedLibrary library_{MS_CLIENT_LIBRARY_PATH};
};

}  // namespace ms::testing
