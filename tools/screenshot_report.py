"""Saves a screenshot of the page that a call wrote, as headless Chromium shows it.

    .venv/bin/python tools/screenshot_report.py quenth_files/report.html docs/report.png \\
        [--width 1280] [--height 1600] [--steps] [--scroll SELECTOR]

--steps opens every prototype's strip of logged steps first; --scroll starts the view at
the first element that SELECTOR names (say "#prototypes").
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless_chromium  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page", type=Path)
    parser.add_argument("png", type=Path)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=1600)
    parser.add_argument("--steps", action="store_true")
    parser.add_argument("--scroll")
    options = parser.parse_args()
    why = headless_chromium.missing()
    if why:
        sys.exit(why)
    driver = headless_chromium.start(options.width, options.height)
    try:
        driver.get(options.page.resolve().as_uri())
        if options.steps:
            driver.execute_script(
                "for (const d of document.querySelectorAll('details.steps')) d.open = true;")
        if options.scroll:
            driver.execute_script("document.querySelector(arguments[0]).scrollIntoView();",
                                  options.scroll)
        headless_chromium.load_every_image(driver)
        time.sleep(0.2)  # the last images' paint
        options.png.parent.mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(options.png))
    finally:
        driver.quit()
    print(options.png)


if __name__ == "__main__":
    main()
