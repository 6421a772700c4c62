// ms-browse's listing and its forms, from records made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "favourites.h"
#include "listing.h"
#include "options.h"
#include "protocol/reply_fields.h"
#include "render.h"
#include "support/fake_platform.h"
#include "text.h"
#include "watch_state.h"

namespace ms_browse {
namespace {

// Builds a zeroed ServerRecord for one reply: name, address, port, ping and player count are the
// caller's, while map, version, game type 8 and 16 max players are the same on every record, so
// rows differ only in what a test sets. Player slots 0 to players-1 get the names Player0, Player1
// and so on; callers pass at most the players array's size, and the tests pass up to 16.
ServerRecord Server(const std::string& name, const std::string& address,
                    int port, int ping, int players = 0) {
  ServerRecord r;
  // Zeroing the whole record first leaves every field not set below (lock, score, each player's
  // race, score and ping) at 0. Each strncpy then copies at most size-1 bytes, so even a
  // 60-character name ends on a zero byte.
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.hostname, name.c_str(), sizeof r.hostname - 1);
  std::strncpy(r.address, address.c_str(), sizeof r.address - 1);
  std::strncpy(r.mapname, "Hadley's Hope", sizeof r.mapname - 1);
  std::strncpy(r.gamever, "1.0.2.170", sizeof r.gamever - 1);
  r.hostport = static_cast<std::uint16_t>(port);
  r.ping = ping;
  r.gametype = 8;  // the longest type name
  r.maxplayers = 16;
  // numplayers is an 8-bit field, so the count is narrowed here; the loop below names only as many
  // slots as this count.
  r.numplayers = static_cast<std::uint8_t>(players);
  for (int p = 0; p < players; ++p)
    std::snprintf(r.players[p].name, sizeof r.players[p].name, "Player%d", p);
  return r;
}

// The endpoint written "a.b.c.d:port".
ms::Endpoint At(const char* text) {
  // A text ParseEndpoint rejects is recorded as a test failure that names the text, and a default
  // Endpoint is returned so the test runs on instead of stopping.
  const std::optional<ms::Endpoint> endpoint = ms::ParseEndpoint(text);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(ms::Endpoint{});
}

// Splits on newlines with getline, so a final newline adds no empty element: "a\nb\n" gives two
// lines. The line counts checked below depend on this; for example "[]\n" counts as one line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Display column at which text first shows needle.
std::size_t ColumnOf(const std::string& line, const std::string& needle) {
  // Measures the prefix in display columns rather than bytes, so a wide character before the
  // needle counts twice and a combining mark not at all. If the needle is missing, the failure is
  // recorded and substr(0, npos) measures the whole line.
  const std::size_t at = line.find(needle);
  EXPECT_NE(at, std::string::npos) << line;
  return DisplayWidth(line.substr(0, at));
}

// For each width, with and without player lines, no line may be wider than the terminal. The first
// row carries the widest fixed values (a three-digit ping, the longest dotted address, port 65535,
// 16 of 16 players), and those must still appear whole. The rows keep the order given, so lines[1]
// to lines[3] are the three servers in that order under the header in lines[0].
TEST(BrowseTableTest, FitsTheWidthAndKeepsNumbersAndAddressesWhole) {
  std::vector<TableRow> rows = {
      {Server(std::string(60, 'N'), "255.255.255.255", 65535, 999, 16)},
      {Server("\xE6\x9D\xB1\xE4\xBA\xAC Tokyo \xE2\x98\x85 server", "10.0.0.2",
              27001, 5, 3)},  // wide characters and a narrow symbol
      {Server("Cafe\xCC\x81 combining", "10.0.0.3", 27002, 42)},
  };
  // With players on, a server's player lines come after its own row, so lines[1] is still the
  // first server's row.
  for (std::size_t width : {80u, 100u, 120u, 200u}) {
    SCOPED_TRACE(width);
    for (bool players : {false, true}) {
      const std::vector<std::string> lines =
          Lines(RenderTable(rows, players, width, false));
      // This covers the header and every player line as well as the server rows.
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
    // Alignment is checked without player lines. The address must start at the header's ADDRESS
    // column on every row, so the name column has to be padded by display width. Padding by byte
    // count would shift the wide-character row and the combining-mark row.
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
  // At 80 columns the table drops VERSION to make room, so the last column is sacrificed before
  // ping, address or players are touched.
  EXPECT_EQ(narrow.find("VERSION"), std::string::npos);
  EXPECT_NE(narrow.find("\xE2\x80\xA6"), std::string::npos);
}

// With the final argument true, each row begins with a one-character mark for its Change: a space
// for kNone, '+' for kAppeared and '-' for kGone. lines[0] is the header, so the rows start at
// index 1.
TEST(BrowseTableTest, MarksServersThatAppearedOrWentAway) {
  const std::vector<TableRow> rows = {
      {Server("Old", "10.0.0.1", 1, 5), Change::kNone},
      {Server("New", "10.0.0.2", 2, 6), Change::kAppeared},
      {Server("Gone", "10.0.0.3", 3, 7), Change::kGone}};
  const std::vector<std::string> lines =
      Lines(RenderTable(rows, false, 80, true));
  // Testing the first byte is enough because each mark is a single ASCII character.
  EXPECT_EQ(lines[1][0], ' ');
  EXPECT_EQ(lines[2][0], '+');
  EXPECT_EQ(lines[3][0], '-');
}

// DisplayWidth counts terminal columns rather than bytes: one per ASCII character, two per wide
// character or emoji, none for a combining mark.
TEST(BrowseTextTest, DisplayWidths) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("\xE6\x9D\xB1\xE4\xBA\xAC"), 4u);  // two wide
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);                 // e + combining
  EXPECT_EQ(DisplayWidth("\xF0\x9F\x8E\xAE"), 2u);          // an emoji
  // The literal here is a backslash, an x and two digits, which is the form EscapeForTerminal
  // writes for a control byte, so it measures four columns.
  EXPECT_EQ(DisplayWidth("\\x01"), 4u);                     // escaped
  // Cutting never splits a wide character past the width.
  EXPECT_EQ(DisplayWidth(FitColumn("\xE6\x9D\xB1\xE4\xBA\xAC\xE6\x9D\xB1", 4)),
            4u);
  // FitColumn also pads text shorter than the width with spaces up to the width: "abc" at 5 gives
  // two trailing spaces. For the three wide characters above, the result measures exactly the 4
  // columns asked for.
  EXPECT_EQ(FitColumn("abc", 5), "abc  ");
}

