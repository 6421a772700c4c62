// A small network of hosts for end-to-end tests: network namespaces joined
// by a bridge that lives in the calling process's own (private) network
// namespace, programs started in them, and links cut and restored with
// packet filters. Needs root, ip(8) and iptables(8).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace ms::testing {

// The full path of a system program (searched in the sbin and bin
// folders), empty when it is not installed.
std::string SystemProgram(const std::string& name);

// Why a world of namespaces cannot be built here, empty when it can: not
// root, or ip / iptables missing.
std::string WhyNoNetnsWorld();

class NetnsWorld {
 public:
  // Makes the bridge in the caller's namespace (which should be a private
  // one, see EnterPrivateNetwork) and gives the caller own_address on it;
  // every address of the world is in 10.77.0.0/16.
  explicit NetnsWorld(std::uint32_t own_address);
  // Deletes the namespaces. Programs still running in them are not
  // stopped: stop them first.
  ~NetnsWorld();
  NetnsWorld(const NetnsWorld&) = delete;
  NetnsWorld& operator=(const NetnsWorld&) = delete;

  // Everything done so far worked; otherwise what failed first.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A host: a namespace of its own with loopback up and one link to the
  // bridge, with address on it.
  void AddHost(const std::string& host, std::uint32_t address);
  // The host's 127.0.0.0/24 is seen by every other host (and the caller)
  // as block/24, each address mapped to its own (127.0.0.5 is block + 5),
  // in both directions: programs that serve on loopback addresses, such as
  // the simulator's game servers, become reachable. Call it after every
  // host is added.
  void ExposeLoopback(const std::string& host, std::uint32_t block);

  // argv run inside host's namespace ("" is the caller's own).
  std::vector<std::string> In(const std::string& host,
                              const std::vector<std::string>& argv) const;

  // Packets from source/prefix_length are dropped (on) or taken again (off)
  // on arrival at host ("" is the caller); senders see nothing, as with a
  // cut cable.
  void DropFrom(const std::string& host, std::uint32_t source,
                int prefix_length, bool on);

 private:
  void Run(const std::vector<std::string>& argv);
  std::string Namespace(const std::string& host) const;

  std::string prefix_;
  std::string ip_;
  std::string iptables_;
  std::vector<std::string> hosts_;
  std::vector<std::uint32_t> addresses_;  // of hosts_, in order
  std::string error_;
};

// A program started in the background with its stdout and stderr appended
// to a log file, which tests read to know how far it got.
class LoggedProgram {
 public:
  LoggedProgram(const std::vector<std::string>& argv, std::string log);
  bool started() const { return process_->started(); }
  pid_t pid() const { return process_->pid(); }
  const std::string& log_path() const { return log_; }
  // Not ended (nor waiting to be reaped).
  bool Running() const;
  // The whole log so far.
  std::string Log() const;
  // Waits until text has appeared count times in the log (true), for up to
  // timeout_ms.
  bool WaitForLog(const std::string& text, int count, int timeout_ms) const;
  // SIGINT, and its exit status (-2: killed after timeout_ms).
  int Stop(int timeout_ms) { return process_->Stop(timeout_ms); }

 private:
  std::string log_;
  std::unique_ptr<Background> process_;
};

// A client's view of one master: what asking it for its list ("001") gave.
struct MasterAnswer {
  bool connected = false;         // the connection was accepted in time
  bool list = false;              // a list message came (of any length)
  std::set<std::string> servers;  // its "address:port" entries
};

// Asks the master at address:port, giving up after timeout_ms in all.
MasterAnswer AskMaster(std::uint32_t address, std::uint16_t port,
                       int timeout_ms);

}  // namespace ms::testing
