// A peer's list read with ms-master's strict reader, on any bytes: never
// crashes, every server it takes is one ms-master writes itself and may
// probe, and a peer on another host names no loopback server.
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ms_master::PeerList list =
      ms_master::ParsePeerList(text, 16, own, true);
  if (list.servers.size() > 16) std::abort();
  // From a peer on another host, never a loopback server.
  for (const ms_master::Endpoint& e :
       ms_master::ParsePeerList(text, 16, own, false).servers)
    if (ms_master::IsLoopback(e.address)) std::abort();
  for (const ms_master::Endpoint& e : list.servers) {
    if (ms_master::UnusableCandidate(e, own)) std::abort();
    const std::optional<ms::Endpoint> again = ms::ParseEndpoint(ToString(e));
    if (!again || !(*again == e)) std::abort();
  }
  return 0;
}