// A server's name never steers the player's terminal or a JSON reader:
// controls, Latin-1's controls and the format characters that reorder or
// break a row are escaped, in the table's text and in JSON alike.
TEST(BrowseTextTest, WhatCouldSteerATerminalIsEscaped) {
  struct Case {
    std::string name;
    std::string terminal;
    std::string json;
  } const cases[] = {
      {"plain", "plain", "\"plain\""},
      {"a\x1B[2Jb", "a\\x1B[2Jb", "\"a\\u001b[2Jb\""},
      {"\xE9t\xE9", "\\xE9t\\xE9", "\"\\u00e9t\\u00e9\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      // A raw C1 byte, and a C1 control written as UTF-8.
      {"a\x9B"
       "1m",
       "a\\x9B1m", "\"a\\ufffd1m\""},
      {"a\xC2\x9B"
       "1m",
       "a\\xC2\\x9B1m", "\"a\\u00c2\\ufffd1m\""},
      // Right-to-left override, an isolate, the line separator.
      {"evil\xE2\x80\xAE"
       "cba",
       "evil\\u202Ecba", "\"evil\\u202ecba\""},
      {"x\xE2\x81\xA6y", "x\\u2066y", "\"x\\u2066y\""},
      {"x\xE2\x80\xA8y", "x\\u2028y", "\"x\\u2028y\""},
      // Other characters above ASCII are shown as they are.
      {"\xE2\x98\x85 star", "\xE2\x98\x85 star", "\"\xE2\x98\x85 star\""},
  };
  // Each name is run through both escapers, and the JSON is then parsed back. Decoding must leave
  // no C2 9B pair (a C1 control written as UTF-8), so a program that prints the decoded value does
  // not pass that control on either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForTerminal(c.name), c.terminal);
    EXPECT_EQ(JsonString(c.name), c.json);
    const std::string json = JsonString(c.name);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>().find("\xC2\x9B"),
              std::string::npos);
  }
  // The table's row keeps its columns in order: the override is text.
  const std::vector<Shown> rows = {
      {Server("evil\xE2\x80\xAE"
              "cba",
              "10.0.0.1", 27001, 8)}};
  // Table rows go through the same terminal escaping. The override's raw bytes must be gone and
  // its escaped text present, so the characters after the name cannot reorder the address and the
  // other columns.
  const std::string table = RenderTable(rows, false, 80, false);
  EXPECT_EQ(table.find("\xE2\x80\xAE"), std::string::npos) << table;
  EXPECT_NE(table.find("evil\\u202Ecba"), std::string::npos) << table;
}

// Replies are merged by address and port, so Gamma, at Alpha's address on another port, is a
// separate server. Worked through: 4 replies give 3 servers, 1 merged duplicate and 3 answered.
// Players are 4+2+0=6, because the duplicate's 4 are not counted twice. The default order is by
// ping (Gamma 5, Alpha 10, Beta 20), so servers[1] is Alpha, and its ping of 10 shows the first
// reply won over the later one at 30.
TEST(BrowseListingTest, MergesDuplicatesFiltersAndCountsPlayersOnce) {
  std::vector<ServerRecord> replies = {
      Server("Alpha", "10.0.0.1", 27001, 10, 4),
      Server("Beta", "10.0.0.2", 27002, 20, 2),
      Server("Alpha", "10.0.0.1", 27001, 30, 4),  // the same server again
      Server("Gamma", "10.0.0.1", 27003, 5, 0),   // same address, other port
  };
  // Beta is made locked and gets a player called FriendOfMine in slot 1. Its players are now
  // Player0 and FriendOfMine, which the friend and no-locked filters below rely on.
  replies[1].lock = 1;
  std::strcpy(replies[1].players[1].name, "FriendOfMine");
  // A default-constructed Filter hides nothing.
  Filter all;
  Listing listing = BuildListing(replies, all);
  ASSERT_EQ(listing.servers.size(), 3u);
  EXPECT_EQ(listing.merged, 1u);
  EXPECT_EQ(listing.answered, 3u);
  EXPECT_EQ(listing.players, 6);
  EXPECT_EQ(listing.servers[1].record.ping, 10) << "the first reply is kept";
  EXPECT_EQ(SummaryLine(listing),
            "3 servers, 6 players; 1 duplicate reply merged");

  // Each case sets some Filter fields with a captureless lambda, stored as a plain function
  // pointer, and lists the hostnames expected, in order.
  struct Case {
    const char* what;
    void (*set)(Filter&);
    std::vector<std::string> names;
  };
  // Worked through: "ALP" matches Alpha regardless of case. "friend" finds FriendOfMine as a part
  // of a name. max_ping 10 keeps pings up to and including 10 (Gamma 5, Alpha 10). no_locked drops
  // Beta. reverse turns the ping order round, so Beta at 20 comes first.
  const Case cases[] = {
      {"name", [](Filter& o) { o.name = "ALP"; }, {"Alpha"}},
      {"player", [](Filter& o) { o.friends = {"friend"}; }, {"Beta"}},
      {"two friends",
       [](Filter& o) {
         // "player3" matches Alpha's fourth generated name, Player3, regardless of case. "nobody"
         // matches no one, so a server needs only one of the friends on it to be kept.
         o.friends = {"nobody", "player3"};
       },
       {"Alpha"}},
      {"max ping", [](Filter& o) { o.max_ping = 10; }, {"Gamma", "Alpha"}},
      {"no locked", [](Filter& o) { o.no_locked = true; }, {"Gamma", "Alpha"}},
      {"reverse",
       [](Filter& o) { o.reverse = true; },
       {"Beta", "Alpha", "Gamma"}},
      {"combined",
       [](Filter& o) {
         // not_empty drops Gamma, which has 0 players, and no_locked drops Beta, so the name sort
         // has only Alpha left to order.
         o.not_empty = true;
         o.no_locked = true;
         o.sort = "name";
       },
       {"Alpha"}},
  };
  // Each case starts from a fresh Filter, so nothing set by an earlier case carries over; listing
  // is rebuilt from the same replies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Filter o;
    c.set(o);
    listing = BuildListing(replies, o);
    std::vector<std::string> names;
    for (const Shown& s : listing.servers) names.push_back(s.record.hostname);
    EXPECT_EQ(names, c.names);
  }
  // When a filter hides servers, the summary says how many of those that answered were shown, and
  // the player count covers only the shown servers: Beta's 2, not all 6. The merged duplicate is
  // still reported.
  Filter one;
  one.name = "beta";
  EXPECT_EQ(SummaryLine(BuildListing(replies, one)),
            "1 of 3 servers shown, 2 players; 1 duplicate reply merged");
}

