// The status page's script, inline in every page like its style.
#include "page/page_script.h"

namespace ms_master {

// Keeps the rendered page current. It reads what it needs from the page
// itself (each server's tbody carries its sort keys), so the server's
// rendering is the one description of a row: new rows are copies of the
// page's <template>.
const char kPageScript[] = R"JS(
"use strict";
(() => {
const DAY = 864e5, WEEK = 7 * DAY, NAMED = %NAMED%;
const list = document.getElementById("list");
const template = document.getElementById("server-template");
const search = document.getElementById("search");
const rows = new Map();
for (const tb of list.tBodies) rows.set(tb.dataset.address, tb);
let now = Number(document.body.dataset.now) || Date.now();
let sortKey = null, sortDir = 1;
const firstDir = {players: -1};

function spanText(ms) {
  const m = Math.floor(ms / 6e4);
  if (m < 1) return "under a minute";
  if (m < 120) return m + " min";
  if (m < 2880) return Math.floor(m / 60) + " h";
  return Math.floor(m / 1440) + " d";
}
function seenText(s) {
  if (s < 0) return "never";
  if (s < 1) return "just now";
  if (s < 120) return Math.round(s) + " s ago";
  return spanText(s * 1000) + " ago";
}
const KNOWN = {file: "servers file", heartbeat: "heartbeat", peer: "another master"};
function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function set(tb, selector, text) { tb.querySelector(selector).textContent = text; }

function key(tb, k) {
  if (k === "players" || k === "ping" || k === "seen") {
    const v = Number(tb.dataset[k]);
    return v < 0 ? Infinity : v;  // unknown last
  }
  if (k === "address") {
    const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+):(\d+)$/.exec(tb.dataset.address);
    return m ? (((+m[1] * 256 + +m[2]) * 256 + +m[3]) * 256 + +m[4]) * 65536 + +m[5] : 0;
  }
  return tb.querySelector(".c-" + k).textContent.toLocaleLowerCase();
}
function compare(a, b) {
  const x = key(a, sortKey), y = key(b, sortKey);
  return x < y ? -sortDir : x > y ? sortDir : 0;
}
list.tHead.addEventListener("click", (e) => {
  const th = e.target.closest("th[data-key]");
  if (!th) return;
  if (th.dataset.key === sortKey) sortDir = -sortDir;
  else { sortKey = th.dataset.key; sortDir = firstDir[sortKey] || 1; }
  for (const other of list.tHead.querySelectorAll("th")) other.removeAttribute("aria-sort");
  th.setAttribute("aria-sort", sortDir > 0 ? "ascending" : "descending");
  set(document, "#order", "Sorted by " + th.textContent +
      (sortDir > 0 ? ", ascending \u25B2" : ", descending \u25BC") +
      "; click it again to reverse.");
  for (const tb of Array.from(list.tBodies).sort(compare)) list.appendChild(tb);
});

// A server's details open and close on a tap of its row.
function toggle(tb, open) {
  if (tb.classList.toggle("open", open)) loadChart(tb);
}
list.addEventListener("click", (e) => {
  const row = e.target.closest("tr.row");
  if (!row || row.closest("table") !== list) return;
  e.preventDefault();
  toggle(row.parentElement);
});

function niceMax(v) {
  v = Math.max(v, 2);
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const s of [1, 2, 4, 6, 8, 10]) if (s * p >= v) return s * p;
  return 10 * p;
}
// The same figure the master renders for its own charts.
// "now" is the players the list shows now, not the last sample's.
function chart(title, samples, windowMs, minGapMs, labels, playersNow) {
  const fig = el("figure", "chart");
  const caption = fig.appendChild(el("figcaption", "", title));
  const start = now - windowMs;
  const inside = samples.filter((s) => s.at >= start && s.at <= now);
  if (!inside.length) { fig.appendChild(el("p", "note", "No history yet.")); return fig; }
  const peak = inside.reduce((m, s) => Math.max(m, s.players), playersNow);
  const top = niceMax(peak);
  const peakText = caption.appendChild(el("span", "peak", " \u2014 peak " + peak + ", now "));
  peakText.appendChild(el("span", "now", String(playersNow)));
  const plot = fig.appendChild(el("div", "plot"));
  for (const [at, text] of [["0", top], ["50%", top / 2], ["100%", 0]]) {
    plot.appendChild(el("span", "y", String(text))).style.top = at;
  }
  const NS = "http://www.w3.org/2000/svg";
  const width = Math.round(windowMs / 6e4);
  const svg = plot.appendChild(document.createElementNS(NS, "svg"));
  svg.setAttribute("viewBox", "0 0 " + width + " 1000");
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", title);
  const grid = svg.appendChild(document.createElementNS(NS, "line"));
  grid.setAttribute("class", "grid");
  for (const [a, v] of [["x1", 0], ["y1", 500], ["x2", width], ["y2", 500]]) grid.setAttribute(a, v);
  const steps = [];
  for (let i = 1; i < inside.length; ++i) steps.push(inside[i].at - inside[i - 1].at);
  steps.sort((a, b) => a - b);
  const gap = Math.max(minGapMs, steps.length ? 3 * steps[steps.length >> 1] : 0);
  let run = [];
  const flush = () => {
    if (run.length === 1) {
      const dot = svg.appendChild(document.createElementNS(NS, "line"));
      dot.setAttribute("class", "sample");
      const [x, y] = run[0].split(",");
      for (const [a, v] of [["x1", x], ["y1", y], ["x2", x], ["y2", y]]) dot.setAttribute(a, v);
    } else if (run.length > 1) {
      const line = svg.appendChild(document.createElementNS(NS, "polyline"));
      line.setAttribute("class", "samples");
      line.setAttribute("points", run.join(" "));
    }
    run = [];
  };
  inside.forEach((s, i) => {
    if (i > 0 && s.at - inside[i - 1].at > gap) flush();
    run.push(Math.round((s.at - start) / 6e4) + "," + Math.round(1000 - s.players * 1000 / top));
  });
  flush();
  const axis = fig.appendChild(el("div", "xaxis"));
  for (const text of labels) axis.appendChild(el("span", "", text));
  return fig;
}

const ADDRESS = /^\d{1,3}(\.\d{1,3}){3}:\d{1,5}$/;
async function loadChart(tb) {
  const box = tb.querySelector(".f-chart");
  const address = tb.dataset.address;
  if (!ADDRESS.test(address) || Date.now() - Number(box.dataset.fetched || 0) < 6e4) return;
  box.dataset.fetched = Date.now();
  if (!box.firstChild) box.textContent = "Loading history\u2026";
  try {
    const response = await fetch("servers/" + address + ".json", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    const history = await response.json();
    const samples = history.samples || [];
    const week = samples.length > 0 && now - samples[0].at > DAY;
    box.textContent = "";
    box.appendChild(el("p", "f-uptime",
        "Uptime " + Number(history.uptime_percent).toFixed(1) + "%" +
        (history.uptime_since ? " over the last " + spanText(now - history.uptime_since) : "")));
    box.appendChild(chart(week ? "Players, last 7 days" : "Players, last 24 hours",
        samples, week ? WEEK : DAY, 15 * 6e4,
        week ? ["-7 d", "-6 d", "-5 d", "-4 d", "-3 d", "-2 d", "-1 d", "now"]
             : ["-24 h", "-18 h", "-12 h", "-6 h", "now"],
        Number(tb.dataset.players) || 0));
  } catch (e) {
    box.textContent = "No history: " + e.message;
    box.dataset.fetched = 0;
  }
}

function fill(tb, s) {
  tb.dataset.players = s.numplayers;
  tb.dataset.ping = s.ping;
  tb.dataset.seen = s.last_seen_s;
  set(tb, ".c-name a", s.hostname || s.name || s.address);
  set(tb, ".c-map", s.mapname);
  set(tb, ".c-gametype", s.gametype);
  set(tb, ".c-players", s.numplayers + "/" + s.maxplayers);
  set(tb, ".c-ping", s.ping < 0 ? "\u2014" : s.ping);
  set(tb, ".c-seen", seenText(s.last_seen_s));
  set(tb, ".c-address", s.address);
  set(tb, ".f-address", s.address);
  set(tb, ".f-ping", s.ping < 0 ? "\u2014" : s.ping + " ms");
  set(tb, ".f-gametype", s.gametype);
  set(tb, ".f-seen", seenText(s.last_seen_s));
  set(tb, ".f-known", (s.known_by || []).map((k) => KNOWN[k] || k).join(", "));
  const players = s.players || [];
  set(tb, ".f-count", s.numplayers === 0 && players.length === 0 ? "No players."
      : "Players: " + s.numplayers + " of " + s.maxplayers);
  tb.querySelector("table.players").hidden = players.length === 0;
  const body = tb.querySelector(".f-players");
  body.textContent = "";
  for (const p of players) {
    const row = body.appendChild(el("tr"));
    row.appendChild(el("td", "p-name", p.name));
    row.appendChild(el("td", "num", String(p.score)));
    row.appendChild(el("td", "num", p.ping + " ms"));
  }
}
function place(tb) {
  if (sortKey) {
    for (const other of list.tBodies) {
      if (other !== tb && compare(tb, other) < 0) { list.insertBefore(tb, other); return; }
    }
  }
  list.appendChild(tb);
}

function localTime(ms) {
  const d = new Date(ms);
  const clock = d.toLocaleTimeString([], {hour: "2-digit", minute: "2-digit"});
  if (new Date(now).toDateString() === d.toDateString()) return clock;
  return d.toLocaleDateString([], {day: "numeric", month: "short"}) + " " + clock;
}
function localizeTimes(root) {
  for (const t of root.querySelectorAll("time[data-since]")) {
    t.textContent = localTime(Number(t.dataset.since));
  }
}
function silentSummary(down, fresh) {
  let text = down === 0 ? "Every listed server answers."
      : plural(down, "server") + " not answering.";
  if (fresh > 0) text += " " + fresh + " new, not answered yet.";
  return text;
}
function renderSilent(candidates) {
  const silent = candidates.filter((c) => c.state !== "new");
  const down = silent.concat(candidates.filter((c) => c.state === "new"));
  set(document, "#silent-summary", silentSummary(silent.length, down.length - silent.length));
  const ul = document.getElementById("silent-list");
  ul.textContent = "";
  for (const c of down.slice(0, NAMED)) {
    const li = ul.appendChild(el("li"));
    li.dataset.address = c.address;
    const name = c.name || c.hostname;
    if (name && name !== c.address) {
      li.appendChild(el("span", "down-name", name));
      li.append(" ");
    }
    li.appendChild(el("span", "down-address", c.address));
    li.append(" ");
    const since = li.appendChild(el("span", "down-since",
        c.state === "new" ? "not answered yet, known since " : "not answering since "));
    const time = since.appendChild(el("time"));
    time.dataset.since = c.since;
    since.append(" (" + spanText(now - c.since) + ")");
    if (c.state === "live") li.appendChild(el("span", "still", ", still listed"));
    if (c.refused_replies)
      li.appendChild(el("span", "refused",
                        "; what it sends is refused: " + c.refused_replies));
  }
  const more = document.getElementById("silent-more");
  more.hidden = down.length <= NAMED;
  more.textContent = "and " + (down.length - NAMED) + " more";
  localizeTimes(ul);
}

function filter() {
  const q = search.value.trim().toLocaleLowerCase();
  for (const tb of rows.values()) {
    let text = tb.querySelector(".c-name").textContent + "\n" +
        tb.querySelector(".c-map").textContent;
    for (const td of tb.querySelectorAll(".p-name")) text += "\n" + td.textContent;
    tb.hidden = q !== "" && !text.toLocaleLowerCase().includes(q);
  }
}
search.hidden = false;
search.addEventListener("input", filter);

// Rows stay where they are; a new server goes where the visitor's sort
// puts it, or last.
function update(data) {
  now = Number(data.now) || Date.now();
  const listed = new Set();
  const arrived = [];
  let players = 0;
  for (const s of data.servers) {
    players += s.numplayers;
    listed.add(s.address);
    let tb = rows.get(s.address);
    if (!tb) {
      tb = template.content.firstElementChild.cloneNode(true);
      tb.dataset.address = s.address;
      tb.querySelector(".c-name a").setAttribute("href", "#d-" + s.address);
      tb.querySelector("tr.detail").id = "d-" + s.address;
      rows.set(s.address, tb);
      arrived.push(tb);
    }
    fill(tb, s);
  }
  for (const [address, tb] of rows) {
    if (!listed.has(address)) { tb.remove(); rows.delete(address); }
  }
  // Placed once every row shows its new numbers.
  for (const tb of arrived) place(tb);
  set(document, "#counts", plural(data.servers.length, "server") + " live of " +
      data.candidates + " known, " + plural(players, "player"));
  set(document, "#updated", "; updated " + new Date().toLocaleTimeString());
  // The charts' "now" is the header's figure.
  for (const n of document.querySelectorAll("#charts .now")) n.textContent = players;
  document.getElementById("none").hidden = data.servers.length > 0;
  renderSilent(data.not_answering || []);
  filter();
  for (const tb of rows.values()) if (tb.classList.contains("open")) loadChart(tb);
}
async function refresh() {
  try {
    const response = await fetch("servers.json", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    update(await response.json());
  } catch (e) {
    set(document, "#updated", "; the master did not answer (" + e.message + ")");
  }
}

localizeTimes(document);
// A link may open a server: #open=ADDRESS, or its details' own #d-ADDRESS.
let hash = "";
try { hash = decodeURIComponent(location.hash.slice(1)); } catch (e) { /* not a link of ours */ }
const linked = hash.startsWith("open=") ? hash.slice(5) : hash.startsWith("d-") ? hash.slice(2) : "";
if (rows.has(linked)) {
  toggle(rows.get(linked), true);
  if (hash.startsWith("d-")) history.replaceState(null, "", location.pathname + location.search);
}
setInterval(refresh, 5000);
})();
)JS";

}  // namespace ms_master
