"""The dashboard event client, driven against the local stand-in service over HTTP."""

import _thread
import collections
import gc
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import weakref
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import requests
from PIL import Image
from processes import PythonProcess, run_python, under_asan

from quenthor import eventlink, runlog
from quenthor.eventlink import DashboardError, QuenthLogger
from quenthor.settings import Config

KEY = "dash-key-5e1f0c9a7b"
CONFIG = {"lr": 0.005, "class_list": ["cat", "dög"], "target_classes": [[0]],
          "device": "cpu", "objectives": ["default_objective"], "type": "prototype"}


@pytest.fixture
def dashboard_keys():
    return {KEY}


@pytest.fixture(autouse=True)
def exit_hooks(monkeypatch):
    """The exit registrations of the clients made here, instead of real ones."""
    hooks = []
    monkeypatch.setattr(eventlink, "atexit", SimpleNamespace(register=hooks.append))
    return hooks


@pytest.fixture
def client(dashboard):
    return QuenthLogger(KEY, CONFIG)


def png(tmp_path, name, size=(3, 2)):
    path = tmp_path / name
    Image.new("RGB", size, (200, 10, 30)).save(path, format="PNG")
    return str(path)


def image(path, caption="cat: 0.900"):
    return SimpleNamespace(content_type="IMAGE", path=path, caption=caption, priority=1)


def bodies(dashboard, kind):
    return [json.loads(r["body"]) for r in dashboard.requests(kind)]


def kinds(dashboard):
    return [r["kind"] for r in dashboard.requests()]


def raw(dashboard, kind):
    return [r["body"] for r in dashboard.requests(kind)]


def headers(request):
    return {name.lower(): value for name, value in request["headers"]}


def wait_idle(client, timeout=60):
    """Waits until the client's sender threads have sent every queued log call."""
    sender = client._sender
    with sender.changed:
        assert sender.changed.wait_for(lambda: sender.threads == 0, timeout)


def replace_requests(monkeypatch, post=None, put=None):
    """The client's POSTs, or its PUTs, or both, made by `post` and `put` instead: each
    takes the address and the HTTP library's keyword options."""
    real_send = eventlink._send

    def send(method, url, **options):
        fake = post if method == "POST" else put
        return fake(url, **options) if fake else real_send(method, url, **options)

    monkeypatch.setattr(eventlink, "_send", send)


def wait_until_finish_waits(client, timeout=60):
    """Waits until a finish on another thread waits for the client's queue."""
    sender = client._sender
    with sender.changed:
        assert sender.changed.wait_for(lambda: sender.waiting, timeout)


# --- module and construction ------------------------------------------------------


def test_module_values_and_class_layout():
    assert eventlink.NUMBER_PRIORITY == 3
    methods = [n for n in vars(QuenthLogger) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "upload_file", "upload_log", "finish", "log", "log_thread"]
    assert QuenthLogger.finish.__defaults__ == (False, None)


def test_job_start_request_and_client_state(dashboard, exit_hooks):
    client = QuenthLogger(KEY, config=CONFIG)
    (start,) = dashboard.requests("job_start")
    assert start["body"] == json.dumps({"config": CONFIG})
    assert start["method"] == "POST" and start["path"] == "/api/events/job/start"
    assert start["api_key_valid"] and headers(start)["content-type"] == "application/json"
    assert client.job_id == dashboard.jobs()[0]["job_id"]
    assert client.base_url == dashboard.base_url and client.headers == {"x-api-key": KEY}
    assert list(vars(client))[:3] == ["base_url", "job_id", "headers"]
    assert exit_hooks == [client.finish]


@pytest.mark.parametrize("url", [
    "https://dashboard.example.com/api", "http://127.0.0.1:9/api", "http://127.200.0.3/api",
    "http://localhost:9/api", "HTTP://LocalHost/api", "http://[::1]:9/api"])
def test_accepted_base_addresses(monkeypatch, url):
    posts = []

    def post(url, **kwargs):
        posts.append(url)
        return SimpleNamespace(ok=True, status_code=200, json=lambda: {"job_id": "j1"})

    replace_requests(monkeypatch, post=post)
    monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", url)
    assert QuenthLogger(KEY, {}).base_url == url
    assert posts == [url + "/events/job/start"]


def test_default_base_address_is_the_local_stand_in(monkeypatch):
    monkeypatch.delenv("QUENTHOR_DASHBOARD_URL", raising=False)
    answer = SimpleNamespace(ok=True, status_code=200, json=lambda: {"job_id": "j1"})
    replace_requests(monkeypatch, post=lambda url, **kw: answer)
    assert QuenthLogger(KEY, {}).base_url == "http://127.0.0.1:8765/api"


BACKSLASH_USER_INFO = "http://evil.example\\@127.0.0.1:9/api"


@pytest.mark.parametrize("url, message", [
    ("http://dashboard.example.com/api", "must be an https address"),
    ("http://10.0.0.8:8765/api", "must be an https address"),
    ("http://localhost.example.com/api", "must be an https address"),
    ("ftp://127.0.0.1/api", "must be an https address"),
    ("127.0.0.1:8765/api", "must be an https address"),
    ("https:///api", "must be an https address"),
    ("", "must be an https address"),
    # Read as host 127.0.0.1 by urllib.parse, as host evil.example by the HTTP library.
    (BACKSLASH_USER_INFO, "must not hold user info"),
    ("http://127.0.0.1:9\\@evil.example/api", "must not hold user info"),
    ("http://user:s3cret@dashboard.example.com/api", "must not hold user info"),
    ("http://evil.example%5C@127.0.0.1/api", "must not hold user info"),
    ("http://evil.example@127.0.0.1/api", "must not hold user info"),
    ("https://127.0.0.1 .evil.example/api", "must not hold user info"),
    ("http://127.0.0.1\t/api", "must not hold user info"),
    ("http://127.0.0.1/api\n", "must not hold user info"),
    ("http://127.0.0.1\x85/api", "must not hold user info"),
    ("http://127.0.0.1\u3000/api", "must not hold user info"),
])
def test_refused_base_addresses(monkeypatch, exit_hooks, url, message):
    monkeypatch.setattr(eventlink, "_send", None)  # any request would fail loudly
    monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", url)
    with pytest.raises(ValueError, match="^QUENTHOR_DASHBOARD_URL " + message) as err:
        QuenthLogger(KEY, CONFIG)
    assert KEY not in str(err.value) and "s3cret" not in str(err.value)
    assert "evil" not in str(err.value)
    assert exit_hooks == []


def test_the_key_goes_only_to_the_address_allowed_at_construction(client, dashboard):
    client.base_url = "https://evil.example/api"
    with pytest.raises(ValueError, match="not the dashboard service's address"):
        client.finish()
    assert kinds(dashboard) == ["job_start"]


@pytest.mark.parametrize("key, error", [
    ("s3cret-key\n", ValueError), ("s3cret\r\nx-other: 1", ValueError), (" s3cret", ValueError),
    ("s3cret-\u20ac", ValueError), ("s3cret-\u4e2d\u6587", ValueError),  # beyond Latin-1
    ("s3cret\x00", ValueError), ("s3cret\tkey", ValueError), ("s3cret\x7f", ValueError),
    ("s3cret\x85", ValueError),  # control characters
    (123456789, TypeError), (b"s3cret", TypeError)])
def test_keys_that_cannot_be_a_header_are_refused_unquoted(dashboard, exit_hooks, key, error):
    # The HTTP library would refuse them with an error that quotes the key.
    with pytest.raises(error, match="quenth_api_key") as err:
        QuenthLogger(key, CONFIG)
    assert "s3cret" not in str(err.value) and "123456789" not in str(err.value)
    if error is ValueError:  # one text for every such key: no character of it is quoted
        assert str(err.value) == (
            "quenth_api_key cannot travel in an HTTP header: it must hold printable Latin-1 "
            "characters only (no line breaks or other control characters) and must not start "
            "with blank space")
    assert exit_hooks == [] and dashboard.requests() == []