// The output must parse as a single JSON array with one element per row. A quote, a backslash and
// a control byte come back exactly, and the lone Latin-1 byte comes back as the two-byte UTF-8
// sequence expected here.
TEST(BrowseJsonTest, OneArrayThatJsonToolsRead) {
  const std::vector<TableRow> servers = {
      {Server("Quote \" and \\ and \x01", "10.0.0.1", 1, 5, 2)},
      {Server("Latin-1 \xE9t\xE9", "10.0.0.2", 2, 6)}};
  for (bool one_line : {false, true}) {
    const std::string text = RenderJsonArray(servers, one_line);
    const nlohmann::json all = nlohmann::json::parse(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["hostname"], "Quote \" and \\ and \x01");
    EXPECT_EQ(all[1]["hostname"], "Latin-1 \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(all[0]["players"].size(), 2u);
    // For these two servers the multi-line form takes four lines and the one-line form takes one.
    EXPECT_EQ(Lines(text).size(), one_line ? 1u : 4u);
  }
  // No servers still gives valid JSON: an empty array and a newline.
  EXPECT_EQ(RenderJsonArray({}, false), "[]\n");
  // RenderJsonLines writes one line per server rather than one array.
  EXPECT_EQ(Lines(RenderJsonLines(servers)).size(), 2u);
}

// Every field the library decodes into a record is in the JSON under the
// reply's own key, each with its own value: a field added to the decoder's
// table and forgotten here, or two fields crossed, fails.
TEST(BrowseJsonTest, EveryDecodedFieldUnderItsKey) {
  // Every field in kServerFields, the decoder's table of offset, size, kind and key, is
  // overwritten in place with its own value 1, 2, 3 and so on in table order. A text field gets
  // "text" and its number; a numeric field gets the number in its lowest byte. The hostname starts
  // empty and is overwritten like the others.
  TableRow row{Server("", "10.0.0.1", 1, 7)};
  auto* bytes = reinterpret_cast<unsigned char*>(&row.record);
  std::int64_t value = 1;
  for (const ms::ReplyField& f : ms::kServerFields) {
    // Clearing the whole field first makes a wider number read back exactly as its low byte. The
    // snprintf, bounded by the field's size, keeps each text field terminated.
    std::memset(bytes + f.offset, 0, f.size);
    if (f.kind == ms::FieldKind::kText) {
      std::snprintf(reinterpret_cast<char*>(bytes + f.offset), f.size,
                    "text%lld", static_cast<long long>(value));
    } else {
      // Little-endian, and small enough for the narrowest field.
      bytes[f.offset] = static_cast<unsigned char>(value);
    }
    // The count moves in step with the second loop below, which walks the same table in the same
    // order.
    ++value;
  }
  // For a single row RenderJsonLines writes one JSON object, which is parsed whole.
  const nlohmann::json json = nlohmann::json::parse(RenderJsonLines({row}));
  // Starting again at 1 replays the same numbering, so two fields written under each other's keys
  // would show each other's numbers and fail.
  value = 1;
  for (const ms::ReplyField& f : ms::kServerFields) {
    const std::string key(f.key);
    ASSERT_TRUE(json.contains(key)) << key;
    if (f.kind == ms::FieldKind::kText)
      EXPECT_EQ(json[key], "text" + std::to_string(value)) << key;
    else
      EXPECT_EQ(json[key], value) << key;
    ++value;
  }
  // These still hold what Server set, so the loop above did not touch them.
  EXPECT_EQ(json["address"], "10.0.0.1");
  EXPECT_EQ(json["ping"], 7);

  // Each width read with its own sign: 255 players is not -1.
  row.record.maxplayers = 255;
  // Each value lies where the sign matters: 255 and 65535 are the top of unsigned 8- and 16-bit
  // ranges, 200 is above a signed byte's range, and the scores are negative. A player entry
  // carries exactly name, race, score and ping, and the untouched ping is written as 0.
  row.record.hostport = 65535;
  row.record.score = -5;
  row.record.players[0].race = 200;
  row.record.players[0].score = -3;
  std::strcpy(row.record.players[0].name, "P");
  const nlohmann::json wide = nlohmann::json::parse(RenderJsonLines({row}));
  EXPECT_EQ(wide["maxplayers"], 255);
  EXPECT_EQ(wide["hostport"], 65535);
  EXPECT_EQ(wide["score"], -5);
  EXPECT_EQ(
      wide["players"][0],
      nlohmann::json::parse(R"({"name":"P","race":200,"score":-3,"ping":0})"));
}

// Below 80 columns the table is ping, name and players, and nothing wraps:
// a terminal of 40 columns was given rows of 78.
TEST(BrowseTableTest, NarrowTerminalsGetPingNameAndPlayers) {
  // The rows repeat the widest fixed values and a wide-character name. Row 1 is also a favourite.
  // A fourth row, a favourite with an empty name and Heard::kNone, stands for one that never
  // answered.
  std::vector<TableRow> rows = {
      {Server(std::string(60, 'N'), "255.255.255.255", 65535, 999, 16)},
      {Server("\xE6\x9D\xB1\xE4\xBA\xAC Tokyo", "10.0.0.2", 27001, 5, 3)},
      {Server("Short", "10.0.0.3", 27002, 42)},
  };
  rows[1].favourite = true;
  rows.push_back({Server("", "10.0.0.9", 27009, 0)});
  rows.back().favourite = true;
  rows.back().heard = Heard::kNone;
  // Below 80 columns the header drops ADDRESS but keeps PLAYERS, and the widest row still shows
  // 999 and 16/16 whole, even at 20 columns.
  for (std::size_t width : {20u, 30u, 40u, 60u, 79u}) {
    SCOPED_TRACE(width);
    for (bool players : {false, true}) {
      const std::vector<std::string> lines =
          Lines(RenderTable(rows, players, width, false));
      for (const std::string& line : lines)
        EXPECT_LE(DisplayWidth(line), width) << line;
      EXPECT_EQ(lines[0].find("ADDRESS"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("PLAYERS"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("999"), std::string::npos);
      EXPECT_NE(lines[1].find("16/16"), std::string::npos);
    }
    // A favourite that did not answer is named by its address, as the
    // narrow table has no address column.
    const std::string text = RenderTable(rows, false, width, false);
    // From 40 columns the silent favourite's row is checked as its '?' mark, a '-' in the ping
    // column and the endpoint where the name would be.
    if (width >= 40) {
      EXPECT_NE(text.find("?    - 10.0.0.9:27009"), std::string::npos) << text;
    }
  }
  // Short names are not padded out to the width.
  const std::vector<std::string> lines =
      Lines(RenderTable({rows[2]}, false, 79, false));
  // A short name leaves its row under 30 display columns at a width of 79, so rows are not padded
  // out to the terminal's width.
  EXPECT_LT(DisplayWidth(lines[1]), 30u) << lines[1];
}

// A player's numbers sit in the same columns whatever their widths.
TEST(BrowseTableTest, PlayerLinesLineUp) {
  // The three players differ in every width: scores of -5, 1234567 and 3, pings of 999, 7 and 0,
  // races of 0, 0 and 2, and one name far longer than the others. The check below finds the column
  // where each number ends on each player line, and requires it to be the same on all three, for
  // race, score and ping alike.
  TableRow row{Server("Scores", "10.0.0.1", 1, 5, 3)};
  row.record.players[0].score = -5;
  row.record.players[1].score = 1234567;
  row.record.players[2].score = 3;
  row.record.players[0].ping = 999;
  row.record.players[1].ping = 7;
  row.record.players[2].race = 2;
  std::strcpy(row.record.players[2].name, "A much longer player name");
  for (std::size_t width : {40u, 80u, 120u}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines =
        Lines(RenderTable({row}, true, width, false));
    // Five lines: the header, the server's row, then one line per player.
    ASSERT_EQ(lines.size(), 5u);
    for (const char* label : {"race", "score", "ping"}) {
      // The column where each number ends.
      std::vector<std::size_t> ends;
      // lines[2] to lines[4] are the player lines.
      for (std::size_t i = 2; i < 5; ++i) {
        const std::string& line = lines[i];
        // rfind takes the last place where the label and a space occur, so a label-like word
        // earlier in a player's name is not taken for the label.
        std::size_t at = line.rfind(std::string(label) + " ");
        ASSERT_NE(at, std::string::npos) << line;
        // The position steps past the label, then past the spaces, then past the number's
        // characters up to the next space or the end. The display width of everything before that
        // point is the column where the number ends.
        at += std::string(label).size();
        while (at < line.size() && line[at] == ' ') ++at;
        while (at < line.size() && line[at] != ' ') ++at;
        ends.push_back(DisplayWidth(line.substr(0, at)));
      }
      EXPECT_EQ(ends[0], ends[1]) << label;
      EXPECT_EQ(ends[1], ends[2]) << label;
    }
    for (const std::string& line : lines)
      EXPECT_LE(DisplayWidth(line), width) << line;
  }
}

// Row i is "Server i" at 10.0.1.(i+1), port 27000+i, ping 10+i, so ping order is index order. The
// last octet is valid only while count stays under 255.
std::vector<TableRow> ManyRows(int count, int players) {
  std::vector<TableRow> rows;
  for (int i = 0; i < count; ++i)
    rows.push_back({Server("Server " + std::to_string(i),
                           "10.0.1." + std::to_string(i + 1), 27000 + i, 10 + i,
                           players)});
  return rows;
}

// --watch draws on the alternate screen, which keeps no scrollback: a page
// taller than the terminal lost its head and its best servers.
TEST(BrowseWatchScreenTest, APageNeverOutgrowsTheScreen) {
  // On every size, with and without player lines, the page may not have more lines than the screen
  // is tall, and no line may be wider than the screen. The title must be first, and the rows after
  // the PING header must run from Server 0 in order. Whatever does not fit must be counted on a
  // line of its own.
  struct Size {
    std::size_t width;
    std::size_t height;
  };
  for (const Size size :
       {Size{80, 24}, Size{40, 24}, Size{80, 10}, Size{120, 50}, Size{30, 6}}) {
    for (int players : {0, 3}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" +
                   std::to_string(size.height) + " players " +
                   std::to_string(players));
      WatchScreen screen;
      screen.title =
          "ms-browse: every 5 s; q or Ctrl-C to leave; last "
          "refresh 12:00:00";
      // 42 rows, so no size below 120x50 holds all of them; with 3 players each server takes four
      // lines.
      screen.rows = ManyRows(42, players);
      screen.players = players > 0;
      // Two note lines; the second is the marks legend, which the check further down expects to be
      // last.
      screen.notes = {
          "42 servers, 126 players (45 listed, 42 answered, 3 "
          "silent)",
          "* favourite, @ a friend is on it"};
      const std::vector<std::string> lines =
          Lines(RenderWatchScreen(screen, size.width, size.height));
      ASSERT_LE(lines.size(), size.height);
      for (const std::string& line : lines)
        EXPECT_LE(DisplayWidth(line), size.width) << line;
      EXPECT_EQ(lines[0].find("ms-browse: every 5 s"), 0u);
      // The head, then the best servers in order from the first.
      std::size_t head = 0;
      while (head < lines.size() &&
             lines[head].find("PING") == std::string::npos)
        ++head;
      ASSERT_LT(head, lines.size());
      std::size_t shown = 0;
      // shown advances only on a line that carries the next expected name, so it counts how many
      // servers from Server 0 appear in order. Player lines and notes are passed over.
      for (std::size_t i = head + 1; i < lines.size(); ++i) {
        if (lines[i].find(" Server " + std::to_string(shown)) ==
            std::string::npos)
          continue;
        ++shown;
      }
      ASSERT_GT(shown, 0u);
      // What does not fit is counted, never silently dropped.
      const std::string more =
          "\xE2\x80\xA6 " + std::to_string(42 - shown) + " more";
      bool have_more = false;
      for (const std::string& line : lines) have_more |= line == more;
      EXPECT_EQ(have_more, shown < 42u)
          << RenderWatchScreen(screen, size.width, size.height);
      // Only the biggest screen holds every server of the page.
      EXPECT_EQ(shown == 42u, size.height == 50 && players == 0);
      // From 24 lines up the legend note is still there as the last line, so the server rows are
      // cut before the notes.
      if (size.height >= 24) {
        EXPECT_NE(lines.back().find("favourite"), std::string::npos);
      }
    }
  }
  // When everything fits, nothing is said to be missing.
  WatchScreen small;
  small.title = "title";
  small.rows = ManyRows(3, 0);
  // Three rows at 80x24 fit with room to spare, so no line says how many are missing and no notes
  // are added.
  const std::string text = RenderWatchScreen(small, 80, 24);
  EXPECT_EQ(text.find("more"), std::string::npos) << text;
  EXPECT_EQ(Lines(text).size(), 6u);  // title, blank, head, three rows
}

// Every wrapped line fits the 30 columns. Joining the lines with single spaces gives back the
// original text, so lines break only at spaces and no words are lost. A run of 70 letters with no
// space is still cut into lines of at most 30 columns.
TEST(BrowseWatchScreenTest, NotesWrapToTheWidth) {
  const std::vector<std::string> lines = WrapText(
      "127.0.0.1:28941 refused the connection (no master running there?); "
      "127.0.0.1:28900 served the list",
      30);
  ASSERT_GE(lines.size(), 3u);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(DisplayWidth(line), 30u) << line;
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_EQ(joined,
            "127.0.0.1:28941 refused the connection (no master running "
            "there?); 127.0.0.1:28900 served the list");
  for (const std::string& line : WrapText(std::string(70, 'x'), 30))
    EXPECT_LE(DisplayWidth(line), 30u);
}

// Favourites come first in the user's order, no filter hides them, and
// those the refresh did not hear are shown as asked directly or silent.
TEST(BrowseListingTest, FavouritesComeFirstAndAreNeverFiltered) {
  // The filter would hide every favourite. The name "slow" does not match Kept, and not_empty
  // would drop Kept's 0 players. Yet the favourites come first in the order they are listed,
  // unaffected by reverse, and the filtered servers follow.
  const std::vector<ServerRecord> replies = {
      Server("Fast", "10.0.0.1", 27001, 5, 2),
      Server("Kept", "10.0.0.2", 27002, 50, 0),  // a favourite, empty
      Server("Slow", "10.0.0.3", 27003, 90, 4),
  };
  const std::vector<ms::Endpoint> favourites = {
      At("10.0.0.9:27009"),  // did not answer at all
      At("10.0.0.2:27002"),  // listed and answered
      At("10.0.0.8:27008"),  // answered only when asked directly
  };
  const std::vector<ServerRecord> direct = {
      Server("Unlisted", "10.0.0.8", 27008, 30, 1)};
  Filter o;
  o.not_empty = true;
  o.name = "slow";
  o.reverse = true;
  const Listing listing = BuildListing(replies, o, favourites, direct);
  ASSERT_EQ(listing.servers.size(), 4u);
  // The silent favourite comes first because it is first in the favourites list, even though it
  // has no reply at all.
  EXPECT_EQ(EndpointText(listing.servers[0].record), "10.0.0.9:27009");
  EXPECT_EQ(listing.servers[0].heard, Heard::kNone);
  EXPECT_EQ(MarksOf(listing.servers[0]), "?");
  EXPECT_EQ(FieldText(listing.servers[1].record.hostname, 64), "Kept");
  EXPECT_EQ(listing.servers[1].heard, Heard::kList);
  EXPECT_EQ(MarksOf(listing.servers[1]), "*");
  EXPECT_EQ(FieldText(listing.servers[2].record.hostname, 64), "Unlisted");
  EXPECT_EQ(listing.servers[2].heard, Heard::kDirect);
  EXPECT_EQ(MarksOf(listing.servers[2]), "~");
  EXPECT_EQ(FieldText(listing.servers[3].record.hostname, 64), "Slow");
  EXPECT_FALSE(listing.servers[3].favourite);
  EXPECT_EQ(listing.favourites_direct, 1u);
  EXPECT_EQ(listing.favourites_silent, 1u);
  // Worked through: 2 of the 3 listed servers are shown (Kept and Slow; Fast is filtered out).
  // Players are Kept 0 + Slow 4 + Unlisted 1 = 5, so the direct reply counts but Fast's 2 do not.
  EXPECT_EQ(SummaryLine(listing),
            "2 of 3 servers shown, 5 players; 1 favourite not in the refresh "
            "answered when asked directly; 1 favourite not answering");
  // No '@' entry appears; no row here carries that mark.
  EXPECT_EQ(MarksLegend(listing.servers),
            "* favourite, ~ favourite not in the refresh, asked directly, ? "
            "favourite not answering");

  // In scripts' forms: the favourite keys, and a line before each one.
  const nlohmann::json all =
      nlohmann::json::parse(RenderJsonArray(listing.servers, false));
  // The silent favourite has only heard, favourite, address and hostport. It gets no hostname or
  // ping because no reply exists to give them.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["heard"].get<std::string>(), "none");
  EXPECT_TRUE(all[0]["favourite"].get<bool>());
  EXPECT_EQ(all[0]["address"].get<std::string>(), "10.0.0.9");
  EXPECT_EQ(all[0]["hostport"].get<long long>(), 27009);
  EXPECT_EQ(all[0].count("hostname"), 0u)
      << "no made-up fields for a server that did not answer";
  EXPECT_EQ(all[0].count("ping"), 0u);
  EXPECT_EQ(all[2]["heard"].get<std::string>(), "direct");
  EXPECT_EQ(all[3]["heard"].get<std::string>(), "list");
  EXPECT_FALSE(all[3]["favourite"].get<bool>());
  const std::vector<std::string> plain =
      Lines(RenderPlain(listing.servers, false));
  // Seven lines in all. plain[0] comes before the servers. Each favourite has a tab-separated line
  // with its endpoint and how it was heard, and that line comes before its row. The silent
  // favourite has no row after its line, so its line is followed straight away by Kept's. Kept's
  // row starts with its ping and name.
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(plain[1], "favourite\t10.0.0.9:27009\tnone");
  EXPECT_EQ(plain[2], "favourite\t10.0.0.2:27002\tlist");
  EXPECT_EQ(plain[3].substr(0, 8), "50\tKept\t");
  EXPECT_EQ(plain[4], "favourite\t10.0.0.8:27008\tdirect");
}

// Once, --player hides servers without a friend; while watching it hides
// nothing and puts the friends' servers first, marked.
TEST(BrowseListingTest, FriendsWhileWatching) {
  // Only Far has a friend on it, "[Clan] Ripley" in slot 2, found by "RIPLEY" regardless of case.
  // Refreshing once keeps only Far. While watching, both servers are kept, and Far is listed first
  // despite a ping of 90 and marked '@'. FriendsOn returns the matching player names in full.
  std::vector<ServerRecord> replies = {
      Server("Near", "10.0.0.1", 27001, 5, 2),
      Server("Far", "10.0.0.2", 27002, 90, 3),
  };
  std::strcpy(replies[1].players[2].name, "[Clan] Ripley");
  Filter once;
  once.friends = {"RIPLEY"};
  EXPECT_EQ(BuildListing(replies, once).servers.size(), 1u);
  // A copy of the one-off filter in which only friends_first differs.
  Filter watching = once;
  watching.friends_first = true;
  const Listing listing = BuildListing(replies, watching);
  ASSERT_EQ(listing.servers.size(), 2u);
  EXPECT_EQ(FieldText(listing.servers[0].record.hostname, 64), "Far");
  EXPECT_EQ(MarksOf(listing.servers[0]), "@");
  EXPECT_EQ(MarksOf(listing.servers[1]), "");
  EXPECT_EQ(FriendsOn(replies[1], watching),
            std::vector<std::string>{"[Clan] Ripley"});
}

// One refresh of a watch: the servers heard ("A", "B", ... stand for
// 10.0.0.1:27001, 10.0.0.2:27002, ...; a "*" after the letter puts Ripley
// on it) and whether the refresh succeeded.
struct WatchRound {
  // A '*' must follow a letter, because it renames the last reply's player.
  std::string servers;
  bool refreshed = true;
};

// Turns the last octet, 1 to 26, back into 'A' to 'Z'; this is the inverse of the naming in the
// round loop below.
std::string Letter(const ms::Endpoint& endpoint) {
  return std::string(1, static_cast<char>('A' + (endpoint.address & 0xFF) - 1));
}

// The changes as letters: "+A -B >A <B" for appeared, gone, arrived, left.
std::string ChangesText(const WatchChanges& c) {
  // The groups come in a fixed order (appeared, gone, arrived, left), each in its container's
  // order; appeared is a std::set, so its endpoints come out sorted.
  std::string out;
  auto add = [&](const std::string& item) {
    out += (out.empty() ? "" : " ") + item;
  };
  for (const ms::Endpoint& e : c.appeared) add("+" + Letter(e));
  // gone holds whole records, so each is turned back into its endpoint. The optional is read
  // without a check because every record here has a dotted address.
  for (const ServerRecord& s : c.gone) add("-" + Letter(*EndpointOf(s)));
  for (const Sighting& s : c.arrived) add(">" + Letter(s.first) + s.second);
  for (const Sighting& s : c.left) add("<" + Letter(s.first) + s.second);
  return out;
}

// Each case replays its rounds through one WatchState and compares only the changes from the last
// round. first must be true only when there was one round.
TEST(BrowseWatchStateTest, WhatAppearedWentAndWhichFriendMoved) {
  struct Case {
    const char* what;
    std::vector<WatchRound> rounds;
    std::string last;  // ChangesText of the last round
  } cases[] = {
      {"the first refresh marks nothing new, but names a friend there",
       {{"AB*"}},
       ">BRipley"},
      {"the same list again changes nothing", {{"AB*"}, {"AB*"}}, ""},
      {"a server appears", {{"A"}, {"AB"}}, "+B"},
      {"a server goes", {{"AB"}, {"A"}}, "-B"},
      {"all go when an empty list comes", {{"AB"}, {""}}, "-A -B"},
      {"one goes as another comes", {{"AB"}, {"AC"}}, "+C -B"},
      {"a friend moves servers", {{"A*B"}, {"AB*"}}, ">BRipley <ARipley"},
      {"a friend leaves while the server stays", {{"A*"}, {"A"}}, "<ARipley"},
      {"a friend comes to a server that appears",
       {{"A"}, {"AB*"}},
       "+B >BRipley"},
      {"a failed refresh says nothing went and no friend moved",
       {{"AB*"}, {"", false}},
       ""},
      {"a failed refresh keeps the last good list to compare with",
       {{"AB*"}, {"", false}, {"A"}},
       "-B <BRipley"},
      {"servers answering during a failed refresh are marked new",
       {{"A"}, {"AC", false}},
       "+C"},
      {"but they are new again after it, as it is not kept",
       {{"A"}, {"AC", false}, {"AC"}},
       "+C"},
      {"a first refresh that failed leaves all of the next one new",
       {{"", false}, {"AB"}},
       "+A +B"},
  };
  // friends_first is on, so the friend filter hides no server and only marks and moves them.
  Filter o;
  o.friends = {"ripley"};
  o.friends_first = true;
  for (const Case& c : cases) {
    // A fresh state for each case, so nothing carries over between cases.
    WatchState state;
    WatchChanges last;
    for (const WatchRound& round : c.rounds) {
      std::vector<ServerRecord> replies;
      // Each letter adds a server with one player, Player0, at 10.0.0.n on port 27000+n. A '*'
      // renames that Player0 to Ripley.
      for (const char letter : round.servers) {
        if (letter == '*') {
          std::strcpy(replies.back().players[0].name, "Ripley");
          continue;
        }
        const int n = letter - 'A' + 1;
        replies.push_back(Server(std::string(1, letter),
                                 "10.0.0." + std::to_string(n), 27000 + n, 10,
                                 1));
      }
      // A round with refreshed false still reports servers that appeared, but it is not kept to
      // compare the next round with.
      last = state.Next(BuildListing(replies, o), round.refreshed, o);
    }
    EXPECT_EQ(ChangesText(last), c.last) << c.what;
    EXPECT_EQ(last.first, c.rounds.size() == 1) << c.what;
  }
}

// A favourite that did not answer is on the page but is no server heard:
// it never appears, goes or counts as the previous list.
TEST(BrowseWatchStateTest, SilentFavouritesAreNotCompared) {
  // The favourite is on every page but never answers. It is never reported as appearing or going,
  // and an empty first page still serves as a baseline, which is why A is reported as new.
  Filter o;
  o.friends_first = true;
  const std::vector<ms::Endpoint> favourite = {At("10.0.0.9:27009")};
  WatchState state;
  state.Next(BuildListing({}, o, favourite), true, o);
  const WatchChanges changes = state.Next(
      BuildListing({Server("A", "10.0.0.1", 27001, 10)}, o, favourite), true,
      o);
  EXPECT_EQ(ChangesText(changes), "+A");
  EXPECT_EQ(ChangesText(state.Next(BuildListing({}, o, favourite), true, o)),
            "-A");
}

// A server is its address and port, the address read strictly from the
// record: text that only looks like the favourite's address is another
// server, neither pinned nor merged with it nor compared while watching; a
// silent favourite's row is written from its endpoint.
TEST(BrowseListingTest, ServersAreKnownByEndpointNotByText) {
  // EndpointOf accepts only a plain dotted quad with nothing around it. A leading zero, a short
  // form, hex, spaces, a host name or empty text all give no endpoint.
  const std::pair<const char*, std::optional<ms::Endpoint>> reads[] = {
      {"127.0.0.1", At("127.0.0.1:27015")},
      {"127.0.0.01", std::nullopt},
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1 ", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, endpoint] : reads)
    EXPECT_TRUE(EndpointOf(Server("S", address, 27015, 1)) == endpoint)
        << "'" << address << "'";

  const std::vector<ServerRecord> replies = {
      Server("Padded", "127.0.0.01", 27015, 5),
      Server("Kept", "127.0.0.1", 27015, 10),
      Server("Kept again", "127.0.0.1", 27015, 20),
      Server("Other port", "127.0.0.1", 2701, 30),
      Server("Padded again", "127.0.0.01", 27015, 40),
  };
  const Listing listing =
      BuildListing(replies, Filter{},
                   {At("127.0.0.1:27015"), At("255.255.255.254:65535"),
                    At("127.0.0.1:27015")});
  std::vector<std::string> rows;
  for (const Shown& s : listing.servers)
    rows.push_back(FieldText(s.record.hostname, 64) + " " +
                   EndpointText(s.record) + (s.favourite ? " *" : "") +
                   (s.heard == Heard::kNone ? " silent" : ""));
  // Worked through: favourites come first in list order and the repeated favourite appears once.
  // The silent favourite's empty name leaves a leading space. The rest follow by ping: Padded 5,
  // Other port 30, Padded again 40. The two Padded replies stay apart because neither has an
  // endpoint to merge on. That makes 4 answered and 1 merged (Kept again).
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Kept 127.0.0.1:27015 *",
                      " 255.255.255.254:65535 * silent",
                      "Padded 127.0.0.01:27015",
                      "Other port 127.0.0.1:2701",
                      "Padded again 127.0.0.01:27015",
                  }));
  EXPECT_EQ(listing.answered, 4u);
  EXPECT_EQ(listing.merged, 1u);
  EXPECT_EQ(listing.favourites_silent, 1u);

  // Kept is the baseline. Of the next page, only Other port counts as appeared: Padded has no
  // endpoint, so it is not compared at all.
  Filter watching;
  watching.friends_first = true;
  WatchState state;
  state.Next(BuildListing({replies[1]}, watching), true, watching);
  const WatchChanges changes =
      state.Next(BuildListing({replies[0], replies[1], replies[3]}, watching),
                 true, watching);
  EXPECT_EQ(changes.appeared, std::set<ms::Endpoint>{At("127.0.0.1:2701")});
  EXPECT_TRUE(changes.gone.empty());
}

