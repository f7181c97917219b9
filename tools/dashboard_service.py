#!/usr/bin/env python3
"""Local stand-in for the hosted dashboard service that ``QuenthLogger`` reports to.

The hosted service is not reachable from development machines or CI, so this
module implements the same HTTP API on loopback, backed by SQLite and a folder
of uploaded files, so that the dashboard client can be exercised end to end.

API (base path ``/api``; every request there must carry a valid ``x-api-key``):

    POST /api/events/job/start   {"config": {...}}
        -> {"job_id": "<uuid>"}
    POST /api/events/job/upload  {"job_id", "step", "entity_name", "content_type"}
        -> {"upload_url": "<root>/uploads/<token>", "key": "<storage key>"}
           (<root>: --public-url, else http://HOST:PORT; never the request's Host)
    PUT  /uploads/<token>        raw file bytes, no key; each address works once
        -> {"key": ..., "size": ...}
    POST /api/events/job/record  {"step", "job_id", "payload": {"data": [...]}}
        -> {"status": "ok", "record_id": n}
    POST /api/events/job/end     {"job_id", "error", "error_message"}
        -> {"status": "ok", "job_id": ...}

Test helpers, reachable from loopback only:

    GET/POST/DELETE /_admin/refuse   queue, list or clear refusals
    GET             /_admin/state    everything stored (file bytes excepted)

Command line:

    python tools/dashboard_service.py --api-key KEY [--host 127.0.0.1]
        [--port 8765] [--data-dir dashboard-data] [--delay SECONDS]

prints the base URL (``http://127.0.0.1:8765/api`` by default, the client's
own default) on standard output and serves until interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import hmac
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import sqlite3
import sys
import threading
import time
import traceback
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

__all__ = [
    "ANY",
    "DEFAULT_DATA_DIR",
    "DEFAULT_HOST",
    "DEFAULT_PORT",
    "REQUEST_KINDS",
    "DashboardService",
    "DashboardStore",
    "main",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765
DEFAULT_DATA_DIR = "dashboard-data"

API_BASE_PATH = "/api"
UPLOAD_PATH_PREFIX = "/uploads/"
ADMIN_REFUSE_PATH = "/_admin/refuse"
ADMIN_STATE_PATH = "/_admin/state"

API_KEY_HEADER = "x-api-key"
REDACTED = "<redacted>"
# Besides the API key, never keep anything that looks like a credential.
_SECRET_HEADERS = frozenset({API_KEY_HEADER, "authorization", "proxy-authorization", "cookie"})

REQUEST_KINDS = ("job_start", "record", "upload_request", "upload_put", "job_end")

_API_ROUTES = {
    API_BASE_PATH + "/events/job/start": "job_start",
    API_BASE_PATH + "/events/job/record": "record",
    API_BASE_PATH + "/events/job/upload": "upload_request",
    API_BASE_PATH + "/events/job/end": "job_end",
}

DEFAULT_MAX_JSON_BYTES = 16 * 1024 * 1024
DEFAULT_MAX_UPLOAD_BYTES = 256 * 1024 * 1024
# After refusing a request we still swallow up to this much of its body, so the
# client reads our answer instead of a connection reset.
_DRAIN_LIMIT = 64 * 1024 * 1024
_READ_CHUNK = 64 * 1024
_REQUEST_TIMEOUT_S = 60

# Upload tokens are 43 URL-safe characters; anything else cannot be ours.
_TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{20,128}$")


class _Any:
    def __repr__(self) -> str:
        return "ANY"


#: Filter value meaning "do not filter"; ``None`` is a real job id (the client
#: sends null after a refused job start).
ANY: Any = _Any()


class ApiError(Exception):
    """A refusal answered as ``{"error": message}`` with ``status``."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


# --------------------------------------------------------------------------
# Body validation


def _is_int(value: Any) -> bool:
    # JSON true/false decode to bool, which Python also counts as int.
    return isinstance(value, int) and not isinstance(value, bool)


def _require_keys(body: dict, expected: tuple) -> None:
    missing = [k for k in expected if k not in body]
    extra = [k for k in body if k not in expected]
    if missing or extra:
        parts = []
        if missing:
            parts.append("missing " + ", ".join(missing))
        if extra:
            parts.append("unexpected " + ", ".join(extra))
        raise ApiError(400, "body fields: " + "; ".join(parts))


def _require_job_id_type(value: Any) -> None:
    if value is not None and not isinstance(value, str):
        raise ApiError(400, "job_id must be a string or null")


# What an SQLite INTEGER column holds; a larger number is the client's error, not ours.
_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


def _require_int(body: dict, key: str) -> None:
    if not _is_int(body[key]) or not _INT64_MIN <= body[key] <= _INT64_MAX:
        raise ApiError(400, f"{key} must be an integer from -2**63 to 2**63 - 1")


def _require_text(body: dict, key: str) -> None:
    if not isinstance(body[key], str) or not body[key]:
        raise ApiError(400, f"{key} must be a non-empty string")


def _validate_job_start(body: dict) -> None:
    _require_keys(body, ("config",))
    if not isinstance(body["config"], dict):
        raise ApiError(400, "config must be an object")


def _validate_upload_request(body: dict) -> None:
    _require_keys(body, ("job_id", "step", "entity_name", "content_type"))
    _require_job_id_type(body["job_id"])
    _require_int(body, "step")
    _require_text(body, "entity_name")
    _require_text(body, "content_type")


_RECORD_OBJECT_KEYS = ("name", "type", "value", "priority")