@pytest.mark.parametrize("dashboard_keys", [{"s3cr\u00e9t-k\u00e9y"}])
def test_keys_of_latin_1_characters_are_carried(dashboard):
    QuenthLogger("s3cr\u00e9t-k\u00e9y", CONFIG)
    (start,) = dashboard.requests("job_start")
    assert start["api_key_valid"]


# --- job end ------------------------------------------------------------------------


def test_finish_sends_the_job_end_every_time(client, dashboard, capsys):
    assert client.finish() is None
    client.finish(True)
    client.finish(error=True, error_message="boom")
    job = client.job_id
    assert raw(dashboard, "job_end") == [
        json.dumps({"job_id": job, "error": False, "error_message": None}),
        json.dumps({"job_id": job, "error": True, "error_message": None}),
        json.dumps({"job_id": job, "error": True, "error_message": "boom"})]
    assert all(r["api_key_valid"] for r in dashboard.requests("job_end"))
    assert capsys.readouterr().out == (
        "Finishing...\nFailed with None\nFinishing...\nFailed with boom\nFinishing...\n")


def test_a_job_ended_as_failed_stays_failed_with_its_first_failure(client, dashboard, capsys):
    client.finish(True, "RuntimeError: boom")
    client.finish(True, "Failed to upload log: <Response [500]>")  # a later refusal's end
    client.finish()  # as the exit's end
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [
        (True, "RuntimeError: boom"), (True, "Failed to upload log: <Response [500]>"),
        (True, "RuntimeError: boom")]
    assert capsys.readouterr().out == (
        "Failed with RuntimeError: boom\nFinishing...\nFailed with Failed to upload log: "
        "<Response [500]>\nFinishing...\nFinishing...\n")


@pytest.mark.parametrize("message", ["KeyboardInterrupt", "RuntimeError: the model failed"])
def test_a_failed_finish_drops_the_backlog_and_ends_at_once(client, dashboard, capsys,
                                                            monkeypatch, message):
    # The error of a failed call reaches the caller without waiting for the calls that
    # a slow service has not taken yet; the call being sent stops before its request, and
    # finish waits for its thread.
    monkeypatch.setattr(eventlink, "SENDER_THREADS", 1)
    taken = threading.Event()
    real_log_thread = client.log_thread

    def held_log_thread(*args):
        taken.set()
        wait_until_finish_waits(client)
        real_log_thread(*args)

    client.log_thread = held_log_thread
    for step in range(4):
        client.log(step, {"loss": {"x": 1.0}}, {})
    assert taken.wait(60)
    client.finish(True, message)
    assert [t for t in threading.enumerate() if t.name == "quenthor-log-sender"] == []
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [(True, message)]
    client.log(9, {"loss": {"x": 1.0}}, {})  # the job has ended: not sent
    out, err = capsys.readouterr()
    assert out == (f"Failed with {message}\nFinishing...\n4 log calls were not delivered "
                   "to the dashboard service\n")
    assert err.count("the job has ended;") == 1
    assert dashboard.records() == []


def test_refused_job_end_raises(client, dashboard):
    dashboard.refuse("job_end", status=503)
    with pytest.raises(DashboardError, match=r"^Failed to end job: <Response \[503\]>$"):
        client.finish()


KEY_REFUSED = ('the dashboard service refused quenth_api_key; check the key, or set '
               '"quenth_logging": False in the configuration')


@pytest.mark.parametrize("key, status, message", [
    ("wrong-key", 403, r"Failed to start job: <Response \[403\]>: " + re.escape(KEY_REFUSED)),
    (KEY, 401, r"Failed to start job: <Response \[401\]>: " + re.escape(KEY_REFUSED)),
    (KEY, 500, r"Failed to start job: <Response \[500\]>"),
], ids=["wrong key", "401", "500"])
def test_a_refused_job_start_raises_and_the_job_is_never_ended(dashboard, exit_hooks, capsys,
                                                               key, status, message):
    # The start's own error, not that of an end behind it (the service refuses both).
    if key == KEY:
        dashboard.refuse("job_start", status=status)
    dashboard.refuse("job_end", status=502)
    with pytest.raises(DashboardError, match=f"^{message}$") as err:
        QuenthLogger(key, CONFIG)
    # The package's own class, which a caller's `except RuntimeError` catches too.
    assert isinstance(err.value, RuntimeError) and key not in str(err.value)
    # A job that never started is not ended, then or at exit.
    assert kinds(dashboard) == ["job_start"] and exit_hooks == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("answer", ["none", "timeout"])
def test_a_start_without_a_service_or_an_answer_raises_and_is_never_ended(
        dashboard, exit_hooks, monkeypatch, answer):
    root = dashboard.root_url
    if answer == "none":
        # An address whose path holds a token, as some hosted services give out.
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", f"{root}/tok-5e1f0c9a/api?tag=s3cret")
        dashboard.stop()
    else:
        monkeypatch.setattr(eventlink, "REQUEST_TIMEOUT", 1)
        dashboard.slow_down(600, kind="job_start")  # stored, never answered
    with pytest.raises(requests.ConnectionError if answer == "none" else requests.Timeout) as err:
        QuenthLogger(KEY, CONFIG)
    if answer == "none":
        # Still the library's ConnectionError, which says what to do. It names the service
        # by scheme, host and port alone, and chains no error of the library's, which
        # quotes the whole address.
        assert str(err.value) == (
            f"no dashboard service answers at {root} (QUENTHOR_DASHBOARD_URL): start it (the "
            "local stand-in: python tools/dashboard_service.py --api-key KEY), or set "
            '"quenth_logging": False in the configuration')
        assert err.value.__cause__ is None and err.value.__suppress_context__
        told = "".join(traceback.format_exception(err.value))
        assert "tok-5e1f0c9a" not in told and "s3cret" not in told
    assert exit_hooks == [] and dashboard.job_ends() == []


# --- uploads and record events ------------------------------------------------------------


@pytest.mark.parametrize("name, entity, content_type", [
    ("a.b.png", "a.b.png", "IMAGE/png"), ("noext", "noext", "IMAGE/noext")])
def test_upload_file_requests_and_put(client, dashboard, tmp_path, name, entity, content_type):
    path = png(tmp_path, name)
    key = client.upload_file(7, path, content_type="IMAGE")
    (request,) = dashboard.requests("upload_request")
    assert request["body"] == json.dumps({"job_id": client.job_id, "step": 7,
                                          "entity_name": entity, "content_type": content_type})
    assert request["api_key_valid"]
    (upload,) = dashboard.uploads()
    assert upload["key"] == key and upload["data"] == Path(path).read_bytes()
    # The upload address is the credential of the PUT: the key never goes with it.
    (put,) = dashboard.requests("upload_put")
    assert put["method"] == "PUT" and not put["api_key_present"]
    assert "x-api-key" not in headers(put)


REFUSED = ("QuenthLogger: the dashboard service refused a log call ({}): the job is ended as "
           "failed, and no later log call is sent")
REFUSED_AND_UNENDED = ("QuenthLogger: the dashboard service refused a log call ({}): no later log "
                       "call is sent, and the job could not be ended as failed: "
                       "DashboardError: Failed to end job: <Response [502]>")


@pytest.mark.parametrize("kind, message, end_refused", [
    ("upload_request", "Failed to get upload URL: <Response [500]>", False),
    ("upload_put", "Failed to get upload key: <Response [500]>", False),
    ("record", "Failed to upload log: <Response [500]>", False),
    ("record", "Failed to upload log: <Response [500]>", True)])
