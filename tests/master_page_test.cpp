// ms-master's status page and its JSON, rendered from plain data: text
// from game servers stays text, the page carries its rows, its silent
// servers and its charts without a script, and the JSON reads back.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "page/metrics_text.h"
#include "page/page_json.h"
#include "page/page_snapshot.h"
#include "page/page_text.h"
#include "page/status_html.h"

namespace ms_master {
namespace {

constexpr std::int64_t kNow = 1772366400000;  // 2026-03-01 12:00 UTC
constexpr std::int64_t kMinute = 60000;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// From the element that starts with `open` to the next `close` after it.
std::string Slice(const std::string& page, const std::string& open,
                  const std::string& close) {
  const std::size_t from = page.find(open);
  if (from == std::string::npos) return "";
  const std::size_t to = page.find(close, from);
  return page.substr(from, to == std::string::npos ? to : to - from);
}

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80                ? 1
                    : b >= 0xC2 && b < 0xE0 ? 2
                    : b >= 0xE0 && b < 0xF0 ? 3
                    : b >= 0xF0 && b < 0xF5 ? 4
                                            : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    i += n;
  }
  return true;
}

PageServer Server(int i, const std::string& hostname, int players) {
  PageServer s;
  s.address = "10.0.0." + std::to_string(i) + ":2700" + std::to_string(i);
  s.hostname = hostname;
  s.mapname = "map" + std::to_string(i);
  s.gametype = "CTF";
  s.numplayers = players;
  s.maxplayers = 16;
  s.ping_ms = 20 + i;
  s.last_seen_s = 1.5;
  s.known_by = kByFile;
  for (int p = 0; p < players; ++p)
    s.players.push_back(
        {"player" + std::to_string(i) + "_" + std::to_string(p), p, 30 + p});
  return s;
}

PageCandidate Candidate(int i, CandidateState state, const std::string& name,
                        std::int64_t since_ms) {
  PageCandidate c;
  c.address = "10.1.0." + std::to_string(i) + ":27960";
  c.name = name;
  c.state = state;
  c.since_ms = since_ms;
  c.last_answer_ms = state == CandidateState::kNew ? -1 : since_ms - 30000;
  c.known_by = kByHeartbeat | kByPeer;
  return c;
}

PageData SixServers() {
  PageData data;
  data.now_ms = kNow;
  data.candidates = 6;
  const char* names[] = {"Alpha", "Bravo", "Charlie",
                         "Delta", "Echo",  "Foxtrot"};
  for (int i = 0; i < 6; ++i)
    data.servers.push_back(Server(i, names[i], 5 - i));
  return data;
}

