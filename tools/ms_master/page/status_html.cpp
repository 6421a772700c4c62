/*
 * Renders the status page as one HTML string from a PageData, passing every piece of text a game
 * server sent through PageText or EscapeHtml before it reaches markup. RenderStatusPage appends to
 * a single output string in page order: the inline style, the summary, the server table (one tbody
 * per server from RenderServer, plus an empty one inside a template), the not-answering list, two
 * charts of players online, and the inline script. The helpers keep no state; they only build or
 * append strings. Data attributes such as data-players, data-seen and data-since carry raw numbers
 * beside the readable text.
 */
#include "page/status_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "page/page_script.h"
#include "page/page_style.h"
#include "page/page_text.h"

namespace ms_master {
namespace {

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
constexpr std::int64_t kWeekMs = 7 * kDayMs;
// A chart's line breaks where samples are further apart than this (or
// three of their usual steps): the master was down, not the players gone.
constexpr std::int64_t kChartGapMs = 5 * kMinuteMs;
// The charts' height in SVG units; their width is one unit a minute.
constexpr int kChartHeight = 1000;

// Appends an s unless the count is exactly one: 1 gives "1 server", 0 gives "0 servers".
std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Negative seconds mean never seen. Under two minutes the figure stays in seconds, rounded, so
// 59.6 gives "60 s ago"; from 120 s on, the span goes to SpanText in milliseconds.
std::string SeenText(double seconds) {
  if (seconds < 0) return "never";
  if (seconds < 1) return "just now";
  if (seconds < 120) return std::to_string(std::lround(seconds)) + " s ago";
  return SpanText(static_cast<std::int64_t>(seconds * 1000)) + " ago";
}

// Joins the names of the set bits with commas, in a fixed order: kByFile|kByPeer gives "servers
// file, another master". With no bit set the result is empty.
std::string KnownText(std::uint8_t known_by) {
  std::string text;
  const auto add = [&](const char* word) {
    if (!text.empty()) text += ", ";
    text += word;
  };
  if (known_by & kByFile) add("servers file");
  if (known_by & kByHeartbeat) add("heartbeat");
  if (known_by & kByPeer) add("another master");
  return text;
}

// The name a row shows: what the server calls itself, else what the
// operator called it, else its address.
std::string_view ShownName(const PageServer& s) {
  // Each choice is tested after PageText, so a name holding only dropped bytes such as control
  // characters counts as empty and falls through; the raw text is returned and the caller escapes
  // it.
  if (!PageText(s.hostname).empty()) return s.hostname;
  if (!PageText(s.name).empty()) return s.name;
  return s.address;
}

// One server: its row, and its details (shown on a tap, or without
// scripts as the target of its link).
void RenderServer(std::string& out, const PageServer& s) {
  // The escaped address is both the detail row's id and the name link's fragment, so "#d-ADDRESS"
  // points at that server's own details.
  const std::string address = EscapeHtml(s.address);
  const std::string gametype = EscapeHtml(s.gametype);
  const std::string seen = SeenText(s.last_seen_s);
  char seen_key[32];
  // A one-decimal figure of the raw seconds for data-seen, unlike the rounded readable text, so a
  // never-seen server keeps its negative value here.
  std::snprintf(seen_key, sizeof seen_key, "%.1f", s.last_seen_s);
  out += "<tbody class=\"server\" data-address=\"" + address +
         "\" data-players=\"" + std::to_string(s.numplayers) +
         "\" data-ping=\"" + std::to_string(s.ping_ms) + "\" data-seen=\"" +
         seen_key + "\">\n";
  // A negative ping prints an em dash instead of a number, here and in the details alike.
  out += "<tr class=\"row\"><td class=\"c-name\"><a href=\"#d-" + address +
         "\">" + EscapeHtml(ShownName(s)) + "</a></td><td class=\"c-map\">" +
         EscapeHtml(s.mapname) + "</td><td class=\"c-gametype wide\">" +
         gametype + "</td><td class=\"c-players num\">" +
         std::to_string(s.numplayers) + "/" + std::to_string(s.maxplayers) +
         "</td><td class=\"c-ping num wide\">" +
         (s.ping_ms < 0 ? "\u2014" : std::to_string(s.ping_ms)) +
         "</td><td class=\"c-seen num wide\">" + seen +
         "</td><td class=\"c-address wide\">" + address + "</td></tr>\n";
  // The detail row spans all seven columns of the server row above it.
  out += "<tr class=\"detail\" id=\"d-" + address +
         "\"><td colspan=\"7\"><dl class=\"facts\">"
         "<div><dt>Address</dt><dd class=\"f-address\">" +
         address + "</dd></div><div><dt>Ping</dt><dd class=\"f-ping\">" +
         (s.ping_ms < 0 ? "\u2014" : std::to_string(s.ping_ms) + " ms") +
         "</dd></div><div><dt>Game type</dt><dd class=\"f-gametype\">" +
         gametype + "</dd></div><div><dt>Last seen</dt><dd class=\"f-seen\">" +
         seen + "</dd></div><div><dt>Known by</dt><dd class=\"f-known\">" +
         KnownText(s.known_by) + "</dd></div></dl>\n";
  out += "<p class=\"f-count\">";
  // "No players." only when both the reported count and the list are zero or empty; a server
  // reporting 3 players with no list shows "Players: 3 of N" and keeps the table hidden.
  if (s.numplayers == 0 && s.players.empty())
    out += "No players.";
  else
    out += "Players: " + std::to_string(s.numplayers) + " of " +
           std::to_string(s.maxplayers);
  out += "</p><table class=\"players\"";
  // With no player list the table is still written, only marked hidden, so it is in every server's
  // markup, the template's included.
  if (s.players.empty()) out += " hidden";
  out +=
      "><thead><tr><th>Player</th><th class=\"num\">Score</th>"
      "<th class=\"num\">Ping</th></tr></thead><tbody class=\"f-players\">";
  for (const PagePlayer& p : s.players)
    out += "<tr><td class=\"p-name\">" + EscapeHtml(p.name) +
           "</td><td class=\"num\">" + std::to_string(p.score) +
           "</td><td class=\"num\">" + std::to_string(p.ping_ms) +
           " ms</td></tr>";
  // The f-chart div is left empty here; a server's own chart is drawn by the script when its
  // details are opened.
  out += "</tbody></table><div class=\"f-chart\"></div></td></tr>\n</tbody>\n";
}

// With 2 silent and 1 new: "2 servers not answering. 1 new, not answered yet." The first sentence
// depends only on down, so 0 silent and 3 new reads "Every listed server answers. 3 new, not
// answered yet."
std::string SilentSummary(std::size_t down, std::size_t fresh) {
  std::string text = down == 0 ? "Every listed server answers."
                               : Plural(down, "server") + " not answering.";
  if (fresh > 0)
    text += " " + std::to_string(fresh) + " new, not answered yet.";
  return text;
}

void RenderSilent(std::string& out, const PageData& data) {
  // The silent first, then those that never answered: both by name, so the
  // operator sees which servers of the file are down.
  std::vector<const PageCandidate*> down;
  // Two passes keep each group in not_answering order while putting every non-new candidate ahead
  // of every new one.
  for (const PageCandidate& c : data.not_answering)
    if (c.state != CandidateState::kNew) down.push_back(&c);
  // The split point between the two groups, which gives both counts for the summary.
  const std::size_t silent = down.size();
  for (const PageCandidate& c : data.not_answering)
    if (c.state == CandidateState::kNew) down.push_back(&c);
  out +=
      "<section id=\"silent\"><h2>Not answering</h2>\n<p "
      "id=\"silent-summary\">" +
      SilentSummary(silent, down.size() - silent) +
      "</p>\n<ul id=\"silent-list\">\n";
  // Only the first kPageSilentNamed entries get a line: with 130 down, 100 are listed and the
  // paragraph below reads "and 30 more".
  for (std::size_t i = 0; i < down.size() && i < kPageSilentNamed; ++i) {
    const PageCandidate& c = *down[i];
    const std::string address = EscapeHtml(c.address);
    out += "<li data-address=\"" + address + "\">";
    // The operator's name for it, else what its last reply called it.
    const std::string name =
        EscapeHtml(PageText(c.name).empty() ? c.hostname : c.name);
    // Both sides are escaped, so the name is compared like for like and shown only when non-empty
    // and different from the address.
    if (!name.empty() && name != address)
      out += "<span class=\"down-name\">" + name + "</span> ";
    // Under 24 h since, only "HH:MM UTC" is shown, else "YYYY-MM-DD HH:MM UTC"; the span from now
    // follows in parentheses either way.
    const bool today = data.now_ms - c.since_ms < kDayMs;
    const bool fresh = c.state == CandidateState::kNew;
    out += "<span class=\"down-address\">" + address +
           "</span> <span class=\"down-since\">" +
           (fresh ? "not answered yet, known since" : "not answering since") +
           " <time data-since=\"" + std::to_string(c.since_ms) + "\">" +
           (today ? ClockUtc(c.since_ms) : DateTimeUtc(c.since_ms)) +
           " UTC</time> (" + SpanText(data.now_ms - c.since_ms) + ")</span>";
    if (c.state == CandidateState::kLive)
      out += "<span class=\"still\">, still listed</span>";
    if (!c.refused_replies.empty())
      out += "<span class=\"refused\">; what it sends is refused: " +
             EscapeHtml(c.refused_replies) + "</span>";
    out += "</li>\n";
  }
  out += "</ul>\n<p id=\"silent-more\"";
  // The paragraph is always written, hidden when every entry was named, so the element exists for
  // any count.
  if (down.size() <= kPageSilentNamed)
    out += " hidden>";
  else
    out += ">and " + std::to_string(down.size() - kPageSilentNamed) + " more";
  out += "</p></section>\n";
}

// Rounds a peak up to 1, 2, 4, 6, 8 or 10 times a power of ten, never below 2; power is the
// largest power of ten not above value/10. 37 gives power 10 and 40; 100 gives 100; 101 gives 200;
// 0 gives 2.
int NiceMax(int value) {
  value = std::max(value, 2);
  int power = 1;
  while (power <= value / 10) power *= 10;
  for (int step : {1, 2, 4, 6, 8, 10})
    if (step * power >= value) return step * power;
  return 10 * power;
}

// Players online over the window that ends now, as the script draws a
// server's own: one polyline vertex per sample, a dot (a line of no
// length) for a sample alone between gaps. "now" is the players on the
// servers listed now, the header's figure, whatever the last sample said
// (none is taken while no server answers).
void RenderChart(std::string& out, const char* id, const char* title,
                 const std::vector<TotalSample>& history, std::int64_t now_ms,
                 int players_now, std::int64_t window_ms,
                 std::initializer_list<const char*> labels) {
  // Samples at both ends of the window count; the history may span a week while the day chart
  // keeps its last 24 h.
  const std::int64_t start = now_ms - window_ms;
  std::vector<const TotalSample*> inside;
  for (const TotalSample& s : history)
    if (s.at_ms >= start && s.at_ms <= now_ms) inside.push_back(&s);
  out += "<figure class=\"chart\" id=\"";
  out += id;
  out += "\"><figcaption>";
  out += title;
  if (inside.empty()) {
    out += "</figcaption><p class=\"note\">No history yet.</p></figure>\n";
    return;
  }
  // The peak starts from players_now, so the current figure never runs above the scale even when
  // it exceeds every sample.
  int peak = players_now;
  for (const TotalSample* s : inside) peak = std::max(peak, s->players);
  const int top = NiceMax(peak);
  out += "<span class=\"peak\"> \u2014 peak " + std::to_string(peak) +
         ", now <span class=\"now\">" + std::to_string(players_now) +
         "</span></span></figcaption>\n<div class=\"plot\"><span class=\"y\" "
         "style=\"top:0\">" +
         std::to_string(top) + "</span><span class=\"y\" style=\"top:50%\">" +
         std::to_string(top / 2) +
         "</span><span class=\"y\" style=\"top:100%\">0</span>";
  // One SVG unit per minute: 1440 wide for the day, 10080 for the week.
  const std::string width = std::to_string(window_ms / kMinuteMs);
  out += "<svg viewBox=\"0 0 " + width + " " + std::to_string(kChartHeight) +
         "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" + title +
         "\"><line class=\"grid\" x1=\"0\" y1=\"" +
         std::to_string(kChartHeight / 2) + "\" x2=\"" + width + "\" y2=\"" +
         std::to_string(kChartHeight / 2) + "\"/>";

  std::vector<std::int64_t> steps;
  for (std::size_t i = 1; i < inside.size(); ++i)
    steps.push_back(inside[i]->at_ms - inside[i - 1]->at_ms);
  // Lines break where two samples lie further apart than the larger of kChartGapMs and three
  // median steps; nth_element places the median (the upper one for an even count) without a full
  // sort. Samples every minute give max(5, 3) = 5 min; every 10 min give 30 min, so regular
  // spacing does not cut the line at every step. With a single sample there are no steps and the
  // gap stays kChartGapMs.
  std::int64_t gap_ms = kChartGapMs;
  if (!steps.empty()) {
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2,
                     steps.end());
    gap_ms = std::max(gap_ms, 3 * steps[steps.size() / 2]);
  }
  // run holds the "x,y" points of the current unbroken stretch; flush writes it out and empties
  // it.
  std::vector<std::string> run;
  const auto flush = [&] {
    // A lone point becomes a line from itself to itself, its coordinates split back out of the
    // "x,y" text at the comma.
    if (run.size() == 1) {
      const std::size_t comma = run[0].find(',');
      const std::string x = run[0].substr(0, comma);
      const std::string y = run[0].substr(comma + 1);
      out += "<line class=\"sample\" x1=\"" + x + "\" y1=\"" + y + "\" x2=\"" +
             x + "\" y2=\"" + y + "\"/>";
    } else if (run.size() > 1) {
      out += "<polyline class=\"samples\" points=\"";
      for (std::size_t i = 0; i < run.size(); ++i) {
        if (i) out += ' ';
        out += run[i];
      }
      out += "\"/>";
    }
    run.clear();
  };
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (i > 0 && inside[i]->at_ms - inside[i - 1]->at_ms > gap_ms) flush();
    // Minutes from the window's start, rounded half away from zero: a sample 90 s in gives 2.
    const long x =
        std::lround(static_cast<double>(inside[i]->at_ms - start) / kMinuteMs);
    // SVG y grows downward, so 0 players sits at kChartHeight and the top at 0: 20 players under a
    // top of 40 gives 1000 - 500 = 500.
    const long y =
        std::lround(kChartHeight - static_cast<double>(inside[i]->players) *
                                       kChartHeight / top);
    run.push_back(std::to_string(x) + "," + std::to_string(y));
  }
  // The last stretch has no gap after it, so it is flushed here.
  flush();
  out += "</svg></div>\n<div class=\"xaxis\">";
  for (const char* label : labels)
    out += std::string("<span>") + label + "</span>";
  out += "</div></figure>\n";
}

}  // namespace

