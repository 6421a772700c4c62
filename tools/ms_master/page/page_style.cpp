// The status page's style, inline in every page: no external assets, so
// the page works where the master has no internet.
#include "page/page_style.h"

namespace ms_master {

// The class rules follow what the page script does. tbody.open and tr.detail:target both show a
// server's detail row, so a #d-ADDRESS link opens it even without the script. Arrows follow the
// aria-sort attribute the script sets on the sorted header. The chart SVG stretches its viewBox to
// fit (preserveAspectRatio none), so lines use non-scaling-stroke to keep their width. Below 640px
// the .wide columns hide, and the fixed layout gives each visible column its own width.
const char kPageStyle[] = R"CSS(
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.4em; }
#summary { color: #555; margin: 0 0 1em; }
#search { width: 100%; max-width: 24em; box-sizing: border-box; font: inherit;
  padding: 0.3em 0.5em; margin: 0 0 0.6em; }
table.list { border-collapse: collapse; width: 100%; }
.list th, .list td { text-align: left; padding: 0.3em 0.6em;
  border-bottom: 1px solid #ddd; vertical-align: top; }
.list thead th { background: #f3f3f3; white-space: nowrap; }
.list th button { font: inherit; font-weight: bold; color: inherit; border: 0;
  background: none; padding: 0; cursor: pointer; }
.list caption { caption-side: top; text-align: left; color: #666;
  padding: 0 0 0.3em; }
.list th[aria-sort=ascending] button::after { content: " \25B2"; }
.list th[aria-sort=descending] button::after { content: " \25BC"; }
.list .num { text-align: right; font-variant-numeric: tabular-nums;
  white-space: nowrap; }
.c-name, .p-name, .down-name { overflow-wrap: anywhere; unicode-bidi: isolate; }
.c-map { overflow-wrap: break-word; unicode-bidi: isolate; }
.c-name a { color: inherit; text-decoration: none; }
tr.row { cursor: pointer; }
tr.row:hover, tbody.open tr.row { background: #f2f6ff; }
tr.detail { display: none; }
tr.detail:target, tbody.open tr.detail { display: table-row; }
.list tr.detail > td { background: #fafafa; padding: 0.6em 1em 1em; }
dl.facts { display: flex; flex-wrap: wrap; gap: 0.3em 1.5em; margin: 0 0 0.6em; }
dl.facts div { display: flex; gap: 0.4em; }
dl.facts dt { color: #666; }
dl.facts dd { margin: 0; }
.list table.players { border-collapse: collapse; margin: 0.2em 0 0.6em; }
.list table.players th, .list table.players td { border: 0; background: none;
  padding: 0.1em 1em 0.1em 0; font-weight: normal; }
.list table.players th { color: #666; }
.f-count { margin: 0.2em 0; }
.empty, .note { color: #888; }
#silent-list { padding-left: 1.2em; margin: 0.4em 0; }
#silent-list li { margin: 0.25em 0; overflow-wrap: anywhere; }
.down-address { color: #666; font-variant-numeric: tabular-nums; }
.still { color: #a15c00; }
.charts { display: grid; gap: 1em 2.5em;
  grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); }
figure.chart { margin: 0; min-width: 0; }
figcaption { font-weight: bold; margin-bottom: 0.4em; }
figcaption .peak { font-weight: normal; color: #666; }
.plot { position: relative; height: 140px; margin-left: 2.6em;
  border-left: 1px solid #bbb; border-bottom: 1px solid #bbb; }
.plot svg { display: block; width: 100%; height: 100%; overflow: visible; }
.plot .y { position: absolute; left: -2.8em; width: 2.4em; text-align: right;
  font-size: 0.75em; color: #666; transform: translateY(-50%); }
.xaxis { display: flex; justify-content: space-between; margin-left: 2.6em;
  font-size: 0.75em; color: #666; padding-top: 0.2em; }
svg .grid { stroke: #e6e6e6; stroke-width: 1; vector-effect: non-scaling-stroke; }
svg .samples { fill: none; stroke: #2a6fdb; stroke-width: 1.5;
  stroke-linejoin: round; vector-effect: non-scaling-stroke; }
svg .sample { stroke: #2a6fdb; stroke-width: 4; stroke-linecap: round;
  vector-effect: non-scaling-stroke; }
.f-chart { max-width: 40em; }
.f-uptime { margin: 0.4em 0; }
@media (max-width: 640px) {
  body { margin: 0.8em; font-size: 15px; }
  .wide { display: none; }
  /* Every shown column has its width: an opened row's cell spans the
     hidden columns too, and a column without one would share the width
     with them. A long map breaks. */
  table.list { table-layout: fixed; }
  .list th[data-key=name] { width: 55%; }
  .list th[data-key=map] { width: 28%; }
  .list th[data-key=players] { width: 17%; }
  .c-map { overflow-wrap: anywhere; }
  .list th, .list td { padding: 0.35em 0.4em; }
  .list tr.detail > td { padding: 0.5em 0.5em 0.8em; }
}
)CSS";

}  // namespace ms_master
