"""Tests of the local dashboard service stand-in, driven over real HTTP."""

import json
import signal
import subprocess
import sys
import threading
from urllib.parse import urlsplit

import pytest
import requests

KEY = "test-key-7f3c1b9e42d0"
OTHER_KEY = "other-key-a81d55c0"
WRONG_KEY = "wrong-key-0d9e4c7b11"
TIMEOUT = 10


@pytest.fixture
def dashboard_keys():
    return {KEY, OTHER_KEY}


def post(service, path, body, key=KEY, headers=(), **kwargs):
    headers = dict(headers) if key is None else {"x-api-key": key, **dict(headers)}
    return requests.post(service.base_url + path, headers=headers, json=body,
                         timeout=TIMEOUT, **kwargs)


def start_job(service, config=None):
    r = post(service, "/events/job/start", {"config": config or {"type": "prototype"}})
    assert r.status_code == 200, r.text
    return r.json()["job_id"]


def upload_request(service, job_id, step=1, name="a.b.png", content_type="IMAGE/png"):
    return post(service, "/events/job/upload", {
        "job_id": job_id, "step": step, "entity_name": name, "content_type": content_type,
    })


def put_file(url, path):
    # As the client does it: an open file as the body, no headers of our own.
    with open(path, "rb") as fh:
        return requests.put(url, data=fh, timeout=TIMEOUT)


def record_body(job_id, step=1):
    return {"step": step, "job_id": job_id, "payload": {"data": [
        {"name": "probs", "type": "NUMBER", "value": {"cat": 0.25, "dog": 0.75}, "priority": 3},
        {"name": "img", "type": "IMAGE", "value": {"key": None, "caption": "é ✓"}, "priority": 1},
    ]}}


def end_body(job_id, error=False, message=None):
    return {"job_id": job_id, "error": error, "error_message": message}


def nothing_stored(service):
    return (not service.jobs() and not service.records() and not service.job_ends()
            and not service.uploads(stored_only=False))


# --------------------------------------------------------------------------
# The accepted path


def test_job_start_hands_out_distinct_ids_and_keeps_config(dashboard):
    config = {"device": "cpu", "max_steps": 1000, "objectives": [], "transforms": ["Identity()"],
              "target class labels": ["tabby, tabby cat"], "nested": {"z": 1, "a": None}}
    first = start_job(dashboard, config)
    second = start_job(dashboard, {"type": "saliency"})

    assert isinstance(first, str) and first != second
    jobs = {job["job_id"]: job for job in dashboard.jobs()}
    assert jobs[first]["config"] == config
    assert list(jobs[first]["config"]["nested"]) == ["z", "a"]  # order as sent
    assert jobs[first]["ended"] is False and jobs[first]["ends"] == []


def test_record_event_is_stored_exactly_as_sent(dashboard):
    job_id = start_job(dashboard)
    body = record_body(job_id, step=7)

    r = post(dashboard, "/events/job/record", body)

    assert r.status_code == 200
    [stored] = dashboard.records(job_id)
    assert stored["body"] == body and stored["step"] == 7
    # Byte for byte what the HTTP library sends for this dictionary.
    assert stored["raw"] == json.dumps(body)


@pytest.mark.parametrize("content, streamed", [
    (b"", False),  # an empty file goes out chunked
    (b"\x00", False),
    (bytes(range(256)) * 1200, False),
    (bytes(range(256)) * 1200, True),
], ids=["empty-file", "one-byte-file", "300k-file", "300k-chunked"])
def test_upload_address_then_put_stores_file_byte_for_byte(dashboard, tmp_path, content, streamed):
    job_id = start_job(dashboard)
    answer = upload_request(dashboard, job_id, step=3, name="a.b.png").json()
    local = tmp_path / "a.b.png"
    local.write_bytes(content)

    assert urlsplit(answer["upload_url"]).netloc == urlsplit(dashboard.base_url).netloc
    assert answer["key"]

    if streamed:
        pieces = iter([content[:1000], content[1000:]])
        r = requests.put(answer["upload_url"], data=pieces, timeout=TIMEOUT)
    else:
        r = put_file(answer["upload_url"], local)

    assert r.status_code == 200, r.text
    stored = dashboard.upload(answer["key"])
    assert stored["data"] == content and stored["path"].read_bytes() == content
    assert (stored["job_id"], stored["step"], stored["entity_name"], stored["content_type"]) == (
        job_id, 3, "a.b.png", "IMAGE/png")
    [put] = dashboard.requests("upload_put")
    assert put["api_key_present"] is False and put["status"] == 200


