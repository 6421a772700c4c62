// The listing as text: a table that fits a terminal, tab-separated lines
// for scripts, or JSON.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "listing.h"

namespace ms_browse {

// The narrowest full table (address, map, type and the rest); a narrower
// terminal gets ping, name and players only.
inline constexpr std::size_t kMinTableWidth = 80;

using TableRow = Shown;

// A table no wider than width columns. From kMinTableWidth up: ping,
// address and players stay whole; name and map shrink first, then the
// version and lock columns are left out. Narrower: ping, name and players,
// the name cut to what is left. A first column shows each row's marks
// (MarksOf) when any row has one, and always with marks (--watch).
std::string RenderTable(const std::vector<TableRow>& rows, bool players,
                        std::size_t width, bool marks);

// "*" favourite heard in the refresh, "~" favourite that answered only
// when asked directly, "?" favourite that did not answer, "@" a friend is
// on it, "+" appeared and "-" gone since the last refresh.
std::string MarksOf(const TableRow& row);
// What the marks shown in rows mean, or empty when there are none.
std::string MarksLegend(const std::vector<TableRow>& rows);

// One screen of --watch: exactly what fits width x height, never more
// (the alternate screen keeps no scrollback). The title and the table's
// head stay; rows go from the last, with "... N more" in their place;
// notes (summary, explanation, legend) are wrapped to the width.
struct WatchScreen {
  std::string title;
  std::string state;    // after the title, kept whole: "refreshed 12:00:00"
  std::string failure;  // when set, shown instead of a table
  std::vector<TableRow> rows;
  bool players = false;
  std::vector<std::string> notes;
};
std::string RenderWatchScreen(const WatchScreen& screen, std::size_t width,
                              std::size_t height);

// "title; state" in width columns: the state whole, as it is what
// changes; when both do not fit, the title's last parts ("; ...") are left
// out, then what is left of it is cut.
std::string WatchTitle(const std::string& title, const std::string& state,
                       std::size_t width);

// Text cut into lines of at most width columns, at spaces where it can.
std::vector<std::string> WrapText(const std::string& text, std::size_t width);

// One tab-separated line per server after a header line; every field
// whole, control characters escaped. A favourite is preceded by a line
// "favourite", address:port, list|direct|none.
std::string RenderPlain(const std::vector<TableRow>& servers, bool players);

// Every field of one record as a JSON object; a favourite that did not
// answer has only its address, port and the favourite keys.
std::string ServerJson(const TableRow& server);
// One JSON array: pretty, an object a line, or all on one line.
std::string RenderJsonArray(const std::vector<TableRow>& servers,
                            bool one_line);
std::string RenderJsonLines(const std::vector<TableRow>& servers);

// "38 servers, 249 players", with how many were merged or filtered out,
// and how the favourites that the refresh did not hear fared.
std::string SummaryLine(const Listing& listing);

}  // namespace ms_browse
