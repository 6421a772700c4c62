/*
 * Builds and tears down a test network of Linux network namespaces by running ip and iptables as
 * child processes through RunProgram, starts logged background programs, and asks a master for its
 * list over TCP. NetnsWorld keeps the first failed command in error_, and once it is set every
 * later Run is skipped, so a test can check ok() once after its whole setup. Hosts must be added
 * before ExposeLoopback, which adds routes only to hosts already in hosts_. LoggedProgram wraps a
 * Background, and AskMaster spends one deadline across connecting and reading.
 */
#include "support/netns_world.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/server_list.h"
#include "protocol/wire.h"
#include "support/master_client.h"

namespace ms::testing {
namespace {

constexpr char kBridge[] = "msfed0";
constexpr int kWorldPrefix = 16;  // 10.77.0.0/16

// The dotted address followed by its prefix length, e.g. Cidr(block, 24) ends in "/24"; the caller
// and every host use kWorldPrefix, so all of them share one subnet on the bridge.
std::string Cidr(std::uint32_t address, int prefix_length) {
  return Dotted(address) + "/" + std::to_string(prefix_length);
}

}  // namespace

// Returns the first executable match, trying the folders in this order; Spawn uses execv, which
// does no PATH search, so ip and iptables are run by these full paths.
std::string SystemProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string WhyNoNetnsWorld() {
  // The effective uid is checked first, so a non-root run reports that even when tools are
  // missing; after that the first of ip and iptables not found is named.
  if (::geteuid() != 0) return "needs root to make network namespaces";
  for (const char* tool : {"ip", "iptables"})
    if (SystemProgram(tool).empty())
      return std::string("needs ") + tool +
             " (iproute2 and iptables) to build and cut its network";
  return {};
}

// prefix_ puts the pid into every namespace name, so worlds made by different processes get
// different names. If ip was not found, ip_ is empty, the child's execv fails and it exits with
// 127, and error_ records the first bridge command.
NetnsWorld::NetnsWorld(std::uint32_t own_address)
    : prefix_("msfed" + std::to_string(::getpid()) + "-"),
      ip_(SystemProgram("ip")),
      iptables_(SystemProgram("iptables")) {
  Run({ip_, "link", "add", kBridge, "type", "bridge"});
  Run({ip_, "addr", "add", Cidr(own_address, kWorldPrefix), "dev", kBridge});
  Run({ip_, "link", "set", kBridge, "up"});
}

NetnsWorld::~NetnsWorld() {
  // Uses RunProgram rather than Run, so every delete is tried even when error_ is already set, and
  // failures here are ignored.
  for (const std::string& host : hosts_)
    RunProgram({ip_, "netns", "del", Namespace(host)});
  RunProgram({ip_, "link", "del", kBridge});
}

std::string NetnsWorld::Namespace(const std::string& host) const {
  return prefix_ + host;
}

void NetnsWorld::Run(const std::vector<std::string>& argv) {
  // Only the first failure is kept: once error_ is set, later calls return at once. The message is
  // the whole command, its exit status and the program's stderr.
  if (!error_.empty()) return;
  const Finished done = RunProgram(argv);
  if (done.status == 0) return;
  std::string command;
  for (const std::string& a : argv) command += a + " ";
  error_ =
      command + "failed (" + std::to_string(done.status) + "): " + done.err;
}

// One veth pair per host: link stays in the caller's namespace and joins the bridge, and its peer
// becomes eth0 inside the host's namespace.
void NetnsWorld::AddHost(const std::string& host, std::uint32_t address) {
  const std::string ns = Namespace(host);
  const std::string link = "v" + host;  // the bridge's end, in the caller
  Run({ip_, "netns", "add", ns});
  // The host goes into hosts_ as soon as its namespace exists, so the destructor deletes the
  // namespace even if a later step fails.
  if (error_.empty()) hosts_.push_back(host);
  Run({ip_, "link", "add", link, "type", "veth", "peer", "name", "eth0",
       "netns", ns});
  Run({ip_, "link", "set", link, "master", kBridge, "up"});
  Run({ip_, "-n", ns, "link", "set", "lo", "up"});
  Run({ip_, "-n", ns, "addr", "add", Cidr(address, kWorldPrefix), "dev",
       "eth0"});
  Run({ip_, "-n", ns, "link", "set", "eth0", "up"});
  addresses_.push_back(address);
}

void NetnsWorld::ExposeLoopback(const std::string& host, std::uint32_t block) {
  const std::string ns = Namespace(host);
  // Loopback addresses may then leave and arrive by eth0; the mapping is
  // stateful, so replies go back through it.
  Run(In(host, {"/bin/sh", "-c",
                "echo 1 >/proc/sys/net/ipv4/conf/all/route_localnet && "
                "echo 1 >/proc/sys/net/ipv4/conf/eth0/route_localnet"}));
  Run(In(host, {iptables_, "-w", "-t", "nat", "-A", "PREROUTING", "-d",
                Cidr(block, 24), "-j", "NETMAP", "--to", "127.0.0.0/24"}));
  Run(In(host, {iptables_, "-w", "-t", "nat", "-A", "POSTROUTING", "-s",
                "127.0.0.0/24", "-o", "eth0", "-j", "NETMAP", "--to",
                Cidr(block, 24)}));
  // The host's own bridge address is found by its position in hosts_ and becomes the next hop for
  // block/24.
  std::uint32_t gateway = 0;
  for (std::size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i] == host) gateway = addresses_[i];
  // block/24 is routed via that host from the caller's namespace and from each other host already
  // added; hosts added later get no such route.
  Run({ip_, "route", "add", Cidr(block, 24), "via", Dotted(gateway)});
  for (const std::string& other : hosts_)
    if (other != host)
      Run({ip_, "-n", Namespace(other), "route", "add", Cidr(block, 24), "via",
           Dotted(gateway)});
}

