"""The page about a call, quenth_files/report.html, as a person sees it: opened from the
file system in headless Chromium (Debian's chromium and chromium-driver, which setup.sh
installs), for calls of both modes: prototypes with their isolations, samples with their
maps, a call that fails after its first batch (its page while running, then failed), the
same call resumed, and every class of a 1,000-class model."""

import importlib.util
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import tensorflow as tf
import torch

from quenthor import engine, labelsets

pytestmark = pytest.mark.slow

TOOLS = Path(__file__).resolve().parents[1] / "tools"
# Names that a page must show as text: markup, a script's end, URL and HTML specials.
CLASSES = ["ant", "bee </script><b>x</b>", "cat & co", "dog #1", "eel 100%", "fox?"]
SIZE = 8
MODES = ["pt", "tf"]
TARGETS = [0, 1, 2, 3, 3, 5]  # a repeated target: each copy an article of its own


def load_chromium_helper():
    found = importlib.util.spec_from_file_location("headless_chromium",
                                                   TOOLS / "headless_chromium.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


chromium = load_chromium_helper()


@pytest.fixture(scope="module")
def browser():
    why = chromium.missing()
    if why:
        pytest.fail(f"the page tests need headless Chromium: {why}")
    driver = chromium.start()
    yield driver
    driver.quit()


class Page:
    """A page opened in the browser, with what its loading asked for and printed."""

    def __init__(self, driver, path):
        self.driver, self.path = driver, Path(path)
        chromium.requested_urls(driver), chromium.console_errors(driver)  # empties both
        driver.get(self.path.resolve().as_uri())
        self.images = chromium.load_every_image(driver)
        self.urls = chromium.requested_urls(driver)
        self.errors = chromium.console_errors(driver)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, selector):
        return self.run("return document.querySelector(arguments[0]).textContent;", selector)

    def each(self, selector, expression):
        """`expression` of each element `e` that `selector` finds, in page order."""
        return self.run("return Array.from(document.querySelectorAll(arguments[0]), "
                        f"(e) => {expression});", selector)

    def articles(self, only_shown=False):
        """Each article's id and name, in page order."""
        return [tuple(pair) for pair in self.run("""
            return Array.from(document.querySelectorAll("#articles > article"))
                .filter((a) => !arguments[0] || !a.hidden)
                .map((a) => [a.id, a.querySelector("h3 .name").textContent]);""", only_shown)]

    def search(self, text):
        self.run("""const s = document.getElementById("search"); s.value = arguments[0];
                    s.dispatchEvent(new Event("input"));""", text)
        return [name for _, name in self.articles(only_shown=True)]

    def assert_sound(self):
        """Nothing on the console, nothing fetched but the page's own files, every image
        decoded."""
        assert self.errors == []
        schemes = {url.split(":")[0] for url in self.urls}
        assert self.urls and schemes <= {"file", "data"}, self.urls
        assert self.images
        broken = [src for src, complete, width in self.images if not complete or width == 0]
        assert broken == []


# ---------------------------------------------------------------------------
# Models and calls


