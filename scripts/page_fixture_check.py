"""The status page, rendered for fixture data, in a real chromium: at
desktop and phone widths, with scripts on and off, sorted, searched,
refreshed. Run by scripts/page_fixture_test.sh, which serves the page.

usage: page_fixture_check.py URL SITE_FOLDER SCREENSHOT_FOLDER PROFILE_FOLDER
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

DAY_MS = 24 * 3600 * 1000
WEEK_MS = 7 * DAY_MS

ROWS = "Array.from(document.querySelectorAll('#list > tbody.server'))"
ORDER = ROWS + ".map((t) => t.dataset.address)"
SHOWN = ROWS + ".filter((t) => !t.hidden).map((t) => t.dataset.address)"
PLAYERS = ROWS + ".map((t) => Number(t.dataset.players))"
SHOWN_HEADERS = ("Array.from(document.querySelectorAll('#list > thead th'))"
                 ".filter((th) => getComputedStyle(th).display !== 'none')"
                 ".map((th) => th.dataset.key)")


def points(selector):
    """JS: the sample points drawn in a chart: polyline vertices and dots."""
    return (f"(() => {{ const f = document.querySelector({json.dumps(selector)});"
            " if (!f) return -1;"
            " let n = f.querySelectorAll('line.sample').length;"
            " for (const p of f.querySelectorAll('polyline.samples'))"
            " n += p.points.numberOfItems; return n; })()")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
            print("ok: " + what)
        else:
            self.failed += 1
            print(f"FAILED: {what} {detail}")

    def equal(self, what, got, expected):
        self.check(what, got == expected, f"(got {got!r}, expected {expected!r})")


def served_chart_points(site, address, now_ms):
    """How many samples a server's own chart should draw."""
    with open(os.path.join(site, "servers", address + ".json")) as f:
        samples = json.load(f)["samples"]
    window = WEEK_MS if samples and now_ms - samples[0]["at"] > DAY_MS else DAY_MS
    return sum(1 for s in samples if now_ms - window <= s["at"] <= now_ms)


def check_silent(c, page, expect, how):
    text = page.evaluate("document.getElementById('silent').innerText")
    c.equal(f"{how}: three silent and two new servers named",
            page.evaluate("document.querySelectorAll('#silent-list li').length"), 5)
    for dead in expect["dead"]:
        named = dead["address"] in text and dead["name"] in text
        c.check(f"{how}: names {dead['name'] or dead['address']}", named, text)
    c.check(f"{how}: counts the new", "2 new, not answered yet" in text, text)
    c.check(f"{how}: says since when", text.count("not answering since") == 3, text)
    c.check(f"{how}: says the new never answered",
            text.count("not answered yet, known since") == 2, text)


def check_charts(c, page, expect, how):
    c.equal(f"{how}: the 7-day chart has a point per sample",
            page.evaluate(points("#chart-week")), expect["week_samples"])
    c.equal(f"{how}: the 24-hour chart has a point per sample",
            page.evaluate(points("#chart-day")), expect["day_samples"])
    players = page.evaluate(
        "Array.from(document.querySelectorAll('#list > tbody'))"
        ".reduce((n, tb) => n + Number(tb.dataset.players), 0)")
    c.check(f"{how}: the header counts the players the list shows",
            page.evaluate("document.getElementById('counts').textContent")
            .endswith((f" {players} players", f" {players} player")),
            page.evaluate("document.getElementById('counts').textContent"))
    c.equal(f"{how}: both charts' now is the header's figure",
            page.evaluate("Array.from(document.querySelectorAll('#charts .now'))"
                          ".map((n) => Number(n.textContent))"), [players, players])


def swap_servers_json(site, source):
    """servers.json becomes source's copy, at once (no half-written file)."""
    temporary = os.path.join(site, "servers.json.new")
    shutil.copyfile(os.path.join(site, source), temporary)
    os.replace(temporary, os.path.join(site, "servers.json"))


