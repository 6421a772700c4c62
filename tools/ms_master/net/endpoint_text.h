// An address to listen on, as the command line writes it.
#pragma once

#include <asio.hpp>
#include <string>

namespace ms_master {

// "a.b.c.d:port", "[v6]:port" or "v6:port", with a numeric address and a
// port of 1 to 65535 written plainly; false for anything else.
bool ParseEndpoint(const std::string& text, asio::ip::address* address,
                   unsigned short* port);

}  // namespace ms_master
