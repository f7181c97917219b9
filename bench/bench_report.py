"""The page about a call, quenth_files/report.html, at 1,000 targets: what writing it costs
the call, how large it is, and how fast headless Chromium opens and searches it.

1. The call's cost: 1,000 targets of a 1,000-class model (--model small: a small CNN at
   32 px; --model resnet18: torchvision's ResNet-18 at 224 px, random weights), 5 steps,
   batch_size 8 (125 batches, so 125 rewrites and the last), no isolation, verbose 1,
   the dashboard and W&B off, with the page and without it (the engine's `_report_page`
   switch), alternating round by round, each call in a fresh process (after one that is
   not counted, which reads the libraries from disk). Medians of the call's time and
   their ratio; and, measured inside the calls with the page (engine._report_costs), the
   seconds that the page took on the call's thread (the batches' images gathered, the
   changed articles made, the page handed to its writer, and the last page waited for)
   and on its writer's thread (the articles that changed rendered, the page put together
   and written, the heat map drawn), with the pages written and given up.
2. The page of the last call with it: its size (the page and its heat map; the call's own
   PNG files not counted) and, over --loads navigations of headless Chromium, the time from
   the navigation's start to the articles parsed (DOM interactive), to the first paint and
   to the load event; then the time a search takes to filter the 1,000 articles (in the
   page's own clock, from the keystroke's event to the filtered articles).

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_report.py \\
        [--rounds 3] [--model small] [--threads 4] [--loads 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import headless_chromium  # noqa: E402

TARGETS = 1000
STEPS = 5

# One call, in the process that runs this file with --call: prints its figures as JSON.
CALL = """
import json, os, sys, time
plan = json.loads(sys.argv[1])
import torch, torchvision
torch.set_num_threads(plan["threads"])
from quenthor import engine, labelsets
torch.manual_seed(0)
classes = list(labelsets.imagenet)
if plan["model"] == "resnet18":
    model, size = torchvision.models.resnet18(num_classes=len(classes)), 224