def main():
    url, site, shots, profile = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    with open(os.path.join(site, "expect.json")) as f:
        expect = json.load(f)
    with open(os.path.join(site, "servers.json")) as f:
        first = json.load(f)
    with open(os.path.join(site, "servers-next.json")) as f:
        later = json.load(f)
    shutil.copyfile(os.path.join(site, "servers.json"), os.path.join(site, "servers-first.json"))
    c = Checks()

    with cdp.Browser(profile) as browser:
        page = browser.new_page()

        # Desktop: the table as it always was, every column.
        page.set_width(1280, 900)
        page.navigate(url)
        c.equal("desktop: the rows in the master's order", page.evaluate(ORDER), expect["order"])
        c.equal("desktop: every column shown", page.evaluate(SHOWN_HEADERS),
                ["name", "map", "gametype", "players", "ping", "seen", "address"])
        summary = page.evaluate("document.getElementById('summary').textContent")
        c.check("desktop: the summary line", expect["summary"] in summary, summary)
        c.equal("a name with a script in it did not run", page.evaluate("document.title"),
                "Game servers")
        c.check("a name with a script in it reads as text", page.evaluate(
            "Array.from(document.querySelectorAll('.c-name')).some((td) =>"
            " td.textContent === \"<script>document.title='owned'</script>\")"))
        c.equal("a player named with markup made no element",
                page.evaluate("document.images.length"), 0)
        c.check("Latin-1 bytes read as text", page.evaluate(
            "Array.from(document.querySelectorAll('.c-name')).some((td) =>"
            " td.textContent.startsWith('Caf\u00e9 \u201cLatin\u201d'))"))
        c.check("desktop: nothing wider than the window",
                page.evaluate("document.documentElement.scrollWidth") <= 1280)
        check_silent(c, page, expect, "desktop")
        check_charts(c, page, expect, "desktop")
        page.screenshot(os.path.join(shots, "desktop-1280.png"))
        page.screenshot(os.path.join(shots, "desktop-1280-full.png"), full_page=True)

        # A click on a row opens its details, with the server's own chart.
        busy = next(s for s in first["servers"] if s["players"])
        page.click(f"tbody[data-address='{busy['address']}'] td.c-map")
        opened = f"tbody[data-address='{busy['address']}']"
        c.check("desktop: a click opens the server's details", page.wait_for(
            f"document.querySelector(\"{opened} tr.detail\").offsetHeight > 0"))
        page.wait_for(f"document.querySelector(\"{opened} .f-chart svg\")")
        c.equal("the server's own chart has a point per sample",
                page.evaluate(points(f"{opened} .f-chart")),
                served_chart_points(site, busy["address"], first["now"]))
        detail = page.evaluate(f"document.querySelector(\"{opened} tr.detail\").innerText")
        c.check("the details name the players", busy["players"][0]["name"] in detail, detail)
        c.check("the details give the uptime", "Uptime " in detail, detail)
        page.evaluate(f"document.querySelector(\"{opened}\").scrollIntoView()")
        page.screenshot(os.path.join(shots, "desktop-1280-details.png"))

        # Sorting by a header; a refresh keeps the visitor's order.
        c.check("unsorted, the list says in which order it is",
                page.evaluate("document.getElementById('order').textContent")
                .startswith("Not sorted: in the master's order"))
        page.click("th[data-key='players'] button")
        players = page.evaluate(PLAYERS)
        c.check("a click on Players sorts by players, most first",
                players == sorted(players, reverse=True), players)
        c.equal("the sorted column is marked",
                page.evaluate("[document.querySelector(\"th[data-key='players']\")"
                              ".getAttribute('aria-sort'), getComputedStyle("
                              "document.querySelector(\"th[data-key='players'] button\"),"
                              " '::after').content]"),
                ["descending", '" \u25bc"'])
        c.check("the list says how it is sorted",
                page.evaluate("document.getElementById('order').textContent")
                .startswith("Sorted by Players, descending"),
                page.evaluate("document.getElementById('order').textContent"))
        page.click("th[data-key='players'] button")
        players = page.evaluate(PLAYERS)
        c.check("a second click reverses it", players == sorted(players), players)
        page.click("th[data-key='players'] button")
        sorted_order = page.evaluate(ORDER)
        c.check("the master's order is not the sorted one (else nothing is shown)",
                sorted_order != expect["order"])
        c.check("the next master order differs from the first",
                [s["address"] for s in later["servers"]] != expect["order"])
        swap_servers_json(site, "servers-next.json")
        page.wait_for(f"!document.querySelector(\"tbody[data-address='{expect['gone']}']\")"
                      f" && document.querySelector(\"tbody[data-address='{expect['arrived']}']\")",
                      timeout_s=12)
        after = page.evaluate(ORDER)
        c.equal("after a refresh the rows keep the visitor's order",
                [a for a in after if a != expect["arrived"]],
                [a for a in sorted_order if a != expect["gone"]])
        at = after.index(expect["arrived"])
        arrived = next(s for s in later["servers"] if s["address"] == expect["arrived"])
        shown = page.evaluate(PLAYERS)
        c.check("a new server goes where the sort puts it",
                (at == len(after) - 1 or shown[at + 1] < arrived["numplayers"])
                and shown[at] == arrived["numplayers"], (at, shown))
        moved = later["servers"][0]
        c.equal("a refresh shows the new numbers", page.evaluate(
            f"document.querySelector(\"tbody[data-address='{moved['address']}'] .c-players\")"
            ".textContent"), f"{moved['numplayers']}/{moved['maxplayers']}")
        c.check("the refresh kept the details open", page.evaluate(
            f"document.querySelector(\"{opened}\").classList.contains('open')"))

        # Without a sort, a refresh leaves the rows where they were.
        swap_servers_json(site, "servers-first.json")
        page.navigate(url)
        swap_servers_json(site, "servers-next.json")
        page.wait_for(f"document.querySelector(\"tbody[data-address='{expect['arrived']}']\")",
                      timeout_s=12)
        c.equal("without a sort a refresh keeps the rows' order, new ones last",
                page.evaluate(ORDER),
                [a for a in expect["order"] if a != expect["gone"]] + [expect["arrived"]])
        swap_servers_json(site, "servers-first.json")

        # A phone: name, players and map without sideways scrolling.
        page.set_width(390, 844, mobile=True, scale=2)
        page.navigate(url)
        c.check("phone: no horizontal overflow at 390 px",
                page.evaluate("document.documentElement.scrollWidth") <= 390,
                page.evaluate("document.documentElement.scrollWidth"))
        c.equal("phone: name, map and players shown", page.evaluate(SHOWN_HEADERS),
                ["name", "map", "players"])
        c.check("phone: every shown cell within the screen", page.evaluate(
            "Array.from(document.querySelectorAll('#list > tbody > tr.row > td'))"
            ".filter((td) => getComputedStyle(td).display !== 'none')"
            ".every((td) => td.getBoundingClientRect().right <= 390)"))
        check_silent(c, page, expect, "phone")
        check_charts(c, page, expect, "phone")
        page.screenshot(os.path.join(shots, "phone-390.png"))
        page.screenshot(os.path.join(shots, "phone-390-full.png"), full_page=True)
        page.evaluate("document.getElementById('silent').scrollIntoView()")
        page.screenshot(os.path.join(shots, "phone-390-silent-and-charts.png"))
        long_name = next(s for s in first["servers"] if s["hostname"] == "W" * 63)
        tapped = f"tbody[data-address='{long_name['address']}']"
        page.click(f"{tapped} td.c-name")
        page.wait_for(f"document.querySelector(\"{tapped} .f-chart svg\")")
        detail = page.evaluate(f"document.querySelector(\"{tapped} tr.detail\").innerText")
        c.check("phone: a tap shows the address, ping, game type, last seen",
                all(word in detail for word in
                    (long_name["address"], "Ping", long_name["gametype"], "Last seen")),
                detail)
        name_width = page.evaluate(
            f"document.querySelector(\"{tapped} td.c-name\").getBoundingClientRect().width")
        c.check("phone: an opened row keeps the name column wide", name_width >= 150,
                name_width)
        c.check("phone: no horizontal overflow with details open",
                page.evaluate("document.documentElement.scrollWidth") <= 390,
                page.evaluate("document.documentElement.scrollWidth"))
        page.evaluate(f"window.scrollTo(0, document.querySelector(\"{tapped}\")"
                      ".getBoundingClientRect().top + window.scrollY - 8)")
        page.screenshot(os.path.join(shots, "phone-390-details.png"))

        # The search box filters by server, map and player names.
        player = next(s for s in first["servers"] if len(s["players"]) > 2)["players"][2]["name"]
        page.click("#search")
        page.type_text(player)
        wanted = [s["address"] for s in first["servers"]
                  if player.lower() in "\n".join([s["hostname"], s["mapname"]] +
                                                 [p["name"] for p in s["players"]]).lower()]
        c.check("the search finds the server of a player",
                page.evaluate(SHOWN) and
                sorted(page.evaluate(SHOWN)) == sorted(wanted), page.evaluate(SHOWN))
        page.evaluate("(() => { const s = document.getElementById('search');"
                      " s.value = 'ctf_twin'; s.dispatchEvent(new Event('input')); })()")
        wanted = [s["address"] for s in first["servers"] if "ctf_twin" in s["mapname"]]
        c.equal("the search finds servers by map", sorted(page.evaluate(SHOWN)), sorted(wanted))

        # Scripts off: everything is in the HTML.
        page.set_scripts(False)
        page.set_width(1280, 900)
        page.navigate(url)
        c.check("scripts off: the script did not run (search box hidden)",
                page.evaluate("document.getElementById('search').hidden") is True)
        c.equal("scripts off: the rows are there", page.evaluate(ORDER), expect["order"])
        summary = page.evaluate("document.getElementById('summary').textContent")
        c.check("scripts off: the summary line", expect["summary"] in summary, summary)
        check_silent(c, page, expect, "scripts off")
        check_charts(c, page, expect, "scripts off")
        page.navigate("about:blank")  # else only the fragment changes: no load
        page.navigate(f"{url}#d-{busy['address']}")
        c.check("scripts off: a server's link opens its details", page.evaluate(
            f"getComputedStyle(document.getElementById('d-{busy['address']}')).display"
            " === 'table-row'"))
        page.screenshot(os.path.join(shots, "nojs-1280.png"))
        page.set_scripts(True)

    print(f"page fixture: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