@pytest.mark.parametrize("case", ["used", "unknown", "extra-segment"])
def test_put_to_address_not_handed_out_or_used_is_refused(dashboard, tmp_path, case):
    local = tmp_path / "f.png"
    local.write_bytes(b"payload")
    url = upload_request(dashboard, start_job(dashboard)).json()["upload_url"]
    if case == "used":
        assert put_file(url, local).status_code == 200
        expected = 410
    elif case == "unknown":
        url = url[:-4] + ("AAAA" if not url.endswith("AAAA") else "BBBB")
        expected = 404
    else:
        url = url + "/x"
        expected = 404

    r = put_file(url, local)

    assert r.status_code == expected and "error" in r.json()
    assert len(dashboard.uploads()) == (1 if case == "used" else 0)


def test_job_end_is_kept_every_time_and_null_job_ids_are_accepted(dashboard):
    job_id = start_job(dashboard)

    assert post(dashboard, "/events/job/end", end_body(job_id)).status_code == 200
    assert post(dashboard, "/events/job/end", end_body(job_id, True, "Failed to upload log: x")).ok
    # After a refused start the client carries on with a null id.
    assert post(dashboard, "/events/job/record", record_body(None)).ok
    assert upload_request(dashboard, None).ok
    assert post(dashboard, "/events/job/end", end_body(None, True, "Failed to start job: y")).ok

    job = dashboard.job(job_id)
    assert job["ended"] and [e["error"] for e in job["ends"]] == [False, True]
    assert job["ends"][1]["error_message"] == "Failed to upload log: x"
    assert [e["error_message"] for e in dashboard.job_ends(None)] == ["Failed to start job: y"]
    assert len(dashboard.records(None)) == 1 and dashboard.records(job_id) == []


def test_single_job_and_upload_lookups(dashboard, tmp_path):
    first, second = start_job(dashboard), start_job(dashboard)
    post(dashboard, "/events/job/end", end_body(second))
    keys = []
    for name in ("one.png", "two.png"):
        answer = upload_request(dashboard, second, name=name).json()
        (tmp_path / name).write_bytes(name.encode())
        assert put_file(answer["upload_url"], tmp_path / name).ok
        keys.append(answer["key"])
    pending = upload_request(dashboard, first).json()["key"]

    assert [dashboard.job(job_id) for job_id in (first, second)] == dashboard.jobs()
    assert dashboard.upload(pending)["data"] is None
    # Only the file of the upload asked for is read.
    dashboard.upload(keys[0])["path"].unlink()
    assert dashboard.upload(keys[1])["data"] == b"two.png"
    with pytest.raises(FileNotFoundError):
        dashboard.upload(keys[0])
    for missing in ("no-such-id", None, 5):
        with pytest.raises(KeyError):
            dashboard.job(missing)
        with pytest.raises(KeyError):
            dashboard.upload(missing)


# --------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("path", ["/events/job/start", "/events/job/upload",
                                  "/events/job/record", "/events/job/end"])