std::vector<std::string> NetnsWorld::In(
    const std::string& host, const std::vector<std::string>& argv) const {
  // An empty host means the caller's namespace, so argv is returned unchanged; otherwise it is
  // prefixed with ip netns exec and the namespace name.
  if (host.empty()) return argv;
  std::vector<std::string> command = {ip_, "netns", "exec", Namespace(host)};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

void NetnsWorld::DropFrom(const std::string& host, std::uint32_t source,
                          int prefix_length, bool on) {
  // Not on lo: a host keeps talking to itself.
  Run(In(host, {iptables_, "-w", on ? "-I" : "-D", "INPUT", "!", "-i", "lo",
                "-s", Cidr(source, prefix_length), "-j", "DROP"}));
}

LoggedProgram::LoggedProgram(const std::vector<std::string>& argv,
                             std::string log)
    : log_(std::move(log)) {
  // The shell says it started, then becomes the program: pid() is the
  // program's own, for signals.
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "echo started; exec \"$0\" \"$@\" >>'" + log_ + "' 2>&1"};
  command.insert(command.end(), argv.begin(), argv.end());
  process_ = std::make_unique<Background>(command, "started");
}

bool LoggedProgram::Running() const {
  // Reads the state letter that follows the closing parenthesis; rfind copes with a name that
  // itself contains ')'. A vanished process gives empty text and false, and so does a zombie, 'Z'.
  if (pid() <= 0) return false;
  // /proc/PID/stat: "PID (name) STATE ...".
  std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() &&
         text[name_end + 2] != 'Z';
}

std::string LoggedProgram::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rereads the whole log every 50 ms and counts occurrences that do not overlap; a count of zero or
// less is met at once.
bool LoggedProgram::WaitForLog(const std::string& text, int count,
                               int timeout_ms) const {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string log = Log();
    int found = 0;
    for (std::size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + text.size()))
      ++found;
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

MasterAnswer AskMaster(std::uint32_t address, std::uint16_t port,
                       int timeout_ms) {
  MasterAnswer answer;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Every wait draws on one deadline: left_ms gives the time remaining, clamped at zero, so the
  // connect and all reads together take at most timeout_ms.
  const auto left_ms = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               end - std::chrono::steady_clock::now())
               .count()));
  };
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(address);
  // A non-blocking connect returns EINPROGRESS; whether it completed is learned by polling for
  // writable and reading SO_ERROR.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return answer;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&p, 1, left_ms()) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error) {
    ::close(fd);
    return answer;
  }
  // The send result is cast away; a failed send shows up as no list arriving.
  answer.connected = true;
  (void)!::send(fd, ms::kListRequest.data(), ms::kListRequest.size(),
                MSG_NOSIGNAL);
  std::string text;
  // Reads until the peer closes, a read error, or the deadline; the answer counts as complete only
  // by its shape, checked below.
  for (;;) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = text.find(ms::kHeadEnd);
  // A list needs kListTag at the very start, a head end somewhere, and kMessageEnd as the last
  // byte; entries are split from the character just past the head end.
  if (text.rfind(ms::kListTag, 0) != 0 || head_end == std::string::npos ||
      text.back() != ms::kMessageEnd)
    return answer;
  answer.list = true;
  for (const ms::ListedServer& s :
       ms::SplitServerList(std::string_view(text).substr(head_end + 1),
                           static_cast<std::size_t>(-1)))
    answer.servers.insert(ms::ToString(s));
  return answer;
}

}  // namespace ms::testing
