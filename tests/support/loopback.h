// Real sockets on loopback for tests and benchmarks: ms-sim's master and
// game servers, a private network to run them in, the library loaded by
// path.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "game_servers.h"
#include "mock_master.h"
#include "ms_client.h"

namespace ms::testing {

// As root, moves the process into a network namespace of its own with lo
// up, so the fixed port cannot clash and "no network" is real. As a normal
// user it moves into a user and network namespace of its own, where it is
// still itself, when the system allows it: the fixed ports are then its
// own too, but it gives false (routes and firewall rules still need root).
// Call it before any thread starts.
bool EnterPrivateNetwork();

// As root, gives the process mounts of its own (a tmpfs to fill, a hosts
// file of its own) that nothing outside sees. Call it before any thread
// starts, as the system asks. False (and nothing changed) otherwise.
bool EnterPrivateMounts();

// Why the call above gave false, as a skipped test says it: "needs a
// private network namespace: not running as root", or the call that failed
// and the system's words. Empty after success.
std::string NoPrivateNetwork();
std::string NoPrivateMounts();

// Runs command through /bin/sh. Empty when it exits with 0; otherwise what
// it wrote (such as "sh: 1: ip: not found"), or its exit status when it
// wrote nothing: the reason a test that needs the command is skipped.
std::string ShellProblem(const std::string& command);

// The mock world of ms-sim: a master playing a script, and game servers.
using ms_sim::GameServer;
using ms_sim::MasterEnd;
using ms_sim::MasterScript;
using ms_sim::MockGameServers;
using ms_sim::MockMaster;

// The built shared library, loaded by path and looked up by name as hosts
// do.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  std::string error() const { return error_; }

  int32_t (*Reset)(void) = nullptr;
  int32_t (*GetServerInfo)(ServerRecord*) = nullptr;
  int32_t (*GetPlayerID)(char*) = nullptr;
  int32_t (*VerifyNolkVersion)(void) = nullptr;

  // Records up to the end mark, without the empty ones after the last.
  std::vector<ServerRecord> ReadAll();
  // A refresh, then the "address:port" of each record read; one line in
  // parentheses when the refresh fails.
  std::set<std::string> RefreshAddresses();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace ms::testing