@pytest.mark.parametrize("key, status", [(None, 401), (WRONG_KEY, 403), ("", 403)])
def test_api_requests_without_valid_key_are_refused(dashboard, path, key, status):
    body = {"config": {}} if path.endswith("start") else end_body(None)

    r = post(dashboard, path, body, key=key)

    assert r.status_code == status and "error" in r.json()
    assert nothing_stored(dashboard)
    [logged] = dashboard.requests()
    assert logged["status"] == status and logged["api_key_valid"] is False
    assert logged["api_key_present"] is (key is not None)


def test_every_accepted_key_works_and_its_value_is_redacted_in_the_log(dashboard,
                                                                       dashboard_module):
    start_job(dashboard)
    assert post(dashboard, "/events/job/start", {"config": {}}, key=OTHER_KEY).ok

    for logged in dashboard.requests("job_start"):
        headers = {name.lower(): value for name, value in logged["headers"]}
        assert headers["x-api-key"] == dashboard_module.REDACTED
        assert logged["api_key_present"] and logged["api_key_valid"]


def _send_kind(service, kind, job_id, upload_url, tmp_path):
    """One request of ``kind`` as the client would make it; the response."""
    if kind == "job_start":
        return post(service, "/events/job/start", {"config": {"k": 1}})
    if kind == "record":
        return post(service, "/events/job/record", record_body(job_id))
    if kind == "upload_request":
        return upload_request(service, job_id)
    if kind == "job_end":
        return post(service, "/events/job/end", end_body(job_id))
    local = tmp_path / "up.png"
    local.write_bytes(b"png bytes")
    return put_file(upload_url, local)


def _stored_count(service, kind):
    return {
        "job_start": lambda: len(service.jobs()),
        "record": lambda: len(service.records()),
        "upload_request": lambda: len(service.uploads(stored_only=False)),
        "upload_put": lambda: len(service.uploads()),
        "job_end": lambda: len(service.job_ends()),
    }[kind]()


@pytest.mark.parametrize("kind", ["job_start", "record", "upload_request", "upload_put",
                                  "job_end"])
def test_refuse_on_request_answers_next_n_requests_of_that_kind_only(dashboard, tmp_path, kind):
    job_id = start_job(dashboard)
    url = upload_request(dashboard, job_id).json()["upload_url"]
    before = _stored_count(dashboard, kind)
    dashboard.refuse(kind, status=503, body={"error": "down for tests"}, times=2)
    other = next(k for k in ("job_start", "record") if k != kind)

    # Other kinds pass untouched while the rule is pending.
    assert _send_kind(dashboard, other, job_id, url, tmp_path).ok
    for _ in range(2):
        r = _send_kind(dashboard, kind, job_id, url, tmp_path)
        assert r.status_code == 503 and r.json() == {"error": "down for tests"}
    assert _stored_count(dashboard, kind) == before
    # A refused upload leaves its address usable, so the third attempt lands.
    assert _send_kind(dashboard, kind, job_id, url, tmp_path).status_code == 200
    assert _stored_count(dashboard, kind) == before + 1
    assert dashboard.pending_refusals() == {}
    outcomes = [r["outcome"] for r in dashboard.requests(kind)][-3:]
    assert outcomes == ["refused on request", "refused on request", "accepted"]


def test_refusal_rules_do_not_fire_for_unauthenticated_requests(dashboard):
    dashboard.refuse("job_start", status=500)

    assert post(dashboard, "/events/job/start", {"config": {}}, key=WRONG_KEY).status_code == 403
    assert post(dashboard, "/events/job/start", {"config": {}}).status_code == 500


def test_admin_endpoint_queues_and_clears_refusals(dashboard):
    root = dashboard.root_url
    r = requests.post(root + "/_admin/refuse", timeout=TIMEOUT,
                      json={"kind": "job_end", "status": 502, "body": "bad gateway", "times": 1})
    assert r.ok and r.json()["pending"]["job_end"][0]["status"] == 502

    refused = post(dashboard, "/events/job/end", end_body(None))
    assert refused.status_code == 502 and refused.text == "bad gateway"
    assert post(dashboard, "/events/job/end", end_body(None)).ok

    requests.post(root + "/_admin/refuse", json={"kind": "record"}, timeout=TIMEOUT)
    assert requests.delete(root + "/_admin/refuse", timeout=TIMEOUT).json() == {"pending": {}}
    state = requests.get(root + "/_admin/state", timeout=TIMEOUT).json()
    assert len(state["job_ends"]) == 1