// An address is read one way only, and a name is kept as a name, to be
// looked up at each refresh.
TEST(BrowseFavouritesTest, AddressesAndNamesAreReadStrictly) {
  // NormalFavourite returns the normalised text, with host names in lower case, or empty text with
  // the reason in why. Each case gives a piece of whichever one is expected: an address needs four
  // parts with no leading zero, a port from 1 to 65535 and a host, and broadcast is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:27001", "192.0.2.7:27001"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"example.org:27001", "example.org:27001"},
      {"Game.Example.NET:27001", "game.example.net:27001"},
      {"127.0.0.017:27016", "leading zero"},
      {"127.1:5", "not an address"},
      {"10.0.0.1:65536", "port is not 1 to 65535"},
      {"10.0.0.1:0", "port is not 1 to 65535"},
      {"10.0.0.1:", "port is not 1 to 65535"},
      {"10.0.0.1", "no ':port'"},
      {":27001", "no host"},
      {"10.0.0.1:27x", "port is not 1 to 65535"},
      {"255.255.255.255:1", "broadcast"},
      {"a/b:1", "neither an address nor a name"},
  };
  for (const auto& [text, read] : cases) {
    SCOPED_TRACE(text);
    std::string why;
    const std::string normal = NormalFavourite(text, &why);
    EXPECT_NE((normal.empty() ? why : normal).find(read), std::string::npos)
        << normal << why;
    // Exactly one of the two is set, never both or neither.
    EXPECT_NE(normal.empty(), why.empty());
  }
  const ResolvedFavourites resolved =
      ResolveFavourites({"localhost:27001", "10.0.0.1:2", "127.0.0.1:27001"});
  EXPECT_EQ(resolved.endpoints, (std::vector<ms::Endpoint>{
                                    At("127.0.0.1:27001"), At("10.0.0.1:2")}))
      << "a name looked up; the same server once";
  EXPECT_TRUE(resolved.failures.empty());
}

