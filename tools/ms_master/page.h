// The status page: one HTML file with its script inline, no external
// assets, so it works where the master has no internet.
#pragma once

namespace ms_master {

// The script fetches servers.json, relative to the page's own path, every 5 seconds without the
// browser cache, and rebuilds the whole table from each answer. Expanded player rows are kept by
// server address in a set that outlives refreshes, so a click toggles one and re-renders from the
// same data without fetching; #open=ADDRESS in the link opens one on load. Cells are filled
// through textContent. The summary sums numplayers: three live servers with 2, 0 and 5 players
// read "3 servers live of N known, 7 players". A failed fetch or parse rewrites only the summary
// and leaves the last table.
inline constexpr char kStatusPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Game servers</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
#summary { color: #555; margin-bottom: 1em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.3em 0.6em; border-bottom: 1px solid #ddd; }
th { background: #f3f3f3; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.server { cursor: pointer; }
tr.server:hover { background: #f7f9ff; }
tr.players td { background: #fafafa; padding-left: 2em; }
.empty { color: #888; }
</style>
</head>
<body>
<h1>Game servers</h1>
<div id="summary">Loading&hellip;</div>
<table>
<thead><tr><th>Name</th><th>Map</th><th>Game type</th><th>Players</th>
<th>Ping (ms)</th><th>Last seen</th><th>Address</th></tr></thead>
<tbody id="servers"></tbody>
</table>
<script>
"use strict";
// Servers whose players are shown; a link may name one: #open=ADDRESS.
const open = new Set();
const linked = /^#open=(.+)$/.exec(location.hash);
if (linked) open.add(decodeURIComponent(linked[1]));
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function ago(seconds) {
  return seconds < 1 ? "just now" : Math.round(seconds) + " s ago";
}
function render(data) {
  const body = document.getElementById("servers");
  body.textContent = "";
  let players = 0;
  for (const s of data.servers) {
    players += s.numplayers;
    const row = document.createElement("tr");
    row.className = "server";
    row.dataset.address = s.address;
    cell(row, s.hostname);
    cell(row, s.mapname);
    cell(row, s.gametype);
    cell(row, s.numplayers + "/" + s.maxplayers, "num");
    cell(row, s.ping, "num");
    cell(row, ago(s.last_seen_s), "num");
    cell(row, s.address);
    row.addEventListener("click", () => {
      if (open.has(s.address)) open.delete(s.address); else open.add(s.address);
      render(data);
    });
    body.appendChild(row);
    if (!open.has(s.address)) continue;
    const list = document.createElement("tr");
    list.className = "players";
    const td = document.createElement("td");
    td.colSpan = 7;
    if (s.players.length === 0) {
      td.textContent = "No players.";
      td.className = "empty";
    } else {
      td.textContent = "Players: " + s.players.map(
          p => p.name + " (score " + p.score + ", ping " + p.ping + ")").join(", ");
    }
    list.appendChild(td);
    body.appendChild(list);
  }
  document.getElementById("summary").textContent =
      data.servers.length + " servers live of " + data.candidates +
      " known, " + players + " players; updated " +
      new Date().toLocaleTimeString();
}
async function refresh() {
  try {
    const response = await fetch("servers.json", { cache: "no-store" });
    render(await response.json());
  } catch (e) {
    document.getElementById("summary").textContent =
        "The master did not answer: " + e;
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)HTML";

}  // namespace ms_master