def _validate_record(body: dict) -> None:
    _require_keys(body, ("step", "job_id", "payload"))
    _require_job_id_type(body["job_id"])
    _require_int(body, "step")
    payload = body["payload"]
    if not isinstance(payload, dict) or list(payload) != ["data"]:
        raise ApiError(400, 'payload must be an object whose only key is "data"')
    data = payload["data"]
    if not isinstance(data, list) or not data:
        raise ApiError(400, "payload.data must be a non-empty list")
    for i, item in enumerate(data):
        if not isinstance(item, dict) or set(item) != set(_RECORD_OBJECT_KEYS):
            raise ApiError(
                400, f"payload.data[{i}] must be an object with keys name, type, value, priority"
            )


def _wire_forms(key: str) -> set[bytes]:
    """The bytes a header carrying ``key`` may hold: HTTP clients encode text headers as
    Latin-1, and a key beyond Latin-1 can only arrive as raw (UTF-8) bytes."""
    forms = {key.encode("utf-8")}
    try:
        forms.add(key.encode("latin-1"))
    except UnicodeEncodeError:
        pass
    return forms


def _validate_job_end(body: dict) -> None:
    _require_keys(body, ("job_id", "error", "error_message"))
    _require_job_id_type(body["job_id"])
    if not isinstance(body["error"], bool):
        raise ApiError(400, "error must be a boolean")
    if body["error_message"] is not None and not isinstance(body["error_message"], str):
        raise ApiError(400, "error_message must be a string or null")


_VALIDATORS = {
    "job_start": _validate_job_start,
    "upload_request": _validate_upload_request,
    "record": _validate_record,
    "job_end": _validate_job_end,
}


def _json_object(raw: bytes) -> dict:
    """The JSON object that ``raw`` holds; anything else is refused with 400."""
    try:
        body = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ApiError(400, "body is not valid JSON") from None
    except RecursionError:
        raise ApiError(400, "body is nested too deeply") from None
    if not isinstance(body, dict):
        raise ApiError(400, "body must be a JSON object")
    return body


