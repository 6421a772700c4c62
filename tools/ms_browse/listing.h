// The servers to show: replies merged where a server answered twice,
// filtered and sorted as asked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ms_client.h"
#include "options.h"

namespace ms_browse {

struct Listing {
  std::vector<ServerRecord> servers;  // shown, in order
  std::size_t answered = 0;           // distinct servers that answered
  std::size_t merged = 0;             // duplicate replies merged into them
  int players = 0;                    // players on the servers shown
};

// Text of a fixed-size record field.
std::string FieldText(const char* field, std::size_t size);
bool HasPlayer(const PlayerEntry& player);
// "address:port", the key by which replies are the same server.
std::string Endpoint(const ServerRecord& record);

Listing BuildListing(const std::vector<ServerRecord>& replies,
                     const Options& options);

}  // namespace ms_browse