TEST(PageText, ServersBytesBecomeValidUtf8) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"plain", "plain"},
      {"Z\xC3\xBCrich \xE6\x97\xA5 \xF0\x9F\x8E\xAE",
       "Z\xC3\xBCrich \xE6\x97\xA5 \xF0\x9F\x8E\xAE"},
      {"Caf\xE9", "Caf\xC3\xA9"},  // Latin-1
      {"\x93q\x94 \x80",
       "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},        // Windows-1252
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                  // overlong: bytes
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate
      {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A"},              // cut short
      {"a\tb\nc\x7F\x01\x81", "abc"},                    // controls dropped
      {"x\xC2\x85y", "xy"},                              // C1 in UTF-8
      {"\xFF", "\xC3\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageText(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(IsUtf8(PageText(c.bytes)));
  }
  EXPECT_EQ(PageText(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(PageText, TimesAndSpans) {
  EXPECT_EQ(DateTimeUtc(0), "1970-01-01 00:00");
  EXPECT_EQ(DateTimeUtc(951868740000), "2000-02-29 23:59");
  EXPECT_EQ(DateTimeUtc(946684740000), "1999-12-31 23:59");
  EXPECT_EQ(DateTimeUtc(1735648440000 + 59999), "2024-12-31 12:34");
  EXPECT_EQ(ClockUtc(kNow - 37 * kMinute), "11:23");
  const std::pair<std::int64_t, const char*> spans[] = {
      {0, "under a minute"},      {59999, "under a minute"},
      {kMinute, "1 min"},         {119 * kMinute + 59999, "119 min"},
      {120 * kMinute, "2 h"},     {48 * 60 * kMinute - 1, "47 h"},
      {48 * 60 * kMinute, "2 d"},
  };
  for (const auto& [span, text] : spans)
    EXPECT_EQ(SpanText(span), text) << span;
}

TEST(StatusPage, ScriptInServersTextStaysText) {
  const std::string attacks[] = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "</script><script>alert(2)</script>",
      "'onmouseover='alert(3)",
      "<svg onload=alert(4)>",
  };
  // Every place a server's text goes, filled with the same text.
  const auto render = [](const std::string& text) {
    PageData data = SixServers();
    data.servers[0].hostname = text;
    data.servers[1].mapname = text;
    data.servers[2].gametype = text;
    data.servers[3].players[0].name = text;
    data.servers[4].address = text;  // the master's, but escaped all the same
    data.not_answering.push_back(
        Candidate(1, CandidateState::kNotAnswering, text, kNow - kMinute));
    return RenderStatusPage(data);
  };
  const std::string plain = render("plain");
  for (const std::string& attack : attacks) {
    const std::string page = render(attack);
    // No element and no attribute more than with plain text.
    for (const char* markup : {"<script", "<img", "<svg", "\"><", "='", "=\""})
      EXPECT_EQ(Count(page, markup), Count(plain, markup))
          << attack << " " << markup;
    EXPECT_EQ(Count(page, "<script"), 1u);  // the page's own
    // The text is still there, as text, wherever it was put.
    EXPECT_EQ(Count(page, EscapeHtml(attack)), Count(plain, "plain")) << attack;
  }
}

TEST(StatusPage, OddBytesKeepThePageValidUtf8) {
  PageData data = SixServers();
  data.servers[0].hostname = "Caf\xE9 \xFF\xFE\x01 \xED\xA0\x80";
  data.servers[1].players[0].name = std::string("nul\0byte", 8);
  data.not_answering.push_back(
      Candidate(1, CandidateState::kNotAnswering, "\xC0\xC1", kNow));
  const std::string page = RenderStatusPage(data);
  EXPECT_TRUE(IsUtf8(page));
  EXPECT_NE(page.find(">Caf\xC3\xA9 \xC3\xBF\xC3\xBE "), std::string::npos);
  EXPECT_NE(page.find(">nulbyte<"), std::string::npos);
  EXPECT_TRUE(IsUtf8(ServersJson(data)));
}

TEST(StatusPage, RowsAreInTheHtmlInListOrder) {
  PageData data = SixServers();
  data.servers[5].hostname = "";  // says no name: the operator's is shown
  data.servers[5].name = "Operator's name";
  const std::string page = RenderStatusPage(data);
  // One tbody per server, and the template's for servers that come later.
  EXPECT_EQ(Count(page, "<tbody class=\"server\""), data.servers.size() + 1);
  EXPECT_NE(page.find("6 servers live of 6 known, 15 players"),
            std::string::npos);
  // Before a visitor sorts, the list says which order it is in.
  EXPECT_NE(page.find("<caption id=\"order\">Not sorted: in the master's "
                      "order (networks take turns"),
            std::string::npos);
  std::size_t last = 0;
  for (const PageServer& s : data.servers) {
    const std::string tbody = Slice(
        page, "<tbody class=\"server\" data-address=\"" + s.address + "\"",
        "</tbody>\n");
    ASSERT_FALSE(tbody.empty()) << s.address;
    const std::size_t at = page.find(tbody);
    EXPECT_GT(at, last) << s.address << " out of order";
    last = at;
    const std::string name =
        s.hostname.empty() ? "Operator&#39;s name" : s.hostname;
    EXPECT_NE(tbody.find("<a href=\"#d-" + s.address + "\">" + name + "</a>"),
              std::string::npos);
    EXPECT_NE(tbody.find(">" + s.mapname + "<"), std::string::npos);
    EXPECT_NE(tbody.find(">" + std::to_string(s.numplayers) + "/16<"),
              std::string::npos);
    EXPECT_NE(tbody.find("<tr class=\"detail\" id=\"d-" + s.address + "\">"),
              std::string::npos);
    for (const PagePlayer& p : s.players)
      EXPECT_NE(tbody.find(">" + p.name + "<"), std::string::npos);
  }
  // The rows come before the template, which is not inside the table.
  EXPECT_LT(last, page.find("<template id=\"server-template\">"));
  EXPECT_LT(page.find("</table>\n<p class=\"note\" id=\"none\" hidden>"),
            page.find("<template"));

  PageData one;
  one.now_ms = kNow;
  one.candidates = 1;
  one.servers.push_back(Server(1, "Solo", 1));
  EXPECT_NE(RenderStatusPage(one).find("1 server live of 1 known, 1 player<"),
            std::string::npos);
  PageData none;
  none.now_ms = kNow;
  none.candidates = 3;
  const std::string empty = RenderStatusPage(none);
  EXPECT_NE(empty.find("0 servers live of 3 known, 0 players"),
            std::string::npos);
  EXPECT_NE(empty.find("<p class=\"note\" id=\"none\">No server answers"),
            std::string::npos);
}

TEST(StatusPage, NotAnsweringNamesTheSilentThenTheNew) {
  PageData data = SixServers();
  data.not_answering = {
      Candidate(1, CandidateState::kNotAnswering, "Dead Lakes",
                kNow - 37 * kMinute),
      Candidate(2, CandidateState::kNotAnswering, "",
                kNow - 2 * 24 * 60 * kMinute - 5 * kMinute),
      Candidate(3, CandidateState::kLive, "Flaky", kNow - 90 * 1000),
      Candidate(4, CandidateState::kNew, "Newcomer", kNow - kMinute),
      Candidate(5, CandidateState::kNew, "", kNow - kMinute),
  };
  const std::string page = RenderStatusPage(data);
  const std::string section =
      Slice(page, "<section id=\"silent\">", "</section>");
  ASSERT_FALSE(section.empty());
  EXPECT_NE(section.find("3 servers not answering. 2 new, not answered yet."),
            std::string::npos);
  EXPECT_NE(section.find("<span class=\"down-name\">Dead Lakes</span> "
                         "<span class=\"down-address\">10.1.0.1:27960</span> "
                         "<span class=\"down-since\">not answering since <time "
                         "data-since=\"" +
                         std::to_string(kNow - 37 * kMinute) +
                         "\">11:23 UTC</time> (37 min)</span></li>"),
            std::string::npos)
      << section;
  // No name: the address alone; more than a day ago: the date too.
  EXPECT_NE(section.find("<li data-address=\"10.1.0.2:27960\"><span "
                         "class=\"down-address\">10.1.0.2:27960</span>"),
            std::string::npos);
  EXPECT_NE(section.find(">2026-02-27 11:55 UTC</time> (2 d)"),
            std::string::npos);
  EXPECT_NE(
      section.find("Flaky</span> <span class=\"down-address\">10.1.0.3:27960"
                   "</span> <span class=\"down-since\">not answering since "),
      std::string::npos);
  EXPECT_NE(section.find("(1 min)</span><span class=\"still\">, still listed"),
            std::string::npos);
  // The new ones are named too, after the silent: a server of the file that
  // never answered is as much the operator's business.
  EXPECT_EQ(Count(section, "<li"), 5u);
  EXPECT_NE(section.find("<span class=\"down-name\">Newcomer</span> "
                         "<span class=\"down-address\">10.1.0.4:27960</span> "
                         "<span class=\"down-since\">not answered yet, known "
                         "since "),
            std::string::npos)
      << section;
  EXPECT_LT(section.find("10.1.0.3"), section.find("10.1.0.4"));
  EXPECT_NE(section.find("10.1.0.5:27960"), std::string::npos);
  EXPECT_NE(section.find("<p id=\"silent-more\" hidden>"), std::string::npos);

  PageData quiet = SixServers();
  quiet.not_answering = {Candidate(4, CandidateState::kNew, "", kNow)};
  EXPECT_NE(RenderStatusPage(quiet).find(
                ">Every listed server answers. 1 new, not answered yet.<"),
            std::string::npos);

  PageData many = SixServers();
  for (int i = 0; i < 150; ++i)
    many.not_answering.push_back(
        Candidate(i, CandidateState::kNotAnswering, "", kNow - kMinute));
  const std::string crowded =
      Slice(RenderStatusPage(many), "<section id=\"silent\">", "</section>");
  EXPECT_EQ(Count(crowded, "<li"), kPageSilentNamed);
  EXPECT_NE(crowded.find(">150 servers not answering.<"), std::string::npos);
  EXPECT_NE(crowded.find("<p id=\"silent-more\">and 50 more</p>"),
            std::string::npos);
}

// The chart's points, left to right: {x, y} of every polyline vertex and
// every dot.
std::vector<std::pair<long, long>> ChartPoints(const std::string& figure,
                                               std::size_t* lines) {
  std::vector<std::pair<long, long>> points;
  *lines = 0;
  const std::string polyline = "<polyline class=\"samples\" points=\"";
  for (std::size_t at = figure.find(polyline); at != std::string::npos;
       at = figure.find(polyline, at + 1)) {
    ++*lines;
    std::istringstream list(figure.substr(
        at + polyline.size(),
        figure.find('"', at + polyline.size()) - at - polyline.size()));
    long x = 0, y = 0;
    char comma = 0;
    while (list >> x >> comma >> y) {
      EXPECT_EQ(comma, ',');
      points.push_back({x, y});
    }
    EXPECT_TRUE(list.eof());
  }
  // A dot is a line from a point to itself.
  const std::string dot = "<line class=\"sample\" x1=\"";
  for (std::size_t at = figure.find(dot); at != std::string::npos;
       at = figure.find(dot, at + 1)) {
    long x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    const int read = std::sscanf(figure.c_str() + at + dot.size(),
                                 "%ld\" y1=\"%ld\" x2=\"%ld\" y2=\"%ld\"/>",
                                 &x1, &y1, &x2, &y2);
    EXPECT_EQ(read, 4);
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(y1, y2);
    points.push_back({x1, y1});
  }
  std::stable_sort(
      points.begin(), points.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  return points;
}

TEST(StatusPage, ChartsHaveAPointPerSample) {
  PageData data = SixServers();
  // A week and a bit of one sample a minute, with the master down twice:
  // once for an hour 3 days ago, and around a lone sample 2 hours ago.
  const std::int64_t week = 7 * 24 * 60 * kMinute;
  std::size_t in_week = 0, in_day = 0;
  for (std::int64_t at = kNow - week - 30 * kMinute; at <= kNow;
       at += kMinute) {
    const std::int64_t ago = kNow - at;
    if (ago > 3 * 24 * 60 * kMinute &&
        ago <= 3 * 24 * 60 * kMinute + 60 * kMinute)
      continue;
    if (ago > 110 * kMinute && ago < 130 * kMinute && ago != 120 * kMinute)
      continue;
    const int players = static_cast<int>((at / kMinute) % 50);
    data.history.push_back({at, players, 3});
    if (ago <= week) ++in_week;
    if (ago <= 24 * 60 * kMinute) ++in_day;
  }
  data.history.back().players = 57;  // the peak, a minute ago
  const std::string page = RenderStatusPage(data);

  std::size_t lines = 0;
  const std::string week_chart =
      Slice(page, "<figure class=\"chart\" id=\"chart-week\">", "</figure>");
  const auto week_points = ChartPoints(week_chart, &lines);
  EXPECT_EQ(week_points.size(), in_week);
  EXPECT_EQ(lines, 3u);  // split at both gaps; the lone sample is a dot
  // Now: the 15 players of the servers listed, as the header says.
  EXPECT_NE(week_chart.find("peak 57, now <span class=\"now\">15</span>"),
            std::string::npos)
      << week_chart;
  EXPECT_NE(week_chart.find("viewBox=\"0 0 10080 1000\""), std::string::npos);

  const std::string day_chart =
      Slice(page, "<figure class=\"chart\" id=\"chart-day\">", "</figure>");
  const auto day_points = ChartPoints(day_chart, &lines);
  EXPECT_EQ(day_points.size(), in_day);
  EXPECT_EQ(lines, 2u);
  // Oldest at the left edge, the last (the peak, 57 of a scale to 60) at
  // the right, near the top.
  EXPECT_EQ(day_points.front().first, 0);
  EXPECT_EQ(day_points.back(), std::make_pair(1440L, 50L));
  EXPECT_NE(day_chart.find("style=\"top:0\">60<"), std::string::npos);
  EXPECT_NE(day_chart.find("style=\"top:50%\">30<"), std::string::npos);
  // The lone sample, at 120 minutes before now.
  EXPECT_NE(day_chart.find("<line class=\"sample\" x1=\"1320\""),
            std::string::npos);

  // Every server went down since the last sample: the header and both
  // charts say 0 players now.
  PageData down = data;
  down.servers.clear();
  const std::string quiet = RenderStatusPage(down);
  EXPECT_NE(quiet.find("0 servers live of 6 known, 0 players"),
            std::string::npos);
  EXPECT_EQ(Count(quiet, "peak 57, now <span class=\"now\">0</span>"), 2u);

  PageData empty = SixServers();
  EXPECT_EQ(
      Count(RenderStatusPage(empty), "<p class=\"note\">No history yet.</p>"),
      2u);
}

TEST(ServersJson, ReadsBackWithTodaysKeysAndTheSilent) {
  PageData data = SixServers();
  data.servers[2].name = "game.example.net:27002";
  data.servers[0].hostname = "Caf\xE9";
  data.servers[0].known_by = kByFile | kByPeer;
  data.servers[1].ping_ms = -1;
  data.not_answering = {
      Candidate(1, CandidateState::kNotAnswering, "Dead", kNow - 37 * kMinute),
      Candidate(2, CandidateState::kLive, "Flaky", kNow - kMinute),
      Candidate(3, CandidateState::kNew, "", kNow - kMinute),
  };
  const nlohmann::json json = nlohmann::json::parse(ServersJson(data));
  EXPECT_EQ(json["candidates"], 6);
  EXPECT_EQ(json["now"], kNow);
  ASSERT_EQ(json["servers"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const nlohmann::json& s = json["servers"][i];
    const PageServer& given = data.servers[i];
    EXPECT_EQ(s["address"], given.address);
    if (given.name.empty()) {
      EXPECT_TRUE(s["name"].is_null()) << s;
    } else {
      EXPECT_EQ(s["name"], given.name);
    }
    EXPECT_EQ(s["mapname"], given.mapname);
    EXPECT_EQ(s["gametype"], "CTF");
    EXPECT_EQ(s["numplayers"], given.numplayers);
    EXPECT_EQ(s["maxplayers"], 16);
    EXPECT_EQ(s["ping"], given.ping_ms);
    EXPECT_EQ(s["last_seen_s"], 1.5);
    ASSERT_EQ(s["players"].size(), given.players.size());
    for (std::size_t p = 0; p < given.players.size(); ++p) {
      EXPECT_EQ(s["players"][p]["name"], given.players[p].name);
      EXPECT_EQ(s["players"][p]["score"], given.players[p].score);
      EXPECT_EQ(s["players"][p]["ping"], given.players[p].ping_ms);
    }
  }
  EXPECT_EQ(json["servers"][0]["hostname"], "Caf\xC3\xA9");
  EXPECT_EQ(json["servers"][1]["hostname"], "Bravo");
  EXPECT_EQ(json["servers"][0]["known_by"], nlohmann::json({"file", "peer"}));
  EXPECT_EQ(json["servers"][1]["known_by"], nlohmann::json({"file"}));

  const nlohmann::json& silent = json["not_answering"];
  ASSERT_EQ(silent.size(), 3u);
  EXPECT_EQ(silent[0]["address"], "10.1.0.1:27960");
  EXPECT_EQ(silent[0]["name"], "Dead");
  EXPECT_TRUE(silent[0]["hostname"].is_null());
  EXPECT_EQ(json["servers"][2]["name"], "game.example.net:27002");
  EXPECT_EQ(silent[0]["state"], "not answering");
  EXPECT_EQ(silent[0]["since"], kNow - 37 * kMinute);
  EXPECT_EQ(silent[0]["last_answer"], kNow - 37 * kMinute - 30000);
  EXPECT_EQ(silent[0]["known_by"], nlohmann::json({"heartbeat", "peer"}));
  EXPECT_EQ(silent[1]["state"], "live");
  EXPECT_EQ(silent[2]["state"], "new");
  EXPECT_TRUE(silent[2]["last_answer"].is_null());

  const nlohmann::json empty = nlohmann::json::parse(ServersJson(PageData{}));
  EXPECT_TRUE(empty["servers"].is_array());
  EXPECT_TRUE(empty["not_answering"].is_array());
}

// /servers.json is the library's own form of what it holds, byte for
// byte: keys sorted, nothing between tokens, text escaped as the library
// escapes it, numbers as it prints them, for each kind of value it holds.
TEST(ServersJson, TheLibrarysOwnFormByteForByte) {
  PageData data = SixServers();
  data.servers[0].hostname = "quote \" back \\ slash";
  const char controls[] = "tab\t, line\n, bell\x07, nul\0!";
  data.servers[1].hostname = std::string(controls, sizeof controls - 1);
  data.servers[2].hostname = "Caf\xE9 \xC3\xA9 \xE2\x82\xAC \x7F";
  data.servers[3].name = "with a \"quote\"";
  data.servers[3].known_by = kByFile | kByHeartbeat | kByPeer;
  data.servers[4].known_by = 0;
  data.servers[4].players[0].name = "\x01\x1F<b>&amp;";
  data.servers[5].gametype = "?";
  const double seen[] = {-1, 0, 0.1, 1.5, 2.25, 1234.567};
  for (std::size_t i = 0; i < data.servers.size(); ++i)
    data.servers[i].last_seen_s = seen[i];
  data.servers[0].ping_ms = -1;
  PageCandidate odd = Candidate(4, CandidateState::kNew, "\\odd", kNow);
  odd.hostname = "\r\b\f";
  data.not_answering = {
      Candidate(1, CandidateState::kNotAnswering, "Dead", kNow - kMinute),
      Candidate(2, CandidateState::kLive, "", kNow - kMinute), odd};
  const struct {
    const char* what;
    bool panic;
    bool empty;
  } cases[] = {{"no panic", false, false},
               {"panic", true, false},
               {"nothing known", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageData given = c.empty ? PageData{} : data;
    given.panic = c.panic;
    given.panic_missing = 4;
    given.panic_listed = 6;
    given.panic_since_ms = kNow - kMinute;
    const std::string text = ServersJson(given);
    ASSERT_TRUE(IsUtf8(text));
    EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
  }
}

// "name" is the operator's name for a server and "hostname" what the
// server calls itself, in both lists: a server that stops answering keeps
// its keys' meaning.
TEST(ServersJson, OneMeaningPerKey) {
  PageData data = SixServers();
  data.servers[0].name = "game.example.net:27000";
  PageCandidate down =
      Candidate(1, CandidateState::kNotAnswering, "", kNow - kMinute);
  down.hostname = "Alpha Two";
  PageCandidate named = Candidate(2, CandidateState::kLive,
                                  "game.example.net:27960", kNow - kMinute);
  named.hostname = "Bravo Two";
  data.not_answering = {down, named};
  const nlohmann::json json = nlohmann::json::parse(ServersJson(data));
  EXPECT_EQ(json["servers"][0]["name"], "game.example.net:27000");
  EXPECT_EQ(json["servers"][0]["hostname"], "Alpha");
  EXPECT_TRUE(json["servers"][1]["name"].is_null());
  EXPECT_TRUE(json["not_answering"][0]["name"].is_null());
  EXPECT_EQ(json["not_answering"][0]["hostname"], "Alpha Two");
  EXPECT_EQ(json["not_answering"][1]["name"], "game.example.net:27960");
  EXPECT_EQ(json["not_answering"][1]["hostname"], "Bravo Two");
  // The page names a silent server by the operator's name, else its own.
  const std::string section =
      Slice(RenderStatusPage(data), "<section id=\"silent\">", "</section>");
  EXPECT_NE(section.find("<span class=\"down-name\">Alpha Two</span>"),
            std::string::npos)
      << section;
  EXPECT_NE(
      section.find("<span class=\"down-name\">game.example.net:27960</span>"),
      std::string::npos);
}

// A document as read: the man page's font changes are no part of a word.
std::string ReadDoc(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  for (const char* font : {"\\fB", "\\fR", "\\fI"})
    for (std::size_t at = all.find(font); at != std::string::npos;
         at = all.find(font, at))
      all.replace(at, 3, " ");
  return all;
}

// True when text holds key as a word of its own.
bool HasWord(const std::string& text, const std::string& key) {
  const auto word = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
  };
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + 1))
    if ((at == 0 || !word(text[at - 1])) &&
        (at + key.size() == text.size() || !word(text[at + key.size()])))
      return true;
  return false;
}

// Every key /servers.json and a server's history print is explained in
// the man page and the README, as a word of its own.
TEST(ServersJson, EveryKeyIsDocumented) {
  PageData data = SixServers();
  data.servers[0].name = "x";
  PageCandidate c = Candidate(1, CandidateState::kNotAnswering, "x", kNow);
  c.hostname = "y";
  data.not_answering = {c};
  const nlohmann::json servers = nlohmann::json::parse(ServersJson(data));
  const nlohmann::json history = nlohmann::json::parse(
      ServerHistoryJson("10.0.0.1:27960", {{kNow, 1, 2}}, 50, kNow));
  std::set<std::string> keys;
  for (const nlohmann::json* object :
       {&servers, &servers["servers"][0], &servers["servers"][0]["players"][0],
        &servers["not_answering"][0], &history, &history["samples"][0]})
    for (const auto& item : object->items()) keys.insert(item.key());
  ASSERT_GE(keys.size(), 20u);
  const std::string man = ReadDoc(MS_MASTER_MAN_PAGE);
  const std::string readme = ReadDoc(MS_README);
  ASSERT_NE(man.find("servers.json"), std::string::npos);
  // Only the part that documents the JSON counts.
  const std::string man_json = Slice(man, ".SH STATUS PAGE DATA", "\n.SH ");
  const std::string readme_json =
      Slice(readme, "### The status page's data", "\n## ");
  ASSERT_FALSE(man_json.empty());
  ASSERT_FALSE(readme_json.empty());
  for (const std::string& key : keys) {
    EXPECT_TRUE(HasWord(man_json, key)) << key << " in the man page";
    EXPECT_TRUE(HasWord(readme_json, key)) << key << " in the README";
  }
}

TEST(ServerHistoryJson, ReadsBack) {
  const std::vector<Sample> samples = {{kNow - 10 * kMinute, 3, 40},
                                       {kNow - 5 * kMinute, 4, 42}};
  const nlohmann::json json = nlohmann::json::parse(
      ServerHistoryJson("10.0.0.1:27960", samples, 87.5, kNow - 10 * kMinute));
  EXPECT_EQ(json["address"], "10.0.0.1:27960");
  EXPECT_EQ(json["uptime_percent"], 87.5);
  EXPECT_EQ(json["uptime_since"], kNow - 10 * kMinute);
  ASSERT_EQ(json["samples"].size(), 2u);
  EXPECT_EQ(json["samples"][1]["at"], kNow - 5 * kMinute);
  EXPECT_EQ(json["samples"][1]["players"], 4);
  EXPECT_EQ(json["samples"][1]["ping"], 42);
  EXPECT_TRUE(nlohmann::json::parse(ServerHistoryJson("x", {}, 0, 0))["samples"]
                  .empty());
}

// The registry as the loop leaves it to the page: what the page shows of
// it, taken in two steps (the loop's copy, the page's data from it later),
// is the whole of it, and the copy shares nothing the registry writes again
// (only each server's last record, which a new reply replaces).
class PageSnapshotTest : public ::testing::Test {
 protected:
  static constexpr Endpoint kA{0x0A000001, 27001};
  static constexpr Endpoint kB{0x0A000002, 27002};
  static constexpr Endpoint kC{0x0A000003, 27003};

  static std::string Reply(const std::string& host, int players) {
    std::string reply = "\\hostname\\" + host +
                        "\\mapname\\Cargo\\gametype\\CTF\\numplayers\\" +
                        std::to_string(players) + "\\maxplayers\\16";
    for (int p = 0; p < players; ++p) {
      const std::string n = std::to_string(p);
      reply += "\\player_" + n + "\\" + host + " player " + n + "\\score_" + n +
               "\\" + std::to_string(p * 3) + "\\ping_" + n + "\\" +
               std::to_string(20 + p);
    }
    return reply;
  }
  // Probes what is due every 100 ms from `from` until `until` says stop;
  // a and (while b_answers) b answer 10 ms later.
  template <typename Until>
  void Run(std::int64_t from, bool b_answers, Until until) {
    for (now_ = from; now_ < from + 20000 && !until(); now_ += 100) {
      registry_.ExpireProbes(now_);
      for (const Endpoint& e : registry_.TakeDueProbes(now_, 0)) {
        const std::string reply = e == kA                ? Reply("Alpha", 16)
                                  : e == kB && b_answers ? Reply("Bravo", 2)
                                                         : std::string();
        if (!reply.empty())
          registry_.Reply(e, 0, reply.data(), reply.size(), now_ + 10);
      }
    }
  }

  Registry registry_{{1000, 3}};
  std::int64_t now_ = 0;
};

TEST_F(PageSnapshotTest, EveryServerWithItsPlayersAndEverySilentOne) {
  // a is named in the servers file, b by its address there; c comes by
  // heartbeat and never answers.
  registry_.SetCandidates({{kA, "Alpha's own"}, {kB, ToString(kB)}}, 0);
  registry_.Heartbeat(kC, false, 0);
  const auto listed = [&] { return registry_.Listed().size() == 2; };
  Run(0, true, listed);
  ASSERT_TRUE(listed());
  Run(now_, false,
      [&] { return registry_.Find(kB)->answers.silent_since_ms >= 0; });
  ASSERT_GE(registry_.Find(kB)->answers.silent_since_ms, 0) << "b falls silent";
  ASSERT_TRUE(registry_.Find(kB)->list.listed) << "and is still listed";

  ClockPair now;
  now.steady_ms = now_ + 500;
  now.wall_ms = kNow;
  PageCopy copy = CopyForPage(registry_, now);
  // The registry forgets everything before the page is made of the copy.
  const std::int64_t a_seen = registry_.Find(kA)->answers.last_seen_ms;
  const std::int64_t b_silent = registry_.Find(kB)->answers.silent_since_ms;
  registry_.SetCandidates({}, now_);
  ASSERT_EQ(registry_.Find(kA), nullptr);
  ASSERT_EQ(registry_.Find(kB), nullptr);
  const PageData data = PageFromCopy(copy, {{kNow - kMinute, 7, 2}});

  EXPECT_EQ(data.now_ms, kNow);
  EXPECT_EQ(data.candidates, 3u);
  ASSERT_EQ(data.history.size(), 1u);
  EXPECT_EQ(data.history[0].players, 7);
  ASSERT_EQ(data.servers.size(), 2u);
  std::map<std::string, const PageServer*> by_address;
  for (const PageServer& s : data.servers) by_address[s.address] = &s;
  ASSERT_EQ(by_address.count("10.0.0.1:27001"), 1u);
  ASSERT_EQ(by_address.count("10.0.0.2:27002"), 1u);
  const PageServer& a = *by_address["10.0.0.1:27001"];
  const PageServer& b = *by_address["10.0.0.2:27002"];
  EXPECT_EQ(a.name, "Alpha's own");
  EXPECT_EQ(b.name, "") << "the file names b by its address alone";
  EXPECT_EQ(a.hostname, "Alpha");
  EXPECT_EQ(a.mapname, "Cargo");
  EXPECT_EQ(a.gametype, "CTF");
  EXPECT_EQ(a.numplayers, 16);
  EXPECT_EQ(a.maxplayers, 16);
  EXPECT_EQ(a.known_by, kByFile);
  EXPECT_EQ(a.known_since_ms, kNow - now.steady_ms);
  EXPECT_DOUBLE_EQ(a.last_seen_s, (now.steady_ms - a_seen) / 1000.0);
  ASSERT_EQ(a.players.size(), 16u) << "every player of a full server";
  for (int p = 0; p < 16; ++p) {
    EXPECT_EQ(a.players[p].name, "Alpha player " + std::to_string(p));
    EXPECT_EQ(a.players[p].score, p * 3);
    EXPECT_EQ(a.players[p].ping_ms, 20 + p);
  }
  ASSERT_EQ(b.players.size(), 2u);
  EXPECT_EQ(b.players[1].name, "Bravo player 1");

  ASSERT_EQ(data.not_answering.size(), 2u);
  const PageCandidate& silent = data.not_answering[0];
  EXPECT_EQ(silent.address, "10.0.0.2:27002");
  EXPECT_EQ(silent.state, CandidateState::kLive);
  EXPECT_EQ(silent.hostname, "Bravo");
  EXPECT_EQ(silent.since_ms, kNow - (now.steady_ms - b_silent));
  const PageCandidate& fresh = data.not_answering[1];
  EXPECT_EQ(fresh.address, "10.0.0.3:27003");
  EXPECT_EQ(fresh.state, CandidateState::kNew);
  EXPECT_EQ(fresh.name, "");
  EXPECT_EQ(fresh.hostname, "");
  EXPECT_EQ(fresh.known_by, kByHeartbeat);
  EXPECT_EQ(fresh.last_answer_ms, -1);
  EXPECT_EQ(fresh.since_ms, kNow - now.steady_ms);
}

// The loop copies the listed servers as its table holds them; the page puts
// them in the order clients are served, networks and addresses taking turns.
TEST_F(PageSnapshotTest, ServersInTheOrderClientsGetThem) {
  std::vector<std::pair<Endpoint, std::string>> file;
  for (std::uint32_t i = 0; i < 18; ++i) {
    // Three networks of two addresses, three servers on each address.
    const Endpoint e{0x0A000001u + ((i % 3) << 8) + (i / 3) % 2,
                     static_cast<std::uint16_t>(27000 + i)};
    file.push_back({e, ToString(e)});
  }
  registry_.SetCandidates(file, 0);
  for (now_ = 0; now_ < 20000 && registry_.Listed().size() < file.size();
       now_ += 100) {
    registry_.ExpireProbes(now_);
    for (const Endpoint& e : registry_.TakeDueProbes(now_, 0)) {
      // Some with players, each with a reply time of its own.
      const std::string reply = Reply("s", e.port % 4 == 0 ? 3 : 0);
      registry_.Reply(e, 0, reply.data(), reply.size(), now_ + 5 + e.port % 7);
    }
  }
  ASSERT_EQ(registry_.Listed().size(), file.size());
  std::vector<std::string> served, table;
  for (const ServerState* s : registry_.Listed())
    served.push_back(ToString(s->endpoint));
  for (const ServerState* s : registry_.Candidates())
    table.push_back(ToString(s->endpoint));
  ASSERT_NE(served, table) << "the list's order is not the table's";

  ClockPair now;
  now.steady_ms = now_;
  now.wall_ms = kNow;
  const PageData data = PageFromCopy(CopyForPage(registry_, now), {});
  std::vector<std::string> shown;
  for (const PageServer& s : data.servers) shown.push_back(s.address);
  EXPECT_EQ(shown, served);
}

TEST(UptimePercent, FromThinnedSamples) {
  const std::int64_t period = 5 * kMinute;
  const std::int64_t day = 24 * 60 * kMinute;
  const auto every = [&](std::int64_t from, std::int64_t to,
                         std::int64_t step) {
    std::vector<Sample> samples;
    for (std::int64_t at = from; at < to; at += step)
      samples.push_back({at, 1, 1});
    return samples;
  };
  // Up all day, the samples a little late each time (probe interval).
  EXPECT_DOUBLE_EQ(UptimePercent(every(kNow - day, kNow, period + 30000),
                                 kNow - day, kNow, period),
                   100.0);
  EXPECT_DOUBLE_EQ(UptimePercent({}, kNow - day, kNow, period), 0.0);
  // Up for the first half only: the last sample counts two periods more.
  EXPECT_NEAR(UptimePercent(every(kNow - day, kNow - day / 2, period),
                            kNow - day, kNow, period),
              50.0 + 100.0 * period / day, 1e-9);
  // A gap of more than two periods is down time, all of it.
  std::vector<Sample> gap = every(kNow - day, kNow - day / 2, period);
  const std::vector<Sample> later = every(kNow - day / 4, kNow, period);
  gap.insert(gap.end(), later.begin(), later.end());
  EXPECT_NEAR(UptimePercent(gap, kNow - day, kNow, period),
              75.0 + 100.0 * period / day, 1e-9);
  // Samples before the span count only inside it.
  EXPECT_DOUBLE_EQ(UptimePercent(every(kNow - 2 * day, kNow, period),
                                 kNow - day, kNow, period),
                   100.0);
  EXPECT_DOUBLE_EQ(
      UptimePercent(every(kNow - day, kNow, period), kNow, kNow, period), 0.0);
}

// A server the master has known for ten minutes, answering every probe, is
// up all of that time, not a thousandth of the week shown.
TEST(UptimePercent, OverTheTimeTheMasterKnowsTheServer) {
  const std::int64_t period = 5 * kMinute;
  const std::int64_t week = 7 * 24 * 60 * kMinute;
  const std::int64_t first_seen = kNow - 10 * kMinute;
  const std::vector<Sample> samples = {{first_seen + 2000, 1, 1},
                                       {first_seen + period + 2000, 1, 1},
                                       {first_seen + 2 * period + 1000, 1, 1}};
  struct Case {
    std::vector<Sample> samples;
    std::int64_t known_since;
    std::int64_t since;
  };
  const Case cases[] = {
      {samples, first_seen, first_seen},
      // After a restart: known since the start, its stored samples older.
      {samples, kNow - kMinute, samples.front().at_ms},
      // Known for longer than the span shown: the span.
      {samples, kNow - 2 * week, kNow - week},
      {{}, -1, kNow - week},
      {{}, first_seen, first_seen},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UptimeSince(c.samples, c.known_since, kNow - week), c.since);
  const std::int64_t since = UptimeSince(samples, first_seen, kNow - week);
  EXPECT_GT(UptimePercent(samples, since, kNow, period), 99.0);
  EXPECT_LT(UptimePercent(samples, kNow - week, kNow, period), 0.2)
      << "over the whole week, as it was counted";
}

// Every counter of Metrics is served, each under one name, with its own
// value: a counter added without a row, or two rows reading one counter,
// fails here.
TEST(Metrics, EveryCounterIsServedOnceWithItsValue) {
  const std::vector<MetricRow>& rows = MetricRows();
  ASSERT_EQ(rows.size() * sizeof(Counter), sizeof(Metrics))
      << "a counter of Metrics has no row in the metrics table";
  Metrics metrics;
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    metrics.*rows[i].value = 1000 + i;
    EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    for (std::size_t k = 0; k < i; ++k)
      EXPECT_FALSE(rows[k].value == rows[i].value)
          << rows[k].name << " and " << rows[i].name << " read one counter";
  }
  const std::string text = MetricsText(metrics);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MetricRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.name.rfind("ms_master_", 0), 0u);
    EXPECT_TRUE(std::string(row.type) == "counter" ||
                std::string(row.type) == "gauge");
    EXPECT_EQ(std::string(row.type) == "counter",
              row.name.size() > 6 &&
                  row.name.compare(row.name.size() - 6, 6, "_total") == 0)
        << "counters, and only they, end in _total";
    EXPECT_FALSE(row.help.empty());
    EXPECT_EQ(Count(text, "# HELP " + row.name + " " + row.help + "\n"), 1u);
    EXPECT_EQ(Count(text, "\n# TYPE " + row.name + " " + row.type + "\n"), 1u);
    EXPECT_EQ(
        Count(text, "\n" + row.name + " " + std::to_string(1000 + i) + "\n"),
        1u);
  }
}

