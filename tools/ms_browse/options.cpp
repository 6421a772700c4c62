/*
 * Defines the command line with CLI11: the library, the masters, the trace, the output form, the
 * filters, --watch, --id and the favourite edits. The numeric options pass through a transform
 * that accepts "50" or "50ms" and stores the bare number. After parsing, the three output flags
 * choose o->output, friends_first follows --watch, an empty --master is refused, and the masters'
 * warnings are printed. The help footer joins the library's settings names and connect time limit
 * to fixed text.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "discovery/master_list.h"
#include "library.h"
#include "module/settings.h"
#include "protocol/host_port.h"
#include "protocol/reply_decoder.h"
#include "refresh_report.h"
#include "text.h"

#ifndef MS_BROWSE_VERSION
// Used both in --version and in the call to ParseCommandLine.
#define MS_BROWSE_VERSION "unknown"
#endif

namespace ms_browse {
namespace {

// The text stops in the middle of exit status 14; Footer appends the connect time limit and then
// kFooterEnd.
const char kFooter[] =
    "Output: a table that fits the terminal (below 80 columns: ping, name,\n"
    "players); piped (or with --plain), one tab-separated line per server:\n"
    "ping, name, address:port, map, type, players/max, version, lock (after\n"
    "a header line; with --players each player follows its server as:\n"
    "player, address:port, name, race, score, ping; each favourite is\n"
    "preceded by: favourite, address:port, list|direct|none). The summary\n"
    "goes to stderr then. Duplicate replies (same address and port) are\n"
    "shown once.\n"
    "\n"
    "Marks in the table: * favourite, ~ favourite the refresh did not hear\n"
    "that answered when asked directly, ? favourite not answering, @ a\n"
    "friend (--player) is on it, + new and - gone since the last refresh.\n"
    "Favourites live in $XDG_CONFIG_HOME/ms-browse/favourites (else\n"
    "~/.config/...; %APPDATA%\\ms-browse\\favourites on Windows).\n"
    "\n"
    "JSON keys (every field of the record; a key the reply lacked is 0):\n"
    "  hostname, mapname, gamever   text as the server sent it\n"
    "  address                      IPv4 address the reply came from\n"
    "  hostport                     port the reply names\n"
    "  gametype, gametype_name      0 ?, 1 DM, 2 Team DM, 3 Hunt, 4 Survivor,\n"
    "                               5 Overrun, 6 Evac, 7 CTF, 8 Domination\n"
    "  lock                         not 0: a password is needed\n"
    "  ded, bandwidth               the server's settings, as sent\n"
    "  maxplayers, numplayers       slots and players, 0 to 255\n"
    "  ping                         reply time in ms\n"
    "  maxa maxm maxc maxp frags score time rounds ratio srace mrace drace\n"
    "  dlive arace alive speed respawn damage exosuit queen cscore\n"
    "                               the game's rule settings, each the number\n"
    "                               sent under that key (signed 32-bit),\n"
    "                               passed on without interpretation\n"
    "  hrace prace hitloc ff fn mask class lc\n"
    "                               rule settings kept in a byte, 0 to 255\n"
    "  players                      [{name, race, score, ping}]: race is the\n"
    "                               side the player plays as the server\n"
    "                               numbers it (0 to 255, from 0; no side is\n"
    "                               named); ping is the player's own, in ms\n"
    "  favourite                    true for a favourite\n"
    "  heard                        list: answered the refresh; direct: a\n"
    "                               favourite that answered only when asked\n"
    "                               on its own; none: answered neither (then\n"
    "                               only address, hostport and these two)\n"
    "With --watch --json-lines --player, each friend that appeared on a\n"
    "server or left it gives a line {\"event\":\"friend_appeared\" (or\n"
    "\"friend_left\"),\"player\",\"address\",\"hostport\",\"hostname\"}.\n"
    "See man ms-browse for more.\n"
    "\n"
    "Exit status:\n"
    "   0  listed (possibly no servers), or --watch ended by q or Ctrl-C\n"
    "   2  bad usage\n"
    "   3  the library could not be loaded\n"
    "   4  the player id could not be read\n"
    "   5  the output could not be written\n"
    "   6  the favourites file could not be written\n"
    "  11  the socket library failed to start\n"
    "  12  the master connection failed while sending or receiving\n"
    "  13  the master's name did not resolve, or no usable master is named\n"
    "  14  the master could not be connected to (refused, unreachable, or no\n"
    "      answer in ";
const char kFooterEnd[] =
    ")\n"
    "Each refresh failure comes with a sentence that names the master.";

// After the options in --help; the settings' names and the time limit are
// the library's own.
std::string Footer() {
  // The master variable, the settings file name and the time limit come from the library, so the
  // help follows what the library was built with.
  return std::string("Without --master the library asks the masters of ") +
         ms::kMasterVariable + ", of\n" + ms::kSettingsFileName +
         " beside it, or those it was built with.\n\n" + kFooter +
         Seconds(ms::kConnectTimeoutMs) + kFooterEnd;
}

// The game types the library names, from code 1 on: "DM, \"Team DM\", ...".
std::string GameTypeList() {
  std::string list;
  // The loop ends at the first code the library names "?", so names after a gap are not listed;
  // IsGameTypeName stops at the same place, so the list and the accepted names agree.
  for (std::int32_t code = 1; ms::GameTypeName(code) != "?"; ++code) {
    const std::string name(ms::GameTypeName(code));
    if (!list.empty()) list += ", ";
    // Names containing a space are quoted, as they would have to be typed on the command line.
    list += name.find(' ') == std::string::npos ? name : "\"" + name + "\"";
  }
  return list;
}

// A whole number from low to high, written bare or followed by its unit
// ("50" or "50ms"); anything else is answered with the unit and an example.
CLI::Validator NumberOf(const std::string& option, const std::string& unit,
                        const std::string& suffix, int low, int high,
                        int example) {
  // Used as a transform: on success it rewrites value to the bare number, so "50ms" reaches the
  // int as "50", and "007" reaches it as "7". The unit doubles as the validator's description.
  return CLI::Validator(
      [=](std::string& value) -> std::string {
        std::string digits = value;
        // The suffix is removed only when something remains in front of it, so "ms" alone stays as
        // it is and is then refused.
        if (digits.size() > suffix.size() &&
            digits.compare(digits.size() - suffix.size(), suffix.size(),
                           suffix) == 0)
          digits.resize(digits.size() - suffix.size());
        long number = -1;
        // At most nine digits, so std::stol cannot overflow; a longer number, a sign or a space
        // leaves number at -1, which fails the range test.
        if (!digits.empty() && digits.size() <= 9 &&
            digits.find_first_not_of("0123456789") == std::string::npos)
          number = std::stol(digits);
        // Both bounds are accepted: for --max-ping, 0 and 100000 pass.
        if (number >= low && number <= high) {
          value = std::to_string(number);
          return {};
        }
        // For example: 'fast' is not a number of milliseconds from 0 to 100000 (write, for
        // example, --max-ping 50).
        return "'" + value + "' is not " + unit + " from " +
               std::to_string(low) + " to " + std::to_string(high) +
               " (write, for example, " + option + " " +
               std::to_string(example) + ")";
      },
      unit);
}

bool IsGameTypeName(const std::string& value) {
  for (std::int32_t code = 1; ms::GameTypeName(code) != "?"; ++code)
    if (Lower(std::string(ms::GameTypeName(code))) == Lower(value)) return true;
  return false;
}

}  // namespace

// Splits the list at commas and tries each entry with the library's default master port. A blank
// entry, holding only spaces, tabs or CRs, is skipped without a warning, so "a, ,b" warns of
// nothing, and an empty string gives no warnings.
std::vector<std::string> MasterWarnings(const std::string& masters) {
  std::vector<std::string> warnings;
  std::size_t usable = 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = masters.find(',', begin);
    // At the last entry comma is npos, so the length is huge and substr takes the rest of the
    // string.
    const std::string entry = masters.substr(begin, comma - begin);
    if (entry.find_first_not_of(" \t\r") != std::string::npos) {
      if (ms::ParseHostPort(entry, ms::kMasterPort))
        ++usable;
      else
        warnings.push_back("'" + entry +
                           "' is not host or host:port (port 1 to 65535); "
                           "the library skips it");
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // A warning is given only when more usable masters are named than the library's limit.
  if (usable > ms::kMaxMasters)
    warnings.push_back("the library asks only the first " +
                       std::to_string(ms::kMaxMasters) + " usable masters");
  return warnings;
}

namespace {

// The options that choose which servers are listed and in what order.
void AddFilterOptions(CLI::App& app, Filter* f) {
  // IsMember refuses any other sort key before Filter ever sees it.
  app.add_option("--sort", f->sort, "ping (default), name, players or map")
      ->check(CLI::IsMember({"ping", "name", "players", "map"}));
  app.add_flag("--reverse", f->reverse, "reverse the order");
  app.add_flag("--not-empty", f->not_empty, "only servers with players");
  app.add_flag("--not-full", f->not_full, "only servers with a free slot");
  app.add_flag("--no-locked", f->no_locked, "only servers without a password");
  app.add_option("--gametype", f->gametype,
                 "only this game type: " + GameTypeList())
      ->check(
          [](const std::string& value) -> std::string {
            if (IsGameTypeName(value)) return {};
            return "unknown game type '" + value + "'";
          },
          "GAMETYPE");
  app.add_option("--map", f->map,
                 "only maps whose name contains TEXT (any case)");
  app.add_option("--name", f->name,
                 "only servers whose name contains TEXT (any case)");
  // Repeatable: each use appends one text to friends.
  app.add_option("--player", f->friends,
                 "a friend: a player whose name contains TEXT (any case; "
                 "repeatable). Once, only servers where a friend plays; with "
                 "--watch every server, those marked @ first, and the bell "
                 "when a friend appears");
  // When the option is not given, max_ping keeps the Filter's -1, which means any ping.
  app.add_option("--max-ping", f->max_ping,
                 "only servers answering within MS milliseconds (50 or 50ms)")
      ->transform(NumberOf("--max-ping", "a number of milliseconds", "ms", 0,
                           100000, 50))
      ->type_name("MS");
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, Options* o) {
  CLI::App app(
      "Refreshes the internet server list through the ms_client library and "
      "shows it, sorted by reply time.",
      "ms-browse");
  app.footer(Footer());
  app.set_version_flag("--version",
                       std::string("ms-browse ") + MS_BROWSE_VERSION);
  // The default name is set before the option is added, so default_val shows it in --help.
  o->library = DefaultLibraryName();
  app.add_option("--lib", o->library, "load this library")
      ->default_val(o->library);
  app.add_option("--master", o->masters,
                 std::string("ask these masters, host[:port] separated by "
                             "commas, in order (sets ") +
                     ms::kMasterVariable + " for the library)");
  app.add_option("--trace", o->trace,
                 "keep the library's trace of the refresh in this file");
  app.add_flag("--players", o->players, "list each server's players");
  bool json = false;
  bool json_lines = false;
  bool plain = false;
  auto* json_flag =
      app.add_flag("--json", json, "one JSON array of servers (every field)");
  auto* lines_flag = app.add_flag("--json-lines", json_lines,
                                  "one JSON object per server and line");
  auto* plain_flag =
      app.add_flag("--plain", plain, "tab-separated lines, also on a terminal");
  // The exclusions work both ways in CLI11, so these two calls forbid every pair of the three
  // output flags.
  json_flag->excludes(lines_flag)->excludes(plain_flag);
  lines_flag->excludes(plain_flag);
  AddFilterOptions(app, &o->filter);
  // Accepts kMinWatchSeconds up to 86400, bare or with "s"; 0, the value when not given, means no
  // watch.
  app.add_option("--watch", o->watch_seconds,
                 "refresh every SECONDS (at least 5) until q or Ctrl-C")
      ->transform(NumberOf("--watch", "a number of seconds", "s",
                           kMinWatchSeconds, 86400, 10))
      ->type_name("SECONDS");
  app.add_flag("--id", o->id, "print the player id and exit");
  auto* add_favourite = app.add_option(
      "--add-favourite", o->add_favourite,
      "keep HOST:PORT among the favourites (shown first, never filtered "
      "out, asked directly when the master does not list them) and exit; a "
      "name is looked up at each refresh");
  auto* remove_favourite =
      app.add_option("--remove-favourite", o->remove_favourite,
                     "forget the favourite HOST:PORT and exit");
  // Only one favourite edit per run; both options print HOST:PORT as their value's type in --help.
  add_favourite->excludes(remove_favourite)->type_name("HOST:PORT");
  remove_favourite->type_name("HOST:PORT");

  const ParseOutcome parsed = ms_tools::ParseCommandLine(
      app, argc, argv, "ms-browse", MS_BROWSE_VERSION);
  // A kDone or kUsage outcome is passed back as it is, before any option is used.
  if (parsed != ParseOutcome::kRun) return parsed;
  // The exclusions leave at most one flag set; with none, o->output keeps its default.
  if (json) o->output = Output::kJson;
  if (json_lines) o->output = Output::kJsonLines;
  if (plain) o->output = Output::kPlain;
  o->filter.friends_first = o->watch_seconds > 0;
  // --master "" counts as given but names no host, which would leave the masters unchosen, so it
  // is a usage error.
  if (app.count("--master") && o->masters.empty()) {
    std::fprintf(stderr, "ms-browse: --master needs at least one host\n");
    return ParseOutcome::kUsage;
  }
  // Warnings do not stop the run; without --master the string is empty and nothing is printed.
  for (const std::string& warning : MasterWarnings(o->masters))
    std::fprintf(stderr, "ms-browse: --master: %s\n", warning.c_str());
  return ParseOutcome::kRun;
}

}  // namespace ms_browse