TEST(BrowseFavouritesTest, KeptInTheUsersConfigurationFolder) {
  // A folder name made unique by the current time, cleared first in case an earlier run left it
  // behind.
  const std::string folder =
      ::testing::TempDir() + "ms_browse_favourites_" +
      std::to_string(static_cast<long>(std::time(nullptr)));
  std::filesystem::remove_all(folder);
#if !defined(_WIN32)
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  // XDG_CONFIG_HOME, when set, decides the folder; otherwise it falls back to HOME/.config.
  EXPECT_EQ(FavouritesPath(), folder + "/ms-browse/favourites");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(FavouritesPath(), "/home/someone/.config/ms-browse/favourites");
#endif
  const std::string path = folder + "/ms-browse/favourites";
  // A file that does not exist reads as an empty list.
  EXPECT_TRUE(ReadFavourites(path).empty()) << "no file, no favourites";
  bool ok = false;
  // The folder was just removed, so adding the first favourite has to create both the folder and
  // the file.
  EXPECT_NE(AddFavourite(path, "10.0.0.1:27001", &ok).find("added"),
            std::string::npos);
  EXPECT_TRUE(ok);
  {
    // Appended by hand: a comment line, an entry followed by a comment, a line that is not a
    // server, and a repeat of the first entry.
    std::ofstream more(path, std::ios::app);
    more << "# my clan's server\n10.0.0.2:27002 # the fast one\nnot a "
            "server\n10.0.0.1:27001\n";
  }
  // The hand-written entry is recognised despite the comment after it, so it is not added a second
  // time.
  EXPECT_NE(AddFavourite(path, "10.0.0.2:27002", &ok).find("already"),
            std::string::npos);
  EXPECT_TRUE(AddFavourite(path, "10.0.0.3:27003", &ok).find("added") !=
                  std::string::npos &&
              ok);
  // The reading skips comment lines, text after '#', lines that are not servers and repeats, and
  // keeps the order of the file.
  EXPECT_EQ(ReadFavourites(path),
            (std::vector<std::string>{"10.0.0.1:27001", "10.0.0.2:27002",
                                      "10.0.0.3:27003"}));
  // The second removal reports that the entry is not a favourite, because the first removal
  // already took it out.
  EXPECT_NE(RemoveFavourite(path, "10.0.0.1:27001", &ok).find("removed"),
            std::string::npos);
  EXPECT_NE(RemoveFavourite(path, "10.0.0.1:27001", &ok).find("not a "),
            std::string::npos);
  EXPECT_EQ(ReadFavourites(path),
            (std::vector<std::string>{"10.0.0.2:27002", "10.0.0.3:27003"}));
  std::stringstream text;
  {
    std::ifstream in(path);  // closed before the folder goes (Windows)
    text << in.rdbuf();
  }
  // The user's comment line survives the add and the removal, so the file is edited in place
  // rather than rewritten from the list.
  EXPECT_NE(text.str().find("# my clan's server"), std::string::npos)
      << "the user's comments stay";
  std::filesystem::remove_all(folder);
}

