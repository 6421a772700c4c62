// A peer's list read with ms-master's strict reader, on any bytes: never
// crashes, and every server it takes is one ms-master writes itself and may
// probe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/heartbeat_wire.h"
#include "registry/candidate_address.h"
#include "registry/servers_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::vector<ms_master::Endpoint> own = {{0, ms::kHeartbeatPort}};
  const ms_master::PeerList list = ms_master::ParsePeerList(
      std::string_view(reinterpret_cast<const char*>(data), size), 16, own);
  if (list.servers.size() > 16) std::abort();
  for (const ms_master::Endpoint& e : list.servers) {
    if (ms_master::UnusableCandidate(e, own)) std::abort();
    const std::optional<ms::Endpoint> again = ms::ParseEndpoint(ToString(e));
    if (!again || !(*again == e)) std::abort();
  }
  return 0;
}
