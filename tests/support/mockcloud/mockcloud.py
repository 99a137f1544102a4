#!/usr/bin/env python3
"""A mock of the cloud REST API and of a network-time host, for the tests.

Standard library only. Started as

    mockcloud.py --api-key KEY --api-secret SECRET [--port 0]
                 [--tls-cert CERT.pem --tls-key KEY.pem]

it binds 127.0.0.1, prints "PORT <n>" on its first stdout line and serves until
it receives SIGTERM or its stdin reaches end of file. With a certificate it also
serves the same over TLS on a second port, printed as "TLSPORT <n>" next.

What it serves
  /api/...        the cloud API. Every request must carry a known user's HTTP
                  Basic header (else 401) and a valid signature: X-ZORVAPIKEY
                  equal to the key, X-ZORVTIMESTAMP, X-ZORVAPIVERSION, and
                  X-ZORVAPISIGNATURE = lowercase hex SHA-1 of
                  secret + timestamp + absolute URL ("http://" + Host + path)
                  (else 403).
    GET  /api/account/             the signed-in user, as a list response
    GET  /api/bundle_permission/   the permissions
    GET  /api/team/                the teams
    GET  /api/record/              records, filtered, paged through "next"
    POST /api/record/              creates a record (status "incomplete")
    POST /api/sync/timeline/<id>/  one part of a timeline, placed by its
                                   Content-Range; the record becomes
                                   "complete" once every byte is covered
    HEAD /api/                     answers X-ZORVAPIVERSION when configured
  /time/          any method: 200 with a "Date" header (network time)
  /_mock/...      control, unauthenticated:
    POST /_mock/state     replace the data (users, permissions, teams, records,
                          api_version_header); JSON object
    POST /_mock/route     add a fault for requests whose method matches and
                          whose path (without query) starts with "path":
                          {"method", "path", "status", "body", "headers",
                           "delay", "hang", "hold", "drop", "reset", "date",
                           "times", "skip", "rate"}
                          "skip": n lets the first n matching requests pass
                          untouched (so skip 1, times 1 fails only the 2nd);
                          "reset": n reads at most n bytes of the request
                          body, then resets the connection (TCP RST) while
                          the client may still be sending the rest;
                          "rate": reads the request body at that many bytes
                          a second; "delay": seconds to wait before
                          answering (served normally unless "status" or
                          "body" is given); "hold": true keeps the answer
                          back until /_mock/release (or a reset), then
                          goes on as the route says
    POST /_mock/release   lets every held answer go, and the later ones
                          of the routes that hold
    POST /_mock/reset     let held answers go, then clear routes and the
                          request log, once the requests being handled have
                          ended (hanging ones aside)
    GET  /_mock/log       the request log (JSON list)
    GET  /_mock/records   the stored records (JSON list)
    GET  /_mock/timeline/<id>       {"size", "covered", "sha1", "ranges"} of
                                    the bytes uploaded to record <id>
    GET  /_mock/timeline/<id>/data  those bytes, reassembled from the parts
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "users": [],
    "permissions": [],
    "teams": [],
    "records": [],
    "api_version_header": None,
}
ROUTES = []          # newest first
LOG = []
TIMELINES = {}       # record id -> {"total", "data": bytearray, "ranges": [(a, b)]}
NEXT_RECORD_ID = [1]
ACTIVE = [0]         # requests being handled (not the control paths, not the hanging ones)
IDLE = threading.Condition(LOCK)
CONFIG = {"key": "", "secret": ""}
STOP = threading.Event()
RELEASED = threading.Event()  # set: the routes that hold answers no longer hold them

DEFAULT_LIMIT = 20


def public_user(u):
    """A user as the API shows it (no password)."""
    if not isinstance(u, dict):
        return u
    return {k: v for k, v in u.items() if k != "password"}


def list_response(objects, limit=0, offset=0, total=None, next_uri=None, previous_uri=None):
    return {
        "meta": {
            "limit": limit,
            "next": next_uri,
            "offset": offset,
            "previous": previous_uri,
            "total_count": len(objects) if total is None else total,
        },
        "objects": objects,
    }


def covered(ranges, total):
    pos = 0
    for a, b in sorted(ranges):
        if a > pos:
            return False
        pos = max(pos, b + 1)
    return pos >= total


def as_int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def as_float(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def record_user_id(rec):
    u = rec.get("user")
    if isinstance(u, dict):
        if "id" in u:
            return u["id"]
        u = u.get("resource_uri")
    if isinstance(u, str):
        parts = [p for p in u.split("/") if p]
        if parts:
            return as_int(parts[-1])
    return None


def record_serial(rec):
    dev = rec.get("device")
    if isinstance(dev, str):
        parts = [p for p in dev.split("/") if p]
        if parts:
            return parts[-1]
    return None


def matches(rec, params):
    for name, values in params.items():
        v = values[-1]
        if name == "start__exact":
            if as_float(v) is None or int(as_float(rec.get("start", -1))) != int(as_float(v)):
                return False
        elif name == "start__gte":
            if as_float(v) is None or rec.get("start", -1) < as_float(v):
                return False
        elif name == "start__lte":
            if as_float(v) is None or rec.get("start", 0) > as_float(v):
                return False
        elif name == "end__exact":
            if as_float(v) is None or int(as_float(rec.get("end", -1))) != int(as_float(v)):
                return False
        elif name == "user__exact":
            if str(record_user_id(rec)) != v:
                return False
        elif name == "device__exact":
            if record_serial(rec) != v:
                return False
        elif name == "npages__exact":
            if str(rec.get("npages")) != v:
                return False
    return True


def firmware_files(handler, path, body):
    """The firmware file server under /files/. PUT stores the body under its path (a listing page
    under a path ending in "/"); "?status=N" stores the status it is served with (default 200) and
    "?cut=N" makes it send only the first N bytes of the body and hang up. GET and HEAD serve what
    is stored, 404 otherwise. Requests are logged and the fault routes apply as to any path."""
    with LOCK:
        files = firmware_files.__dict__.setdefault("store", {})
        if handler.command == "PUT":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
            files[path] = (int(query.get("status", ["200"])[0]), body, as_int(query.get("cut", [None])[0]))
            stored = None
        else:
            stored = files.get(path)
    if handler.command == "PUT":
        return handler.reply(201, "")
    if stored is None:
        return handler.reply(404, "<html><body>Not Found</body></html>", content_type="text/html")
    status, data, cut = stored
    kind = "text/html" if path.endswith("/") else "application/octet-stream"
    if cut is None:
        return handler.reply(status, data, content_type=kind)
    handler.send_response_only(status)
    handler.send_header("Content-Type", kind)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data[:cut])
    handler.wfile.flush()
    handler.close_connection = True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "mockcloud"
    sys_version = ""

    # -- plumbing -----------------------------------------------------------

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self, rate=None):
        """The request body; with a rate, read at that many bytes a second."""
        n = as_int(self.headers.get("Content-Length")) or 0
        if n <= 0:
            return b""
        chunks = []
        left = n
        step = 1 << 20
        if rate:
            step = max(1, min(step, int(rate) // 20))
        while left > 0:
            chunk = self.rfile.read(min(left, step))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
            if rate and left > 0:
                if STOP.wait(len(chunk) / float(rate)):
                    break
        return b"".join(chunks)

    def reply(self, status, body=b"", headers=None, date=True, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response_only(status)
        if date is True:
            self.send_header("Date", formatdate(usegmt=True))
        elif isinstance(date, str):
            self.send_header("Date", date)
        if body or status not in (204, 304) and status >= 200:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body and status >= 200 and status not in (204, 304):
            self.wfile.write(body)
        self.wfile.flush()

    def absolute_url(self):
        return "http://" + (self.headers.get("Host") or "") + self.path

    def check_auth(self):
        value = self.headers.get("Authorization") or ""
        if not value.startswith("Basic "):
            return None
        try:
            text = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8")
        except Exception:
            return None
        name, sep, password = text.partition(":")
        if not sep:
            return None
        with LOCK:
            for u in STATE["users"]:
                if u.get("username") == name and u.get("password") == password:
                    return u
        return None

    def check_signature(self):
        ts = self.headers.get("X-ZORVTIMESTAMP")
        key = self.headers.get("X-ZORVAPIKEY")
        sig = self.headers.get("X-ZORVAPISIGNATURE")
        ver = self.headers.get("X-ZORVAPIVERSION")
        if not ts or not ts.isdigit() or key != CONFIG["key"] or not sig or not ver:
            return False
        expected = hashlib.sha1((CONFIG["secret"] + ts + self.absolute_url()).encode("utf-8")).hexdigest()
        return sig == expected

    def find_route(self, path):
        with LOCK:
            for r in ROUTES:
                m = r.get("method")
                if m and m != self.command:
                    continue
                if not path.startswith(r.get("path", "")):
                    continue
                if r.get("skip", 0) > 0:
                    r["skip"] -= 1
                    continue
                if "times" in r:
                    r["times"] -= 1
                    if r["times"] <= 0:
                        ROUTES.remove(r)
                return dict(r)
        return None

    # -- dispatch -----------------------------------------------------------

    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        if path.startswith("/_mock/"):
            return self.control(path, self.read_body())
        # A reset waits for the requests being handled: a request an earlier test left on its way
        # (an upload it cancelled, say) ends before the next test starts, never inside it.
        with LOCK:
            ACTIVE[0] += 1
        self.counted = True
        try:
            return self.handle_request(parsed, path)
        finally:
            self.uncount()

    def uncount(self):
        if self.counted:
            self.counted = False
            with LOCK:
                ACTIVE[0] -= 1
                IDLE.notify_all()

    def handle_request(self, parsed, path):
        route = self.find_route(path)
        reset_after = route.get("reset") if route else None
        if reset_after is not None:
            n = as_int(self.headers.get("Content-Length")) or 0
            body = self.rfile.read(min(int(reset_after), n)) if n > 0 else b""
        else:
            body = self.read_body(route.get("rate") if route else None)

        entry = {
            "method": self.command,
            "path": self.path,
            "url": self.absolute_url(),
            "headers": {k: v for k, v in self.headers.items()},
            "body_length": len(body),
            "time": time.time(),
        }
        user = None
        if path.startswith("/api/"):
            user = self.check_auth()
            entry["auth_ok"] = user is not None
            entry["signature_ok"] = self.check_signature()
        if path.startswith("/api/record/") and self.command == "POST":
            try:
                entry["json"] = json.loads(body.decode("utf-8"))
            except Exception:
                entry["json"] = None
        with LOCK:
            LOG.append(entry)

        if route:
            if route.get("hold"):
                RELEASED.wait()
            if route.get("delay"):
                time.sleep(float(route["delay"]))
            if route.get("hang"):
                self.uncount()  # it touches nothing more
                STOP.wait(3600)
                self.close_connection = True
                return
            if route.get("drop"):
                self.close_connection = True
                return
            if reset_after is not None:
                # Closing with a zero linger time sends RST instead of FIN: the client sees a
                # connection reset by its peer, mid-body when it was still sending.
                self.close_connection = True
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                return
            if "status" in route or "body" in route or "date" in route or "headers" in route:
                if "status" in route or "body" in route:
                    self.reply(int(route.get("status", 200)), route.get("body", ""),
                               route.get("headers"), date=route.get("date", True))
                    return
                # Only the Date or extra headers changed: serve normally below.

        if path.startswith("/files/"):
            return firmware_files(self, path, body)
        if path.startswith("/time"):
            date = route.get("date", True) if route else True
            self.reply(200, "", (route or {}).get("headers"), date=date, content_type="text/html")
            return
        if not path.startswith("/api/"):
            self.reply(404, {"error": "not found"})
            return
        if user is None:
            self.reply(401, "", {"WWW-Authenticate": 'Basic Realm="api"'})
            return
        if not entry["signature_ok"]:
            self.reply(403, {"error": "invalid signature"})
            return
        self.api(path, parsed.query, body, user)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any

    # -- the API ------------------------------------------------------------

    def api(self, path, query, body, user):
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        m = self.command
        if path == "/api/" and m == "HEAD":
            hdr = {}
            with LOCK:
                if STATE.get("api_version_header"):
                    hdr["X-ZORVAPIVERSION"] = STATE["api_version_header"]
            return self.reply(200, "", hdr)
        if path == "/api/account/" and m == "GET":
            return self.reply(200, list_response([public_user(user)]))
        if path == "/api/bundle_permission/" and m == "GET":
            with LOCK:
                perms = [dict(p, user_allowed=public_user(p.get("user_allowed")),
                              user_target=public_user(p.get("user_target")))
                         for p in STATE["permissions"]]
            return self.reply(200, list_response(perms))
        if path == "/api/team/" and m == "GET":
            with LOCK:
                teams = [dict(t, members=[public_user(u) for u in t.get("members", [])])
                         for t in STATE["teams"]]
            return self.reply(200, list_response(teams))
        if path == "/api/record/" and m == "GET":
            return self.list_records(params)
        if path == "/api/record/" and m == "POST":
            return self.create_record(body)
        if path.startswith("/api/sync/timeline/") and m == "POST":
            return self.timeline(path, body)
        return self.reply(404, {"error": "no such resource"})

    def list_records(self, params):
        limit = as_int(params.get("limit", [str(DEFAULT_LIMIT)])[-1])
        offset = as_int(params.get("offset", ["0"])[-1])
        if limit is None or offset is None or limit < 0 or offset < 0:
            return self.reply(400, {"error": "bad paging"})
        with LOCK:
            found = [dict(r) for r in STATE["records"] if matches(r, params)]
        total = len(found)
        page = found[offset:] if limit == 0 else found[offset:offset + limit]
        next_uri = None
        previous_uri = None
        base = [(k, v[-1]) for k, v in params.items() if k not in ("offset", "limit")]
        if limit and offset + limit < total:
            next_uri = "/api/record/?" + urllib.parse.urlencode(
                base + [("limit", str(limit)), ("offset", str(offset + limit))], safe="/")
        if limit and offset > 0:
            previous_uri = "/api/record/?" + urllib.parse.urlencode(
                base + [("limit", str(limit)), ("offset", str(max(0, offset - limit)))], safe="/")
        return self.reply(200, list_response(page, limit, offset, total, next_uri, previous_uri))

    def embedded_user(self, uri):
        with LOCK:
            for u in STATE["users"]:
                if u.get("resource_uri") == uri:
                    return public_user(u)
        parts = [p for p in str(uri).split("/") if p]
        u = {"resource_uri": uri}
        if parts and as_int(parts[-1]) is not None:
            u["id"] = as_int(parts[-1])
        return u

    def create_record(self, body):
        try:
            rec = json.loads(body.decode("utf-8"))
        except Exception:
            return self.reply(400, {"error": "body is not JSON"})
        if not isinstance(rec, dict) or "start" not in rec or "device" not in rec:
            return self.reply(400, {"error": "start and device are required"})
        user_uri = rec.get("user")
        with LOCK:
            rid = NEXT_RECORD_ID[0]
            NEXT_RECORD_ID[0] += 1
        rec["id"] = rid
        rec["resource_uri"] = "/api/record/%d/" % rid
        rec["status"] = "incomplete"
        rec["n_uploaded_timelines"] = 0
        rec["user"] = self.embedded_user(user_uri) if isinstance(user_uri, str) else user_uri
        with LOCK:
            STATE["records"].append(rec)
        return self.reply(201, rec)

    def timeline(self, path, body):
        parts = [p for p in path.split("/") if p]
        rid = as_int(parts[-1]) if len(parts) == 4 else None
        with LOCK:
            rec = next((r for r in STATE["records"] if r.get("id") == rid), None) if rid is not None else None
        if rec is None:
            return self.reply(404, {"error": "no such record"})
        cr = self.headers.get("Content-Range") or ""
        try:
            unit, _, rest = cr.partition(" ")
            span, _, total = rest.partition("/")
            a, _, b = span.partition("-")
            a, b, total = int(a), int(b), int(total)
            if unit != "bytes" or a < 0 or b < a or b >= total:
                raise ValueError
        except ValueError:
            return self.reply(400, {"error": "bad Content-Range"})
        if len(body) != b - a + 1:
            return self.reply(400, {"error": "body does not match Content-Range"})
        with LOCK:
            tl = TIMELINES.get(rid)
            if tl is None or tl["total"] != total:
                tl = {"total": total, "data": bytearray(total), "ranges": []}
                TIMELINES[rid] = tl
            tl["data"][a:b + 1] = body
            tl["ranges"].append((a, b))
            rec["n_uploaded_timelines"] = rec.get("n_uploaded_timelines", 0) + 1
            if covered(tl["ranges"], total):
                rec["status"] = "complete"
            status = rec["status"]
        return self.reply(201, {"record": "/api/record/%d/" % rid, "status": status})

    # -- control ------------------------------------------------------------

    def control(self, path, body):
        try:
            data = json.loads(body.decode("utf-8")) if body else None
        except Exception:
            return self.reply(400, {"error": "body is not JSON"})
        if path == "/_mock/state" and self.command == "POST":
            with LOCK:
                for k in ("users", "permissions", "teams", "records", "api_version_header"):
                    if k in data:
                        STATE[k] = data[k]
                ids = [r.get("id") for r in STATE["records"] if isinstance(r.get("id"), int)]
                NEXT_RECORD_ID[0] = max(ids + [0]) + 1
                TIMELINES.clear()
            return self.reply(200, {"ok": True})
        if path == "/_mock/route" and self.command == "POST":
            with LOCK:
                if data.get("hold"):
                    RELEASED.clear()
                ROUTES.insert(0, data)
            return self.reply(200, {"ok": True})
        if path == "/_mock/release" and self.command == "POST":
            RELEASED.set()
            return self.reply(200, {"ok": True})
        if path == "/_mock/reset" and self.command == "POST":
            RELEASED.set()
            with LOCK:
                # Only requests that are stuck outlast this.
                IDLE.wait_for(lambda: ACTIVE[0] == 0, timeout=120)
                ROUTES.clear()
                LOG.clear()
            return self.reply(200, {"ok": True})
        if path == "/_mock/log" and self.command == "GET":
            with LOCK:
                log = list(LOG)
            return self.reply(200, log)
        if path == "/_mock/records" and self.command == "GET":
            with LOCK:
                recs = list(STATE["records"])
            return self.reply(200, recs)
        if path.startswith("/_mock/timeline/") and self.command == "GET":
            parts = [p for p in path.split("/") if p]
            raw = parts[-1] == "data"
            rid = as_int(parts[-2] if raw else parts[-1])
            with LOCK:
                tl = TIMELINES.get(rid)
                if tl is None:
                    return self.reply(404, {"error": "no timeline"})
                if raw:
                    data = bytes(tl["data"])
                else:
                    out = {"size": tl["total"], "covered": covered(tl["ranges"], tl["total"]),
                           "sha1": hashlib.sha1(bytes(tl["data"])).hexdigest(),
                           "ranges": [[a, b] for a, b in tl["ranges"]]}
            if raw:
                return self.reply(200, data, content_type="application/octet-stream")
            return self.reply(200, out)
        return self.reply(404, {"error": "unknown control path"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or refuses the certificate is part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api-key", required=True)
    ap.add_argument("--api-secret", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    CONFIG["key"] = args.api_key
    CONFIG["secret"] = args.api_secret

    server = Server(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    servers = [server]
    if args.tls_cert and args.tls_key:
        tls = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake happens in the handler's thread, so a client that refuses the
        # certificate cannot stall the accept loop.
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
        print("TLSPORT %d" % tls.server_address[1], flush=True)
        servers.append(tls)
        threading.Thread(target=tls.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def stop(*_):
        STOP.set()
        for s in servers:
            threading.Thread(target=s.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_stdin():
        # The parent holds our stdin; when it goes away, so do we.
        try:
            while os.read(0, 1024):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
