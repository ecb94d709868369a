#!/usr/bin/python3
"""A local stand-in for the cloud ingest API, on 127.0.0.1.

Serves POST /ingest/segments, /ingest/frames, /ingest/txns and
/ingest/heartbeat (with --base /b?q, at /b/ingest/segments?q and so on). Every request is checked the way the cloud expects it from
the agent (bearer token, device id, the agent's headers in their order and
spelling, Content-Length, the body's kind) and recorded as one JSON line in
DIR/requests.jsonl. A request that passes is answered 200 and its body stored
under DIR/<kind>/. A failing check is answered 401 (wrong identity) or 400
(anything else) with the reason as the body. A GET of any other path (a
reachability probe) is answered 200.

Prints "READY port=N" once it listens (port 0 picks a free one). Commands on
stdin, one a line, each acknowledged with "ACK <n> <command>" (n counts from 1):
  fail status CODE [SECONDS]   answer CODE to every request
  fail stall [SECONDS]         read each request, then never answer
  fail reset [SECONDS]         read each request, then reset the connection
  fail down [SECONDS]          stop listening and drop open connections
  fail slow RATE [SECONDS]     read each body at RATE bytes a second, then serve
                               as usual (with --rcvbuf, a slow uplink)
  ok                           serve again
SECONDS, when given, ends the failure by itself. End of stdin changes nothing.
Exits cleanly on SIGTERM or SIGINT. Needs only the standard library.
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time

KINDS = {
    "/ingest/segments": ("segments", "video/mp4", "mp4"),
    "/ingest/frames": ("frames", "application/x-tar", "tar"),
    "/ingest/txns": ("txns", "application/json", "json"),
    "/ingest/heartbeat": ("heartbeat", "application/json", "json"),
}
UPLOAD_HEADERS = ["X-Device-Id", "Authorization", "X-Terminal-Id", "X-Recorded-At", "Content-Type", "X-Camera-Id"]
HEARTBEAT_HEADERS = ["X-Device-Id", "Authorization", "Content-Type"]
# Headers libcurl adds of its own; any other header is a fault.
TRANSPORT_HEADERS = {"host", "accept", "content-length"}
RECORDED_AT = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00$")
CAMERA_ID = re.compile(r"^[A-Za-z0-9._-]+$")
BODY_LIMIT = 1 << 30


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.mode = ("ok", None)
        self.mode_lock = threading.Lock()  # one change of mode at a time
        self.generation = 0
        self.timer = None
        self.counter = 0
        self.stopping = False
        self.connections = set()
        self.log = open(os.path.join(args.dir, "requests.jsonl"), "a", encoding="utf-8")
        self.server = None
        self.server_thread = None
        self.port = args.port

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.lock:
            self.log.write(line)
            self.log.flush()


def check_request(args, kind, headers, length):
    """The first fault of the request, as (status, text), or None."""
    names = [k for k, _ in headers]
    lower = {}
    for k, v in headers:
        lower.setdefault(k.lower(), v)
    if kind == "heartbeat":
        expected = HEARTBEAT_HEADERS
    elif kind == "txns":
        expected = UPLOAD_HEADERS[:-1]
    else:
        expected = UPLOAD_HEADERS
    if lower.get("authorization") != "Bearer " + args.token:
        return 401, "missing or wrong bearer token"
    if lower.get("x-device-id") != args.device_id:
        return 401, "missing or wrong X-Device-Id"
    own = [n for n in names if n.lower() not in TRANSPORT_HEADERS]
    if own != expected:
        return 400, "headers %s, expected %s" % (own, expected)
    if length is None:
        return 400, "no Content-Length"
    if kind != "heartbeat":
        if lower["x-terminal-id"] != args.terminal_id:
            return 400, "X-Terminal-Id %r, expected %r" % (lower["x-terminal-id"], args.terminal_id)
        if not RECORDED_AT.match(lower["x-recorded-at"]):
            return 400, "X-Recorded-At %r is not YYYY-MM-DDTHH:MM:SS+00:00" % lower["x-recorded-at"]
        if kind != "txns" and not CAMERA_ID.match(lower["x-camera-id"]):
            return 400, "X-Camera-Id %r" % lower["x-camera-id"]
    if lower["content-type"] != KINDS["/ingest/" + kind][1]:
        return 400, "Content-Type %r" % lower["content-type"]
    return None


def ingest_path(args, target):
    """The ingest path ("/ingest/txns") that a request target names under
    --base, or the target itself when it names none."""
    prefix, mark, query = args.base.partition("?")
    path, target_mark, target_query = target.partition("?")
    if path.startswith(prefix + "/ingest/") and (mark, query) == (target_mark, target_query):
        return path[len(prefix):]
    return target


def check_body(kind, body):
    if kind == "segments" and body[4:8] != b"ftyp":
        return "the body is not an MP4 file"
    # An archive with no member is only its two zero end blocks.
    if kind == "frames" and (len(body) < 1024 or len(body) % 512 != 0 or body[257:262] not in (b"ustar", bytes(5))):
        return "the body is not a tar archive"
    if kind in ("txns", "heartbeat"):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            return "the body is not JSON: %s" % e
        if not isinstance(doc, dict):
            return "the body is not a JSON object"
    return None


def stored_name(number, kind, headers):
    lower = {k.lower(): v for k, v in headers}
    ext = KINDS["/ingest/" + kind][2]
    parts = ["%06d" % number]
    if lower.get("x-camera-id"):
        parts.append(lower["x-camera-id"])
    if lower.get("x-recorded-at"):
        parts.append(re.sub(r"[^0-9T]", "", lower["x-recorded-at"].split("+")[0]))
    return "_".join(parts) + "." + ext


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ombrix-ingest-test"
    sys_version = ""

    def setup(self):
        super().setup()
        with self.server.state.lock:
            self.server.state.connections.add(self.connection)

    def finish(self):
        with self.server.state.lock:
            self.server.state.connections.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        if not self.server.state.args.quiet:
            sys.stderr.write("ingest: " + (fmt % args) + "\n")

    def handle_expect_100(self):
        # The agent never asks for it; answering would hide the fault.
        return True

    def do_GET(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        args = state.args
        number = state.next_number()
        path = ingest_path(args, self.path)
        headers = list(self.headers.items())
        entry = {
            "n": number,
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "content_length": None,
            "received": 0,
            "sha256": "",
            "status": None,
            "outcome": "",
            "problem": "",
            "stored": None,
            "kind": KINDS[path][0] if path in KINDS else "",
        }
        length = self.headers.get("Content-Length")
        try:
            length = int(length) if length is not None else None
        except ValueError:
            length = None
        entry["content_length"] = length
        body = b""
        with state.lock:
            mode, value = state.mode
        if length is not None and 0 <= length <= BODY_LIMIT:
            try:
                body = self.read_slowly(length, value) if mode == "slow" else self.rfile.read(length)
            except OSError:
                pass
        entry["received"] = len(body)
        entry["sha256"] = hashlib.sha256(body).hexdigest()
        if length is not None and len(body) != length:
            with state.lock:
                mode = state.mode[0]
            if mode == "down" or state.stopping:
                # Cut by our own outage: not the sender's fault.
                entry["outcome"] = "failed: down"
            else:
                entry["outcome"] = "short body"
                entry["problem"] = "the body ended after %d of %d bytes" % (len(body), length)
            state.record(entry)
            self.close_connection = True
            return

        with state.lock:
            mode, value = state.mode
        if mode not in ("ok", "slow"):
            entry["outcome"] = "failed: " + mode
            if mode == "status":
                entry["status"] = value
                state.record(entry)
                self.answer(value, b"simulated outage\n", "text/plain")
            elif mode == "stall":
                state.record(entry)
                self.stall()
            else:  # reset, or down with a connection that was already open
                state.record(entry)
                self.reset()
            return

        # A reachability probe (`ombrix doctor` GETs cloud_url as configured).
        if self.command == "GET" and path not in KINDS:
            entry["status"] = 200
            entry["outcome"] = "probe"
            state.record(entry)
            self.answer(200, b'{"service": "ombrix ingest test server"}', "application/json")
            return

        problem = None
        if self.command != "POST":
            problem = (405, "method %s" % self.command)
        elif path not in KINDS:
            problem = (404, "no such ingest path")
        else:
            problem = check_request(args, entry["kind"], headers, length)
            if problem is None:
                text = check_body(entry["kind"], body)
                if text is not None:
                    problem = (400, text)
        if problem is not None:
            entry["status"], entry["problem"] = problem
            entry["outcome"] = "refused"
            state.record(entry)
            self.answer(problem[0], (problem[1] + "\n").encode(), "text/plain; charset=utf-8", close=True)
            return

        kind = entry["kind"]
        name = stored_name(number, kind, headers)
        folder = os.path.join(args.dir, kind)
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, "." + name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(body)
        os.replace(tmp, os.path.join(folder, name))
        entry["stored"] = kind + "/" + name
        entry["status"] = 200
        entry["outcome"] = "stored"
        state.record(entry)
        self.answer(200, json.dumps({"stored": entry["stored"]}).encode(), "application/json")

    def read_slowly(self, length, rate):
        # In small reads on a paced clock, so the peer's window closes.
        started = time.monotonic()
        parts = []
        got = 0
        while got < length:
            chunk = self.rfile.read1(min(1024, length - got))
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
            delay = started + got / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return b"".join(parts)

    def answer(self, status, body, content_type, close=False):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if close:
                self.send_header("Connection", "close")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def stall(self):
        # Until the client gives up or the server ends.
        state = self.server.state
        while not state.stopping:
            try:
                ready, _, _ = select.select([self.connection], [], [], 0.2)
                if ready and not self.connection.recv(1, socket.MSG_PEEK):
                    break
            except (OSError, ValueError):
                break
        self.close_connection = True

    def reset(self):
        # Linger 0 and close at once: the peer gets RST, not FIN.
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        except OSError:
            pass
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    rcvbuf = None

    def server_bind(self):
        # Taken over by every accepted socket: a small window makes a slow
        # reader slow the sender down, as a slow link does.
        if Server.rcvbuf:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, Server.rcvbuf)
        super().server_bind()

    def handle_error(self, request, client_address):
        pass


def start_listening(state):
    server = Server(("127.0.0.1", state.port), Handler)
    server.state = state
    state.port = server.server_address[1]
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    state.server, state.server_thread = server, thread


def stop_listening(state):
    server = state.server
    if server is None:
        return
    state.server = None
    server.shutdown()
    server.server_close()
    with state.lock:
        open_connections = list(state.connections)
    for conn in open_connections:
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def set_mode(state, mode, value=None, seconds=None, generation=None):
    """Runs on the command thread or a timer (which only ends its own failure)."""
    with state.mode_lock:
        if generation is not None and generation != state.generation:
            return
        state.generation += 1
        if state.timer is not None:
            state.timer.cancel()
            state.timer = None
        with state.lock:
            state.mode = (mode, value)
        if mode == "down":
            stop_listening(state)
        elif state.server is None:
            start_listening(state)
        if seconds is not None:
            mine = state.generation
            state.timer = threading.Timer(seconds, lambda: set_mode(state, "ok", generation=mine))
            state.timer.daemon = True
            state.timer.start()


def parse_command(words):
    if words == ["ok"]:
        return ("ok", None, None)
    if len(words) >= 2 and words[0] == "fail":
        rest = words[2:]
        value = None
        if words[1] in ("status", "slow"):
            if not rest:
                raise ValueError("fail %s needs a number" % words[1])
            value = int(rest[0])
            if words[1] == "slow" and value <= 0:
                raise ValueError("fail slow needs a positive rate")
            rest = rest[1:]
        elif words[1] not in ("stall", "reset", "down"):
            raise ValueError("unknown failure %r" % words[1])
        if len(rest) > 1:
            raise ValueError("too many words")
        return (words[1], value, float(rest[0]) if rest else None)
    raise ValueError("unknown command")


def command_loop(state, done):
    n = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        n += 1
        try:
            mode, value, seconds = parse_command(words)
            set_mode(state, mode, value, seconds)
            print("ACK %d %s" % (n, " ".join(words)), flush=True)
        except (ValueError, OSError) as e:
            print("ERROR %d %s" % (n, e), flush=True)
    # End of input: keep serving until a signal.


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--dir", required=True, help="where requests.jsonl and the delivered bodies go")
    p.add_argument("--device-id", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--terminal-id", default="unknown")
    p.add_argument("--base", default="", help="cloud_url's path and query after the address, e.g. /base?key=K")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--rcvbuf", type=int, default=0, help="receive buffer of every connection, in bytes")
    args = p.parse_args()
    Server.rcvbuf = args.rcvbuf

    os.makedirs(args.dir, exist_ok=True)
    for kind, _, _ in KINDS.values():
        os.makedirs(os.path.join(args.dir, kind), exist_ok=True)
    state = State(args)
    start_listening(state)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    threading.Thread(target=command_loop, args=(state, done), daemon=True).start()
    print("READY port=%d" % state.port, flush=True)
    while not done.wait(0.5):
        pass
    state.stopping = True
    stop_listening(state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
