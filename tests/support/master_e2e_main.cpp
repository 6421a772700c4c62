// The one main of ms-master's end-to-end test programs: see
// master_e2e_main.h.
#include "support/master_e2e_main.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/loopback.h"

namespace ms::testing {
namespace {

// What the files asked for (filled by static initialisation) and what main
// made of it.
struct Asked {
  bool mounts = false;
  std::string hosts;
  bool have_mounts = false;
  std::string no_mounts;
  bool have_hosts = false;
  std::string no_hosts;
};

// Built on first use: the files' asking may come before this file's own
// static initialisation.
Asked& State() {
  static Asked asked;
  return asked;
}

// As root, in mounts of its own: /etc/hosts as it is, plus lines.
bool MountTestHosts(const std::string& lines, std::string* why_not) {
  const std::string hosts = "/tmp/ms_e2e_hosts_" + std::to_string(::getpid());
  {
    std::ifstream original("/etc/hosts");
    std::ofstream out(hosts);
    out << original.rdbuf() << "\n" << lines;
  }
  const bool mounted =
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!mounted)
    *why_not = "cannot mount a hosts file of its own over /etc/hosts: " +
               std::string(std::strerror(errno));
  ::unlink(hosts.c_str());  // the mount keeps it while the tests run
  return mounted;
}

// Mounts of its own, and the hosts file, where the program asked for them.
void EnterAskedMounts() {
  Asked& state = State();
  if (!state.mounts) return;
  state.have_mounts = EnterPrivateMounts();
  state.no_mounts = NoPrivateMounts();
  if (state.hosts.empty()) return;
  if (!state.have_mounts) {
    state.no_hosts = state.no_mounts + " (for a hosts file of its own)";
    return;
  }
  state.have_hosts = MountTestHosts(state.hosts, &state.no_hosts);
}

}  // namespace

bool AskForPrivateMounts() {
  State().mounts = true;
  return true;
}

bool AskForTestHosts(const std::string& lines) {
  State().mounts = true;
  State().hosts += lines;
  return true;
}

bool HavePrivateMounts() { return State().have_mounts; }
std::string WhyNoPrivateMounts() { return State().no_mounts; }
bool HaveTestHosts() { return State().have_hosts; }
std::string WhyNoTestHosts() { return State().no_hosts; }

}  // namespace ms::testing

int main(int argc, char** argv) {
  // As root: a network of its own, and mounts of its own where asked
  // (before any thread, as the system asks).
  if (ms::testing::EnterPrivateNetwork())
    ::setenv("MS_TESTS_IN_NAMESPACE", "1", 1);
  ms::testing::EnterAskedMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
