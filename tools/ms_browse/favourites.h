// The servers a player keeps: a file of "host:port" lines in the user's
// configuration folder (an address, or a name looked up at each refresh),
// and the query that asks them directly when the master did not give them.
#pragma once

#include <string>
#include <vector>

#include "ms_client.h"
#include "protocol/host_port.h"

namespace ms {
class Platform;
}  // namespace ms

namespace ms_browse {

// "a.b.c.d:port" or "name:port" (the name in lower case) for text that
// names an IPv4 address or a host name, and a port from 1 to 65535; empty
// otherwise, and then *why, when given, says what is wrong.
std::string NormalFavourite(const std::string& text,
                            std::string* why = nullptr);

// The favourites as the refresh meets them: names looked up now.
struct ResolvedFavourites {
  std::vector<ms::Endpoint> endpoints;  // in order, each once
  std::vector<std::string> failures;    // "name:port does not resolve"
};
ResolvedFavourites ResolveFavourites(const std::vector<std::string>& kept);

// $XDG_CONFIG_HOME/ms-browse/favourites, ~/.config/ms-browse/favourites,
// or %APPDATA%\ms-browse\favourites on Windows; empty when none of these
// variables is set. Defined with the system's calls (system.h).
std::string FavouritesPath();

// The favourites kept in the file, in order, each once; none when the file
// is not there. Lines that name no server, and '#' comments, are skipped.
std::vector<std::string> ReadFavourites(const std::string& path);

// Adds or removes one favourite, creating the folder and file as needed.
// Answers a sentence for the user; *ok says whether the file is as asked.
std::string AddFavourite(const std::string& path, const std::string& endpoint,
                         bool* ok);
std::string RemoveFavourite(const std::string& path,
                            const std::string& endpoint, bool* ok);

// Sends each of the servers (at most 128) the status query through the
// library's own sweep and answers the first reply of each that answered, in
// order of arrival, with the port it was asked on. Through the system's
// platform, or the one given.
std::vector<ServerRecord> QueryDirectly(
    const std::vector<ms::Endpoint>& servers);
std::vector<ServerRecord> QueryDirectly(
    ms::Platform& platform, const std::vector<ms::Endpoint>& servers);

}  // namespace ms_browse