class TorchModel(torch.nn.Module):
    """A small CNN; with `fail_after_first_batch`, it raises once the call's first batch
    has ended and the page about it is written, having copied that page aside."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.layers = torch.nn.Sequential(
            torch.nn.Conv2d(3, 6, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(2),
            torch.nn.Flatten(), torch.nn.Linear(24, len(CLASSES)))
        self.fail_after_first_batch = False

    def forward(self, x):
        fail_when_the_page_is_written(self)
        return self.layers(x)


class KerasModel(tf.keras.Model):
    def __init__(self):
        super().__init__()
        tf.keras.utils.set_random_seed(0)
        self.layers_ = [tf.keras.layers.Conv2D(6, 3, padding="same", activation="relu"),
                        tf.keras.layers.AveragePooling2D(4), tf.keras.layers.Flatten(),
                        tf.keras.layers.Dense(len(CLASSES))]
        self.fail_after_first_batch = False

    def call(self, x):
        fail_when_the_page_is_written(self)
        for layer in self.layers_:
            x = layer(x)
        return x


def model_of(mode):
    if mode == "pt":
        return TorchModel()
    model = KerasModel()
    model(np.zeros((1, SIZE, SIZE, 3), np.float32))
    return model


def fail_when_the_page_is_written(model):
    # The first batch has ended once its first prototype's last image is there; the batch
    # after it waits for the page, keeps a copy of it as it is while the call runs, and
    # fails.
    first_batch_over = list(Path("quenth_files").glob("prototype_2_0_*.png"))
    if not model.fail_after_first_batch or not first_batch_over:
        return
    page = Path("quenth_files/report.html")
    deadline = time.monotonic() + 60
    while not page.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    shutil.copy(page, "quenth_files/running.html")
    raise RuntimeError("the model failed <on purpose>")


def options(mode, **extra):
    return {"quenth_api_key": "k", "quenth_logging": False,
            "input_dim": [3, SIZE, SIZE] if mode == "pt" else [SIZE, SIZE, 3],
            "max_steps": 3, "log_freq": 1, "transform": "none", "baseline_init": 0.5,
            "lr": 0.1, "batch_size": 2,
            "max_isolate_classes": 2, **extra}


def samples_of(mode):
    images = np.random.default_rng(1).uniform(size=(3, 3, SIZE, SIZE)).astype(np.float32)
    return torch.from_numpy(images) if mode == "pt" else images.transpose(0, 2, 3, 1)


def call_in(folder, *args, **kwargs):
    folder.mkdir(parents=True, exist_ok=True)
    before = os.getcwd()
    os.chdir(folder)
    try:
        return engine.generate(*args, **kwargs)
    finally:
        os.chdir(before)


@pytest.fixture(scope="module", params=MODES)
def calls(request, tmp_path_factory):
    """A call of prototypes with their isolations, and one of samples with their maps (by
    perturbation in "pt", by an alpha channel in "tf"), each in a folder of its own."""
    mode = request.param
    root = tmp_path_factory.mktemp(f"report-{mode}")
    df, _ = call_in(root / "prototypes", "report </title><i>test</i>", model_of(mode), CLASSES,
                    options(mode), TARGETS, mode=mode)
    call_in(root / "samples", "report samples", model_of(mode), CLASSES,
            options(mode, use_hipe=mode == "pt"), samples=samples_of(mode), mode=mode)
    return mode, root, df


def test_prototype_page_shows_each_prototype_with_its_isolations_and_steps(browser, calls):
    mode, root, df = calls
    page = Page(browser, root / "prototypes/quenth_files/report.html")
    page.assert_sound()
    # Every prototype, each copy of the repeated target its own, in target order, named
    # as text: no markup of a class name or of the project's reached the page.
    assert page.articles() == [(f"p{b}", CLASSES[t]) for b, t in enumerate(TARGETS)]
    assert page.run("return document.querySelectorAll('#articles b, header i').length;") == 0
    assert page.text("h1") == "report </title><i>test</i>"
    assert page.text("#state") == "done"
    facts = page.run("""return Object.fromEntries(Array.from(
        document.querySelectorAll(".call-facts div"), (d) => [d.children[0].textContent,
        d.children[1].textContent]));""")
    assert facts["mode"].startswith(mode) and facts["classes"] == "6"
    assert facts["targets"] == "6" and facts["steps"] == "3" and facts["seed"] == "0"
    for article in page.each("article", "e.id"):
        counts = page.run("""const a = document.getElementById(arguments[0]); return [
            a.querySelectorAll(".head img").length, a.querySelectorAll(".maps .map").length,
            a.querySelectorAll(".steps img").length, a.querySelectorAll(".numbers dd").length];""",
                          article)
        assert counts == [1, 2, 3, 3], article  # image, 2 isolations, 3 logged steps
    # The numbers are the table's: each prototype's probability of its class (row b * K + t).
    probs = page.each("article", "Number(e.dataset.prob)")
    expected = [df.loc[b * len(CLASSES) + t, "probs"] for b, t in enumerate(TARGETS)]
    np.testing.assert_allclose(probs, expected, rtol=1e-3)
    # A class that is a target too links to its article.
    links = page.each("ol.entangled a", "e.hash")
    assert links and all(page.run("return !!document.querySelector(arguments[0]);", link)
                         for link in links)
    # The heat map names the cell under the pointer.
    from selenium.webdriver.common.action_chains import ActionChains
    heat = browser.find_element("id", "heat")
    ActionChains(browser).move_to_element(heat).perform()
    assert "→" in page.text("#heat-tip")


def test_search_sort_and_the_low_probability_filter(browser, calls):
    _, root, _ = calls
    page = Page(browser, root / "prototypes/quenth_files/report.html")
    assert page.search("DOG") == ["dog #1", "dog #1"]
    assert page.search("#5") == ["fox?"] == page.search("5")
    assert page.search("</script>") == ["bee </script><b>x</b>"]
    assert page.search("zebra") == [] and page.text("#count") == "0 of 6 shown"
    assert len(page.search("")) == 6
    page.run("""const s = document.getElementById("sort"); s.value = "prob-down";
                s.dispatchEvent(new Event("change"));""")
    probs = page.each("article", "Number(e.dataset.prob)")
    assert probs == sorted(probs, reverse=True)
    limit = float(np.median(probs))
    page.run("""document.getElementById("limit").value = arguments[0];
                const low = document.getElementById("low"); low.checked = true;
                low.dispatchEvent(new Event("change"));""", limit)
    shown = page.each("article:not([hidden])", "Number(e.dataset.prob)")
    assert shown == [p for p in probs if p < limit] and 0 < len(shown) < 6


def test_samples_page_shows_each_sample_with_its_maps(browser, calls):
    mode, root, _ = calls
    page = Page(browser, root / "samples/quenth_files/report.html")
    page.assert_sound()
    assert [name for _, name in page.articles()] == ["Sample 0", "Sample 1", "Sample 2"]
    for b in range(3):
        images = page.run("""const a = document.getElementById(arguments[0]); return [
            a.querySelectorAll(".head img").length, a.querySelectorAll(".map").length,
            a.querySelectorAll(".map img.heat").length];""", f"s{b}")
        # Two classes each: by perturbation, each map over the sample; else each isolation
        # over a checkerboard.
        assert images == [1, 2, 2 if mode == "pt" else 0]
    # A sample is found by the name of a class that it isolates.
    name = page.text("#s1 .map .name")
    assert "Sample 1" in page.search(name)
    assert page.search("no such class") == []


@pytest.mark.parametrize("mode", MODES)
def test_failed_call_page_shows_what_finished_and_its_resumption_all(browser, tmp_path, mode,
                                                                      monkeypatch):
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.chdir(tmp_path)
    model = model_of(mode)
    model.fail_after_first_batch = True
    with pytest.raises(RuntimeError, match="on purpose"):
        engine.generate("failing", model, CLASSES, options(mode, resume=True), TARGETS,
                        mode=mode)
    finished = [(f"p{b}", CLASSES[TARGETS[b]]) for b in range(2)]  # the first batch's

    running = Page(browser, "quenth_files/running.html")
    running.assert_sound()
    assert running.text("#state") == "running"
    assert running.articles() == finished

    failed = Page(browser, "quenth_files/report.html")
    failed.assert_sound()
    assert failed.text("#state") == "failed"
    assert failed.text(".error h2") == "The call failed: RuntimeError"
    # The error's text, as text (Keras's bold, a terminal's escape codes, gone).
    assert "the model failed <on purpose>" in failed.text(".error pre")
    assert "\x1b" not in failed.text(".error pre")
    assert "resume" in failed.text(".error pre")  # the note on what was saved
    assert failed.articles() == finished

    model.fail_after_first_batch = False
    engine.generate("failing", model, CLASSES, options(mode, resume=True), TARGETS, mode=mode)
    resumed = Page(browser, "quenth_files/report.html")
    resumed.assert_sound()
    assert resumed.text("#state") == "done"
    assert resumed.articles() == [(f"p{b}", CLASSES[t]) for b, t in enumerate(TARGETS)]
    # The prototypes taken back keep their logged steps and their isolations.
    for article, _ in finished:
        assert resumed.run("""const a = document.getElementById(arguments[0]);
            return [a.querySelectorAll(".steps img").length, a.querySelectorAll(".map").length];""",
                           article) == [3, 2]


def test_thousand_targets_page_opens_and_searches(browser, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    classes = list(labelsets.imagenet)
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 4 * 4, len(classes)))
    config = {"quenth_api_key": "k", "quenth_logging": False, "input_dim": [3, 4, 4],
              "max_steps": 2, "isolation": False}
    engine.generate("every class", model, classes, config, list(range(len(classes))), mode="pt")
    browser.set_page_load_timeout(300)  # only a hang reaches it
    page = Page(browser, "quenth_files/report.html")
    assert len(page.articles()) == 1000
    assert page.errors == []
    expected = [name for name in classes if "terrier" in name.lower()]
    assert page.search("terrier") == expected and len(expected) > 10
    # The page itself (without the images it shows) stays within a few MB.
    assert sum(path.stat().st_size for path in Path("quenth_files").glob("report*")) < 8e6
