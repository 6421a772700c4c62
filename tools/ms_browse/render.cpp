/*
 * Renders server rows as a table fitted to the terminal, a watch screen cut to its height,
 * tab-separated lines or JSON, along with their marks, legend and summary. Each row becomes one
 * cell per Column. NaturalColumns sizes each column to its widest cell, FitNarrow or FitWide then
 * shrinks or hides columns to fit the width, and ColumnsLine pads and cuts each line. LayOut
 * groups every row's line with its player lines into a block, which RenderTable prints in full and
 * RenderWatchScreen cuts to the height. JSON walks the reply field tables over the record's bytes.
 */
#include "render.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "protocol/reply_decoder.h"
#include "protocol/reply_fields.h"
#include "text.h"

namespace ms_browse {
namespace {

std::string Escaped(const char* field, std::size_t size) {
  return EscapeForTerminal(FieldText(field, size));
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// These index both the cells Cells builds and kTitles, so this order is the table's left-to-right
// order and kColumns is the count.
enum Column {
  kMark,
  kPing,
  kName,
  kAddress,
  kMap,
  kType,
  kPlayers,
  kVersion,
  kLock,
  kColumns
};

const char* const kTitles[kColumns] = {
    "", "PING", "NAME", "ADDRESS", "MAP", "TYPE", "PLAYERS", "VERSION", "LOCK"};

// Starts the line counting the servers the watch screen had no room for.
const char kEllipsis[] = "\xE2\x80\xA6";

// narrow: the table has no address column, so a server that did not
// answer is named by its address.
std::vector<std::string> Cells(const TableRow& row, bool narrow) {
  const ServerRecord& r = row.record;
  const std::string endpoint = EscapeForTerminal(EndpointText(r));
  // A row never heard gets '-' as its ping and empty cells; on a narrow table the address column
  // is hidden, so the address goes into the name cell.
  if (row.heard == Heard::kNone)
    return {
        MarksOf(row), "-", narrow ? endpoint + " (no answer)" : "(no answer)",
        endpoint,     "",  "",
        "",           "",  ""};
  return {MarksOf(row),
          std::to_string(r.ping),
          Escaped(r.hostname, sizeof r.hostname),
          endpoint,
          Escaped(r.mapname, sizeof r.mapname),
          std::string(ms::GameTypeName(r.gametype)),
          std::to_string(r.numplayers) + "/" + std::to_string(r.maxplayers),
          Escaped(r.gamever, sizeof r.gamever),
          r.lock ? "yes" : "no"};
}

std::string TrimRight(std::string line) {
  // For an all-space line find_last_not_of gives npos, and npos + 1 wraps to 0, so the line
  // becomes empty.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// Escaped text cut to at most width columns, without padding.
std::string CutToWidth(const std::string& text, std::size_t width) {
  if (DisplayWidth(text) <= width) return text;
  return TrimRight(FitColumn(text, width));
}

std::string AlignRight(const std::string& text, std::size_t width) {
  const std::size_t w = DisplayWidth(text);
  // Text wider than the column is not cut; it simply gets no padding.
  return std::string(width > w ? width - w : 0, ' ') + text;
}

// The table's lines: the head, then each row with its player lines.
struct TableLines {
  std::string head;
  std::vector<std::vector<std::string>> rows;
};

// The columns shown and how wide each is.
struct Columns {
  std::size_t widths[kColumns];
  bool shown[kColumns];

  // Their width on a line, one space between.
  std::size_t Total() const {
    std::size_t sum = 0;
    int count = 0;
    for (int c = 0; c < kColumns; ++c)
      if (shown[c]) sum += widths[c], ++count;
    // count columns need count - 1 spaces between them: shown widths of 4, 10 and 7 take 21 + 2 =
    // 23.
    return sum + static_cast<std::size_t>(count - 1);
  }
};

// Each column as wide as its widest cell or title.
Columns NaturalColumns(const std::vector<std::vector<std::string>>& cells,
                       bool marks) {
  Columns columns;
  for (int c = 0; c < kColumns; ++c) {
    columns.widths[c] = DisplayWidth(kTitles[c]);
    for (const auto& row : cells)
      columns.widths[c] = std::max(columns.widths[c], DisplayWidth(row[c]));
    columns.shown[c] = true;
  }
  // The mark column shows when asked for or when any row has a mark; its title is empty, so its
  // width is raised to 1 to keep a column even when no row is marked.
  columns.shown[kMark] = marks || columns.widths[kMark] > 0;
  columns.widths[kMark] = std::max<std::size_t>(columns.widths[kMark], 1);
  return columns;
}

// Below the least width: ping, name and players, what a player picks a
// server by.
void FitNarrow(Columns& columns,
               const std::vector<std::vector<std::string>>& cells,
               std::size_t width) {
  for (int c : {kAddress, kMap, kType, kVersion, kLock})
    columns.shown[c] = false;
  // With the name at 0, Total gives the room the other shown columns and spaces take. The name
  // gets the rest, or 4 when less than 5 is left, but never more than its longest cell or title:
  // width 50 with 30 taken gives 20.
  columns.widths[kName] = 0;
  const std::size_t rest = columns.Total();
  columns.widths[kName] = width > rest + 4 ? width - rest : 4;
  std::size_t longest = DisplayWidth(kTitles[kName]);
  for (const auto& row : cells)
    longest = std::max(longest, DisplayWidth(row[kName]));
  columns.widths[kName] = std::min(columns.widths[kName], longest);
}

// Name and map give way first (down to 16 and 10 columns); then the columns
// a player can do without go, each time with name and map as wide as the
// room left allows; last, name and map shrink to their least.
void FitWide(Columns& columns, std::size_t width) {
  std::size_t* widths = columns.widths;
  const std::size_t natural_name = widths[kName];
  const std::size_t natural_map = widths[kMap];
  // Each try starts name and map again from their natural widths, so a try after hiding a column
  // is not held back by the previous try's shrinking.
  auto fits = [&](std::size_t name_min, std::size_t map_min) {
    widths[kName] = natural_name;
    widths[kMap] = natural_map;
    while (columns.Total() > width &&
           (widths[kName] > name_min || widths[kMap] > map_min)) {
      // The name shrinks while it is at least twice the map or the map is at its least; otherwise
      // the map shrinks. With name 40 and map 15, the name alone drops to 29, then the two shrink
      // by turns.
      if (widths[kName] > name_min &&
          (widths[kName] >= 2 * widths[kMap] || widths[kMap] <= map_min))
        --widths[kName];
      else
        --widths[kMap];
    }
    return columns.Total() <= width;
  };
  if (fits(16, 10)) return;
  columns.shown[kVersion] = false;
  if (fits(16, 10)) return;
  columns.shown[kLock] = false;
  // If even 8 and 6 are too wide, the type column shrinks down to 4; a line that still overflows
  // is cut by ColumnsLine.
  if (!fits(8, 6))
    while (columns.Total() > width && widths[kType] > 4) --widths[kType];
}

// A row's cells on one line, cut to the width.
std::string ColumnsLine(const Columns& columns,
                        const std::vector<std::string>& row,
                        std::size_t width) {
  std::string text;
  bool first = true;
  for (int c = 0; c < kColumns; ++c) {
    if (!columns.shown[c]) continue;
    if (!first) text += ' ';
    first = false;
    // Ping is right-aligned so its digits line up; the other cells are fitted to their column's
    // width.
    text += c == kPing ? AlignRight(row[c], columns.widths[c])
                       : FitColumn(row[c], columns.widths[c]);
  }
  return CutToWidth(TrimRight(text), width);
}

// Player lines: numbers in columns of their own widest, so they line up
// whatever the scores; the name gets what the numbers leave.
class PlayerLines {
 public:
  PlayerLines(const std::vector<TableRow>& rows, std::size_t width, bool narrow)
      : width_(width), indent_(narrow ? 2 : 8) {
    for (const TableRow& row : rows)
      for (const PlayerEntry& p : row.record.players) {
        if (!HasPlayer(p)) continue;
        race_ = std::max(race_, std::to_string(p.race).size());
        score_ = std::max(score_, std::to_string(p.score).size());
        ping_ = std::max(ping_, std::to_string(p.ping).size());
      }
    // The constants are the labels Line puts around the numbers: ' race ' is 6 columns, '  score '
    // is 8 and '  ping ' is 7.
    const std::size_t numbers = 6 + race_ + 8 + score_ + 7 + ping_;
    const std::size_t room =
        width > indent_ + numbers ? width - indent_ - numbers : 0;
    // The name is capped at 16 columns on a narrow table and at 32 otherwise, and it is never
    // below 4. With width 80, indent 8 and number widths 2, 3 and 3, the numbers take 29, leaving
    // 43, so the name gets 32.
    name_ =
        std::max<std::size_t>(std::min<std::size_t>(narrow ? 16 : 32, room), 4);
  }

  std::string Line(const PlayerEntry& p) const {
    const std::string text =
        std::string(indent_, ' ') +
        FitColumn(Escaped(p.name, sizeof p.name), name_) + " race " +
        AlignRight(std::to_string(p.race), race_) + "  score " +
        AlignRight(std::to_string(p.score), score_) + "  ping " +
        AlignRight(std::to_string(p.ping), ping_);
    return CutToWidth(TrimRight(text), width_);
  }

 private:
  std::size_t width_;
  std::size_t indent_;
  std::size_t race_ = 1;
  std::size_t score_ = 1;
  std::size_t ping_ = 1;
  std::size_t name_ = 4;
};

TableLines LayOut(const std::vector<TableRow>& rows, bool players,
                  std::size_t width, bool marks) {
  // narrow is decided once and passed to Cells, the fitting and PlayerLines so they agree on the
  // layout.
  const bool narrow = width < kMinTableWidth;
  std::vector<std::vector<std::string>> cells;
  for (const TableRow& row : rows) cells.push_back(Cells(row, narrow));
  Columns columns = NaturalColumns(cells, marks);
  if (narrow)
    FitNarrow(columns, cells, width);
  else
    FitWide(columns, width);
  const PlayerLines player_lines(rows, width, narrow);

  TableLines out;
  const std::vector<std::string> titles(kTitles, kTitles + kColumns);
  out.head = ColumnsLine(columns, titles, width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each server is one block, its table line followed by its player lines, so the watch screen
    // can keep a server with its players.
    std::vector<std::string> block = {ColumnsLine(columns, cells[i], width)};
    if (players)
      for (const PlayerEntry& p : rows[i].record.players)
        if (HasPlayer(p)) block.push_back(player_lines.Line(p));
    out.rows.push_back(std::move(block));
  }
  return out;
}

const char* HeardName(Heard heard) {
  switch (heard) {
    case Heard::kDirect:
      return "direct";
    case Heard::kNone:
      return "none";
    default:
      // kList, and any value not named above, is written as 'list'.
      return "list";
  }
}

}  // namespace

std::string MarksOf(const TableRow& row) {
  std::string marks;
  // Change marks come first, then at most one favourite mark chosen by how the row was heard, then
  // '@'.
  if (row.change == Change::kAppeared) marks += '+';
  if (row.change == Change::kGone) marks += '-';
  if (row.favourite)
    marks += row.heard == Heard::kList     ? '*'
             : row.heard == Heard::kDirect ? '~'
                                           : '?';
  if (row.friend_here) marks += '@';
  return marks;
}

std::string MarksLegend(const std::vector<TableRow>& rows) {
  static const struct {
    char mark;
    const char* meaning;
  } kMeanings[] = {{'*', "favourite"},
                   {'~', "favourite not in the refresh, asked directly"},
                   {'?', "favourite not answering"},
                   {'@', "a friend is on it"},
                   {'+', "new"},
                   {'-', "gone"}};
  std::string used;
  // Marks are gathered from every row, so the legend lists only the marks in use, in kMeanings
  // order.
  for (const TableRow& row : rows) used += MarksOf(row);
  std::string legend;
  for (const auto& m : kMeanings) {
    if (used.find(m.mark) == std::string::npos) continue;
    if (!legend.empty()) legend += ", ";
    legend += std::string(1, m.mark) + " " + m.meaning;
  }
  return legend;
}

std::string RenderTable(const std::vector<TableRow>& rows, bool players,
                        std::size_t width, bool marks) {
  const TableLines lines = LayOut(rows, players, width, marks);
  std::string out = lines.head + "\n";
  for (const auto& block : lines.rows)
    for (const std::string& line : block) out += line + "\n";
  return out;
}

std::vector<std::string> WrapText(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  // A width of 0 gives no lines, even for text that is not empty.
  if (width == 0) return lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // Splitting on single spaces makes a double space an empty word, which is joined with a space
    // and so kept.
    at = end + 1;
    const std::string joined = line.empty() ? word : line + " " + word;
    if (DisplayWidth(joined) <= width) {
      line = joined;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line = word;
    // A word longer than the line is cut into pieces of the width.
    while (DisplayWidth(line) > width) {
      const std::string piece = TrimRight(FitColumn(line, width));
      const std::string head = piece.substr(0, piece.size() - 3);  // no …
      lines.push_back(head);
      line = line.substr(head.size());
      // An empty head means not one character fits; stopping here avoids a loop that would never
      // shorten the line.
      if (head.empty()) break;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string WatchTitle(const std::string& title, const std::string& state,
                       std::size_t width) {
  if (state.empty()) return CutToWidth(title, width);
  // The title's parts ("a; b; c") go from the last while they do not fit.
  std::string shown = title;
  for (;;) {
    const std::string whole = shown + "; " + state;
    if (DisplayWidth(whole) <= width) return whole;
    const std::size_t part = shown.rfind("; ");
    if (part == std::string::npos) break;
    shown.resize(part);
  }
  // need counts the state and its '; '. With width 30 and a state of 15 columns, need is 17, and
  // 17 + 8 = 25 fits, so the title's remaining parts get 13 columns.
  const std::size_t need = DisplayWidth(state) + 2;
  // Too narrow for a useful part of the title: the state alone.
  if (need + 8 > width) return CutToWidth(state, width);
  return CutToWidth(shown, width - need) + "; " + state;
}

std::string RenderWatchScreen(const WatchScreen& screen, std::size_t width,
                              std::size_t height) {
  std::vector<std::string> out;
  std::vector<std::string> notes;
  if (!screen.failure.empty()) {
    // A failure replaces both the notes and the table; only the title and the failure's lines are
    // drawn.
    notes = WrapText(screen.failure, width);
  } else {
    for (const std::string& note : screen.notes)
      for (std::string& line : WrapText(note, width))
        notes.push_back(std::move(line));
  }
  out.push_back(WatchTitle(screen.title, screen.state, width));
  const TableLines table =
      screen.failure.empty() ? LayOut(screen.rows, screen.players, width, true)
                             : TableLines{};
  const bool have_table = screen.failure.empty() && !screen.rows.empty();
  // The head, the first server (with its players) and the "more" line
  // come before the notes.
  const std::size_t table_least =
      have_table ? 1 + table.rows[0].size() + (table.rows.size() > 1 ? 1 : 0)
                 : 0;
  // A blank line follows the title only when everything fits with it: height 10, table_least 4 and
  // 3 notes need 9, so the blank line is kept.
  const bool blank = height >= 1 + 1 + table_least + notes.size();
  if (blank) out.push_back("");
  std::size_t room =
      height > out.size() + table_least ? height - out.size() - table_least : 0;
  // Notes are cut first so the table's least part keeps its room; the table then takes whatever
  // the notes leave.
  if (notes.size() > room) notes.resize(room);
  if (have_table) {
    std::size_t left = height > out.size() + notes.size()
                           ? height - out.size() - notes.size()
                           : 0;
    if (left > 0) {
      out.push_back(table.head);
      --left;
    }
    std::size_t all = 0;
    for (const auto& block : table.rows) all += block.size();
    std::size_t drawn = 0;
    std::size_t lines_drawn = 0;
    for (const auto& block : table.rows) {
      // Room is kept for the "more" line unless everything fits.
      const bool last_fits = all - lines_drawn <= left;
      std::size_t take = block.size();
      if (!last_fits && take + 1 > left) {
        // The best server is shown on the smallest screen, if need be
        // without all its players.
        if (drawn > 0 || left < 2) break;
        take = left - 1;
      }
      out.insert(out.end(), block.begin(), block.begin() + take);
      left -= take;
      lines_drawn += take;
      ++drawn;
      if (last_fits && lines_drawn == all) break;
    }
    // A first server drawn without all its players counts as drawn; only servers not started are
    // counted as more.
    if (drawn < screen.rows.size() && left > 0)
      out.push_back(CutToWidth(std::string(kEllipsis) + " " +
                                   std::to_string(screen.rows.size() - drawn) +
                                   " more",
                               width));
  }
  for (std::string& line : notes) out.push_back(std::move(line));
  // A final cut keeps the screen within height, which can drop notes when even the table's least
  // part did not fit.
  if (out.size() > height) out.resize(height);
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += "\n";
    text += out[i];
  }
  return text;
}

std::string RenderPlain(const std::vector<TableRow>& servers, bool players) {
  std::string out = "PING\tNAME\tADDRESS\tMAP\tTYPE\tPLAYERS\tVERSION\tLOCK\n";
  for (const TableRow& s : servers) {
    const ServerRecord& r = s.record;
    const std::string endpoint = EscapeForTerminal(EndpointText(r));
    // A favourite gets a tagged line saying how it was heard; a favourite never heard gets only
    // that line.
    if (s.favourite)
      out += "favourite\t" + endpoint + "\t" + HeardName(s.heard) + "\n";
    if (s.heard == Heard::kNone) continue;
    out += std::to_string(r.ping) + "\t" +
           Escaped(r.hostname, sizeof r.hostname) + "\t" + endpoint + "\t" +
           Escaped(r.mapname, sizeof r.mapname) + "\t" +
           std::string(ms::GameTypeName(r.gametype)) + "\t" +
           std::to_string(r.numplayers) + "/" + std::to_string(r.maxplayers) +
           "\t" + Escaped(r.gamever, sizeof r.gamever) + "\t" +
           (r.lock ? "yes" : "no") + "\n";
    if (!players) continue;
    for (const PlayerEntry& p : r.players) {
      if (!HasPlayer(p)) continue;
      out += "player\t" + endpoint + "\t" + Escaped(p.name, sizeof p.name) +
             "\t" + std::to_string(p.race) + "\t" + std::to_string(p.score) +
             "\t" + std::to_string(p.ping) + "\n";
    }
  }
  return out;
}

namespace {

// One reply field of a record as a JSON value, read where the decoder put it.
std::string FieldJson(const unsigned char* base, const ms::ReplyField& f) {
  // The field is found by offset in the record's bytes; memcpy reads a number without assuming the
  // offset is aligned for its type.
  const unsigned char* at = base + f.offset;
  switch (f.kind) {
    case ms::FieldKind::kText:
      return JsonString(FieldText(reinterpret_cast<const char*>(at), f.size));
    case ms::FieldKind::kInt32:
    case ms::FieldKind::kGameType: {
      std::int32_t value;
      std::memcpy(&value, at, sizeof value);
      return std::to_string(value);
    }
    case ms::FieldKind::kInt16: {
      std::uint16_t value;
      std::memcpy(&value, at, sizeof value);
      return std::to_string(value);
    }
    case ms::FieldKind::kInt8:
      // The byte is unsigned, so 200 prints as 200.
      return std::to_string(*at);
  }
  return "null";
}

}  // namespace

// The record's fields as the library's table of reply fields lays them out,
// so a field the decoder learns appears here without a line of its own.
std::string ServerJson(const TableRow& s) {
  const ServerRecord& r = s.record;
  std::string object = "{";
  auto field = [&](std::string_view name, const std::string& value) {
    if (object.size() > 1) object += ",";
    object += "\"";
    object += name;
    object += "\":" + value;
  };
  field("address", JsonString(FieldText(r.address, sizeof r.address)));
  field(ms::kHostPortKey, std::to_string(r.hostport));
  // A server never heard carries only its address, port and favourite state.
  if (s.heard == Heard::kNone) {
    field("favourite", "true");
    field("heard", "\"none\"");
    return object + "}";
  }
  field("ping", std::to_string(r.ping));
  const auto* record = reinterpret_cast<const unsigned char*>(&r);
  for (const ms::ReplyField& f : ms::kServerFields) {
    if (f.key == ms::kHostPortKey) continue;  // written with the address
    field(f.key, FieldJson(record, f));
    // The name is written right after the numeric game type, so the two sit together.
    if (f.kind == ms::FieldKind::kGameType)
      field("gametype_name",
            JsonString(std::string(ms::GameTypeName(r.gametype))));
  }
  std::string list = "[";
  for (const PlayerEntry& p : r.players) {
    if (!HasPlayer(p)) continue;
    if (list.size() > 1) list += ",";
    const auto* player = reinterpret_cast<const unsigned char*>(&p);
    list += "{";
    for (const ms::ReplyField& f : ms::kPlayerFields) {
      if (list.back() != '{') list += ",";
      // "player_" names the player: the key is the field's name.
      std::string_view key = f.key.substr(0, f.key.size() - 1);
      if (key == "player") key = "name";
      list += "\"" + std::string(key) + "\":" + FieldJson(player, f);
    }
    list += "}";
  }
  field("players", list + "]");
  field("favourite", s.favourite ? "true" : "false");
  field("heard", std::string("\"") + HeardName(s.heard) + "\"");
  return object + "}";
}

std::string RenderJsonArray(const std::vector<TableRow>& servers,
                            bool one_line) {
  // Both forms give '[]' for no servers; otherwise the multi-line form puts each object on its own
  // line and ']' on a line of its own.
  if (servers.empty()) return "[]\n";
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    out += i == 0 ? "" : ",";
    out += one_line ? "" : "\n";
    out += ServerJson(servers[i]);
  }
  return out + (one_line ? "]\n" : "\n]\n");
}

std::string RenderJsonLines(const std::vector<TableRow>& servers) {
  std::string out;
  for (const TableRow& s : servers) out += ServerJson(s) + "\n";
  return out;
}

std::string SummaryLine(const Listing& listing) {
  std::size_t shown = 0;
  for (const TableRow& s : listing.servers)
    if (s.heard == Heard::kList) ++shown;
  std::string line;
  // Only rows heard through the list count as shown; when that count differs from answered the
  // line reads, for example, '3 of 10 servers shown, 12 players'.
  if (shown != listing.answered)
    line = std::to_string(shown) + " of " +
           Plural(listing.answered, "server", "servers") + " shown";
  else
    line = Plural(listing.answered, "server", "servers");
  line += ", " + Plural(static_cast<std::size_t>(listing.players), "player",
                        "players");
  // Each further count is added after '; ' only when it is not zero.
  if (listing.merged > 0)
    line += "; " +
            Plural(listing.merged, "duplicate reply", "duplicate replies") +
            " merged";
  if (listing.favourites_direct > 0)
    line += "; " +
            Plural(listing.favourites_direct, "favourite", "favourites") +
            " not in the refresh answered when asked directly";
  if (listing.favourites_silent > 0)
    line += "; " +
            Plural(listing.favourites_silent, "favourite", "favourites") +
            " not answering";
  return line;
}

}  // namespace ms_browse
