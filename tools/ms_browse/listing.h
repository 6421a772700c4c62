// The servers to show: replies merged where a server answered twice,
// filtered and sorted as asked, the user's favourites first and never
// filtered out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "ms_client.h"
#include "protocol/host_port.h"

namespace ms_browse {

// How a server changed since the previous refresh of --watch.
enum class Change { kNone, kAppeared, kGone };

// How ms-browse heard from a server.
enum class Heard {
  kList,    // it answered the refresh's query (the master listed it)
  kDirect,  // not heard in the refresh; it answered ms-browse's own query
  kNone,    // a favourite that answered neither
};

struct Shown {
  // All zero but address and hostport when heard is kNone.
  ServerRecord record;
  Change change = Change::kNone;
  bool favourite = false;
  Heard heard = Heard::kList;
  bool friend_here = false;  // a player matching --player is on it
};

struct Listing {
  std::vector<Shown> servers;  // shown, in order
  std::size_t answered = 0;    // distinct servers that answered the refresh
  std::size_t merged = 0;      // duplicate replies merged into them
  int players = 0;             // players on the servers shown
  std::size_t favourites_direct = 0;  // favourites heard only when asked
  std::size_t favourites_silent = 0;  // favourites that did not answer
};

// Text of a fixed-size record field.
std::string FieldText(const char* field, std::size_t size);
bool HasPlayer(const PlayerEntry& player);
// The server a record is from, the key by which replies are the same
// server: its address and hostport. nullopt when the address text is not a
// dotted address; such a record is shown as it is but never merged,
// pinned or compared.
std::optional<ms::Endpoint> EndpointOf(const ServerRecord& record);
// "address:port" as shown, from the record's own texts.
std::string EndpointText(const ServerRecord& record);
// The names of the record's players that match one of --player's texts.
std::vector<std::string> FriendsOn(const ServerRecord& record,
                                   const Filter& filter);

// The filters asked for, as they were typed: "--not-empty, --map dm";
// empty when none hides a server.
std::string FiltersText(const Filter& filter);

// "0 of 38 servers match --not-empty, --map dm" when servers answered and
// the filters hid every one; empty otherwise.
std::string NoMatchSentence(const Listing& listing, const Filter& filter);

// favourites: in the user's order; direct: the replies of those that
// were asked on their own. Friends keep only the servers they are on, or,
// with friends_first (--watch), hide nothing and list those servers first.
Listing BuildListing(const std::vector<ServerRecord>& replies,
                     const Filter& filter,
                     const std::vector<ms::Endpoint>& favourites = {},
                     const std::vector<ServerRecord>& direct = {});

}  // namespace ms_browse
