// ms-master's servers file parser on any bytes: never crashes, and what it
// accepts is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/servers_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const ms_master::ServersFile file = ms_master::ParseServersFile(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (file.error_line != 0 && !file.entries.empty()) std::abort();
  for (const ms_master::ServerEntry& e : file.entries)
    if (e.host.empty() || e.port == 0 || e.line == 0) std::abort();
  return 0;
}
