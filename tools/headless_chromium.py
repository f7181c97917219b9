"""Headless Chromium, driven by Selenium, for looking at the page that a call writes
(quenth_files/report.html) as a person's browser shows it: Debian's `chromium` and
`chromium-driver` packages (setup.sh installs them). The tests, the benchmark and the
screenshot script share it.

    driver = start()
    driver.get(Path("quenth_files/report.html").resolve().as_uri())
    requested_urls(driver), console_errors(driver), load_every_image(driver)
"""

import json
import os
import shutil
import time

CHROMIUM = os.environ.get("QUENTHOR_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = (os.environ.get("QUENTHOR_CHROMEDRIVER") or shutil.which("chromedriver")
                or "/usr/bin/chromedriver")


def missing():
    """Why the browser cannot start here (what to install), or None."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return (f"{path} is missing: install Debian's {package} package (setup.sh does, "
                    f"as root), or set QUENTHOR_CHROMIUM and QUENTHOR_CHROMEDRIVER")
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is missing: pip install -r requirements.txt"
    return None


def start(width=1280, height=900):
    """A headless Chromium window of the given size, keeping its console and its
    network events for `console_errors` and `requested_urls`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    arguments = ["--headless=new", "--disable-dev-shm-usage", "--disable-gpu",
                 f"--window-size={width},{height}", "--hide-scrollbars"]
    # Chromium's sandbox does not run as root.
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")
    for argument in arguments:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def requested_urls(driver):
    """Every URL that the pages opened since the last call asked for (each read empties
    the log)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def console_errors(driver):
    """The errors on the browser's console since the last call (each read empties it):
    script errors, resources that failed to load."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def load_every_image(driver, timeout=60):
    """Opens every folded part of the page and makes every lazily loaded image load, then
    waits until each has loaded or failed; returns (src, loaded, natural width) of each."""
    driver.execute_script("""
        for (const details of document.querySelectorAll("details")) details.open = true;
        for (const image of document.images) image.loading = "eager";
    """)
    deadline = time.monotonic() + timeout
    while True:
        images = driver.execute_script(
            "return Array.from(document.images, (i) => [i.src, i.complete, i.naturalWidth]);")
        if all(complete for _, complete, _ in images) or time.monotonic() > deadline:
            return images
        time.sleep(0.1)
