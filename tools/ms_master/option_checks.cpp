// The command line's checks: ADDRESS:PORT options, --probe-ports, peers.
#include "option_checks.h"

#include <cstdio>
#include <string>

#include "net/endpoint_text.h"
#include "net/probe_ports.h"
#include "protocol/host_port.h"
#include "protocol/wire.h"

namespace ms_master {
namespace {

// An ADDRESS:PORT option: nothing else starts, so a wrong one is bad usage,
// said with what is wanted.
bool CheckEndpoint(const char* option, const std::string& text, bool v4_only,
                   const std::string& example) {
  // The address is Asio's, so ParseEndpoint accepts either family; v4_only then refuses an IPv6
  // one, as for the heartbeat socket.
  asio::ip::address address;
  unsigned short port = 0;
  if (ParseEndpoint(text, &address, &port) && (!v4_only || address.is_v4()))
    return true;
  // With v4_only the message asks for a "numeric IPv4 address"; otherwise the family word is left
  // out.
  std::fprintf(stderr,
               "ms-master: %s %s: ADDRESS:PORT with a numeric %saddress is "
               "wanted, such as %s (see --help)\n",
               option, text.c_str(), v4_only ? "IPv4 " : "", example.c_str());
  return false;
}

// --probe-ports: a range of at least kMinProbePorts ports, none below
// kLowestProbePort.
bool CheckProbePorts(const std::string& text, PortRange* range) {
  PortRange read;
  // The width counts both ends: 40000-49999 is 49999 - 40000 + 1 = 10000 ports, and *range is
  // written only when every rule holds.
  if (ParsePortRange(text, &read) && read.low >= kLowestProbePort &&
      read.high - read.low + 1 >= kMinProbePorts) {
    *range = read;
    return true;
  }
  std::fprintf(stderr,
               "ms-master: --probe-ports %s: LOW-HIGH within %d-65535, at "
               "least %d ports, is wanted, such as %s or 40000-49999 (see "
               "--help)\n",
               text.c_str(), kLowestProbePort, kMinProbePorts,
               DefaultProbePorts().c_str());
  return false;
}

}  // namespace

std::string DefaultProbePorts() {
  return std::to_string(kDefaultProbePortLow) + "-" +
         std::to_string(kDefaultProbePortHigh);
}

// What CLI11 cannot check itself. -1 when all is well, else 2 (said).
int CheckSettings(const std::string& heartbeat_listen,
                  const std::string& probe_ports, Settings* settings) {
  // The checks run in a fixed order and each failure returns at once, so a command line with
  // several wrong options reports only the first.
  if (!CheckProbePorts(probe_ports, &settings->probe_ports)) return 2;
  // "off" leaves settings->heartbeat_listen untouched; any other text is stored only after it
  // passes as an IPv4 ADDRESS:PORT.
  if (heartbeat_listen != "off") {
    if (!CheckEndpoint("--heartbeat-listen", heartbeat_listen, true,
                       DefaultHeartbeatListen() + ", or off"))
      return 2;
    settings->heartbeat_listen = heartbeat_listen;
  }
  if (!settings->http.empty() &&
      !CheckEndpoint("--http", settings->http, false, "127.0.0.1:8080"))
    return 2;
  const std::string listen_example =
      DefaultListen() + " or [::]:" + std::to_string(ms::kMasterPort);
  for (const std::string& where : settings->listen)
    if (!CheckEndpoint("--listen", where, false, listen_example)) return 2;
  for (const std::string& peer : settings->peers) {
    const char* why = nullptr;
    // A peer may be a host name; ParseHostPort fills in kMasterPort when no port is given, and
    // sets why when it refuses.
    if (!ms::ParseHostPort(peer, ms::kMasterPort, &why)) {
      std::fprintf(stderr, "ms-master: --peer %s: %s\n", peer.c_str(), why);
      return 2;
    }
  }
  // With no --listen given, the default is added here, after the loop; the count limit then sees
  // at least one entry.
  if (settings->listen.empty()) settings->listen.push_back(DefaultListen());
  if (settings->listen.size() > 2) {
    std::fprintf(stderr, "ms-master: --listen may be given twice at most\n");
    return 2;
  }
  return -1;
}

}  // namespace ms_master
