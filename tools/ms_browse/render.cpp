#include "render.h"

#include <algorithm>

#include "discovery/reply_decoder.h"
#include "text.h"

namespace ms_browse {
namespace {

std::string Escaped(const char* field, std::size_t size) {
  return EscapeForTerminal(FieldText(field, size));
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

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

std::vector<std::string> Cells(const TableRow& row) {
  const ServerRecord& r = row.record;
  return {row.change == Change::kAppeared ? "+"
          : row.change == Change::kGone   ? "-"
                                          : " ",
          std::to_string(r.ping),
          Escaped(r.hostname, sizeof r.hostname),
          EscapeForTerminal(Endpoint(r)),
          Escaped(r.mapname, sizeof r.mapname),
          std::string(ms::GameTypeName(r.gametype)),
          std::to_string(r.numplayers) + "/" + std::to_string(r.maxplayers),
          Escaped(r.gamever, sizeof r.gamever),
          r.lock ? "yes" : "no"};
}

std::string TrimRight(std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

std::string RenderTable(const std::vector<TableRow>& rows, bool players,
                        std::size_t width, bool marks) {
  width = std::max(width, kMinTableWidth);
  std::vector<std::vector<std::string>> cells;
  for (const TableRow& row : rows) cells.push_back(Cells(row));

  // Each column as wide as its widest cell or title.
  std::size_t widths[kColumns];
  bool shown[kColumns];
  for (int c = 0; c < kColumns; ++c) {
    widths[c] = DisplayWidth(kTitles[c]);
    for (const auto& row : cells)
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    shown[c] = true;
  }
  shown[kMark] = marks;
  widths[kMark] = 1;
  auto total = [&] {
    std::size_t sum = 0;
    int count = 0;
    for (int c = 0; c < kColumns; ++c)
      if (shown[c]) sum += widths[c], ++count;
    return sum + static_cast<std::size_t>(count - 1);  // one space between
  };
  // Name and map give way first (down to 16 and 10 columns); then the
  // columns a player can do without go, each time with name and map as
  // wide as the room left allows; last, name and map shrink to their least.
  const std::size_t natural_name = widths[kName];
  const std::size_t natural_map = widths[kMap];
  auto fits = [&](std::size_t name_min, std::size_t map_min) {
    widths[kName] = natural_name;
    widths[kMap] = natural_map;
    while (total() > width &&
           (widths[kName] > name_min || widths[kMap] > map_min)) {
      if (widths[kName] > name_min &&
          (widths[kName] >= 2 * widths[kMap] || widths[kMap] <= map_min))
        --widths[kName];
      else
        --widths[kMap];
    }
    return total() <= width;
  };
  if (!fits(16, 10)) {
    shown[kVersion] = false;
    if (!fits(16, 10)) {
      shown[kLock] = false;
      if (!fits(8, 6))
        while (total() > width && widths[kType] > 4) --widths[kType];
    }
  }

  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
      if (!shown[c]) continue;
      if (!text.empty() || (c > kMark && shown[kMark])) text += ' ';
      if (c == kPing) {  // numbers align right
        const std::size_t w = DisplayWidth(row[c]);
        text += std::string(widths[c] > w ? widths[c] - w : 0, ' ') + row[c];
      } else {
        text += FitColumn(row[c], widths[c]);
      }
    }
    return TrimRight(text) + "\n";
  };

  std::vector<std::string> titles(kTitles, kTitles + kColumns);
  std::string out = line(titles);
  // Player lines: the name gets what the numbers leave of the width.
  const std::size_t player_name = std::min<std::size_t>(32, width - 40);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += line(cells[i]);
    if (!players) continue;
    for (const PlayerEntry& p : rows[i].record.players) {
      if (!HasPlayer(p)) continue;
      out += TrimRight("        " +
                       FitColumn(Escaped(p.name, sizeof p.name), player_name) +
                       " race " + std::to_string(p.race) + "  score " +
                       std::to_string(p.score) + "  ping " +
                       std::to_string(p.ping)) +
             "\n";
    }
  }
  return out;
}

std::string RenderPlain(const std::vector<ServerRecord>& servers,
                        bool players) {
  std::string out = "PING\tNAME\tADDRESS\tMAP\tTYPE\tPLAYERS\tVERSION\tLOCK\n";
  for (const ServerRecord& r : servers) {
    const std::string endpoint = EscapeForTerminal(Endpoint(r));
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

std::string ServerJson(const ServerRecord& r) {
  std::string object = "{";
  auto field = [&](const char* name, const std::string& value) {
    if (object.size() > 1) object += ",";
    object += "\"";
    object += name;
    object += "\":" + value;
  };
  auto number = [&](const char* name, long long value) {
    field(name, std::to_string(value));
  };
  auto text = [&](const char* name, const char* value, std::size_t size) {
    field(name, JsonString(FieldText(value, size)));
  };
  text("hostname", r.hostname, sizeof r.hostname);
  text("address", r.address, sizeof r.address);
  number("hostport", r.hostport);
  text("mapname", r.mapname, sizeof r.mapname);
  number("gametype", r.gametype);
  field("gametype_name", JsonString(std::string(ms::GameTypeName(r.gametype))));
  number("lock", r.lock);
  number("ded", r.ded);
  number("bandwidth", r.bandwidth);
  number("maxplayers", r.maxplayers);
  number("numplayers", r.numplayers);
  number("ping", r.ping);
  number("maxa", r.maxa);
  number("maxm", r.maxm);
  number("maxc", r.maxc);
  number("maxp", r.maxp);
  number("frags", r.frags);
  number("score", r.score);
  number("time", r.time);
  number("rounds", r.rounds);
  number("hrace", r.hrace);
  number("prace", r.prace);
  number("ratio", r.ratio);
  number("srace", r.srace);
  number("mrace", r.mrace);
  number("drace", r.drace);
  number("dlive", r.dlive);
  number("arace", r.arace);
  number("alive", r.alive);
  number("speed", r.speed);
  number("respawn", r.respawn);
  number("damage", r.damage);
  number("hitloc", r.hitloc);
  number("ff", r.ff);
  number("fn", r.fn);
  number("mask", r.mask);
  number("class", r.class_);
  number("lc", r.lc);
  number("exosuit", r.exosuit);
  number("queen", r.queen);
  number("cscore", r.cscore);
  text("gamever", r.gamever, sizeof r.gamever);
  std::string list = "[";
  for (const PlayerEntry& p : r.players) {
    if (!HasPlayer(p)) continue;
    if (list.size() > 1) list += ",";
    list += "{\"name\":" + JsonString(FieldText(p.name, sizeof p.name)) +
            ",\"race\":" + std::to_string(p.race) +
            ",\"score\":" + std::to_string(p.score) +
            ",\"ping\":" + std::to_string(p.ping) + "}";
  }
  field("players", list + "]");
  return object + "}";
}

std::string RenderJsonArray(const std::vector<ServerRecord>& servers,
                            bool one_line) {
  if (servers.empty()) return "[]\n";
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    out += i == 0 ? "" : ",";
    out += one_line ? "" : "\n";
    out += ServerJson(servers[i]);
  }
  return out + (one_line ? "]\n" : "\n]\n");
}

std::string RenderJsonLines(const std::vector<ServerRecord>& servers) {
  std::string out;
  for (const ServerRecord& r : servers) out += ServerJson(r) + "\n";
  return out;
}

std::string SummaryLine(const Listing& listing) {
  std::string line;
  if (listing.servers.size() != listing.answered)
    line = std::to_string(listing.servers.size()) + " of " +
           Plural(listing.answered, "server", "servers") + " shown";
  else
    line = Plural(listing.answered, "server", "servers");
  line += ", " + Plural(static_cast<std::size_t>(listing.players), "player",
                        "players");
  if (listing.merged > 0)
    line += "; " +
            Plural(listing.merged, "duplicate reply", "duplicate replies") +
            " merged";
  return line;
}

}  // namespace ms_browse