// Favourites asked directly: each reply is the favourite at the address and
// port it came from, shown with the port it was asked on (not the one the
// reply names), once; one that never answers is left out.
TEST(BrowseFavouritesTest, DirectRepliesAreMatchedToTheFavouriteAsked) {
  using ms::testing::From;
  using ms::testing::WouldBlock;
  constexpr ms::Ipv4 kOne = 0x0A000001;  // 10.0.0.1
  constexpr ms::Ipv4 kTwo = 0x0A000002;
  ms::testing::FakePlatform fake;
  fake.udp_reads = {WouldBlock(),
                    WouldBlock(),
                    WouldBlock(),
                    WouldBlock(),
                    From(kTwo, 27003, "\\hostname\\C\\hostport\\5555"),
                    From(kOne, 27002, "\\hostname\\B\\hostport\\27001"),
                    From(kOne, 27002, "\\hostname\\B again"),
                    From(kOne, 27001, "\\hostname\\A")};
  const std::vector<ServerRecord> replies =
      QueryDirectly(fake, {At("10.0.0.1:27001"), At("10.0.0.1:27002"),
                           At("10.0.0.2:27003"), At("10.0.0.3:27004")});
  // One datagram per favourite, including the one that never answers.
  EXPECT_EQ(fake.datagrams.size(), 4u);
  std::vector<std::string> got;
  for (const ServerRecord& r : replies)
    got.push_back(FieldText(r.hostname, sizeof r.hostname) + " " +
                  FieldText(r.address, sizeof r.address) + ":" +
                  std::to_string(r.hostport));
  EXPECT_EQ(got,
            (std::vector<std::string>{"C 10.0.0.2:27003", "B 10.0.0.1:27002",
                                      "A 10.0.0.1:27001"}));
  // The platform is started and cleaned up once each, and every socket opened is closed again.
  EXPECT_EQ(fake.start_ups, 1);
  EXPECT_EQ(fake.clean_ups, 1);
  EXPECT_EQ(fake.OpenSockets(), 0);
}