def _safe_file_name(name: str) -> str:
    """A name that stays inside its folder on every platform."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", name).lstrip(".")
    return cleaned[:150] or "file"


# --------------------------------------------------------------------------
# Storage


_SCHEMA = """
CREATE TABLE IF NOT EXISTS jobs (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id       TEXT NOT NULL UNIQUE,
    body_json    TEXT NOT NULL,
    started_at   REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS job_ends (
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id        TEXT,
    body_json     TEXT NOT NULL,
    received_at   REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id       TEXT,
    step         INTEGER NOT NULL,
    body_json    TEXT NOT NULL,
    received_at  REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS uploads (
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    upload_id     TEXT NOT NULL UNIQUE,
    token         TEXT NOT NULL UNIQUE,
    job_id        TEXT,
    step          INTEGER NOT NULL,
    entity_name   TEXT NOT NULL,
    content_type  TEXT NOT NULL,
    storage_key   TEXT NOT NULL UNIQUE,
    upload_url    TEXT NOT NULL,
    body_json     TEXT NOT NULL,
    state         TEXT NOT NULL,
    requested_at  REAL NOT NULL,
    uploaded_at   REAL,
    size          INTEGER,
    sha256        TEXT,
    file_path     TEXT
);
CREATE TABLE IF NOT EXISTS requests (
    seq              INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at      REAL NOT NULL,
    kind             TEXT,
    method           TEXT NOT NULL,
    path             TEXT NOT NULL,
    remote           TEXT,
    headers_json     TEXT NOT NULL,
    api_key_present  INTEGER NOT NULL,
    api_key_valid    INTEGER NOT NULL,
    body_text        TEXT,
    body_size        INTEGER,
    status           INTEGER,
    outcome          TEXT
);
"""

# Upload slot states.
_PENDING, _RECEIVING, _STORED = "pending", "receiving", "stored"


class DashboardStore:
    """Durable state: ``dashboard.sqlite3`` and ``uploads/`` under ``data_dir``.

    One connection guarded by one lock: the traffic of a test run is tiny, and
    a single writer keeps SQLite free of "database is locked" retries.
    """

    DB_NAME = "dashboard.sqlite3"
    UPLOAD_DIR_NAME = "uploads"

    def __init__(self, data_dir: os.PathLike | str):
        self.data_dir = Path(data_dir).resolve()
        self.upload_dir = self.data_dir / self.UPLOAD_DIR_NAME
        self.upload_dir.mkdir(parents=True, exist_ok=True)
        self.db_path = self.data_dir / self.DB_NAME
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._db: Optional[sqlite3.Connection] = sqlite3.connect(
            str(self.db_path), check_same_thread=False
        )
        self._db.row_factory = sqlite3.Row
        # One sync per checkpoint instead of one per request: a run logs a record per
        # step, and a stand-in needs to survive a crash of itself, not of the machine.
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        with self._lock, self._db:
            self._db.executescript(_SCHEMA)
            # Receptions cut short by a crash or a stop can be retried.
            self._db.execute(
                "UPDATE uploads SET state = ? WHERE state = ?", (_PENDING, _RECEIVING)
            )

    # -- plumbing --------------------------------------------------------

    def close(self) -> None:
        with self._lock:
            if self._db is not None:
                self._db.close()
                self._db = None

    @property
    def closed(self) -> bool:
        return self._db is None

    def _conn(self) -> sqlite3.Connection:
        if self._db is None:
            raise RuntimeError("dashboard store is closed")
        return self._db

    def _write(self, sql: str, params: tuple = ()) -> sqlite3.Cursor:
        with self._lock:
            db = self._conn()
            with db:
                cur = db.execute(sql, params)
            self._changed.notify_all()
            return cur

    def _read(self, sql: str, params: tuple = ()) -> list:
        with self._lock:
            return self._conn().execute(sql, params).fetchall()

    def _one(self, sql: str, value: Any) -> sqlite3.Row:
        """The row that ``sql`` selects by one text column equal to ``value``; KeyError
        when there is none."""
        # Only text equals a stored id or key; SQLite would turn a number into text,
        # and other values cannot be bound at all.
        rows = self._read(sql, (value,)) if isinstance(value, str) else []
        if not rows:
            raise KeyError(value)
        return rows[0]

    def wait_for_change(self, timeout: float) -> None:
        with self._changed:
            self._changed.wait(timeout)

    @staticmethod
    def _job_filter(job_id: Any) -> tuple[str, tuple]:
        if job_id is ANY:
            return "", ()
        if job_id is None:
            return " WHERE job_id IS NULL", ()
        return " WHERE job_id = ?", (job_id,)

    # -- writes ------------------------------------------------------------

    def add_job(self, body_text: str) -> str:
        job_id = str(uuid.uuid4())
        self._write(
            "INSERT INTO jobs (job_id, body_json, started_at) VALUES (?, ?, ?)",
            (job_id, body_text, time.time()),
        )
        return job_id

    def job_exists(self, job_id: str) -> bool:
        return bool(self._read("SELECT 1 FROM jobs WHERE job_id = ?", (job_id,)))

    def add_job_end(self, job_id: Optional[str], body_text: str) -> int:
        cur = self._write(
            "INSERT INTO job_ends (job_id, body_json, received_at) VALUES (?, ?, ?)",
            (job_id, body_text, time.time()),
        )
        return cur.lastrowid

    def add_record(self, job_id: Optional[str], step: int, body_text: str) -> int:
        cur = self._write(
            "INSERT INTO records (job_id, step, body_json, received_at) VALUES (?, ?, ?, ?)",
            (job_id, step, body_text, time.time()),
        )
        return cur.lastrowid

    def add_upload_slot(
        self, job_id: Optional[str], step: int, entity_name: str, content_type: str,
        body_text: str, url_root: str,
    ) -> dict:
        upload_id = uuid.uuid4().hex
        token = secrets.token_urlsafe(32)
        key = f"{job_id or 'no-job'}/{step}/{upload_id}/{entity_name}"
        upload_url = url_root + UPLOAD_PATH_PREFIX + token
        self._write(
            "INSERT INTO uploads (upload_id, token, job_id, step, entity_name, content_type,"
            " storage_key, upload_url, body_json, state, requested_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (upload_id, token, job_id, step, entity_name, content_type, key, upload_url,
             body_text, _PENDING, time.time()),
        )
        return {"upload_url": upload_url, "key": key}

    def slot_state(self, token: str) -> Optional[str]:
        rows = self._read("SELECT state FROM uploads WHERE token = ?", (token,))
        return rows[0]["state"] if rows else None

    def claim_slot(self, token: str) -> Optional[sqlite3.Row]:
        """Mark a pending slot as receiving; None when it is not pending."""
        with self._lock:
            cur = self._write(
                "UPDATE uploads SET state = ? WHERE token = ? AND state = ?",
                (_RECEIVING, token, _PENDING),
            )
            if cur.rowcount != 1:
                return None
            return self._read("SELECT * FROM uploads WHERE token = ?", (token,))[0]

    def release_slot(self, token: str) -> None:
        self._write(
            "UPDATE uploads SET state = ? WHERE token = ? AND state = ?",
            (_PENDING, token, _RECEIVING),
        )

    def complete_slot(self, token: str, rel_path: str, size: int, sha256: str) -> None:
        self._write(
            "UPDATE uploads SET state = ?, file_path = ?, size = ?, sha256 = ?, uploaded_at = ?"
            " WHERE token = ?",
            (_STORED, rel_path, size, sha256, time.time(), token),
        )

    def log_request(self, entry: dict) -> None:
        self._write(
            "INSERT INTO requests (received_at, kind, method, path, remote, headers_json,"
            " api_key_present, api_key_valid, body_text, body_size, status, outcome)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (entry["received_at"], entry["kind"], entry["method"], entry["path"],
             entry["remote"], json.dumps(entry["headers"]), int(entry["api_key_present"]),
             int(entry["api_key_valid"]), entry["body"], entry["body_size"],
             entry["status"], entry["outcome"]),
        )

    # -- reads ---------------------------------------------------------------

    def job_ends(self, job_id: Any = ANY) -> list[dict]:
        where, params = self._job_filter(job_id)
        rows = self._read(f"SELECT * FROM job_ends{where} ORDER BY seq", params)
        out = []
        for row in rows:
            body = json.loads(row["body_json"])
            out.append({
                "seq": row["seq"],
                "job_id": row["job_id"],
                "error": body.get("error"),
                "error_message": body.get("error_message"),
                "body": body,
                "raw": row["body_json"],
                "received_at": row["received_at"],
            })
        return out

    def jobs(self) -> list[dict]:
        rows = self._read("SELECT * FROM jobs ORDER BY seq")
        ends_by_job: dict = {}
        for end in self.job_ends():
            ends_by_job.setdefault(end["job_id"], []).append(end)
        return [self._job_item(row, ends_by_job.get(row["job_id"], [])) for row in rows]

    def job(self, job_id: str) -> dict:
        row = self._one("SELECT * FROM jobs WHERE job_id = ?", job_id)
        return self._job_item(row, self.job_ends(job_id))

    @staticmethod
    def _job_item(row: sqlite3.Row, ends: list[dict]) -> dict:
        body = json.loads(row["body_json"])
        return {
            "job_id": row["job_id"],
            "config": body.get("config"),
            "body": body,
            "raw": row["body_json"],
            "started_at": row["started_at"],
            "ends": ends,
            "ended": bool(ends),
        }

    def records(self, job_id: Any = ANY) -> list[dict]:
        where, params = self._job_filter(job_id)
        rows = self._read(f"SELECT * FROM records{where} ORDER BY seq", params)
        out = []
        for row in rows:
            body = json.loads(row["body_json"])
            out.append({
                "seq": row["seq"],
                "job_id": row["job_id"],
                "step": row["step"],
                "payload": body.get("payload"),
                "body": body,
                "raw": row["body_json"],
                "received_at": row["received_at"],
            })
        return out

    def uploads(self, job_id: Any = ANY, *, stored_only: bool = True,
                with_data: bool = True) -> list[dict]:
        where, params = self._job_filter(job_id)
        if stored_only:
            where += (" AND" if where else " WHERE") + " state = ?"
            params += (_STORED,)
        rows = self._read(f"SELECT * FROM uploads{where} ORDER BY seq", params)
        return [self._upload_item(row, with_data) for row in rows]

    def upload(self, key: str) -> dict:
        row = self._one("SELECT * FROM uploads WHERE storage_key = ?", key)
        return self._upload_item(row, with_data=True)

    def _upload_item(self, row: sqlite3.Row, with_data: bool) -> dict:
        path = self.data_dir / row["file_path"] if row["file_path"] else None
        item = {
            "upload_id": row["upload_id"],
            "job_id": row["job_id"],
            "step": row["step"],
            "entity_name": row["entity_name"],
            "content_type": row["content_type"],
            "key": row["storage_key"],
            "upload_url": row["upload_url"],
            "request": json.loads(row["body_json"]),
            "state": row["state"],
            "requested_at": row["requested_at"],
            "uploaded_at": row["uploaded_at"],
            "size": row["size"],
            "sha256": row["sha256"],
            "path": path,
        }
        if with_data:
            item["data"] = path.read_bytes() if path is not None else None
        return item

    def requests(self, kind: Any = ANY) -> list[dict]:
        if kind is ANY:
            rows = self._read("SELECT * FROM requests ORDER BY seq")
        elif kind is None:
            rows = self._read("SELECT * FROM requests WHERE kind IS NULL ORDER BY seq")
        else:
            rows = self._read("SELECT * FROM requests WHERE kind = ? ORDER BY seq", (kind,))
        return [{
            "seq": row["seq"],
            "received_at": row["received_at"],
            "kind": row["kind"],
            "method": row["method"],
            "path": row["path"],
            "remote": row["remote"],
            "headers": [tuple(pair) for pair in json.loads(row["headers_json"])],
            "api_key_present": bool(row["api_key_present"]),
            "api_key_valid": bool(row["api_key_valid"]),
            "body": row["body_text"],
            "body_size": row["body_size"],
            "status": row["status"],
            "outcome": row["outcome"],
        } for row in rows]

    def snapshot(self) -> dict:
        """Everything stored, JSON-ready (file contents left out)."""
        uploads = self.uploads(stored_only=False, with_data=False)
        for item in uploads:
            item["path"] = str(item["path"]) if item["path"] is not None else None
        requests = self.requests()
        for item in requests:
            item["headers"] = [list(pair) for pair in item["headers"]]
        return {
            "jobs": self.jobs(),
            "job_ends": self.job_ends(),
            "records": self.records(),
            "uploads": uploads,
            "requests": requests,
        }


# --------------------------------------------------------------------------
# HTTP


class _BodyReader:
    """Reads a request body framed by Content-Length or chunked encoding.

    The client streams files with chunked encoding when it cannot tell their
    length up front (an empty file, for one), so both framings are needed.
    """

    def __init__(self, rfile, headers):
        self._rfile = rfile
        self.total = 0
        self.broken = False
        self.chunked = False
        self._remaining = 0
        self._chunk_left = 0
        transfer_encoding = headers.get("Transfer-Encoding")
        content_length = headers.get("Content-Length")
        if transfer_encoding is not None:
            if transfer_encoding.strip().lower() != "chunked":
                self.broken = True
                raise ApiError(501, "unsupported transfer encoding")
            self.chunked = True
            self.finished = False
        else:
            if content_length is not None:
                try:
                    self._remaining = int(content_length)
                except ValueError:
                    self.broken = True
                    raise ApiError(400, "invalid Content-Length") from None
                if self._remaining < 0:
                    self.broken = True
                    raise ApiError(400, "invalid Content-Length")
            self.finished = self._remaining == 0

    @property
    def declared_length(self) -> Optional[int]:
        return None if self.chunked else self._remaining + self.total

    def _read_exact(self, n: int) -> bytes:
        data = self._rfile.read(n)
        if len(data) != n:
            self.broken = True
            raise ApiError(400, "request body ended early")
        return data

    def _read_line(self) -> bytes:
        line = self._rfile.readline(1024)
        if not line.endswith(b"\n"):
            self.broken = True
            raise ApiError(400, "malformed chunked body")
        return line

    def read_some(self) -> bytes:
        """The next piece of the body; b"" once it is finished."""
        if self.finished:
            return b""
        if not self.chunked:
            data = self._read_exact(min(self._remaining, _READ_CHUNK))
            self._remaining -= len(data)
            self.finished = self._remaining == 0
            self.total += len(data)
            return data
        if self._chunk_left == 0:
            size_text = self._read_line().split(b";", 1)[0].strip()
            try:
                self._chunk_left = int(size_text, 16)
            except ValueError:
                self.broken = True
                raise ApiError(400, "malformed chunked body") from None
            if self._chunk_left == 0:
                while self._read_line() not in (b"\r\n", b"\n"):
                    pass  # trailers carry nothing we use
                self.finished = True
                return b""
        data = self._read_exact(min(self._chunk_left, _READ_CHUNK))
        self._chunk_left -= len(data)
        if self._chunk_left == 0:
            self._read_line()
        self.total += len(data)
        return data

    def chunks(self, limit: int) -> Iterable[bytes]:
        declared = self.declared_length
        if declared is not None and declared > limit:
            raise ApiError(413, f"body larger than {limit} bytes")
        while True:
            data = self.read_some()
            if not data:
                return
            if self.total > limit:
                raise ApiError(413, f"body larger than {limit} bytes")
            yield data

    def read_all(self, limit: int) -> bytes:
        return b"".join(self.chunks(limit))

    def drain(self) -> bool:
        """Swallow what is left of the body; False when that is not possible."""
        if self.broken:
            return False
        start = self.total
        try:
            while not self.finished:
                self.read_some()
                if self.total - start > _DRAIN_LIMIT:
                    return False
        except (ApiError, OSError):
            return False
        return True


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Restarting on the same port right after a stop must not fail with
    # "address already in use".
    allow_reuse_address = True
    # The client starts one thread per log call with no bound, so bursts of
    # connections are normal; the default backlog of 5 resets some of them.
    request_queue_size = 128
    service: "DashboardService"


class _Server6(_Server):
    address_family = socket.AF_INET6


def _is_loopback(address: str) -> bool:
    try:
        ip = ipaddress.ip_address(address.split("%", 1)[0])
    except ValueError:
        return False
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_loopback


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuenthorDashboardStandIn/1.0"
    timeout = _REQUEST_TIMEOUT_S
    server: _Server

    # Every method funnels into one dispatcher so that routing, logging and
    # refusals behave the same whatever the client sends.
    def do_GET(self) -> None:
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        # The request line never holds the key (it travels in a header), so the
        # default access log is safe to keep when asked for.
        if not self.server.service.quiet:
            super().log_message(format, *args)

    # -- dispatch ------------------------------------------------------------

    def _dispatch(self) -> None:
        service = self.server.service
        self.close_connection = True
        self._body: Optional[_BodyReader] = None
        path = self.path.split("?", 1)[0]
        entry = {
            "received_at": time.time(),
            "kind": None,
            "method": self.command,
            "path": path,
            "remote": f"{self.client_address[0]}:{self.client_address[1]}",
            "headers": self._redacted_headers(),
            "api_key_present": False,
            "api_key_valid": False,
            "body": None,
            "body_size": None,
            "status": None,
            "outcome": None,
        }
        admin = path in (ADMIN_REFUSE_PATH, ADMIN_STATE_PATH)
        self._entry = entry
        # Admin calls are not traffic of the client, so they stay out of the log.
        self._logged = admin
        try:
            self._body = _BodyReader(self.rfile, self.headers)
            if admin:
                self._admin(path)
            elif path in _API_ROUTES:
                self._api(_API_ROUTES[path])
            elif path.startswith(UPLOAD_PATH_PREFIX):
                self._upload_put(path[len(UPLOAD_PATH_PREFIX):])
            else:
                raise ApiError(404, "no such endpoint")
        except ApiError as exc:
            self._answer(exc.status, {"error": exc.message}, exc.message)
        except Exception as exc:  # a bug here must still answer, not hang the client
            if not service.quiet:
                traceback.print_exc()
            self._answer(500, {"error": "internal error"},
                         f"internal error: {type(exc).__name__}")
        finally:
            self._log_entry()

    def _log_entry(self) -> None:
        store = self.server.service.store
        if self._logged or store.closed:
            return
        self._logged = True
        try:
            store.log_request(self._entry)
        except Exception:
            if not self.server.service.quiet:
                traceback.print_exc()

    def _redacted_headers(self) -> list:
        return [
            [name, REDACTED if name.lower() in _SECRET_HEADERS else value]
            for name, value in self.headers.items()
        ]

    # -- answers ---------------------------------------------------------------

    def _send(self, status: int, body: Any) -> None:
        if isinstance(body, (bytes, str)):
            data = body.encode("utf-8") if isinstance(body, str) else body
            content_type = "text/plain; charset=utf-8"
        else:
            data = json.dumps(body).encode("utf-8")
            content_type = "application/json"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def _answer(self, status: int, body: Any, outcome: str) -> None:
        # Answer only after the body is off the wire, or closing the socket
        # with unread data resets the connection before the client reads us.
        if self._body is not None:
            self._body.drain()
        self.server.service._hold_answer(self._entry["kind"])
        self._entry["status"] = status
        self._entry["outcome"] = outcome
        # Logged before answering: whoever got the answer may look at the log
        # at once and must find this request there.
        self._log_entry()
        try:
            self._send(status, body)
        except OSError:
            pass  # the client went away; nothing to tell it

    def _accept(self, body: Any) -> None:
        self._answer(200, body, "accepted")

    # -- API ---------------------------------------------------------------------

    def _note_key(self) -> bool:
        """Log whether the request carries a key and whether it is one valid key;
        True when it carries any."""
        entry = self._entry
        values = self.headers.get_all(API_KEY_HEADER) or []
        entry["api_key_present"] = bool(values)
        entry["api_key_valid"] = len(values) == 1 and self.server.service._key_accepted(values[0])
        return entry["api_key_present"]

    def _check_key(self) -> None:
        if not self._note_key():
            raise ApiError(401, f"missing {API_KEY_HEADER} header")
        if not self._entry["api_key_valid"]:
            raise ApiError(403, "invalid API key")

    def _api(self, kind: str) -> None:
        service = self.server.service
        entry = self._entry
        entry["kind"] = kind
        if self.command != "POST":
            raise ApiError(405, "method not allowed; use POST")
        self._check_key()
        raw = self._body.read_all(service.max_json_bytes)
        entry["body_size"] = len(raw)
        text = raw.decode("utf-8", errors="replace")
        entry["body"] = text

        if self._injected_refusal(kind):
            return

        body = _json_object(raw)
        _VALIDATORS[kind](body)

        store = service.store
        if kind == "job_start":
            self._accept({"job_id": store.add_job(text)})
            return

        job_id = body["job_id"]
        # A null id is part of the protocol (the job start was refused); an id
        # we never handed out means the client is confused, so say so.
        if job_id is not None and not store.job_exists(job_id):
            raise ApiError(404, "unknown job_id")

        if kind == "record":
            record_id = store.add_record(job_id, body["step"], text)
            self._accept({"status": "ok", "record_id": record_id})
        elif kind == "upload_request":
            answer = store.add_upload_slot(
                # Our own address, never the request's Host header: whoever can
                # send a request must not choose where the client sends its files.
                # The port of the server that took the request: a request that arrived
                # before a stop is answered as usual.
                job_id, body["step"], body["entity_name"], body["content_type"], text,
                service._root_url_at(self.server.server_address[1]),
            )
            self._accept(answer)
        else:  # job_end: repeated ends are normal (the client ends at finish and at exit)
            store.add_job_end(job_id, text)
            self._accept({"status": "ok", "job_id": job_id})

    def _injected_refusal(self, kind: str) -> bool:
        rule = self.server.service._take_refusal(kind)
        if rule is None:
            return False
        status, body = rule
        self._answer(status, body, "refused on request")
        return True

    # -- file upload -------------------------------------------------------------

    def _upload_put(self, token: str) -> None:
        service = self.server.service
        entry = self._entry
        store = service.store
        entry["kind"] = "upload_put"
        if self.command != "PUT":
            raise ApiError(405, "method not allowed; use PUT")
        # The address itself is the credential here, as with a presigned URL: a key
        # is only noted.
        self._note_key()

        state = store.slot_state(token) if _TOKEN_RE.match(token) else None
        if state is None:
            raise ApiError(404, "unknown upload address")
        if state != _PENDING:
            raise ApiError(410, "upload address already used")

        if self._injected_refusal("upload_put"):
            return

        slot = store.claim_slot(token)
        if slot is None:
            raise ApiError(410, "upload address already used")
        rel_dir = Path(DashboardStore.UPLOAD_DIR_NAME) / slot["upload_id"]
        rel_path = rel_dir / _safe_file_name(slot["entity_name"])
        final = store.data_dir / rel_path
        partial = final.with_name(final.name + ".part")
        try:
            final.parent.mkdir(parents=True, exist_ok=True)
            digest = hashlib.sha256()
            with open(partial, "wb") as fh:
                for chunk in self._body.chunks(service.max_upload_bytes):
                    fh.write(chunk)
                    digest.update(chunk)
                fh.flush()
                os.fsync(fh.fileno())
            os.replace(partial, final)
        except BaseException:
            partial.unlink(missing_ok=True)
            store.release_slot(token)
            raise
        entry["body_size"] = self._body.total
        store.complete_slot(token, rel_path.as_posix(), self._body.total, digest.hexdigest())
        self._accept({"key": slot["storage_key"], "size": self._body.total})

    # -- admin -----------------------------------------------------------------

    def _admin(self, path: str) -> None:
        service = self.server.service
        if not _is_loopback(self.client_address[0]):
            raise ApiError(403, "admin endpoints answer loopback clients only")
        if path == ADMIN_STATE_PATH:
            if self.command != "GET":
                raise ApiError(405, "method not allowed; use GET")
            self._send(200, service.store.snapshot())
            return
        if self.command == "GET":
            self._send(200, {"pending": service.pending_refusals()})
            return
        if self.command not in ("POST", "DELETE"):
            raise ApiError(405, "method not allowed; use GET, POST or DELETE")
        raw = self._body.read_all(service.max_json_bytes)
        body = _json_object(raw) if raw.strip() else {}
        try:
            if self.command == "DELETE":
                service.clear_refusals(body.get("kind"))
            else:
                unknown = set(body) - {"kind", "status", "body", "times"}
                if unknown:
                    raise ValueError("unexpected fields: " + ", ".join(sorted(unknown)))
                if "kind" not in body:
                    raise ValueError("kind is required")
                service.refuse(
                    body["kind"], status=body.get("status", 500), body=body.get("body"),
                    times=body.get("times", 1),
                )
        except ValueError as exc:
            raise ApiError(400, str(exc)) from None
        self._send(200, {"pending": service.pending_refusals()})


# --------------------------------------------------------------------------
# Service


class DashboardService:
    """The stand-in service: HTTP server, durable store and refusal switches.

    ``port=0`` (the default here) binds a free port; the command line uses
    8765 so that the client's default base URL reaches it.

    Use as a context manager in tests::

        with DashboardService(data_dir=tmp_path, api_keys={"k"}) as svc:
            os.environ["QUENTHOR_DASHBOARD_URL"] = svc.base_url
            ...
            svc.wait_for(lambda s: s.records())
    """

    def __init__(
        self,
        data_dir: os.PathLike | str = DEFAULT_DATA_DIR,
        api_keys: Iterable[str] | str = (),
        host: str = DEFAULT_HOST,
        port: int = 0,
        *,
        public_url: Optional[str] = None,
        max_json_bytes: int = DEFAULT_MAX_JSON_BYTES,
        max_upload_bytes: int = DEFAULT_MAX_UPLOAD_BYTES,
        quiet: bool = True,
    ):
        if isinstance(api_keys, str):
            api_keys = [api_keys]  # one key, not a set of its characters
        keys = [k for k in api_keys]
        if not keys:
            raise ValueError("at least one API key is required")
        if not all(isinstance(k, str) and k for k in keys):
            raise ValueError("API keys must be non-empty strings")
        # Kept as bytes for constant-time comparison, and never written out.
        self._api_keys = tuple({form for k in keys for form in _wire_forms(k)})
        self.host = host
        self.requested_port = port
        self.public_url = public_url.rstrip("/") if public_url else None
        self.max_json_bytes = max_json_bytes
        self.max_upload_bytes = max_upload_bytes
        self.quiet = quiet
        self.store = DashboardStore(data_dir)
        self.data_dir = self.store.data_dir
        self._refusals: dict[str, deque] = {kind: deque() for kind in REQUEST_KINDS}
        self._switch_lock = threading.Lock()
        self._delays: dict[Optional[str], float] = {}
        self._held = {kind: 0 for kind in REQUEST_KINDS}
        self._stopping = threading.Event()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None

    def __repr__(self) -> str:
        where = self.root_url if self._server else "not running"
        return f"<DashboardService {where} data_dir={str(self.data_dir)!r}>"

    # -- lifecycle -------------------------------------------------------------

    def start(self) -> "DashboardService":
        if self._server is not None:
            raise RuntimeError("already running")
        if self.store.closed:
            raise RuntimeError("service is closed; make a new one on the same data_dir")
        self._stopping.clear()
        server_cls = _Server6 if ":" in self.host else _Server
        server = server_cls((self.host, self.requested_port), _Handler)
        server.service = self
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"dashboard-service-{self.port}", daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop serving; the store stays open for inspection."""
        server, thread = self._server, self._thread
        self._server = self._thread = None
        self._stopping.set()  # ends every held answer
        if server is not None:
            server.shutdown()
            server.server_close()
        if thread is not None:
            thread.join()

    def close(self) -> None:
        self.stop()
        self.store.close()

    def __enter__(self) -> "DashboardService":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @property
    def running(self) -> bool:
        return self._server is not None

    # -- addresses -----------------------------------------------------------------

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("not running")
        return self._server.server_address[1]

    @property
    def root_url(self) -> str:
        """``http://host:port`` without the API base path."""
        return self._root_url_at(self.port)

    def _root_url_at(self, port: int) -> str:
        if self.public_url:
            return self.public_url
        host = self.host
        if host in ("", "0.0.0.0"):
            host = "127.0.0.1"
        elif host == "::":
            host = "::1"
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{port}"

    @property
    def base_url(self) -> str:
        """What the client's base URL should be: ``http://host:port/api``."""
        return self.root_url + API_BASE_PATH

    # -- keys ------------------------------------------------------------------------

    def _key_accepted(self, value: str) -> bool:
        # http.server decodes header bytes as latin-1; undo that to compare bytes.
        candidate = value.encode("latin-1", errors="replace")
        matched = False
        for key in self._api_keys:
            matched |= hmac.compare_digest(candidate, key)
        return matched

    # -- refusals on request ---------------------------------------------------------

    def refuse(self, kind: str, status: int = 500, body: Any = None, times: int = 1) -> None:
        """Answer the next ``times`` requests of ``kind`` with ``status`` and ``body``.

        ``kind`` is one of REQUEST_KINDS. ``body`` is sent as JSON, or as text
        when it is a string; the default is ``{"error": "refused on request"}``.
        Rules queue up per kind and run in the order given. A refused request
        changes nothing stored (an upload address stays usable).

        Requests without a valid key (or to an unknown upload address) are
        refused on their own and do not use up a rule. A status below 400 is
        allowed, for answers that look successful but carry a chosen body.
        """
        if kind not in REQUEST_KINDS:
            raise ValueError(f"kind must be one of {', '.join(REQUEST_KINDS)}")
        if not _is_int(status) or not 200 <= status <= 599:
            raise ValueError("status must be an integer from 200 to 599")
        if not _is_int(times) or times < 1:
            raise ValueError("times must be a positive integer")
        if body is None:
            body = {"error": "refused on request", "kind": kind}
        if not isinstance(body, (str, bytes)):
            json.dumps(body)  # fail here, not inside a request thread
        with self._switch_lock:
            self._refusals[kind].append([status, body, times])

    def _take_refusal(self, kind: str) -> Optional[tuple]:
        with self._switch_lock:
            queue = self._refusals[kind]
            if not queue:
                return None
            rule = queue[0]
            rule[2] -= 1
            if rule[2] == 0:
                queue.popleft()
            return rule[0], rule[1]

    def pending_refusals(self) -> dict:
        with self._switch_lock:
            return {
                kind: [{"status": s, "body": b if not isinstance(b, bytes) else b.decode(
                    "utf-8", "replace"), "times": t} for s, b, t in queue]
                for kind, queue in self._refusals.items() if queue
            }

    def clear_refusals(self, kind: Optional[str] = None) -> None:
        if kind is not None and kind not in REQUEST_KINDS:
            raise ValueError(f"kind must be one of {', '.join(REQUEST_KINDS)}")
        with self._switch_lock:
            for name, queue in self._refusals.items():
                if kind is None or name == kind:
                    queue.clear()

    # -- a slow service ----------------------------------------------------------------

    def slow_down(self, seconds: float, kind: Optional[str] = None) -> None:
        """Hold the answers to requests of ``kind`` (of every kind when None, unless a
        kind has a delay of its own) for ``seconds``, as a slow or hung service would;
        0 answers at once again. What a request carries is stored when it arrives; only
        its answer waits. Stopping the service ends every held answer."""
        if kind is not None and kind not in REQUEST_KINDS:
            raise ValueError(f"kind must be one of {', '.join(REQUEST_KINDS)}")
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not seconds >= 0:
            raise ValueError("seconds must be a number of at least 0")
        with self._switch_lock:
            self._delays[kind] = seconds

    def _hold_answer(self, kind: Optional[str]) -> None:
        if kind is None:  # admin calls and unknown paths
            return
        with self._switch_lock:
            seconds = self._delays.get(kind, self._delays.get(None, 0))
            if seconds <= 0:
                return
            self._held[kind] += 1
        try:
            self._stopping.wait(seconds)
        finally:
            with self._switch_lock:
                self._held[kind] -= 1

    def held(self, kind: Any = ANY) -> int:
        """How many answers (to requests of ``kind``) are being held now."""
        with self._switch_lock:
            return sum(n for k, n in self._held.items() if kind is ANY or k == kind)

    # -- inspection (see DashboardStore for the shapes) --------------------------------

    def jobs(self) -> list[dict]:
        return self.store.jobs()

    def job(self, job_id: str) -> dict:
        return self.store.job(job_id)

    def job_ends(self, job_id: Any = ANY) -> list[dict]:
        return self.store.job_ends(job_id)

    def records(self, job_id: Any = ANY) -> list[dict]:
        return self.store.records(job_id)

    def uploads(self, job_id: Any = ANY, *, stored_only: bool = True,
                with_data: bool = True) -> list[dict]:
        return self.store.uploads(job_id, stored_only=stored_only, with_data=with_data)

    def upload(self, key: str) -> dict:
        return self.store.upload(key)

    def requests(self, kind: Any = ANY) -> list[dict]:
        return self.store.requests(kind)

    def wait_for(self, predicate: Callable[["DashboardService"], Any],
                 timeout: float = 60.0) -> Any:
        """Wait until ``predicate(self)`` is truthy and return its value.

        The client posts from background threads, so tests wait for what they
        expect instead of sleeping. Raises TimeoutError after ``timeout``.
        """
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self)
            if result:
                return result
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"condition not met within {timeout} s")
            self.store.wait_for_change(min(left, 0.1))

    # -- command line ----------------------------------------------------------------

    def serve_until_signalled(self) -> None:
        stop = threading.Event()

        def _handle(signum: int, frame: Any) -> None:
            stop.set()

        previous = {sig: signal.signal(sig, _handle) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            if not self.running:
                self.start()
            while not stop.wait(0.5):
                pass
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            self.close()


def _read_key_file(path: str) -> list[str]:
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Serve a local stand-in for the dashboard service on loopback.",
    )
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to bind (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to bind, 0 for any free one (default %(default)s)")
    parser.add_argument("--data-dir", default=DEFAULT_DATA_DIR,
                        help="folder for the database and uploaded files (default ./%(default)s)")
    parser.add_argument("--api-key", action="append", default=[], metavar="KEY",
                        help="an accepted x-api-key value; repeat for several")
    parser.add_argument("--api-key-file", action="append", default=[], metavar="PATH",
                        help="file of accepted keys, one a line (keeps keys out of the process list)")
    parser.add_argument("--public-url", default=None,
                        help="root URL to put into upload addresses instead of http://HOST:PORT")
    parser.add_argument("--max-upload-bytes", type=int, default=DEFAULT_MAX_UPLOAD_BYTES)
    parser.add_argument("--verbose", action="store_true", help="log each request line to stderr")
    parser.add_argument("--delay", type=float, default=0.0, metavar="SECONDS",
                        help="answer every request this much later, as a slow service would")
    args = parser.parse_args(argv)

    keys = list(args.api_key)
    for path in args.api_key_file:
        keys.extend(_read_key_file(path))
    if not keys:
        parser.error("give at least one --api-key or --api-key-file")
    if not args.delay >= 0:
        parser.error("--delay must be a number of seconds, at least 0")

    service = DashboardService(
        data_dir=args.data_dir, api_keys=keys, host=args.host, port=args.port,
        public_url=args.public_url, max_upload_bytes=args.max_upload_bytes,
        quiet=not args.verbose,
    )
    service.slow_down(args.delay)
    try:
        service.start()
    except OSError as exc:
        service.close()
        print(f"cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr)
        return 1
    # The base URL alone on stdout, so a parent process can read one line.
    print(service.base_url, flush=True)
    print(f"data in {service.data_dir}; Ctrl-C to stop", file=sys.stderr, flush=True)
    service.serve_until_signalled()
    return 0


if __name__ == "__main__":
    sys.exit(main())
