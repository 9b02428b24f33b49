"""How long `ddhost ui`'s page takes to open in headless Chromium on loopback: the time from the
navigation's start to DOMContentLoaded, for a first load (empty cache) and for the loads that follow
(cache warm, a new navigation each time, as when the page is opened again), with the requests the
server saw for each, and where the time went: when the page's own answer had come, when it was parsed
(domInteractive), and which requests were made before DOMContentLoaded (over the network or from the
browser's cache).

    /usr/bin/python3 bench/ui_page_load.py --ddhost build/bin/ddhost [--runs 5]

Needs Debian's chromium, chromium-driver and python3-selenium (as tests/ui/browser_test.py does).
"""
import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

TIMING = """
const n = performance.getEntriesByType('navigation')[0];
const r = performance.getEntriesByType('resource');
const early = r.filter((e) => e.startTime < n.domContentLoadedEventStart);
return {dcl: n.domContentLoadedEventEnd - n.startTime,
        answered: n.responseEnd - n.startTime,
        parsed: n.domInteractive - n.startTime,
        early_fetched: early.filter((e) => e.transferSize > 0).map((e) => new URL(e.name).pathname),
        early_cached: early.filter((e) => e.transferSize === 0).length,
        load: n.loadEventEnd - n.startTime,
        fetched: r.filter((e) => e.transferSize > 0).length,
        cached: r.filter((e) => e.transferSize === 0 && e.decodedBodySize > 0).length,
        bytes: r.reduce((s, e) => s + e.transferSize, 0) + n.transferSize};
"""


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", "--window-size=1400,900"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def load(driver, url):
    driver.get("about:blank")
    driver.get(url)
    # Wait until the load event has ended, so that its time is known.
    for _ in range(200):
        t = driver.execute_script(TIMING)
        if t["load"] > 0:
            return t
        driver.implicitly_wait(0.05)
    return driver.execute_script(TIMING)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ddhost", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    server = subprocess.Popen([args.ddhost, "ui", "--lang", "en"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    url = None
    for _ in range(50):
        m = re.search(r"(http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32})", server.stdout.readline())
        if m:
            url = m.group(1)
            break
    if not url:
        server.kill()
        print("ddhost ui printed no address", file=sys.stderr)
        return 1
    try:
        first, again = [], []
        for _ in range(args.runs):
            with tempfile.TemporaryDirectory(prefix="ddhost-ui-bench-") as profile:
                driver = browser(profile)
                try:
                    first.append(load(driver, url))
                    for _ in range(3):
                        again.append(load(driver, url))
                finally:
                    driver.quit()
        for name, runs in (("first load", first), ("second load", again)):
            dcl = [r["dcl"] for r in runs]
            print(f"{name:12s}: DOMContentLoaded median {statistics.median(dcl):7.1f} ms "
                  f"(min {min(dcl):.1f}, max {max(dcl):.1f}, {len(dcl)} loads); "
                  f"files fetched {runs[-1]['fetched']}, from the cache {runs[-1]['cached']}, "
                  f"{runs[-1]['bytes']} bytes on the wire")
            early = runs[-1]["early_fetched"]
            print(f"{'':12s}  the page's answer at {statistics.median(r['answered'] for r in runs):.1f} ms, parsed at "
                  f"{statistics.median(r['parsed'] for r in runs):.1f} ms (medians); before DOMContentLoaded "
                  f"{len(early)} request{'' if len(early) == 1 else 's'} over the network{' (' + ', '.join(early) + ')' if early else ''}, "
                  f"{runs[-1]['early_cached']} from the cache")
    finally:
        server.terminate()
        server.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