else:
    size = 32
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 32, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(32, 64, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(64, 128, 3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(128, len(classes)))
model.eval()
for parameter in model.parameters():
    parameter.requires_grad_(False)
engine._report_page = plan["page"]
config = {"quenth_api_key": "bench", "quenth_logging": False, "input_dim": [3, size, size],
          "max_steps": plan["steps"], "isolation": False, "batch_size": 8, "verbose": 1}
started = time.perf_counter()
engine.generate("bench-report", model, classes, config, list(range(plan["targets"])),
                device="cpu", mode="pt")
seconds = time.perf_counter() - started
page = sum(p.stat().st_size for p in __import__("pathlib").Path("quenth_files").glob("report*"))
print(json.dumps({"seconds": seconds, "page_bytes": page, "costs": engine._report_costs}))
"""


def run_call(plan, folder):
    folder.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    # The call runs in a folder of its own: a relative PYTHONPATH (build/dev-NAME/stage)
    # must still name this build.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p)
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    done = subprocess.run([sys.executable, "-c", CALL, json.dumps(plan)], cwd=folder, env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"the call failed:\n{done.stderr[-3000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    if (figures["page_bytes"] > 0) != plan["page"]:
        sys.exit(f"a call {'with' if plan['page'] else 'without'} the page wrote "
                 f"{figures['page_bytes']} bytes of it: is this build on PYTHONPATH?")
    return figures


LOAD = """
const n = performance.getEntriesByType("navigation")[0];
const paint = performance.getEntriesByType("paint")
    .find((p) => p.name === "first-contentful-paint");
return {interactive: n.domInteractive, load: n.loadEventEnd, paint: paint ? paint.startTime : null,
        articles: document.querySelectorAll("#articles > article").length};
"""

SEARCH = """
const search = document.getElementById("search");
const started = performance.now();
search.value = arguments[0];
search.dispatchEvent(new Event("input"));
const shown = document.querySelectorAll("#articles > article:not([hidden])").length;
return [performance.now() - started, shown];
"""


def load_figures(page, loads):
    driver = headless_chromium.start()
    driver.set_page_load_timeout(300)
    try:
        rounds, searches = [], []
        for _ in range(loads):
            driver.get(page.resolve().as_uri())
            figures = driver.execute_script(LOAD)
            while not figures["load"]:  # the load event's end is set just after it returns
                figures = driver.execute_script(LOAD)
            rounds.append(figures)
            for query in ("terrier", "dog", "7", "zebra", ""):
                searches.append(driver.execute_script(SEARCH, query)[0])
        errors = headless_chromium.console_errors(driver)
        urls = headless_chromium.requested_urls(driver)
    finally:
        driver.quit()
    return rounds, searches, errors, urls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", choices=["small", "resnet18"], default="small")
    parser.add_argument("--threads", type=int, default=min(4, len(os.sched_getaffinity(0))))
    parser.add_argument("--loads", type=int, default=5)
    options = parser.parse_args()
    why = headless_chromium.missing()
    if why:
        sys.exit(why)

    root = Path(tempfile.mkdtemp(prefix="bench-report-"))
    print(f"{TARGETS} targets of a {TARGETS}-class model ({options.model}), {STEPS} steps, "
          f"batch_size 8, verbose 1, {options.threads} threads; calls in {root}")
    # A first call loads the libraries from disk into the page cache: not counted.
    plan = {"model": options.model, "threads": options.threads, "page": True, "steps": STEPS,
            "targets": TARGETS}
    print(f"  a first call, not counted: {run_call(plan, root / 'first')['seconds']:.1f} s",
          flush=True)
    times = {True: [], False: []}
    costs = []
    last = None
    for round_number in range(options.rounds):
        for page in (round_number % 2 == 0, round_number % 2 == 1):
            folder = root / f"round{round_number}-{'page' if page else 'none'}"
            plan = {"model": options.model, "threads": options.threads, "page": page,
                    "steps": STEPS, "targets": TARGETS}
            figures = run_call(plan, folder)
            times[page].append(figures["seconds"])
            print(f"  round {round_number + 1}, {'with' if page else 'without'} the page: "
                  f"{figures['seconds']:.1f} s", flush=True)
            if page:
                last = (folder / "quenth_files" / "report.html", figures["page_bytes"])
                costs.append(figures["costs"])
    with_page, without = statistics.median(times[True]), statistics.median(times[False])
    batches = TARGETS // 8
    print(f"call: {with_page:.1f} s with the page, {without:.1f} s without (medians of "
          f"{options.rounds}): {with_page / without:.3f}x")

    def cost(key):
        return statistics.median(c[key] for c in costs)

    print(f"the page inside the call (medians): {cost('call_seconds'):.2f} s on the call's "
          f"thread ({cost('call_seconds') / (batches + 1) * 1000:.1f} ms per batch, "
          f"{cost('call_seconds') / with_page:.2%} of the call), {cost('writer_seconds'):.2f} s "
          f"on its writer's; {cost('pages'):.0f} pages written, {cost('skipped'):.0f} given up "
          f"for a newer one, {cost('heat_maps'):.0f} heat maps drawn "
          f"({batches} batches and the end)")
    print(f"machine load (1, 5, 15 min): {', '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"on {os.cpu_count()} cores")

    page, size = last
    html = page.stat().st_size
    print(f"page: {size / 1e6:.2f} MB ({html / 1e6:.2f} MB report.html, "
          f"{(size - html) / 1e3:.0f} kB heat map)")
    rounds, searches, errors, urls = load_figures(page, options.loads)
    assert all(r["articles"] == TARGETS for r in rounds), rounds

    def median_of(key):
        return statistics.median(r[key] for r in rounds if r[key] is not None)

    print(f"load in headless Chromium (medians of {options.loads}): articles parsed "
          f"{median_of('interactive'):.0f} ms, first paint {median_of('paint'):.0f} ms, "
          f"load event {median_of('load'):.0f} ms")
    print(f"search: {statistics.median(searches):.1f} ms median, {max(searches):.1f} ms at "
          f"most ({len(searches)} searches)")
    schemes = sorted({url.split(':')[0] for url in urls})
    print(f"console errors: {len(errors)}; requests by scheme: {', '.join(schemes)}")


if __name__ == "__main__":
    main()
