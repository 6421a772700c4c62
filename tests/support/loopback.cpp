#include "support/loopback.h"

#include <dlfcn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ms::testing {

bool EnterPrivateNetwork() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

bool EnterPrivateMounts() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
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
