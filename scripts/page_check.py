#!/usr/bin/env python3
"""The real master's status page in chromium, at 1280 and 390 px wide.

usage: page_check.py URL DEAD_ADDRESSES(comma) SCREENSHOT_FOLDER PROFILE
Prints one line per check; exits 1 when one failed.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

ROWS = "document.querySelectorAll('#servers tbody.server, tbody.server').length"
POINTS = ("(() => { let n = 0; const c = document.querySelector('#chart-day');"
          " if (!c) return -1;"
          " n += c.querySelectorAll('line.sample').length;"
          " for (const p of c.querySelectorAll('polyline.samples'))"
          "   n += p.points.numberOfItems; return n; })()")


def main():
    url, dead, shots, profile = sys.argv[1:5]
    dead = [d for d in dead.split(",") if d]
    os.makedirs(shots, exist_ok=True)
    failed = 0

    def check(what, ok, detail=""):
        nonlocal failed
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else f" ({detail})"))
        failed += 0 if ok else 1

    with cdp.Browser(profile) as browser:
        page = browser.new_page()
        for width in (1280, 390):
            page.set_width(width, 900, mobile=width < 500)
            page.navigate(url)
            page.wait_for(ROWS + " > 0")
            scroll = page.evaluate("document.documentElement.scrollWidth")
            check(f"{width} px: nothing wider than the window", scroll <= width, scroll)
            silent = page.evaluate(
                "(document.getElementById('silent') || {}).textContent || ''")
            for address in dead:
                check(f"{width} px: the not-answering section names {address}",
                      address in silent, silent[:300])
            check(f"{width} px: the chart draws the minute recorded so far",
                  page.evaluate(POINTS) >= 1, page.evaluate(POINTS))
            page.screenshot(os.path.join(shots, f"master-{width}.png"), full_page=True)
        # The page is rendered by the master: without scripts the rows are there.
        page.set_scripts(False)
        page.set_width(1280, 900)
        page.navigate(url)
        check("without JavaScript the table has its rows", page.evaluate(ROWS) > 0,
              page.evaluate(ROWS))
        page.screenshot(os.path.join(shots, "master-nojs-1280.png"))
    print(f"page (browser): {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
