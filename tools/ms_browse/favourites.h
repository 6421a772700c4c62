// The servers a player keeps: a file of "a.b.c.d:port" lines in the user's
// configuration folder, and the query that asks them directly when the
// master did not give them.
#pragma once

#include <string>
#include <vector>

#include "ms_client.h"

namespace ms_browse {

// "a.b.c.d:port" for text that names an IPv4 address and a port from 1 to
// 65535 (the address as the master's list writes it); empty otherwise.
std::string NormalEndpoint(const std::string& text);

// $XDG_CONFIG_HOME/ms-browse/favourites, ~/.config/ms-browse/favourites,
// or %APPDATA%\ms-browse\favourites on Windows; empty when none of these
// variables is set.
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

// Sends each of the servers ("a.b.c.d:port", at most 128) the status query
// through the library's own sweep and answers the replies, each with the
// port it was asked on.
std::vector<ServerRecord> QueryDirectly(
    const std::vector<std::string>& servers);

}  // namespace ms_browse
