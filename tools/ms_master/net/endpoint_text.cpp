/*
 * Reads a listening address as "host:port", accepting only a numeric address and a port written
 * exactly as its number.
 */
#include "net/endpoint_text.h"

#include <optional>

#include "protocol/host_port.h"

namespace ms_master {

bool ParseEndpoint(const std::string& text, asio::ip::address* address,
                   unsigned short* port) {
  // The last colon splits, so "::1:80" keeps "::1" as the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::error_code error;
  *address = asio::ip::make_address(host, error);
  if (error) return false;
  // The port as the shared reader takes one: decimal digits, 1 to 65535.
  const std::optional<ms::HostPort> written =
      ms::ParseHostPort("port" + text.substr(colon), ms::kPortRequired);
  // "x:080" reads as port 80, but "080" differs from "80", so it is refused; the same holds for a
  // sign or spaces.
  if (!written || text.substr(colon + 1) != std::to_string(written->port))
    return false;
  *port = written->port;
  return true;
}

}  // namespace ms_master
