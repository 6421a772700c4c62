/*
 * Checks IPv4 addresses (host order) against fixed blocks and the master's own ports, giving a
 * reason text or null.
 */
#include "registry/candidate_address.h"

namespace ms_master {

const char* UnusableServerAddress(std::uint32_t address) {
  if ((address >> 24) == 0) return "0.0.0.0/8 names no host to probe";
  if (address == 0xFFFFFFFFu) return "255.255.255.255 is broadcast";
  if ((address >> 28) == 0xE) return "224.0.0.0/4 is multicast";
  if ((address >> 16) == 0xA9FE) return "169.254.0.0/16 is link-local";
  return nullptr;
}

const char* UnusableCandidate(const Endpoint& server,
                              const std::vector<Endpoint>& own) {
  if (const char* unusable = UnusableServerAddress(server.address))
    return unusable;
  if (server.port == 0) return "port 0 names no server";
  for (const Endpoint& mine : own)
    if (server.port == mine.port &&
        (server.address == mine.address || IsLoopback(server.address)))
      return "the master's own port";
  return nullptr;
}

}  // namespace ms_master