@pytest.mark.parametrize("body", [
    {"kind": "nonsense"},
    {"kind": "record", "status": 700},
    {"kind": "record", "times": 0},
    {"status": 500},
    {"kind": "record", "when": "later"},
])
def test_admin_endpoint_rejects_bad_rules(dashboard, body):
    r = requests.post(dashboard.root_url + "/_admin/refuse", json=body, timeout=TIMEOUT)

    assert r.status_code == 400 and "error" in r.json()
    assert dashboard.pending_refusals() == {}


@pytest.mark.parametrize("address, loopback", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("10.0.0.1", False), ("192.168.1.20", False), ("::ffff:10.0.0.1", False), ("bogus", False),
])
def test_admin_access_is_limited_to_loopback_addresses(dashboard_module, address, loopback):
    assert dashboard_module._is_loopback(address) is loopback


# --------------------------------------------------------------------------
# Malformed requests


@pytest.mark.parametrize("path, body", [
    ("/events/job/start", b"{not json"),
    ("/events/job/start", b"[1, 2]"),
    ("/events/job/start", b'{"config": [1]}'),
    ("/events/job/start", b'{"config": {}, "extra": 1}'),
    ("/events/job/upload", b'{"job_id": null, "step": "1", "entity_name": "a", "content_type": "X/a"}'),
    ("/events/job/upload", b'{"job_id": null, "step": 1, "entity_name": "a"}'),
    ("/events/job/record", b'{"step": true, "job_id": null, "payload": {"data": [{}]}}'),
    ("/events/job/record", b'{"step": 1, "job_id": null, "payload": {"data": []}}'),
    ("/events/job/record", b'{"step": 1, "job_id": null, "payload": {"data": [{"name": "a"}]}}'),
    ("/events/job/end", b'{"job_id": null, "error": "false", "error_message": null}'),
    ("/events/job/end", b'{"job_id": 5, "error": false, "error_message": null}'),
    ("/events/job/end", b'\xff\xfe'),
    ("/events/job/start", b'{"config": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"),
    ("/events/job/record", b'{"step": 1, "job_id": null, "payload": {"data": [{"name": "a", '
                           b'"type": "NUMBER", "priority": 3, "value": ' + b"[" * 100_000
                           + b"]" * 100_000 + b"}]}}"),
    ("/events/job/record", b'{"step": 1000000000000000000000000000000, "job_id": null, '
                           b'"payload": {"data": [{"name": "a", "type": "NUMBER", '
                           b'"value": 1, "priority": 3}]}}'),
    ("/events/job/upload", b'{"job_id": null, "step": -9223372036854775809, '
                           b'"entity_name": "a", "content_type": "X/a"}'),
])
def test_malformed_bodies_are_refused_with_400(dashboard, path, body):
    r = requests.post(dashboard.base_url + path, data=body, timeout=TIMEOUT,
                      headers={"x-api-key": KEY, "Content-Type": "application/json"})

    assert r.status_code == 400 and r.json()["error"]
    assert nothing_stored(dashboard)


def test_upload_addresses_ignore_the_host_header(dashboard):
    job_id = start_job(dashboard)
    answer = post(dashboard, "/events/job/upload", {
        "job_id": job_id, "step": 1, "entity_name": "a.png", "content_type": "IMAGE/png",
    }, headers={"Host": "evil.example:80"}).json()
    assert answer["upload_url"].startswith(dashboard.root_url + "/uploads/")


def test_ids_never_handed_out_are_refused(dashboard):
    r = post(dashboard, "/events/job/record", record_body("not-a-job"))

    assert r.status_code == 404 and "job_id" in r.json()["error"]
    assert dashboard.records() == []


@pytest.mark.parametrize("method, path, status", [
    ("POST", "/api/events/job/nope", 404),
    ("POST", "/api//events/job/start", 404),  # a base URL with a trailing "/"
    ("POST", "/events/job/start", 404),
    ("GET", "/api/events/job/start", 405),
    ("PUT", "/api/events/job/end", 405),
    ("POST", "/uploads/" + "A" * 43, 405),
])
def test_unknown_paths_and_wrong_methods(dashboard, method, path, status):
    r = requests.request(method, dashboard.root_url + path, headers={"x-api-key": KEY},
                         json={"config": {}}, timeout=TIMEOUT)

    assert r.status_code == status and "error" in r.json()
    assert nothing_stored(dashboard)


def test_oversized_bodies_are_refused_and_upload_address_survives(dashboard_module, tmp_path):
    with dashboard_module.DashboardService(data_dir=tmp_path / "d", api_keys=KEY,
                                           max_json_bytes=2048,
                                           max_upload_bytes=4096) as service:
        big = post(service, "/events/job/start", {"config": {"blob": "x" * 4096}})
        assert big.status_code == 413

        url = upload_request(service, None).json()["upload_url"]
        (tmp_path / "big").write_bytes(b"y" * 5000)
        (tmp_path / "small").write_bytes(b"y" * 4096)
        assert put_file(url, tmp_path / "big").status_code == 413
        assert put_file(url, tmp_path / "small").status_code == 200
        assert [u["size"] for u in service.uploads()] == [4096]
        assert not any(p.name.endswith(".part") for p in service.data_dir.rglob("*"))


# --------------------------------------------------------------------------
# Durability, secrecy, concurrency


def _full_session(service, tmp_path):
    job_id = start_job(service, {"type": "prototype"})
    post(service, "/events/job/record", record_body(job_id))
    answer = upload_request(service, job_id).json()
    (tmp_path / "img.png").write_bytes(b"\x89PNG fake")
    put_file(answer["upload_url"], tmp_path / "img.png")
    post(service, "/events/job/end", end_body(job_id))
    pending = upload_request(service, job_id, name="later.png").json()
    return job_id, answer["key"], pending


def test_data_survives_a_restart_on_the_same_data_dir(dashboard_module, tmp_path):
    data_dir = tmp_path / "data"
    with dashboard_module.DashboardService(data_dir=data_dir, api_keys=KEY) as first:
        job_id, key, pending = _full_session(first, tmp_path)
        before = (first.jobs(), first.records(), first.requests())

    with dashboard_module.DashboardService(data_dir=data_dir, api_keys=KEY) as second:
        assert (second.jobs(), second.records(), second.requests()[:len(before[2])]) == before
        assert second.upload(key)["data"] == b"\x89PNG fake"
        # An address handed out before the restart still works, on the new port.
        token_path = urlsplit(pending["upload_url"]).path
        (tmp_path / "later.png").write_bytes(b"later")
        assert put_file(second.root_url + token_path, tmp_path / "later.png").ok
        assert second.upload(pending["key"])["data"] == b"later"
        assert start_job(second) != job_id


def test_api_key_values_are_written_nowhere(dashboard_module, tmp_path, capfd):
    data_dir = tmp_path / "data"
    with dashboard_module.DashboardService(data_dir=data_dir, api_keys=KEY,
                                           quiet=False) as service:
        _full_session(service, tmp_path)
        post(service, "/events/job/start", {"config": {}}, key=WRONG_KEY)
        service.refuse("record")
        post(service, "/events/job/record", record_body(None))
        state = requests.get(service.root_url + "/_admin/state", timeout=TIMEOUT).text

    captured = capfd.readouterr()
    files = [p for p in data_dir.rglob("*") if p.is_file()]
    assert files
    for secret in (KEY, WRONG_KEY):
        assert secret not in captured.out + captured.err + state
        for path in files:
            assert secret.encode() not in path.read_bytes(), path


def test_concurrent_requests_are_all_stored(dashboard):
    job_id = start_job(dashboard)
    errors = []

    def send(step):
        try:
            assert post(dashboard, "/events/job/record", record_body(job_id, step)).ok
        except Exception as exc:  # collected: assertions in threads are otherwise lost
            errors.append(exc)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    steps = dashboard.wait_for(lambda s: sorted(r["step"] for r in s.records(job_id))
                         if len(s.records(job_id)) == 24 else None)
    assert steps == list(range(24))


def test_wait_for_returns_value_or_times_out(dashboard):
    job_id = start_job(dashboard)
    timer = threading.Timer(0.2, post, (dashboard, "/events/job/record", record_body(job_id, 5)))
    timer.start()
    try:
        assert dashboard.wait_for(lambda s: s.records(job_id))[0]["step"] == 5
    finally:
        timer.join()
    with pytest.raises(TimeoutError):
        dashboard.wait_for(lambda s: s.job_ends(), timeout=0.2)


# --------------------------------------------------------------------------
# Command line


def test_command_line_prints_base_url_serves_and_stops_on_sigterm(dashboard_module, tmp_path):
    data_dir = tmp_path / "cli-data"
    proc = subprocess.Popen(
        [sys.executable, dashboard_module.__file__, "--port", "0", "--data-dir", str(data_dir),
         "--api-key", KEY],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        base_url = proc.stdout.readline().strip()
        assert urlsplit(base_url).hostname == "127.0.0.1"
        assert urlsplit(base_url).path == "/api"
        r = requests.post(base_url + "/events/job/start", headers={"x-api-key": KEY},
                          json={"config": {}}, timeout=TIMEOUT)
        assert r.ok and r.json()["job_id"]
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    assert (data_dir / "dashboard.sqlite3").is_file()


def test_command_line_requires_a_key(dashboard_module, tmp_path):
    proc = subprocess.run([sys.executable, dashboard_module.__file__, "--port", "0",
                           "--data-dir", str(tmp_path / "d")],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode != 0 and "api-key" in proc.stderr


def test_command_line_refuses_a_negative_delay(dashboard_module, tmp_path):
    proc = subprocess.run([sys.executable, dashboard_module.__file__, "--port", "0",
                           "--data-dir", str(tmp_path / "d"), "--api-key", KEY,
                           "--delay", "-1"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2 and "--delay" in proc.stderr


# --------------------------------------------------------------------------
# A slow service


def test_slowed_answers_are_held_until_their_delay_or_the_stop(dashboard_module, tmp_path):
    answers = []
    with dashboard_module.DashboardService(data_dir=tmp_path / "d", api_keys=KEY) as service:
        job_id = start_job(service)
        service.slow_down(600, kind="record")  # as a hung service, for records only
        held = threading.Thread(target=lambda: answers.append(
            post(service, "/events/job/record", record_body(job_id))))
        held.start()
        service.wait_for(lambda s: s.held("record"))
        assert len(service.records()) == 1  # stored on arrival
        assert post(service, "/events/job/end", end_body(job_id)).ok
        assert held.is_alive() and answers == [] and service.held() == 1
        service.stop()  # ends the held answer
        held.join(TIMEOUT)
        assert service.held() == 0
    assert [a.status_code for a in answers] == [200]


@pytest.mark.parametrize("seconds, kind", [(-1, None), (float("nan"), None), ("1", None),
                                           (True, None), (1, "upload")])
def test_slow_down_refuses_bad_settings(dashboard, seconds, kind):
    with pytest.raises(ValueError):
        dashboard.slow_down(seconds, kind)