// The registry's counts reach /metrics: each of them is mirrored by one
// row, and copying puts each value where its row reads it.
TEST(Metrics, TheRegistrysCountsAreCopiedIn) {
  std::vector<std::uint64_t Counters::*> mirrored;
  for (const MetricRow& row : MetricRows()) {
    if (!row.from_registry) continue;
    EXPECT_EQ(std::count(mirrored.begin(), mirrored.end(), row.from_registry),
              0)
        << row.name;
    mirrored.push_back(row.from_registry);
  }
  ASSERT_EQ(mirrored.size() * sizeof(std::uint64_t), sizeof(Counters))
      << "a count of the registry is never served";
  Counters counters;
  std::uint64_t next = 7;
  for (auto member : mirrored) counters.*member = next++;
  Metrics metrics;
  CopyRegistryCounters(counters, metrics);
  for (const MetricRow& row : MetricRows()) {
    if (!row.from_registry) continue;
    EXPECT_EQ((metrics.*row.value).load(), counters.*row.from_registry)
        << row.name;
  }
  EXPECT_NE(MetricsText(metrics).find(
                "\nms_master_probe_replies_wrong_socket_total "),
            std::string::npos);
}

// Every series is named in the README's and the man page's list of them.
TEST(Metrics, EverySeriesIsDocumented) {
  const std::string man =
      Slice(ReadDoc(MS_MASTER_MAN_PAGE), ".SH STATUS PAGE DATA", "\n.SH ");
  const std::string readme =
      Slice(ReadDoc(MS_README), "### The status page's data", "\n## ");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  for (const MetricRow& row : MetricRows()) {
    EXPECT_TRUE(HasWord(man, row.name)) << row.name << " in the man page";
    EXPECT_TRUE(HasWord(readme, row.name)) << row.name << " in the README";
  }
}

}  // namespace
}  // namespace ms_master
