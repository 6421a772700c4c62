// ms-browse's listing and its forms, from records made here.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "listing.h"
#include "render.h"
#include "text.h"

namespace ms_browse {
namespace {

ServerRecord Server(const std::string& name, const std::string& address,
                    int port, int ping, int players = 0) {
  ServerRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.hostname, name.c_str(), sizeof r.hostname - 1);
  std::strncpy(r.address, address.c_str(), sizeof r.address - 1);
  std::strncpy(r.mapname, "Hadley's Hope", sizeof r.mapname - 1);
  std::strncpy(r.gamever, "1.0.2.170", sizeof r.gamever - 1);
  r.hostport = static_cast<std::uint16_t>(port);
  r.ping = ping;
  r.gametype = 8;  // the longest type name
  r.maxplayers = 16;
  r.numplayers = static_cast<std::uint8_t>(players);
  for (int p = 0; p < players; ++p)
    std::snprintf(r.players[p].name, sizeof r.players[p].name, "Player%d", p);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Display column at which text first shows needle.
std::size_t ColumnOf(const std::string& line, const std::string& needle) {
  const std::size_t at = line.find(needle);
  EXPECT_NE(at, std::string::npos) << line;
  return DisplayWidth(line.substr(0, at));
}

TEST(BrowseTableTest, FitsTheWidthAndKeepsNumbersAndAddressesWhole) {
  std::vector<TableRow> rows = {
      {Server(std::string(60, 'N'), "255.255.255.255", 65535, 999, 16)},
      {Server("\xE6\x9D\xB1\xE4\xBA\xAC Tokyo \xE2\x98\x85 server", "10.0.0.2",
              27001, 5, 3)},  // wide characters and a narrow symbol
      {Server("Cafe\xCC\x81 combining", "10.0.0.3", 27002, 42)},
  };
  for (std::size_t width : {80u, 100u, 120u, 200u}) {
    SCOPED_TRACE(width);
    for (bool players : {false, true}) {
      const std::vector<std::string> lines =
          Lines(RenderTable(rows, players, width, false));
      for (const std::string& line : lines)
        EXPECT_LE(DisplayWidth(line), width) << line;
      // Ping, address and players whole on every server row.
      EXPECT_NE(lines[1].find("999"), std::string::npos);
      EXPECT_NE(lines[1].find("255.255.255.255:65535"), std::string::npos);
      EXPECT_NE(lines[1].find("16/16"), std::string::npos);
    }
    // Columns line up whatever the names are made of.
    const std::vector<std::string> lines =
        Lines(RenderTable(rows, false, width, false));
    const std::size_t address = ColumnOf(lines[0], "ADDRESS");
    EXPECT_EQ(ColumnOf(lines[1], "255.255.255.255"), address);
    EXPECT_EQ(ColumnOf(lines[2], "10.0.0.2:"), address);
    EXPECT_EQ(ColumnOf(lines[3], "10.0.0.3:"), address);
  }
  // Wide enough, nothing is cut and every column is there.
  const std::string wide = RenderTable(rows, false, 200, false);
  EXPECT_NE(wide.find("VERSION"), std::string::npos);
  EXPECT_EQ(wide.find("\xE2\x80\xA6"), std::string::npos);
  // At 80 the version goes and the long name is cut with an ellipsis.
  const std::string narrow = RenderTable(rows, false, 80, false);
  EXPECT_EQ(narrow.find("VERSION"), std::string::npos);
  EXPECT_NE(narrow.find("\xE2\x80\xA6"), std::string::npos);
}

TEST(BrowseTableTest, MarksServersThatAppearedOrWentAway) {
  const std::vector<TableRow> rows = {
      {Server("Old", "10.0.0.1", 1, 5), Change::kNone},
      {Server("New", "10.0.0.2", 2, 6), Change::kAppeared},
      {Server("Gone", "10.0.0.3", 3, 7), Change::kGone}};
  const std::vector<std::string> lines =
      Lines(RenderTable(rows, false, 80, true));
  EXPECT_EQ(lines[1][0], ' ');
  EXPECT_EQ(lines[2][0], '+');
  EXPECT_EQ(lines[3][0], '-');
}

TEST(BrowseTextTest, DisplayWidths) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("\xE6\x9D\xB1\xE4\xBA\xAC"), 4u);  // two wide
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);                 // e + combining
  EXPECT_EQ(DisplayWidth("\xF0\x9F\x8E\xAE"), 2u);          // an emoji
  EXPECT_EQ(DisplayWidth("\\x01"), 4u);                     // escaped
  // Cutting never splits a wide character past the width.
  EXPECT_EQ(DisplayWidth(FitColumn("\xE6\x9D\xB1\xE4\xBA\xAC\xE6\x9D\xB1", 4)),
            4u);
  EXPECT_EQ(FitColumn("abc", 5), "abc  ");
}