// Reserves up front from the counts: 64 KiB plus 2 KiB per server plus 24 bytes per history
// sample.
std::string RenderStatusPage(const PageData& data) {
  std::string out;
  out.reserve(64 * 1024 + data.servers.size() * 2048 +
              data.history.size() * 24);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n<title>Game servers</title>\n<style>";
  out += kPageStyle;
  out += "</style>\n</head>\n<body data-now=\"" + std::to_string(data.now_ms) +
         "\">\n<h1>Game servers</h1>\n";

  // The total is clamped at 0 before it becomes a size_t or reaches the charts, so a negative sum
  // cannot wrap.
  int players = 0;
  for (const PageServer& s : data.servers) players += s.numplayers;
  out += "<p id=\"summary\"><span id=\"counts\">" +
         Plural(data.servers.size(), "server") + " live of " +
         std::to_string(data.candidates) + " known, " +
         Plural(static_cast<std::size_t>(std::max(players, 0)), "player") +
         "</span><span id=\"updated\">; as of <time data-since=\"" +
         std::to_string(data.now_ms) + "\">" + ClockUtc(data.now_ms) +
         " UTC</time></span></p>\n";
  if (data.panic)
    out += "<p class=\"note\" id=\"panic\">" +
           std::to_string(data.panic_missing) + " of " +
           std::to_string(data.panic_listed) +
           " listed servers stopped answering at once, at " +
           ClockUtc(data.panic_since_ms) +
           " UTC: this master takes the fault to be its own link and keeps "
           "them all listed until replies come back.</p>\n";

  out +=
      "<input id=\"search\" type=\"search\" placeholder=\"Search servers, "
      "maps, players\" aria-label=\"Search servers, maps, players\" hidden>\n"
      "<table class=\"list\" id=\"list\">\n<caption id=\"order\">Not sorted: "
      "in the master's order (networks take turns, each putting its servers "
      "with players first, then the fastest to answer), new servers last. A "
      "click on a heading sorts."
      "</caption>\n<thead><tr>"
      "<th data-key=\"name\"><button type=\"button\">Name</button></th>"
      "<th data-key=\"map\"><button type=\"button\">Map</button></th>"
      "<th data-key=\"gametype\" class=\"wide\"><button type=\"button\">Game "
      "type</button></th>"
      "<th data-key=\"players\" class=\"num\"><button "
      "type=\"button\">Players</button></th>"
      "<th data-key=\"ping\" class=\"num wide\"><button type=\"button\">Ping "
      "(ms)</button></th>"
      "<th data-key=\"seen\" class=\"num wide\"><button type=\"button\">Last "
      "seen</button></th>"
      "<th data-key=\"address\" class=\"wide\"><button "
      "type=\"button\">Address</button></th>"
      "</tr></thead>\n";
  for (const PageServer& s : data.servers) RenderServer(out, s);
  out += "</table>\n";
  // Always written, hidden while any server is listed.
  out += "<p class=\"note\" id=\"none\"";
  if (!data.servers.empty()) out += " hidden";
  out += ">No server answers at the moment.</p>\n";
  out += "<template id=\"server-template\">";
  // A default PageServer inside a template element, which the browser does not display, with the
  // same markup as each row above.
  RenderServer(out, PageServer{});
  out += "</template>\n";

  RenderSilent(out, data);

  out +=
      "<section id=\"charts\"><h2>Players online</h2>\n<div "
      "class=\"charts\">\n";
  // Both charts read the same history and current total; only the window, id and axis labels
  // differ.
  RenderChart(out, "chart-day", "Last 24 hours", data.history, data.now_ms,
              std::max(players, 0), kDayMs,
              {"-24 h", "-18 h", "-12 h", "-6 h", "now"});
  RenderChart(out, "chart-week", "Last 7 days", data.history, data.now_ms,
              std::max(players, 0), kWeekMs,
              {"-7 d", "-6 d", "-5 d", "-4 d", "-3 d", "-2 d", "-1 d", "now"});
  out += "</div></section>\n<script>";
  // Copied into a std::string so its first %NAMED% can become kPageSilentNamed, the same cap
  // RenderSilent applies.
  std::string script = kPageScript;
  const std::string named = "%NAMED%";
  script.replace(script.find(named), named.size(),
                 std::to_string(kPageSilentNamed));
  out += script;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace ms_master
