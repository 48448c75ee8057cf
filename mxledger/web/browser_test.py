#!/usr/bin/env python3
"""mxledger-web in a real browser: Debian's chromium, headless, driven by
selenium through chromium-driver. Types part of an address, opens the
message, reads its reason; follows the overview's count of a day's
bounces to their list with reasons; checks that times are the log's, with
the year; downloads the search as CSV and reads it back as the same rows;
checks that a message-id holding a script shows as text and runs nothing,
and that a formula stays text in the CSV. Over a fleet of MTAs, finds a
message once, opens its path and follows it to its first hop. Screenshots
of the pages go to the folder given.

    browser_test.py BASE_URL SCREENSHOT_FOLDER FLEET_URL
"""
import csv
import os
import re
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile, downloads):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--no-first-run", "--window-size=1400,900", "--user-data-dir=" + profile):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    d.execute_cdp_cmd("Page.setDownloadBehavior",
                      {"behavior": "allow", "downloadPath": downloads})
    return d


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def arrived(d, url_part, css):
    """Waits until the page that a click asked for has loaded."""
    WebDriverWait(d, 10).until(EC.url_contains(url_part))
    WebDriverWait(d, 10).until(EC.presence_of_element_located((By.CSS_SELECTOR, css)))


def no_alert(d):
    try:
        d.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


def downloaded(folder, name):
    """Waits until the browser has written `name` in `folder` whole."""
    path = os.path.join(folder, name)
    for _ in range(100):
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            return path
        time.sleep(0.1)
    raise AssertionError("the CSV was not downloaded: %r" % os.listdir(folder))


def read_csv(path):
    """The rows of a downloaded CSV; the file goes, for the next download."""
    with open(path, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f))
    os.remove(path)
    return lines


def table_rows(d):
    """The message table's rows as lists of cell texts, header left out."""
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in d.find_elements(By.CSS_SELECTOR, "#messages tr")[1:]]


STAMP = re.compile(r"^2026-\d\d-\d\d \d\d:\d\d:\d\d$")


def trace_rows(d):
    """The path's rows as lists of cell texts, header left out."""
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in d.find_elements(By.CSS_SELECTOR, "#trace tr")[1:]]


def check_fleet(d, fleet, shots):
    """A message that crossed three MTAs: one line, its path on its page,
    and the same path from its first hop's page."""
    d.get(fleet + "/")
    d.find_element(By.NAME, "q").send_keys("bob@remote.test")
    d.find_element(By.CSS_SELECTOR, "form button").click()
    arrived(d, "q=bob", "#messages")
    rows = [r for r in table_rows(d) if r[1] == "mx1 \u2192 hub \u2192 mx2"]
    expect(len(rows) == 1 and rows[0][5] == "delivered",
           "the message is not one delivered line: %r" % table_rows(d))
    d.find_element(By.XPATH, "//table[@id='messages']//tr[td[2]='mx1 \u2192 hub \u2192 mx2']//a"
                   ).click()
    arrived(d, "mta=mx2", "#trace")
    path = trace_rows(d)
    expect([r[1] for r in path] == ["mx1", "hub", "mx2", "outside the fleet"],
           "the path: %r" % path)
    expect([r[2] for r in path[:3]] == ["F1A", "F2A", "F3A"], "the queue IDs: %r" % path)
    expect("queued as F2A" in path[0][5] and "250 2.0.0 Ok" in path[2][5],
           "the hops' reasons: %r" % path)
    d.save_screenshot(shots + "/path.png")
    d.find_element(By.LINK_TEXT, "F1A").click()
    arrived(d, "mta=mx1", "#trace")
    expect(trace_rows(d) == path, "the first hop's path differs: %r" % trace_rows(d))