def test_a_refused_log_call_ends_the_job_once_and_nothing_follows(
        client, dashboard, tmp_path, capsys, monkeypatch, kind, message, end_refused):
    # A service that refuses every request of one kind. One sender thread, so that the
    # order of the requests is known.
    monkeypatch.setattr(eventlink, "SENDER_THREADS", 1)
    dashboard.refuse(kind, times=100)
    if end_refused:
        dashboard.refuse("job_end", status=502, times=100)
    files = [image(png(tmp_path, "a.png"), "first"), image(png(tmp_path, "b.png"), "second")]
    for step in range(5):
        client.log(step, {"loss": {"x": 0.5}}, {"img": files})
    wait_idle(client)
    out, err = capsys.readouterr()
    # One line, which blames the refused request, not the end that followed it.
    told = REFUSED_AND_UNENDED if end_refused else REFUSED
    assert out == "" and err == told.format(message) + "\n"
    # The first refusal ended the job, once; nothing of that call or later ones was sent.
    sent = {"upload_request": ["upload_request"],
            "upload_put": ["upload_request", "upload_put"],
            "record": ["upload_request", "upload_put"] * 2 + ["record"]}[kind]
    assert kinds(dashboard) == ["job_start"] + sent + ["job_end"]
    assert bodies(dashboard, "job_end") == [
        {"job_id": client.job_id, "error": True, "error_message": message}]
    client.log(5, {"loss": {"x": 0.5}}, {})  # counted, not told
    if end_refused:
        with pytest.raises(DashboardError, match="Failed to end job"):
            client.finish()
    else:
        client.finish()
    out, err = capsys.readouterr()
    assert out == "Finishing...\n6 log calls were not delivered to the dashboard service\n"
    assert err == ""
    # The owner's end repeats the failure.
    assert [(e["error"], e["error_message"]) for e in bodies(dashboard, "job_end")] == [
        (True, message)] * 2
    assert dashboard.records() == []