// Accepted names include "team dm" and "Domination". "?" and the bare "Team" are refused with
// usage.
TEST(BrowseOptionsTest, GameTypesAreTheLibrarys) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"--gametype", "team dm"}, ParseOutcome::kRun},
      {{"--gametype", "Domination"}, ParseOutcome::kRun},
      {{"--gametype", "?"}, ParseOutcome::kUsage},
      {{"--gametype", "Team"}, ParseOutcome::kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // argv points into the strings in args, so args must outlive the call; &arg[0] gives the
    // writable char* that ParseOptions takes.
    std::vector<std::string> args = {"ms-browse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    Options o;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o),
              c.outcome);
  }
}

// A slip on the command line is answered with what was probably meant,
// and a number with its unit and an example.
TEST(BrowseOptionsTest, MistakesAreAnsweredWithWhatWasMeant) {
  // Each case checks the outcome and a part of what was written to stderr. An empty "said" is
  // found in any output, so those cases check only the outcome and, for 50ms, the value read.
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* said;  // a part of what stderr says
  };
  const Case cases[] = {
      {{"--wach", "5"}, ParseOutcome::kUsage, "did you mean --watch?"},
      {{"--sourt", "name"}, ParseOutcome::kUsage, "did you mean --sort?"},
      {{"--frobnicate"}, ParseOutcome::kUsage, "unknown option --frobnicate"},
      {{"-watch", "5"}, ParseOutcome::kUsage, "two dashes: --watch"},
      {{"-help"}, ParseOutcome::kUsage, "two dashes: --help"},
      {{"--max-ping", "50ms"}, ParseOutcome::kRun, ""},
      {{"--max-ping", "50"}, ParseOutcome::kRun, ""},
      {{"--max-ping", "fifty"},
       ParseOutcome::kUsage,
       "milliseconds from 0 to 100000 (write, for example, --max-ping 50)"},
      {{"--max-ping", "50s"}, ParseOutcome::kUsage, "milliseconds"},
      {{"--watch", "2"},
       ParseOutcome::kUsage,
       "seconds from 5 to 86400 (write, for example, --watch 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = {"ms-browse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    Options o;
    ::testing::internal::CaptureStderr();
    const ParseOutcome outcome =
        ParseOptions(static_cast<int>(argv.size()), argv.data(), &o);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // "50ms" is read as 50 milliseconds.
    if (c.args.back() == "50ms") {
      EXPECT_EQ(o.filter.max_ping, 50);
    }
  }
}