TEST(BrowseListingTest, MergesDuplicatesFiltersAndCountsPlayersOnce) {
  std::vector<ServerRecord> replies = {
      Server("Alpha", "10.0.0.1", 27001, 10, 4),
      Server("Beta", "10.0.0.2", 27002, 20, 2),
      Server("Alpha", "10.0.0.1", 27001, 30, 4),  // the same server again
      Server("Gamma", "10.0.0.1", 27003, 5, 0),   // same address, other port
  };
  replies[1].lock = 1;
  std::strcpy(replies[1].players[1].name, "FriendOfMine");
  Options all;
  Listing listing = BuildListing(replies, all);
  ASSERT_EQ(listing.servers.size(), 3u);
  EXPECT_EQ(listing.merged, 1u);
  EXPECT_EQ(listing.answered, 3u);
  EXPECT_EQ(listing.players, 6);
  EXPECT_EQ(listing.servers[1].ping, 10) << "the first reply is kept";
  EXPECT_EQ(SummaryLine(listing),
            "3 servers, 6 players; 1 duplicate reply merged");

  struct Case {
    const char* what;
    void (*set)(Options&);
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"name", [](Options& o) { o.name = "ALP"; }, {"Alpha"}},
      {"player", [](Options& o) { o.player = "friend"; }, {"Beta"}},
      {"max ping", [](Options& o) { o.max_ping = 10; }, {"Gamma", "Alpha"}},
      {"no locked", [](Options& o) { o.no_locked = true; }, {"Gamma", "Alpha"}},
      {"reverse",
       [](Options& o) { o.reverse = true; },
       {"Beta", "Alpha", "Gamma"}},
      {"combined",
       [](Options& o) {
         o.not_empty = true;
         o.no_locked = true;
         o.sort = "name";
       },
       {"Alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    c.set(o);
    listing = BuildListing(replies, o);
    std::vector<std::string> names;
    for (const ServerRecord& r : listing.servers) names.push_back(r.hostname);
    EXPECT_EQ(names, c.names);
  }
  Options one;
  one.name = "beta";
  EXPECT_EQ(SummaryLine(BuildListing(replies, one)),
            "1 of 3 servers shown, 2 players; 1 duplicate reply merged");
}

TEST(BrowseJsonTest, OneArrayThatJsonToolsRead) {
  const std::vector<ServerRecord> servers = {
      Server("Quote \" and \\ and \x01", "10.0.0.1", 1, 5, 2),
      Server("Latin-1 \xE9t\xE9", "10.0.0.2", 2, 6)};
  for (bool one_line : {false, true}) {
    const std::string text = RenderJsonArray(servers, one_line);
    const nlohmann::json all = nlohmann::json::parse(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["hostname"], "Quote \" and \\ and \x01");
    EXPECT_EQ(all[1]["hostname"], "Latin-1 \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(all[0]["players"].size(), 2u);
    EXPECT_EQ(Lines(text).size(), one_line ? 1u : 4u);
  }
  EXPECT_EQ(RenderJsonArray({}, false), "[]\n");
  EXPECT_EQ(Lines(RenderJsonLines(servers)).size(), 2u);
}

}  // namespace
}  // namespace ms_browse
