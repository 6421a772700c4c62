// The listing as text: a table that fits a terminal, tab-separated lines
// for scripts, or JSON.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "listing.h"

namespace ms_browse {

// The narrowest table ms-browse lays out; a narrower terminal wraps.
inline constexpr std::size_t kMinTableWidth = 80;

// How a server changed since the previous refresh of --watch.
enum class Change { kNone, kAppeared, kGone };

struct TableRow {
  ServerRecord record;
  Change change = Change::kNone;
};

// A table no wider than width columns (at least kMinTableWidth): ping,
// address and players stay whole; name and map shrink first, then the
// version and lock columns are left out. With marks, a first column shows
// "+" for servers that appeared and "-" for those gone.
std::string RenderTable(const std::vector<TableRow>& rows, bool players,
                        std::size_t width, bool marks);

// One tab-separated line per server after a header line; every field
// whole, control characters escaped.
std::string RenderPlain(const std::vector<ServerRecord>& servers, bool players);

// Every field of one record as a JSON object.
std::string ServerJson(const ServerRecord& record);
// One JSON array: pretty, an object a line, or all on one line.
std::string RenderJsonArray(const std::vector<ServerRecord>& servers,
                            bool one_line);
std::string RenderJsonLines(const std::vector<ServerRecord>& servers);

// "38 servers, 249 players", with how many were merged or filtered out.
std::string SummaryLine(const Listing& listing);

}  // namespace ms_browse
