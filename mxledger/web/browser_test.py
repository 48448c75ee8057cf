#!/usr/bin/env python3
"""mxledger-web in a real browser: Debian's chromium, headless, driven by
selenium through chromium-driver. Types a search, opens the message, reads
its reason; checks that a message-id holding a script shows as text and
runs nothing; draws the overview. Screenshots of the three pages go to the
folder given.

    browser_test.py BASE_URL SCREENSHOT_FOLDER
"""
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", "--user-data-dir=" + profile):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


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


def main(base, shots):
    with tempfile.TemporaryDirectory() as profile:
        d = browser(profile)
        try:
            d.get(base + "/")
            box = d.find_element(By.NAME, "q")
            box.send_keys("user02.test@uhu-banane.com")
            d.find_element(By.CSS_SELECTOR, "form button").click()
            arrived(d, "q=user02.test", "#messages")
            rows = d.find_elements(By.CSS_SELECTOR, "#messages tr")
            expect(len(rows) >= 2, "the search found no message")
            expect(rows[1].find_element(By.CSS_SELECTOR, "td.bounced").text == "bounced",
                   "the message is not shown bounced")
            d.save_screenshot(shots + "/search.png")
            rows[1].find_element(By.TAG_NAME, "a").click()
            arrived(d, "/message/", "#attempts")
            reasons = [td.text for td in d.find_elements(By.CSS_SELECTOR, "#attempts td.reason")]
            expect(any("Host or domain name not found" in r for r in reasons),
                   "the reason is not on the message's page: %r" % reasons)
            d.save_screenshot(shots + "/message.png")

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

            d.get(base + "/overview")
            expect(len(d.find_elements(By.TAG_NAME, "svg")) == 2, "the overview draws no plots")
            expect(len(d.find_elements(By.CSS_SELECTOR, "svg rect")) > 0, "the plots have no bars")
            d.save_screenshot(shots + "/overview.png")
        finally:
            d.quit()
    print("browser checks passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