// --player hides servers when refreshing once; while watching it hides none
// and lists friends' servers first.
TEST(BrowseOptionsTest, WatchingListsFriendsFirstInsteadOfFiltering) {
  // The same arguments with and without --watch: friends, not_full and sort are read the same both
  // times, and only friends_first follows --watch.
  for (const bool watch : {false, true}) {
    std::vector<std::string> args = {"ms-browse",  "--player", "ripley",
                                     "--not-full", "--sort",   "name"};
    if (watch) args.insert(args.end(), {"--watch", "5"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    Options o;
    ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o),
              ParseOutcome::kRun);
    EXPECT_EQ(o.filter.friends, std::vector<std::string>{"ripley"});
    EXPECT_TRUE(o.filter.not_full);
    EXPECT_EQ(o.filter.sort, "name");
    EXPECT_EQ(o.filter.friends_first, watch);
  }
}

// Filters that hide every server that answered are named, not taken for
// servers that did not answer.
TEST(BrowseListingTest, FiltersThatMatchNothingAreNamed) {
  // The sentence names the filters in a fixed order (--not-empty, --max-ping, --map), not the
  // order they were set in, and quotes a map name that contains a space. It is empty when any
  // server matches or when none answered.
  const std::vector<ServerRecord> replies = {
      Server("Fast", "10.0.0.1", 27001, 5, 0),
      Server("Slow", "10.0.0.3", 27003, 90, 0),
  };
  Filter o;
  o.not_empty = true;
  o.map = "two words";
  o.max_ping = 50;
  const Listing listing = BuildListing(replies, o);
  EXPECT_EQ(NoMatchSentence(listing, o),
            "0 of 2 servers match --not-empty, --max-ping 50, --map \"two "
            "words\"");
  o.not_empty = false;
  o.map.clear();
  EXPECT_EQ(NoMatchSentence(BuildListing(replies, o), o), "")
      << "one server matches";
  EXPECT_EQ(NoMatchSentence(BuildListing({}, o), o), "") << "none answered";
}

// The watch's state stays in sight however narrow the terminal.
TEST(BrowseWatchScreenTest, TheTitleKeepsItsState) {
  // At 80 columns the whole title fits with the state appended: 42 + 20 = 62 columns.
  const std::string title = "ms-browse: every 5 s; q or Ctrl-C to leave";
  EXPECT_EQ(WatchTitle(title, "refreshed 12:00:00", 80),
            title + "; refreshed 12:00:00");
  // The way out goes first; the interval stays while it can.
  EXPECT_EQ(WatchTitle(title, "refreshed 12:00:00", 40),
            "ms-browse: every 5 s; refreshed 12:00:00");
  // Worked through: "ms-browse: every 5 s" is 20 columns, "; " is 2 and "refreshed 12:00:00" is
  // 18, exactly 40. The 16-column "stale (12:00:00)" gives 38.
  EXPECT_EQ(WatchTitle(title, "stale (12:00:00)", 40),
            "ms-browse: every 5 s; stale (12:00:00)");
  // Down to 21 columns the state, 18 of them, is always kept whole, and the line never grows past
  // the width.
  for (std::size_t width : {40, 30, 21}) {
    SCOPED_TRACE(width);
    const std::string line = WatchTitle(title, "refreshed 12:00:00", width);
    EXPECT_LE(DisplayWidth(line), width);
    EXPECT_NE(line.find("refreshed 12:00:00"), std::string::npos) << line;
  }
  // With the short state "refreshing" the name still leads the line, and the state follows after
  // "; ".
  EXPECT_EQ(WatchTitle(title, "refreshing", 40).find("ms-browse"), 0u);
  EXPECT_NE(WatchTitle(title, "refreshing", 40).find("; refreshing"),
            std::string::npos);
}

// Entries are split on commas. Blank ones are ignored, and a host without a port passes. An entry
// whose port is 0 or not a number gets a warning naming it. More than 4 usable masters gets one
// warning instead of one per entry.
TEST(BrowseOptionsTest, MastersTheLibraryWouldSkipAreNamed) {
  EXPECT_TRUE(MasterWarnings("a.example:28901, b.example").empty());
  EXPECT_TRUE(MasterWarnings("a,,b, ").empty()) << "blank entries are quiet";
  EXPECT_EQ(MasterWarnings("a:0,b,c:x"),
            (std::vector<std::string>{
                "'a:0' is not host or host:port (port 1 to 65535); the "
                "library skips it",
                "'c:x' is not host or host:port (port 1 to 65535); the "
                "library skips it"}));
  EXPECT_EQ(MasterWarnings("a,b,c,d,e"),
            std::vector<std::string>{
                "the library asks only the first 4 usable masters"});
}

}  // namespace
}  // namespace ms_browse