def test_redirects_are_refused_not_followed(dashboard, monkeypatch):
    class Redirect(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(307)
            self.send_header("Location", dashboard.base_url + self.path[len("/api"):])
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", f"http://127.0.0.1:{server.server_port}/api")
        with pytest.raises(DashboardError, match=r"^Failed to start job: <Response \[307\]>$"):
            QuenthLogger(KEY, CONFIG)
    finally:
        server.shutdown()
        server.server_close()
    assert dashboard.requests() == []


def silent_listener():
    """A socket that accepts connections (backlog) and never answers."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    return silent, f"http://127.0.0.1:{silent.getsockname()[1]}"


def test_requests_give_up_after_their_timeouts(dashboard_module, tmp_path, monkeypatch):
    silent, root = silent_listener()
    with silent:
        with monkeypatch.context() as patched:
            patched.setattr(eventlink, "REQUEST_TIMEOUT", 0.3)
            patched.setenv("QUENTHOR_DASHBOARD_URL", root + "/api")
            with pytest.raises(requests.Timeout):
                QuenthLogger(KEY, CONFIG)
        # Upload addresses that point at the silent listener; the service itself answers
        # within its usual deadline.
        monkeypatch.setattr(eventlink, "UPLOAD_TIMEOUT", 0.3)
        with dashboard_module.DashboardService(data_dir=tmp_path / "d", api_keys={KEY},
                                               public_url=root) as service:
            monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", f"http://127.0.0.1:{service.port}/api")
            client = QuenthLogger(KEY, CONFIG)
            with pytest.raises(requests.Timeout):
                client.upload_file(1, png(tmp_path, "a.png"), content_type="IMAGE")


# --- record building ---------------------------------------------------------------


class Unreadable:
    """A record whose data and priority must never be read."""

    content_type = "image"

    @property
    def data(self):
        raise AssertionError("data read")

    priority = data


@pytest.mark.parametrize("queued", [False, True], ids=["log_thread", "log"])
def test_record_objects_in_call_order(client, dashboard, tmp_path, queued):
    # Through log, what the service gets is read when the call is queued.
    chart = SimpleNamespace(content_type="VEGA", data='{"mark": "tick"}', priority=3)
    number = SimpleNamespace(content_type="NUMBER", data=0.25, priority=7)
    table = SimpleNamespace(content_type="WANDB_TABLE", data=object(), priority=2)
    a, b = png(tmp_path, "step5_0_cat.png"), png(tmp_path, "step5_1_dog.png", (2, 2))
    single = png(tmp_path, "single.png")
    data_log = {"probs": {"cat": 0.9}, "empty": {}, "wandb_table": table,
                "prototype_entanglement": chart, "ordered": collections.OrderedDict(x=1),
                "skipped": Unreadable(), "number": number}
    file_log = {"images": [image(a, "cat: 0.900"), image(b, "dog: 0.100")], "none": [],
                "alone": image(single, "one")}

    if queued:
        client.log(5, data_log, file_log)
        wait_idle(client)
    else:
        client.log_thread(5, data_log, file_log)

    keys = [u["key"] for u in dashboard.uploads()]
    assert [u["entity_name"] for u in dashboard.uploads()] == [
        "step5_0_cat.png", "step5_1_dog.png", "single.png"]
    payload = [
        {"name": "probs", "type": "NUMBER", "value": {"cat": 0.9}, "priority": 3},
        {"name": "empty", "type": "NUMBER", "value": {}, "priority": 3},
        {"name": "prototype_entanglement", "type": "VEGA", "value": '{"mark": "tick"}',
         "priority": 3},
        {"name": "ordered", "type": "NUMBER", "value": {"x": 1}, "priority": 3},
        {"name": "number", "type": "NUMBER", "value": 0.25, "priority": 7},
        {"name": "images", "type": "IMAGE", "value": {"key": keys[0], "caption": "cat: 0.900"},
         "priority": 1},
        {"name": "images", "type": "IMAGE", "value": {"key": keys[1], "caption": "dog: 0.100"},
         "priority": 1},
        {"name": "alone", "type": "IMAGE", "value": {"key": keys[2], "caption": "one"},
         "priority": 1},
    ]
    assert raw(dashboard, "record") == [
        json.dumps({"step": 5, "job_id": client.job_id, "payload": {"data": payload}})]
    # Each upload is complete before the next one starts; the record event comes last.
    assert kinds(dashboard)[1:] == ["upload_request", "upload_put"] * 3 + ["record"]
    assert dashboard.requests("record")[0]["api_key_valid"]


@pytest.mark.parametrize("queued", [False, True], ids=["log_thread", "log"])
def test_records_larger_than_an_event_go_whole_in_events_the_service_takes(
        dashboard_module, tmp_path, monkeypatch, capsys, queued):
    # A service that takes bodies of at most 4 kB, and a client that keeps within them:
    # numbers split into records of the same name, a chart too large for any event
    # uploaded as a file, the rest packed in order; nothing lost, nothing refused.
    monkeypatch.setattr(eventlink, "RECORD_BYTES", 4096)
    numbers = {f"target_{i}_output_{i}": i / 7 for i in range(300)}
    chart = json.dumps({"data": {"values": [{"x": i, "y": "é" * 20} for i in range(200)]}})
    data_log = {"small": {"a": 1.0}, "_prototype_probs": numbers,
                "prototype_entanglement": SimpleNamespace(content_type="VEGA", data=chart,
                                                          priority=3)}
    file_log = {"images": [image(png(tmp_path, f"{i}.png"), f"c{i}") for i in range(3)]}
    with dashboard_module.DashboardService(data_dir=tmp_path / "d", api_keys={KEY},
                                           max_json_bytes=4096) as service:
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", service.base_url)
        client = QuenthLogger(KEY, CONFIG)
        if queued:
            client.log(7, data_log, file_log)
            wait_idle(client)
        else:
            client.log_thread(7, data_log, file_log)
        client.finish()
        assert [(e["error"], e["error_message"]) for e in service.job_ends()] == [(False, None)]
        requests_ = service.requests("record")
        assert len(requests_) > 3 and all(len(r["body"]) <= 4096 for r in requests_)
        objects = [o for r in service.records() for o in r["payload"]["data"]]
        assert {r["step"] for r in service.records()} == {7}
        uploads = {u["key"]: u for u in service.uploads()}
    # In the log call's order; the numbers whole across their records.
    assert [o["name"] for o in objects if o["name"] != "_prototype_probs"] == [
        "small", "prototype_entanglement", "images", "images", "images"]
    merged = {}
    for part in (o["value"] for o in objects if o["name"] == "_prototype_probs"):
        assert not merged.keys() & part.keys()
        merged.update(part)
    assert merged == numbers and list(merged) == list(numbers)
    (chart_object,) = [o for o in objects if o["type"] == "VEGA"]
    assert chart_object["priority"] == 3
    sent = uploads[chart_object["value"]["key"]]
    assert sent["data"].decode("utf-8") == chart and sent["content_type"] == "VEGA/json"
    assert [uploads[o["value"]["key"]]["entity_name"] for o in objects
            if o["type"] == "IMAGE"] == ["0.png", "1.png", "2.png"]
    err = capsys.readouterr().err
    assert "'prototype_entanglement' of step 7" in err and "sent as an uploaded file" in err


class Noted:
    """A record that notes each read of its fields, in order."""

    def __init__(self, reads, **fields):
        self._reads, self._fields = reads, fields

    def __getattr__(self, name):
        self._reads.append(name)
        return self._fields[name]


def test_records_read_their_fields_as_they_are_tested_uploaded_and_built(client, tmp_path):
    reads = []
    chart = Noted(reads, content_type="VEGA", data="{}", priority=3)
    file = Noted(reads, path=png(tmp_path, "a.png"), content_type="IMAGE", caption="c",
                 priority=1)
    client.log_thread(1, {"chart": chart}, {"images": [file]})
    assert reads == ["content_type", "content_type", "data", "priority",
                     "path", "content_type", "content_type", "caption", "priority"]


def test_upload_answer_is_decoded_once_per_field(client, monkeypatch, tmp_path):
    decodings = []

    def decode():
        decodings.append(1)
        return {"upload_url": "http://127.0.0.1:9/upload", "key": "k1"}

    answer = SimpleNamespace(ok=True, status_code=200, json=decode)
    replace_requests(monkeypatch, post=lambda url, **kw: answer, put=lambda url, **kw: answer)
    assert client.upload_file(1, png(tmp_path, "a.png"), content_type="IMAGE") == "k1"
    assert len(decodings) == 2


def test_number_priority_is_read_when_building(client, dashboard, monkeypatch):
    monkeypatch.setattr(eventlink, "NUMBER_PRIORITY", 9)
    client.log_thread(1, {"loss": {"x": 1.0}}, {})
    assert dashboard.records()[0]["payload"]["data"][0]["priority"] == 9


@pytest.mark.parametrize("data_log, file_log", [
    ({}, {}),
    ({"wandb_table": SimpleNamespace(content_type="WANDB_TABLE")}, {"images": []}),
    ({"odd": Unreadable()}, {})])
def test_log_calls_without_records_post_nothing(client, dashboard, data_log, file_log):
    assert client.log_thread(2, data_log, file_log) is None
    assert kinds(dashboard) == ["job_start"]


def test_errors_end_the_log_call_where_they_are_met(client, dashboard, tmp_path):
    uploaded = image(png(tmp_path, "a.png"))
    with pytest.raises(AttributeError):
        client.log_thread(1, {}, {"first": [uploaded], "pair": (uploaded, uploaded)})
    assert kinds(dashboard) == ["job_start", "upload_request", "upload_put"]

    with pytest.raises(AttributeError):
        client.log_thread(1, {"loss": {"x": 1.0}, "bad": 3.5}, {"first": [uploaded]})
    with pytest.raises(AttributeError, match="items"):
        client.log_thread(1, None, {})
    with pytest.raises(AttributeError, match="items"):
        client.log_thread(1, {"loss": {"x": 1.0}}, None)
    assert kinds(dashboard) == ["job_start", "upload_request", "upload_put"]


# --- threads -------------------------------------------------------------------------------


def test_log_calls_are_taken_in_call_order_by_a_few_sender_threads(client, dashboard,
                                                                    tmp_path, monkeypatch):
    monkeypatch.setattr(eventlink, "SENDER_THREADS", 2)
    release = threading.Event()
    taken, senders = [], set()
    took = threading.Condition()
    real_log_thread = client.log_thread

    def held_log_thread(step, data_log, file_log):
        with took:
            taken.append(step)
            senders.add(threading.current_thread())
            took.notify_all()
        release.wait()
        real_log_thread(step, data_log, file_log)

    client.log_thread = held_log_thread
    image_path = png(tmp_path, "a.png")

    def log_steps():  # from a daemon thread, as generate may run on one
        for step in range(6):
            assert client.log(step, {"loss": {"x": float(step)}}, {"img": [image(image_path)]}) is None
        client.log(step=6, data_log={}, file_log={})

    caller = threading.Thread(target=log_steps, daemon=True)
    caller.start()
    caller.join(60)
    # log returned while both sender threads are held in their first call.
    assert not caller.is_alive()
    with took:
        assert took.wait_for(lambda: len(taken) == 2, 60)
    assert taken == [0, 1] and client._sender.threads == 2
    # Daemons: what the exit waits for is the exit-time finish's choice.
    assert all(t.daemon and t.name == "quenthor-log-sender" for t in senders)
    release.set()
    wait_idle(client)
    assert taken == list(range(7)) and len(senders) <= 2
    assert sorted(r["step"] for r in dashboard.records()) == list(range(6))
    assert len(dashboard.uploads()) == 6


def not_sent(err):
    """The lines in which the sender threads told of log calls they could not send."""
    return [line for line in err.splitlines()
            if line.startswith("QuenthLogger: a log call was not sent: ")]


def test_errors_in_log_threads_stay_there_and_take_one_line(client, dashboard, capsys):
    assert client.log(1, None, {}) is None
    wait_idle(client)
    client.log(2, {"loss": {"x": 1.0}}, {})
    wait_idle(client)
    err = capsys.readouterr().err
    assert not_sent(err) == ["QuenthLogger: a log call was not sent: AttributeError: "
                             "'NoneType' object has no attribute 'items'"]
    assert err.count("\n") == 1 and "Traceback" not in err
    assert [r["step"] for r in dashboard.records()] == [2]


def test_finish_waits_for_the_log_threads(client, dashboard, tmp_path):
    real_upload = client.upload_file

    def slow_upload(*args, **kwargs):
        wait_until_finish_waits(client)  # still uploading when finish begins to wait
        return real_upload(*args, **kwargs)

    client.upload_file = slow_upload
    for step in range(3):
        client.log(step, {"loss": {"x": 1.0}}, {"img": [image(png(tmp_path, f"{step}.png"))]})
    client.finish()
    assert kinds(dashboard)[-1] == "job_end"
    assert len(dashboard.records()) == 3


def test_finish_gives_up_when_requests_stop_being_answered(client, dashboard, tmp_path,
                                                            monkeypatch, capsys):
    # Uploads that run out of their deadline, each once finish has begun to wait (a
    # latch: the first timeout ends that wait, and a thread that looked later must not
    # miss it).
    finish_waits = threading.Event()
    uploading = threading.Semaphore(0)

    def unanswered_put(url, **kwargs):
        uploading.release()
        finish_waits.wait()
        raise requests.ReadTimeout("Read timed out. (read timeout=30)")

    replace_requests(monkeypatch, put=unanswered_put)
    image_path = png(tmp_path, "a.png")
    for step in range(20):
        client.log(step, {}, {"img": [image(image_path)]})
    for _ in range(4):  # every sender thread holds a call
        assert uploading.acquire(timeout=60)
    threading.Thread(target=lambda: wait_until_finish_waits(client) or finish_waits.set(),
                     daemon=True).start()
    client.finish()
    out, err = capsys.readouterr()
    # The first upload out of time gave up the 16 calls that no thread had taken, where
    # sending them would take 20 / 4 request deadlines; the 4 taken had failed, and are
    # counted with them, or may still be on their way.
    found = re.fullmatch(r"Finishing...\n(\d+) log calls were not delivered to the dashboard "
                         r"service(?: \(([1-3]) more still being sent\))?\n", out)
    assert found and int(found.group(1)) + int(found.group(2) or 0) == 20, out
    assert [e["error"] for e in dashboard.job_ends()] == [False]
    wait_idle(client)
    err += capsys.readouterr().err
    # The first failure is told; the others are counted.
    assert not_sent(err) == ["QuenthLogger: a log call was not sent: ReadTimeout: "
                             "Read timed out. (read timeout=30)"]
    assert err.count("\n") == 1


def test_finish_waits_for_as_long_as_requests_are_answered(client, dashboard, monkeypatch):
    # The client's clock, moved on by the requests alone: each is answered within its
    # deadline, but the 12 of them outlast it several times.
    now = [time.monotonic()]
    monkeypatch.setattr(eventlink, "time", SimpleNamespace(monotonic=lambda: now[0]))
    real_upload_log = client.upload_log

    def slow_upload_log(*args):
        now[0] += eventlink.REQUEST_TIMEOUT * 0.4
        real_upload_log(*args)

    client.upload_log = slow_upload_log
    for step in range(12):
        client.log(step, {"loss": {"x": 1.0}}, {})
    client.finish()
    assert len(dashboard.records()) == 12 and kinds(dashboard)[-1] == "job_end"


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt, whatever an earlier test or library installed."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_ends_the_wait_of_finish(client, dashboard, capsys, monkeypatch, ctrl_c_raises):
    monkeypatch.setattr(eventlink, "SENDER_THREADS", 1)
    release = threading.Event()
    real_log_thread = client.log_thread
    taken = threading.Event()
    client.log_thread = lambda *args: taken.set() or release.wait() and real_log_thread(*args)
    for step in range(3):
        client.log(step, {"loss": {"x": 1.0}}, {})
    assert taken.wait(60)  # the one sender thread holds the first call
    threading.Thread(target=lambda: wait_until_finish_waits(client) or _thread.interrupt_main(),
                     daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        client.finish()
    assert capsys.readouterr().out == (
        "Finishing...\n2 log calls were not delivered to the dashboard service "
        "(1 more still being sent)\n")
    assert kinds(dashboard) == ["job_start"]
    release.set()
    wait_idle(client)
    # The call that was being sent stopped before its request.
    assert kinds(dashboard) == ["job_start"]


def test_a_ctrl_c_as_a_log_call_leaves_the_lock_cannot_leave_it_held(dashboard, monkeypatch):
    class Interrupted(threading.Condition):
        """Interrupted once as it is left, before it releases its lock, as a Ctrl-C
        landing in its Python code would be."""

        armed = True

        def __exit__(self, *args):
            if Interrupted.armed:
                Interrupted.armed = False
                raise KeyboardInterrupt
            return super().__exit__(*args)

    monkeypatch.setattr(eventlink, "threading",
                        SimpleNamespace(**{**vars(threading), "Condition": Interrupted}))
    client = QuenthLogger(KEY, CONFIG)

    def run():  # a thread of its own, which ends holding whatever it holds
        try:
            client.log(1, {"loss": {"x": 1.0}}, {})
        except KeyboardInterrupt:
            pass
        client.log(2, {"loss": {"x": 2.0}}, {})

    caller = threading.Thread(target=run)
    caller.start()
    caller.join()
    # Sent: the sender threads were not locked out.
    dashboard.wait_for(lambda s: len(s.records()) == 2)


def test_an_earlier_ctrl_c_and_what_its_frames_hold_are_not_kept(client):
    # An interactive session keeps its last uncaught KeyboardInterrupt in sys.last_value
    # only until the next error replaces it; the client must not keep it longer, nor
    # the locals of the code it interrupted.
    class Model:
        pass

    def interrupted_run(model):
        raise KeyboardInterrupt

    model = Model()
    model_alive = weakref.ref(model)
    earlier = getattr(sys, "last_value", None)
    try:
        interrupted_run(model)
    except KeyboardInterrupt as interrupt:
        sys.last_value = interrupt
    del model
    try:
        client.log(1, {"loss": {"x": 1.0}}, {})
        wait_idle(client)
    finally:
        sys.last_value = earlier
    gc.collect()
    assert model_alive() is None


def test_a_job_end_without_answer_is_not_waited_for_again(client, monkeypatch, capsys):
    posts = []

    def post(url, **kwargs):
        posts.append(url)
        raise requests.Timeout("no answer")

    replace_requests(monkeypatch, post=post)
    with pytest.raises(requests.Timeout):
        client.finish()
    assert client.finish() is None  # as at exit
    assert len(posts) == 1
    assert capsys.readouterr().out == "Finishing...\n" * 2


def test_non_finite_numbers_reach_the_dashboard_as_null(client, dashboard):
    nan, inf = float("nan"), float("inf")
    numbers = {"a": nan, "b": -inf, "c": 0.5}
    nested = {"rows": [[1.0, inf], (nan, 2)], "ok": 1}
    chart = SimpleNamespace(content_type="NUMBER", data=inf, priority=3)
    client.log_thread(1, {"loss": numbers, "nested": nested, "single": chart}, {})
    (record,) = dashboard.records()
    assert [r["value"] for r in record["payload"]["data"]] == [
        {"a": None, "b": None, "c": 0.5}, {"rows": [[1.0, None], [None, 2]], "ok": 1}, None]
    assert "NaN" not in record["raw"] and "Infinity" not in record["raw"]
    # The caller's logs are left as they were.
    assert numbers["c"] == 0.5 and numbers["b"] == -inf and nested["rows"][0][1] == inf


def test_numpy_numbers_and_arrays_reach_the_dashboard_as_json(client, dashboard, tmp_path):
    numbers = {"int": np.int64(3), "float": np.float32(0.25), "nan": np.float32("nan"),
               "yes": np.bool_(True), "double": np.float64(0.5)}
    arrays = {"row": np.array([1, 2]), "grid": np.array([[0.5, np.inf]]), "scalar": np.array(7)}
    chart = SimpleNamespace(content_type="NUMBER", data=np.float16(1.5), priority=np.int8(3))
    client.log(np.int64(4), {"loss": numbers, "arrays": arrays, "single": chart},
               {"img": [image(png(tmp_path, "a.png"))]})
    wait_idle(client)
    (record,) = dashboard.records()
    assert record["step"] == 4 and dashboard.requests("upload_request")
    assert record["payload"]["data"][:3] == [
        {"name": "loss", "type": "NUMBER", "priority": 3,
         "value": {"int": 3, "float": 0.25, "nan": None, "yes": True, "double": 0.5}},
        {"name": "arrays", "type": "NUMBER", "priority": 3,
         "value": {"row": [1, 2], "grid": [[0.5, None]], "scalar": 7}},
        {"name": "single", "type": "NUMBER", "value": 1.5, "priority": 3}]
    assert isinstance(numbers["int"], np.int64)  # the caller's logs are left as they were


class Unjudged(Exception):
    """An error whose class cannot be read, so that no isinstance test can judge it."""

    @property
    def __class__(self):
        raise LookupError("no class here")


class Raising:
    content_type = "IMAGE"

    @property
    def data(self):
        raise Unjudged("unreadable record")


def test_errors_that_cannot_be_judged_take_their_line_and_the_sender_goes_on(
        client, dashboard, capsys, monkeypatch):
    # An earlier uncaught error of the session that cannot be judged is no Ctrl-C.
    monkeypatch.setattr(sys, "last_value", Unjudged("an earlier error"), raising=False)
    client.log(1, {"odd": Raising()}, {})
    client.log(2, {"loss": {"x": 1.0}}, {})
    wait_idle(client)
    assert capsys.readouterr().err == (
        "QuenthLogger: a log call was not sent: Unjudged: unreadable record\n")
    assert [r["step"] for r in dashboard.records()] == [2]
    client.finish()
    assert capsys.readouterr().out == (
        "Finishing...\n1 log calls were not delivered to the dashboard service\n")


def test_refusals_on_several_log_threads_end_the_job_once(client, dashboard, capsys):
    dashboard.refuse("record", times=2)
    barrier = threading.Barrier(2, timeout=60)
    real_upload_log = client.upload_log

    def together(*args):
        barrier.wait()  # both threads post their record, and are refused, at the same time
        real_upload_log(*args)

    client.upload_log = together
    client.log(1, {"a": {"x": 1}}, {})
    client.log(2, {"b": {"x": 2}}, {})
    client.finish()
    out, err = capsys.readouterr()
    # No barrier broke (the threads met there), and one refusal is told.
    message = "Failed to upload log: <Response [500]>"
    assert err == REFUSED.format(message) + "\n"
    assert out == "Finishing...\n2 log calls were not delivered to the dashboard service\n"
    # One end for the refusals, and the owner's, which repeats it.
    assert [(e["error"], e["error_message"]) for e in bodies(dashboard, "job_end")] == [
        (True, message)] * 2


# --- the key and the process exit ----------------------------------------------------------


def test_key_goes_nowhere_but_the_key_header(dashboard, tmp_path, capsys, monkeypatch):
    dashboard.refuse("upload_put")
    client = QuenthLogger(KEY, CONFIG)
    client.log(1, {"loss": {"x": 1.0}}, {"img": [image(png(tmp_path, "a.png"))]})
    client.finish()
    for request in dashboard.requests():
        assert request["api_key_present"] == (request["kind"] != "upload_put")
        assert KEY not in (request["body"] or "")
    assert KEY not in json.dumps(dashboard.store.snapshot())
    for path in dashboard.data_dir.rglob("*"):
        if path.is_file():
            assert KEY.encode() not in path.read_bytes()
    assert KEY not in "".join(capsys.readouterr())

    dashboard.stop()  # a dead service: the library's error must not carry the key either
    with pytest.raises(requests.ConnectionError) as err:
        QuenthLogger(KEY, CONFIG)
    assert KEY not in str(err.value) and KEY not in repr(err.value.args)


class LoggingProxy(http.server.BaseHTTPRequestHandler):
    """A proxy that logs every request it gets, headers included, and forwards none."""

    def log_request_and_refuse(self):
        self.server.seen.append((self.command, self.path, dict(self.headers)))
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(502)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_CONNECT = log_request_and_refuse

    def log_message(self, *args):
        pass


@pytest.fixture
def logging_proxy(monkeypatch):
    """A logging proxy on this machine, and an environment that names no proxy and
    excepts no host."""
    for scheme in ("http", "https", "all", "no"):
        for name in (f"{scheme}_proxy", f"{scheme.upper()}_PROXY"):
            monkeypatch.delenv(name, raising=False)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoggingProxy)
    server.seen = []
    server.url = f"http://127.0.0.1:{server.server_port}"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
def test_requests_to_this_machine_never_go_through_a_proxy(dashboard, logging_proxy,
                                                          monkeypatch, tmp_path, variable):
    # Plain http to this machine is allowed because it never leaves it: a proxy would
    # carry the key, in the clear, wherever it is.
    monkeypatch.setenv(variable, logging_proxy.url)
    client = QuenthLogger(KEY, CONFIG)
    client.log(1, {"loss": {"x": 1.0}}, {"img": [image(png(tmp_path, "a.png"))]})
    client.finish()
    assert kinds(dashboard) == ["job_start", "upload_request", "upload_put", "record", "job_end"]
    assert logging_proxy.seen == []


def test_a_netrc_login_for_this_machine_never_reaches_the_service(dashboard, monkeypatch,
                                                                  tmp_path):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login someone password not-for-the-dashboard\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    client = QuenthLogger(KEY, CONFIG)
    client.log(1, {"loss": {"x": 1.0}}, {"img": [image(png(tmp_path, "a.png"))]})
    client.finish()
    assert kinds(dashboard) == ["job_start", "upload_request", "upload_put", "record", "job_end"]
    sent = [name.lower() for r in dashboard.requests() for name, _ in r["headers"]]
    assert "authorization" not in sent


@pytest.fixture
def early_refuser():
    """A service on this machine that answers every request 413 as soon as it has read the
    headers, then closes without reading the body; `seen` holds each request's line and
    headers."""
    listener = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                seen.append(head.split(b"\r\n\r\n")[0].decode("latin-1"))
                connection.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: "
                                   b"application/json\r\nContent-Length: 22\r\nConnection: "
                                   b"close\r\n\r\n{\"error\": \"too large\"}")

    threading.Thread(target=serve, daemon=True).start()
    yield SimpleNamespace(url=f"http://127.0.0.1:{listener.getsockname()[1]}", seen=seen)
    listener.close()


@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_an_answer_given_before_the_body_is_read_is_the_answer(early_refuser, tmp_path,
                                                               method):
    # Large enough that the service's closing cuts the sending short.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(32 << 20))
    options = {"timeout": eventlink.urllib3.Timeout(total=30), "allow_redirects": False,
               "proxies": {}, "headers": {"x-api-key": KEY}}
    with open(big, "rb") as file:
        if method == "PUT":
            options["data"] = file
        else:
            options["json"] = {"values": [1.5] * (4 << 20)}
        response = eventlink._send(method, early_refuser.url + "/api/x?y=1", **options)
    assert str(response) == "<Response [413]>" and not response.ok
    assert response.json() == {"error": "too large"}
    assert response.headers["content-type"] == "application/json"
    (head,) = early_refuser.seen
    request_line, *header_lines = head.split("\r\n")
    assert request_line == f"{method} /api/x?y=1 HTTP/1.1"
    sent = dict(line.split(": ", 1) for line in header_lines)
    expected_length = big.stat().st_size if method == "PUT" else len(json.dumps(options["json"]))
    assert sent["Content-Length"] == str(expected_length) and sent["x-api-key"] == KEY


def test_https_requests_keep_the_proxy_of_the_environment(logging_proxy, monkeypatch,
                                                          exit_hooks):
    monkeypatch.setenv("HTTPS_PROXY", logging_proxy.url)
    monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", "https://dashboard.example/api")
    with pytest.raises(requests.exceptions.ProxyError):  # the proxy refuses the tunnel
        QuenthLogger(KEY, CONFIG)
    # The proxy was only asked for a tunnel: the key travels inside it, encrypted.
    ((method, path, proxy_headers),) = logging_proxy.seen
    assert (method, path) == ("CONNECT", "dashboard.example:443")
    assert KEY not in json.dumps(proxy_headers)
    assert exit_hooks == []


@pytest.fixture
def tls_redirector(tmp_path):
    """An https server on this machine that answers every PUT with a 307 to the same path
    under its `target`, keeping what it was sent in `seen`; its certificate (`cert`) is
    its own, which a client trusts through REQUESTS_CA_BUNDLE."""
    openssl = shutil.which("openssl") or pytest.skip("no openssl to make a certificate with")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)

    class Redirect(http.server.BaseHTTPRequestHandler):
        def do_PUT(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.server.seen.append((self.path, dict(self.headers)))
            self.send_response(307)
            self.send_header("Location", self.server.target + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.seen, server.cert = [], cert
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def test_an_https_upload_redirected_to_this_machine_goes_through_no_proxy(
        dashboard_module, logging_proxy, tls_redirector, tmp_path, monkeypatch):
    # The upload address that the service hands out is https, which keeps the
    # environment's proxies; it redirects to plain http on this machine, which a proxy
    # must never get, whatever the first address took.
    with dashboard_module.DashboardService(
            data_dir=tmp_path / "service", api_keys={KEY},
            public_url=f"https://localhost:{tls_redirector.server_port}") as service:
        tls_redirector.target = f"http://127.0.0.1:{service.port}"
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", f"http://127.0.0.1:{service.port}/api")
        monkeypatch.setenv("HTTP_PROXY", logging_proxy.url)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(tls_redirector.cert))
        client = QuenthLogger(KEY, CONFIG)
        client.log(1, {"loss": {"x": 1.0}}, {"img": [image(png(tmp_path, "a.png"))]})
        client.finish()
        (upload,) = service.uploads()
        assert upload["data"] == (tmp_path / "a.png").read_bytes()
        assert kinds(service) == ["job_start", "upload_request", "upload_put", "record",
                                  "job_end"]
    ((path, sent),) = tls_redirector.seen
    assert path == "/uploads/" + upload["upload_url"].rpartition("/uploads/")[2]
    assert "x-api-key" not in {name.lower() for name in sent}
    assert logging_proxy.seen == []


def run_client_script(dashboard, script, timeout=60):
    return run_python(script, timeout, QUENTHOR_DASHBOARD_URL=dashboard.base_url)


@pytest.mark.parametrize("explicit_finish", [False, True])
def test_process_exit_ends_the_job_after_its_log_threads(dashboard, tmp_path, explicit_finish):
    dashboard.slow_down(0.5, kind="record")
    path = png(tmp_path, "a.png")
    script = textwrap.dedent(f"""
        from types import SimpleNamespace
        from quenthor.eventlink import QuenthLogger

        client = QuenthLogger({KEY!r}, {{"type": "prototype"}})
        image = SimpleNamespace(content_type="IMAGE", path={path!r},
                                caption="c", priority=1)
        client.log(1, {{"loss": {{"x": 1.0}}}}, {{"img": [image]}})
        if {explicit_finish!r}:
            client.finish()
    """)
    done = run_client_script(dashboard, script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Finishing...\n" * (2 if explicit_finish else 1)
    expected = ["job_start", "upload_request", "upload_put", "record"]
    assert kinds(dashboard) == expected + ["job_end"] * (2 if explicit_finish else 1)
    assert {e["error"] for e in dashboard.job_ends()} == {False}


def test_the_exit_ends_after_the_sender_threads(dashboard):
    done = run_client_script(dashboard, f"""
        import atexit, threading
        from quenthor.eventlink import QuenthLogger

        def after_the_end():  # registered first, so it runs after the client's finish
            alive = [t for t in threading.enumerate() if t.name == "quenthor-log-sender"]
            print("sender threads alive:", len(alive))

        atexit.register(after_the_end)
        client = QuenthLogger({KEY!r}, {{}})
        for step in range(8):
            client.log(step, {{"loss": {{"x": 1.0}}}}, {{}})
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Finishing...\nsender threads alive: 0\n"
    assert len(dashboard.records()) == 8


def test_log_after_the_job_end_at_exit_sends_nothing_and_says_so_once(dashboard):
    done = run_client_script(dashboard, f"""
        import atexit, threading
        from quenthor.eventlink import QuenthLogger

        def late_logs():  # runs after the client's own exit-time finish
            client.log(1, {{"m": {{"a": 1.0}}}}, {{}})
            thread = threading.Thread(target=client.log, args=(2, {{"m": {{"a": 2.0}}}}, {{}}))
            thread.start()
            thread.join()

        atexit.register(late_logs)
        client = QuenthLogger({KEY!r}, {{}})
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Finishing...\n"
    assert done.stderr.count("the job has ended;") == 1
    assert kinds(dashboard) == ["job_start", "job_end"]


def test_an_end_that_fails_at_exit_takes_one_line(dashboard):
    dashboard.refuse("job_end")
    done = run_client_script(dashboard, f"""
        from quenthor.eventlink import QuenthLogger

        client = QuenthLogger({KEY!r}, {{}})
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Finishing...\n"
    assert done.stderr == ("QuenthLogger: the job could not be ended at exit: DashboardError: "
                           "Failed to end job: <Response [500]>\n")


def test_logs_made_during_exit_before_the_end_are_sent_by_it(dashboard):
    done = run_client_script(dashboard, f"""
        import atexit
        from quenthor.eventlink import QuenthLogger

        client = QuenthLogger({KEY!r}, {{}})
        atexit.register(client.log, 5, {{"m": {{"a": 1.0}}}}, {{}})  # runs before finish
    """)
    assert done.returncode == 0, done.stderr
    assert kinds(dashboard) == ["job_start", "record", "job_end"]


def test_logging_from_a_daemon_thread_to_a_slow_service_exits_cleanly(dashboard):
    # As generate run on a daemon thread: its log calls are still sent before the exit.
    dashboard.slow_down(0.3, kind="record")
    done = run_client_script(dashboard, f"""
        import threading
        from quenthor.eventlink import QuenthLogger

        client = QuenthLogger({KEY!r}, {{}})
        logged = threading.Event()

        def run():
            for step in range(6):
                client.log(step, {{"loss": {{"x": float(step)}}}}, {{}})
            logged.set()
            threading.Event().wait()  # still running when the main thread ends

        threading.Thread(target=run, daemon=True).start()
        logged.wait()
    """)
    assert done.returncode == 0, done.stderr
    assert sorted(r["step"] for r in dashboard.records()) == list(range(6))
    assert kinds(dashboard)[-1] == "job_end"


def test_exit_is_bounded_when_the_upload_server_never_answers(dashboard):
    dashboard.slow_down(600, kind="upload_put")  # each upload is stored, never answered
    path = png(dashboard.data_dir.parent, "a.png")
    done = run_client_script(dashboard, f"""
        from types import SimpleNamespace
        from quenthor import eventlink

        eventlink.UPLOAD_TIMEOUT = 1
        client = eventlink.QuenthLogger({KEY!r}, {{}})
        image = SimpleNamespace(content_type="IMAGE", path={path!r}, caption="c", priority=1)
        for step in range(12):
            client.log(step, {{}}, {{"img": [image]}})
        client.finish()
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Finishing...\n")
    # The calls that no thread had taken when an upload ran out of its deadline were given
    # up, not sent one deadline after another; the exit waited for nothing more. No call
    # was delivered: those in flight (one upload each) failed, and are counted with them.
    assert sum(int(n) for n in UNDELIVERED.findall(done.stdout)) == 12
    assert len(dashboard.uploads()) <= 4 and dashboard.records() == []
    assert len(dashboard.job_ends()) == 2


def test_a_silent_service_costs_the_exit_one_deadline(dashboard):
    # Three clients hold a backlog at exit, their records held by the service from the
    # start; at exit the service falls silent (see silent_service: the client's clock
    # then moves by the waits and deadlines it asks for). Sending and ending, for all
    # three, share one deadline.
    deadline = 60
    dashboard.slow_down(600, kind="record")
    done = run_client_script(dashboard, f"""
        import atexit, json
        from quenthor import eventlink
        from silent_service import SilentService

        service = SilentService(eventlink, setattr)
        # Registered first, so it runs last: after every client's exit-time finish.
        atexit.register(lambda: print("exit:", json.dumps(service.account())))
        eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = 600
        clients = [eventlink.QuenthLogger({KEY!r}, {{}}) for _ in range(3)]
        for client in clients:
            for step in range(8):
                client.log(step, {{"loss": {{"x": 1.0}}}}, {{}})
        eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = {deadline}
        atexit.register(service.falls_silent)  # runs first
    """, timeout=300)
    assert done.returncode == 0, done.stderr
    exit_cost = json.loads(re.search(r"^exit: (.*)$", done.stdout, re.M).group(1))
    # The first job waited for its queue, then sent its end with what was left of the
    # deadline. One deadline in all, where a wait for the queue and another for the end
    # (or one per client) would take two or more.
    assert exit_cost["spent"] <= deadline
    assert exit_cost["waited"] > 0 and exit_cost["job_ends"]
    assert all(sent_at + end_deadline <= deadline
               for sent_at, end_deadline in exit_cost["job_ends"])
    assert sum(int(n) for n in UNDELIVERED.findall(done.stdout)) == 3 * 8
    assert done.stderr.count("QuenthLogger: the job could not be ended at exit: ") == 3


# --- Ctrl-C with a slow service, and what a backlog holds ------------------------------

# A run that logs numbers and an image every step, as verbosity 3 does, against a
# service slower than the run: the log calls pile up. It says "backlog" once `backlog`
# calls are logged, and ends after `steps` of them (or when interrupted).
LOGGING_RUN = """
    import signal
    from types import SimpleNamespace
    from quenthor import eventlink

    signal.signal(signal.SIGINT, signal.default_int_handler)
    eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = {deadline}
    client = eventlink.QuenthLogger({key!r}, {{}})
    image = SimpleNamespace(content_type="IMAGE", path={path!r}, caption="c", priority=1)
    step = 0
    try:
        while step < {steps}:
            client.log(step, {{"loss": {{"x": 1.0}}}}, {{"img": [image]}})
            step += 1
            if step == {backlog}:
                print("backlog", flush=True)
    finally:
        print("logged", step, flush=True)
"""

# A service that takes SLOW_ANSWER seconds per answer: sending the backlog (4 calls at a
# time) would take over two minutes, far longer than any bound the tests check.
SLOW_ANSWER = 2
BACKLOG = 300
UNDELIVERED = re.compile(r"^(\d+) log calls were not delivered to the dashboard service",
                         re.M)


def logging_run(service, tmp_path, deadline, steps):
    """LOGGING_RUN in a process of its own, whose lines are read as they come."""
    script = LOGGING_RUN.format(deadline=deadline, key=KEY, path=png(tmp_path, "a.png"),
                                steps=steps, backlog=BACKLOG)
    return PythonProcess(script, QUENTHOR_DASHBOARD_URL=service.base_url)


INTERRUPTED_EXIT = ("QuenthLogger: interrupted: the exit ends no more dashboard jobs and sends no "
                    "more log calls\n")


@pytest.mark.parametrize("where", ["run", "exit"])
def test_ctrl_c_drops_the_backlog(dashboard, tmp_path, where):
    # "run": the Ctrl-C ends the run, and the exit ends the job at once. "exit": the run
    # ended, and the Ctrl-C comes while the exit waits for the backlog: the exit ends then,
    # and the job stays unended.
    dashboard.slow_down(SLOW_ANSWER)
    deadline = 30
    with logging_run(dashboard, tmp_path, deadline,
                    steps=10**9 if where == "run" else BACKLOG) as run:
        run.wait_for_line("backlog" if where == "run" else "Finishing...")
        run.interrupt()
        out, err = run.ended(timeout=deadline)
    assert run.returncode == (-signal.SIGINT if where == "run" else 0), err
    before, at_exit = out.split("Finishing...\n")
    found = re.fullmatch(UNDELIVERED.pattern + "\n", at_exit)
    assert found, out
    undelivered = int(found.group(1))
    logged = int(re.search(r"^logged (\d+)$", before, re.M).group(1))
    # Every log call was delivered or counted. The run's own count misses the call that
    # the Ctrl-C may have cut into; a call whose record the service had stored but not yet
    # answered when the stop cut it short is counted too (one per sender thread at most).
    delivered = len(dashboard.records())
    assert undelivered > 0
    assert logged <= delivered + undelivered <= logged + 1 + eventlink.SENDER_THREADS
    if where == "run":
        assert [e["error"] for e in dashboard.job_ends()] == [False]
        assert "QuenthLogger" not in err
    else:
        assert dashboard.job_ends() == [] and err == INTERRUPTED_EXIT


def test_a_second_ctrl_c_ends_the_exit_at_once(dashboard, tmp_path):
    dashboard.slow_down(SLOW_ANSWER)
    dashboard.slow_down(600, kind="job_end")  # a job end that is never answered
    with logging_run(dashboard, tmp_path, deadline=60, steps=10**9) as run:
        run.wait_for_line("backlog")
        run.interrupt()
        # The exit waits for the job end, and for nothing else.
        dashboard.wait_for(lambda s: s.job_ends() and s.held() == 1, timeout=60)
        run.interrupt()
        out, err = run.ended(timeout=30)  # half the request deadline
    assert run.returncode == -signal.SIGINT, err
    assert UNDELIVERED.search(out)
    # The run's own traceback, and one line for the exit: no traceback of the exit's.
    assert err.count("KeyboardInterrupt") == 1 and err.endswith("\n" + INTERRUPTED_EXIT)
    assert "Exception ignored" not in err


# An interactive session in which an earlier command was ended by Ctrl-C: the session
# keeps that KeyboardInterrupt in sys.last_value for good.
# Its log calls are held until the exit begins (the hook registered after the client runs
# before the client's own), so that they are all still to send then, at any speed.
INTERACTIVE_SESSION = """
import atexit, threading
from types import SimpleNamespace
from quenthor import eventlink
raise KeyboardInterrupt
client = eventlink.QuenthLogger({key!r}, {{}})
exiting = threading.Event()
send = client.log_thread
client.log_thread = lambda *call: exiting.wait() and send(*call)
atexit.register(exiting.set)
image = SimpleNamespace(content_type="IMAGE", path={path!r}, caption="c", priority=1)
for step in range({steps}): client.log(step, {{"loss": {{"x": 1.0}}}}, {{"img": [image]}})

{after}
"""


@pytest.mark.parametrize("after, dropped", [
    ("", False),  # the interrupt came before the calls: they are sent at exit
    ("raise KeyboardInterrupt", True),  # a later one drops the backlog, as ever
])
def test_an_earlier_ctrl_c_in_an_interactive_session_drops_nothing(dashboard, tmp_path, after,
                                                                  dropped):
    steps = 10
    session = INTERACTIVE_SESSION.format(key=KEY, path=png(tmp_path, "a.png"), steps=steps,
                                         after=after)
    stage = str(Path(eventlink.__file__).resolve().parents[1])
    done = subprocess.run([sys.executable, "-i", "-q"], input=session, capture_output=True,
                          text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": stage,
                               "QUENTHOR_DASHBOARD_URL": dashboard.base_url})
    # A session whose last command was interrupted ends as interrupted.
    assert done.returncode == (-signal.SIGINT if dropped else 0), done.stderr
    assert done.stderr.count("KeyboardInterrupt") == 1 + dropped
    delivered = len(dashboard.records())
    undelivered = UNDELIVERED.search(done.stdout)
    if dropped:
        assert undelivered and delivered + int(undelivered.group(1)) in (steps, steps - 1)
    else:
        assert not undelivered and delivered == steps


def plain_data(value):
    """Whether `value` is text, numbers and None only, in tuples, lists, dictionaries and
    simple namespaces: no arrays, and no records that could hold them."""
    if value is None or isinstance(value, (str, int, float)):
        return True
    if isinstance(value, SimpleNamespace):
        value = vars(value)
    if isinstance(value, dict):
        return all(plain_data(k) and plain_data(v) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return all(plain_data(v) for v in value)
    return False


def test_a_backlog_holds_what_the_service_gets_not_the_images(dashboard, tmp_path,
                                                              monkeypatch):
    # A run at verbosity 3 whose sender is held: its images are on disk, and the queue
    # keeps what the service gets of them (path, caption), not their pixels.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(eventlink, "SENDER_THREADS", 1)
    user = {"quenth_api_key": KEY, "quenth_logging": True, "verbose": 3}
    config = Config("backlog", None, ["cat", "dog", "emu"], [[0], [2]], None, user, None, "pt")
    mask = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    logger = runlog.Logger(config, mask, [], [], None, "prototype")
    client = logger.quenth_run
    release, taken = threading.Event(), []
    real_log_thread = client.log_thread

    def held_log_thread(*call):
        taken.append(call)
        release.wait()
        real_log_thread(*call)

    client.log_thread = held_log_thread
    logits = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    probs = np.array([[0.125, 0.25, 0.625], [0.5, 0.25, 0.25]])
    pixels = np.random.default_rng(0).random((2, 4, 128, 128))
    for step in range(4):
        logger.verbose_log(step, logits, probs, None, pixels, pixels, pixels[:, :3], logits,
                           final=step == 3)
    with client._sender.changed:
        queued = list(client._sender.calls)
    assert len(queued) >= 3 and all(plain_data(call) for call in queued + taken)

    release.set()
    logger.finish()
    records = dashboard.records()
    assert sorted(r["step"] for r in records) == [0, 1, 2, 3]
    entries = [entry for r in records for entry in r["payload"]["data"]]
    images = [entry["value"] for entry in entries if entry["type"] == "IMAGE"]
    assert images and all(image["key"] and image["caption"] for image in images)
    assert "VEGA" in {entry["type"] for entry in entries}
    written = {p.name: p.read_bytes() for p in (tmp_path / "quenth_files").glob("*.png")}
    assert {u["entity_name"]: u["data"] for u in dashboard.uploads()} == written
