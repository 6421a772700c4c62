// Which servers a listing shows and in what order, as the command line
// asked.
#pragma once

#include <string>
#include <vector>

namespace ms_browse {

struct Filter {
  bool not_empty = false;
  bool not_full = false;
  bool no_locked = false;
  int max_ping = -1;  // -1: any
  std::string gametype;
  std::string map;                   // a part of the map's name
  std::string name;                  // a part of the server's name
  std::vector<std::string> friends;  // --player, each a part of a name
  // false: only servers a friend is on are kept; true (--watch): none is
  // hidden for --player, those a friend is on come first instead.
  bool friends_first = false;
  std::string sort = "ping";  // ping, name, players or map
  bool reverse = false;
};

}  // namespace ms_browse
