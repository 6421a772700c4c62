#include "support/loopback.h"

#include <dlfcn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ms::testing {
namespace {

std::string g_no_network = "needs a private network namespace: not tried";
std::string g_no_mounts = "needs mounts of its own: not tried";

// False, with why in *problem: the step that failed and the system's words.
bool Failed(std::string* problem, const std::string& need,
            const std::string& step) {
  *problem = need + ": " + step + ": " + std::strerror(errno);
  return false;
}

// Brings lo up in the network namespace the process is now in.
bool LoopbackUp(const std::string& need) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(&g_no_network, need, "socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!up) Failed(&g_no_network, need, "bringing lo up");
  ::close(fd);
  return up;
}

// Writes text to a file of /proc/self; false when it cannot.
bool WriteProcSelf(const char* file, const std::string& text) {
  const std::string path = std::string("/proc/self/") + file;
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  const bool written = std::fputs(text.c_str(), out) >= 0;
  return std::fclose(out) == 0 && written;
}

// A normal user's way to a loopback of its own: a user namespace in which
// the user is still itself (so the programs it starts behave as they do
// for that user), owning a network namespace whose lo this process may
// bring up before it starts anything. The usual ports of whatever else
// runs on the machine (an installed master, the demo, a web server) are
// then out of the tests' way.
bool EnterLoopbackOfOwnHere() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Without a map the user would be nobody inside; "deny" first, as the
  // kernel asks of an unprivileged writer of gid_map.
  return WriteProcSelf("uid_map", std::to_string(uid) + " " +
                                      std::to_string(uid) + " 1\n") &&
         WriteProcSelf("setgroups", "deny") &&
         WriteProcSelf("gid_map", std::to_string(gid) + " " +
                                      std::to_string(gid) + " 1\n") &&
         LoopbackUp("a loopback of its own");
}

// Tried first in a child: a namespace entered is never left, and one whose
// lo stayed down would leave the tests no network at all.
void EnterLoopbackOfOwn() {
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) ::_exit(EnterLoopbackOfOwnHere() ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return;
  EnterLoopbackOfOwnHere();
}

}  // namespace

bool EnterPrivateNetwork() {
  const std::string need = "needs a private network namespace";
  if (::geteuid() != 0) {
    // Not the namespace root's tests need (routes, firewall rules): those
    // still skip; but the fixed ports become this program's alone.
    EnterLoopbackOfOwn();
    g_no_network = need + ": not running as root";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0)
    return Failed(&g_no_network, need, "unshare(CLONE_NEWNET)");
  const bool up = LoopbackUp(need);
  if (up) g_no_network.clear();
  return up;
}

bool EnterPrivateMounts() {
  const std::string need = "needs mounts of its own";
  if (::geteuid() != 0) {
    g_no_mounts = need + ": not running as root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0)
    return Failed(&g_no_mounts, need, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed(&g_no_mounts, need, "making / private");
  g_no_mounts.clear();
  return true;
}

std::string NoPrivateNetwork() { return g_no_network; }
std::string NoPrivateMounts() { return g_no_mounts; }

std::string ShellProblem(const std::string& command) {
  FILE* pipe = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (!pipe) return "cannot run /bin/sh: " + std::string(std::strerror(errno));
  std::string output;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == 0) return "";
  while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  if (!output.empty()) return output;
  return "'" + command + "' ended with status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

LoadedLibrary::LoadedLibrary(const char* path) {
  handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
  Reset =
      reinterpret_cast<int32_t (*)(void)>(::dlsym(handle_, "sms_clientReset"));
  GetServerInfo = reinterpret_cast<int32_t (*)(ServerRecord*)>(
      ::dlsym(handle_, "GetServerInfo"));
  GetPlayerID =
      reinterpret_cast<int32_t (*)(char*)>(::dlsym(handle_, "GetPlayerID"));
  VerifyNolkVersion = reinterpret_cast<int32_t (*)(void)>(
      ::dlsym(handle_, "VerifyNolkVersion"));
  if (!Reset || !GetServerInfo || !GetPlayerID || !VerifyNolkVersion)
    error_ = "an export is missing";
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_) ::dlclose(handle_);
}

std::vector<ServerRecord> LoadedLibrary::ReadAll() {
  std::vector<ServerRecord> records;
  static const ServerRecord kEmpty{};
  for (int call = 0; call < 200; ++call) {
    ServerRecord record{};
    const int32_t answer = GetServerInfo(&record);
    if (std::memcmp(&record, &kEmpty, sizeof record) != 0)
      records.push_back(record);
    if (answer == 1) break;
  }
  return records;
}

std::set<std::string> LoadedLibrary::RefreshAddresses() {
  if (Reset() != 0) return {"(refresh failed)"};
  std::set<std::string> addresses;
  for (const ServerRecord& r : ReadAll())
    addresses.insert(std::string(r.address) + ":" + std::to_string(r.hostport));
  return addresses;
}

}  // namespace ms::testing