def main(base, shots, fleet):
    with tempfile.TemporaryDirectory() as profile, tempfile.TemporaryDirectory() as downloads:
        d = browser(profile, downloads)
        try:
            # Part of an address: its start, as a helpdesk remembers it.
            d.get(base + "/")
            box = d.find_element(By.NAME, "q")
            box.send_keys("user02.test@uhu-banane.c")
            d.find_element(By.CSS_SELECTOR, "form button").click()
            arrived(d, "q=user02.test", "#messages")
            rows = table_rows(d)
            expect(len(rows) >= 2, "the search found no message")
            expect(all(STAMP.match(r[0]) for r in rows),
                   "times are not the log's with the year: %r" % [r[0] for r in rows])
            expect(rows[0][4] == "bounced", "the message is not shown bounced: %r" % rows[0])
            expect(rows[0][5].startswith("5.4.4 Host or domain name not found"),
                   "the list gives no reason: %r" % rows[0])
            d.save_screenshot(shots + "/search.png")

            # The same search as CSV: the same rows, newest first.
            d.find_element(By.ID, "csv").click()
            lines = read_csv(downloaded(downloads, "delivery-log.csv"))
            expect(lines[0][:3] == ["time", "time_is", "sender"], "no CSV header: %r" % lines[0])
            # Time, sender, recipient, size, outcome, reason and the link's
            # message-id (or queue ID), as the page lists them.
            as_listed = [[l[0], l[2], l[3], l[4], l[5], l[6], l[7] or l[8]] for l in lines[1:]]
            expect(as_listed == rows,
                   "the CSV is not the page's rows: %r against %r" % (as_listed, rows))

            d.find_elements(By.CSS_SELECTOR, "#messages a")[0].click()
            arrived(d, "/message/", "#attempts")
            reasons = [td.text for td in d.find_elements(By.CSS_SELECTOR, "#attempts td.reason")]
            expect(any("Host or domain name not found" in r for r in reasons),
                   "the reason is not on the message's page: %r" % reasons)
            times = [tr.find_element(By.TAG_NAME, "td").text
                     for tr in d.find_elements(By.CSS_SELECTOR, "#attempts tr")[1:]]
            expect(all(STAMP.match(t) for t in times), "attempt times: %r" % times)
            d.save_screenshot(shots + "/message.png")

            # The overview's count of a day's bounces leads to them, with reasons.
            d.get(base + "/overview?day=2026-03-16&month=2026-03")
            d.find_element(By.CSS_SELECTOR, "#outcomes a[href*='outcome=bounced']").click()
            arrived(d, "outcome=bounced", "#messages")
            rows = table_rows(d)
            expect(rows and all(r[4] == "bounced" and r[5] for r in rows),
                   "the day's bounces are not listed with reasons: %r" % rows)

            d.get(base + "/?q=HX1")
            link = d.find_element(By.CSS_SELECTOR, "#messages a")
            expect(link.text == "<<script>alert(1)</script>@evil.test>",
                   "the message-id does not show as text: %r" % link.text)
            link.click()
            arrived(d, "/message/", "#attempts")
            reason = d.find_element(By.CSS_SELECTOR, "#attempts td.reason").text
            expect(reason.startswith("<b>greylisted</b> & \"come back\""),
                   "the reason does not show as text: %r" % reason)
            expect(no_alert(d), "a script from the log ran")

            # A formula in the log stays text in the CSV.
            d.get(base + "/?q=HX2")
            d.find_element(By.ID, "csv").click()
            lines = read_csv(downloaded(downloads, "delivery-log.csv"))
            expect(lines[1][2] == "'=cmd|calc@evil.test", "the formula: %r" % lines[1])

            d.get(base + "/overview?day=2026-03-16&month=2026-03")
            expect(len(d.find_elements(By.TAG_NAME, "svg")) == 2, "the overview draws no plots")
            expect(len(d.find_elements(By.CSS_SELECTOR, "svg rect")) > 0, "the plots have no bars")
            d.save_screenshot(shots + "/overview.png")

            check_fleet(d, fleet, shots)
        finally:
            d.quit()
    print("browser checks passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
