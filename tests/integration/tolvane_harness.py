"""Helpers shared by the black-box tests: a database, the server on a free port, raw HTTP.

The binary comes from TOLVANE_BIN and the repository from TOLVANE_SOURCE. The database is
the one the environment names (DATABASE_URL or PGHOST, as scripts/test exports them), or a
throwaway PostgreSQL started once per test run with scripts/pg.
"""
import atexit
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

BIN = os.environ.get("TOLVANE_BIN", "build/tolvane")
SOURCE = os.environ.get("TOLVANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

DATE_RE = re.compile(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback port nobody holds, below the ephemeral range: a port the system hands out for
    outgoing connections (those of the many clients of parallel tests) can be taken by one of them
    before the server that was to listen on it binds it."""
    high = min(_ephemeral_start(), 32768)
    low = max(1024, high - 12000)
    for _ in range(200):
        port = random.randrange(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_database = None


def database_env():
    """Environment variables that point the server at a PostgreSQL server."""
    global _database
    if os.environ.get("DATABASE_URL") or os.environ.get("PGHOST"):
        return {}
    if _database is None:
        pgdir = tempfile.mkdtemp(prefix="tolvane-harness-pg.")
        os.chmod(pgdir, 0o755)
        pg = os.path.join(SOURCE, "scripts", "pg")
        out = subprocess.run([pg, "start", pgdir, str(free_port())], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("cannot start a throwaway PostgreSQL: " + out.stderr)

        def stop():
            subprocess.run([pg, "stop", pgdir], capture_output=True, timeout=60)
            shutil.rmtree(pgdir, ignore_errors=True)

        atexit.register(stop)
        _database = {}
        for line in out.stdout.splitlines():
            for word in line.removeprefix("export ").split():
                name, _, value = word.partition("=")
                _database[name] = value
    return dict(_database)


class TolvaneServer:
    """The binary listening on 127.0.0.1 and a free port; its log lines collected from stderr."""

    def __init__(self, env=None, args=(), cwd=None):
        self.port = free_port()
        self.cwd = cwd or tempfile.mkdtemp(prefix="tolvane-cwd.")
        self.args = list(args)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TL_")}
        self.env.update(database_env())
        self.env.update({"TL_HTTPHOST": "127.0.0.1", "TL_HTTPPORT": str(self.port),
                         "TL_ASSETSPATH": os.path.join(SOURCE, "assets")})
        self.env.update(env or {})
        self.lines = []
        self._cond = threading.Condition()
        self.proc = None

    def launch(self):
        """The process started, its log collected; nothing waited for."""
        self.proc = subprocess.Popen([BIN, *self.args], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._collect, daemon=True).start()
        return self

    def start(self, timeout=30):
        self.launch()
        self.wait_for_log("Serving HTTP", timeout)
        # The start line comes before the listen; wait until connections are accepted.
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s:\n%s" % (self.proc.returncode, self.log_text()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server does not accept connections:\n" + self.log_text())
                time.sleep(0.02)

    def _collect(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def log_text(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for_log(self, needle, timeout=20):
        """The first log line that contains needle, waiting for it to be written."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader_alive()):
                    raise AssertionError("no log line with %r in:\n%s" % (needle, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.2))

    def _reader_alive(self):
        return self.proc.stderr is not None and not self.proc.stderr.closed

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def failed_at_start(args=(), cwd=None, **env):
    """The server run to its own end; returns it with its exit status in proc.returncode."""
    s = TolvaneServer(env=env, args=args, cwd=cwd)
    s.proc = subprocess.Popen([BIN, *s.args], cwd=s.cwd, env=s.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, err = s.proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        s.proc.kill()  # it started after all: no process may outlive its test
        s.proc.communicate(timeout=10)
        raise AssertionError("the server did not end by itself within 60 s")
    s.lines = err.splitlines()
    return s


class Response:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        lines = head.split(b"\r\n")
        version, status, *reason = lines[0].split(b" ", 2)
        self.version = version.decode()
        self.status = int(status)
        self.reason = reason[0].decode() if reason else ""
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(b":")
                self.headers.append((name.decode(), value.strip().decode("latin-1")))

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def raw(self):
        """The response bytes with the Date value replaced by <date>."""
        return DATE_RE.sub(b"<date>", self.head) + self.body


class HttpConn:
    """One client connection that reads responses as the bytes come, for pipelining."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)
        return self

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed; unread: %r" % self.buf)
        self.buf += chunk

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        response = Response(head + b"\r\n\r\n", b"")
        length = response.header("Content-Length")
        if not head_request and length is not None:
            while len(self.buf) < int(length):
                self._fill()
            response.body, self.buf = self.buf[: int(length)], self.buf[int(length):]
        return response

    def read_to_end(self):
        """Every further byte until the server closes the connection."""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                data, self.buf = self.buf, b""
                return data
            self.buf += chunk

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(port, data, head_request=False):
    """Sends raw request bytes on a new connection and reads one response."""
    with HttpConn(port) as conn:
        return conn.send(data).read_response(head_request)


def get(port, target, headers=(), method="GET"):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port, *headers, "", ""]
    return request(port, "\r\n".join(lines).encode(), head_request=(method == "HEAD"))


def unique(prefix):
    """A channel name of a test's own, so that parallel runs never cross."""
    return "%s_%s" % (prefix, uuid.uuid4().hex[:8])


def notify(db, channel, payload):
    with db.cursor() as cur:
        cur.execute("SELECT pg_notify(%s, %s)", (channel, payload))


def figure(capsys, text):
    """Prints a measured figure past pytest's capture, as "[figure] ..."."""
    with capsys.disabled():
        print("\n[figure] " + text)


def pg_connect():
    """An autocommit psycopg2 connection to the database the servers use."""
    import psycopg2

    env = {**os.environ, **database_env()}
    if env.get("DATABASE_URL"):
        conn = psycopg2.connect(env["DATABASE_URL"])
    else:
        names = {"PGHOST": "host", "PGPORT": "port", "PGUSER": "user", "PGDATABASE": "dbname"}
        conn = psycopg2.connect(**{kw: env[var] for var, kw in names.items() if env.get(var)})
    conn.autocommit = True
    return conn


class RawWebSocket:
    """A WebSocket client on a bare socket, for the exact bytes: the 101 answer and each frame."""

    def __init__(self, port, target, headers=None, rcvbuf=None, timeout=10, key="dGhlIHNhbXBsZSBub25jZQ=="):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        fields = {"Host": "127.0.0.1:%d" % port, "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
        fields.update(headers or {})
        lines = ["GET %s HTTP/1.1" % target] + ["%s: %s" % kv for kv in fields.items() if kv[1] is not None]
        self.request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def handshake(self, extra=b""):
        """Sends the request (and extra bytes right behind it); returns the answer's head, b"" if closed."""
        self.sock.sendall(self.request + extra)
        while b"\r\n\r\n" not in self.buf:
            chunk = self._recv()
            if not chunk:
                return b""
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.answer = head + b"\r\n\r\n"
        return self.answer

    def _recv(self):
        try:
            return self.sock.recv(65536)
        except ConnectionResetError:
            return b""

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self._recv()
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def read_frame(self, timeout=None):
        """(first byte, opcode, payload, raw header bytes) of the next frame; EOFError once closed."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        assert b1 & 0x80 == 0, "server frames are never masked"
        length, at = b1 & 0x7F, 2
        if length == 126:
            self._need(4)
            length, at = int.from_bytes(self.buf[2:4], "big"), 4
        elif length == 127:
            self._need(10)
            length, at = int.from_bytes(self.buf[2:10], "big"), 10
        self._need(at + length)
        header, payload = self.buf[:at], self.buf[at:at + length]
        self.buf = self.buf[at + length:]
        return b0, b0 & 0x0F, payload, header

    def read_text(self, timeout=20, skip=()):
        """The payload of the next text frame, skipping pings and payloads that start with a prefix in skip."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no text frame within %ss" % timeout)
            _, opcode, payload, _ = self.read_frame(timeout=left)
            if opcode == 0x9:
                continue
            assert opcode == 0x1, "unexpected opcode %d" % opcode
            if any(payload.startswith(p) for p in skip):
                continue
            return payload

    def read_until_closed(self, timeout=20):
        """Every frame until the server closes the connection."""
        frames = []
        self.sock.settimeout(timeout)
        try:
            while True:
                frames.append(self.read_frame())
        except EOFError:
            return frames

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload, mask=b"\x01\x02\x03\x04"):
        """A final, masked client frame."""
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n <= 125:
            head += bytes([0x80 | n])
        elif n <= 0xFFFF:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- Faults and load: many sockets, a notification pump, a TCP relay, a PostgreSQL of a test's own ---
#
# Used by test_faults.py and test_security.py. Each helper runs its own thread; selector loops
# change their sockets only on that thread (other threads hand work over with _Loop.call).

import json as _json
import random as _random
import resource as _resource
import selectors as _selectors
import struct as _struct
import urllib.parse as _urlparse


def proc_rss_kib(pid):
    """Resident set size of a process (VmRSS), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ValueError("no VmRSS for %d" % pid)


def proc_cpu_seconds(pid):
    """User plus system CPU time a process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_share(pid, seconds=1.0):
    """The share of one core a process used over the next seconds (1.0 = a full core)."""
    before, started = proc_cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (proc_cpu_seconds(pid) - before) / (time.monotonic() - started)


def raise_open_files(wanted):
    """Raises this process's open-files soft limit towards wanted; returns the soft limit now."""
    soft, hard = _resource.getrlimit(_resource.RLIMIT_NOFILE)
    target = wanted if hard == _resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        _resource.setrlimit(_resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    return soft


def binary_is_sanitized():
    """Whether the server binary carries AddressSanitizer, whose memory figures mean little."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


def database_url(**params):
    """The tests' database as a URI, with extra parameters (application_name, connect_timeout, ...)."""
    env = {**os.environ, **database_env()}
    url = env.get("DATABASE_URL")
    if not url:
        url = "postgresql://%s@%s:%s/%s?sslmode=disable" % (
            env.get("PGUSER", "postgres"), env.get("PGHOST", "127.0.0.1"), env.get("PGPORT", "5432"),
            env.get("PGDATABASE", "postgres"))
    return with_params(url, **params)


def with_params(url, **params):
    parts = _urlparse.urlsplit(url)
    query = _urlparse.parse_qsl(parts.query) + [(k, str(v)) for k, v in params.items()]
    return _urlparse.urlunsplit(parts._replace(query=_urlparse.urlencode(query)))


def url_with_address(url, host, port):
    parts = _urlparse.urlsplit(url)
    user = parts.netloc.rpartition("@")[0]
    return _urlparse.urlunsplit(parts._replace(netloc="%s%s:%d" % (user + "@" if user else "", host, port)))


def listen_backends(db, application_name):
    """{channel query: pid} of the sessions of application_name whose last statement is a LISTEN
    that has completed (state idle)."""
    with db.cursor() as cur:
        cur.execute("SELECT pid, query FROM pg_stat_activity WHERE application_name = %s AND state = 'idle' "
                    "AND query LIKE 'LISTEN %%'", (application_name,))
        return {query: pid for pid, query in cur.fetchall()}


def session_count(db, application_name):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (application_name,))
        return cur.fetchone()[0]


def listen_statement(channel):
    return 'LISTEN "%s"' % channel.replace("\0", "").replace('"', '""')


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """predicate's first true value, polling; AssertionError after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


class _Loop:
    """A selector loop on a thread of its own; call() runs a function on that thread."""

    def __init__(self, name):
        self.sel = _selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self.sel.register(self._wake_r, _selectors.EVENT_READ, None)
        self._calls = []
        self._lock = threading.Lock()
        self._stopping = False
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def call(self, fn, timeout=60):
        done = threading.Event()
        box = {}

        def job():
            try:
                box["value"] = fn()
            except BaseException as e:  # handed back to the caller
                box["error"] = e
            done.set()

        with self._lock:
            self._calls.append(job)
        self._wake_w.send(b"x")
        if not done.wait(timeout):
            raise TimeoutError("loop call did not finish")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def _run(self):
        while not self._stopping:
            for key, events in self.sel.select(0.2):
                if key.data is None:
                    try:
                        self._wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                    continue
                key.data(key.fileobj, events)
            with self._lock:
                calls, self._calls = self._calls, []
            for job in calls:
                job()
            self.tick()

    def tick(self):
        pass

    def stop_loop(self):
        def stop():
            self._stopping = True
        self.call(stop)
        self.thread.join(10)


class FleetSocket:
    """One WebSocket of a fleet: its state and what it received."""

    def __init__(self, index, target, channel, reading, rcvbuf):
        self.index, self.target, self.channel, self.reading, self.rcvbuf = index, target, channel, reading, rcvbuf
        self.sock = None
        self.state = "connecting"  # connecting, handshake, open, closed
        self.answer = b""  # the head of the server's answer
        self.buf = b""
        self.texts = []  # (arrival time, payload prefix)
        self.pings = 0
        self.close_frames = 0
        self.opened_at = self.closed_at = None
        self.closed_by = None  # "server" or "client"


class WsFleet(_Loop):
    """Many raw WebSocket clients, opened at once without blocking and read by one thread.

    A socket with reading=False reads only the 101 answer and then never again (a stuck client).
    Text payloads are kept as (arrival time, first `keep` bytes)."""

    def __init__(self, port, keep=48):
        self.port, self.keep = port, keep
        self.sockets = []
        self.cond = threading.Condition()
        super().__init__("ws-fleet")

    def open(self, channels, reading=True, rcvbuf=None):
        """Starts one socket per entry of channels (names, percent-encoded here); returns them."""
        def start():
            made = []
            for channel in channels:
                s = FleetSocket(len(self.sockets), "/listen/" + _urlparse.quote(channel, safe=""), channel,
                                reading, rcvbuf)
                self.sockets.append(s)
                made.append(s)
                self._connect(s)
            return made
        return self.call(start)

    def _connect(self, s):
        s.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if s.rcvbuf is not None:
            s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, s.rcvbuf)
        s.sock.setblocking(False)
        err = s.sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, 115):  # EINPROGRESS
            self._closed(s, "client")
            return
        self.sel.register(s.sock, _selectors.EVENT_WRITE, lambda sock, ev, s=s: self._on_event(s, ev))

    def _request(self, s):
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (s.target, self.port, key)).encode()

    def _on_event(self, s, events):
        if s.state == "connecting":
            if s.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self._closed(s, "server")
                return
            try:
                s.sock.send(self._request(s))  # small enough for an empty send buffer
            except OSError:
                self._closed(s, "server")
                return
            s.state = "handshake"
            self.sel.modify(s.sock, _selectors.EVENT_READ, lambda sock, ev, s=s: self._on_event(s, ev))
            return
        try:
            chunk = s.sock.recv(262144)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._closed(s, "server")
            return
        s.buf += chunk
        if s.state == "handshake":
            if b"\r\n\r\n" not in s.buf:
                return
            head, s.buf = s.buf.split(b"\r\n\r\n", 1)
            s.answer = head + b"\r\n\r\n"
            if not s.answer.startswith(b"HTTP/1.1 101 "):
                self._closed(s, "server")
                return
            with self.cond:
                s.state, s.opened_at = "open", time.monotonic()
                self.cond.notify_all()
            if not s.reading:
                self.sel.unregister(s.sock)
                return
        self._frames(s)

    def _frames(self, s):
        now = time.monotonic()
        got = False
        buf, at = s.buf, 0
        while len(buf) - at >= 2:
            b0, b1 = buf[at], buf[at + 1] & 0x7F
            head = 2
            if b1 == 126:
                if len(buf) - at < 4:
                    break
                b1, head = _struct.unpack_from(">H", buf, at + 2)[0], 4
            elif b1 == 127:
                if len(buf) - at < 10:
                    break
                b1, head = _struct.unpack_from(">Q", buf, at + 2)[0], 10
            if len(buf) - at < head + b1:
                break
            opcode = b0 & 0x0F
            if opcode == 0x1:
                s.texts.append((now, bytes(buf[at + head:at + head + min(b1, self.keep)])))
                got = True
            elif opcode == 0x9:
                s.pings += 1
            elif opcode == 0x8:
                s.close_frames += 1
            at += head + b1
        s.buf = buf[at:]
        if got:
            with self.cond:
                self.cond.notify_all()

    def _closed(self, s, by):
        if s.state == "closed":
            return
        try:
            self.sel.unregister(s.sock)
        except (KeyError, ValueError):
            pass
        s.sock.close()
        with self.cond:
            s.state, s.closed_at, s.closed_by = "closed", time.monotonic(), by
            self.cond.notify_all()

    def wait(self, predicate, timeout, what="fleet condition"):
        """Waits, under the fleet's lock, until predicate() holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
                self.cond.wait(min(left, 0.2))

    def wait_open(self, sockets, timeout=60):
        self.wait(lambda: all(s.state != "connecting" and s.state != "handshake" for s in sockets), timeout,
                  "handshakes")
        refused = [s for s in sockets if s.state != "open"]
        assert not refused, "%d sockets not opened, first answer %r" % (len(refused), refused[0].answer)

    def close(self, sockets, reset=False):
        """Closes sockets from the client side: a FIN, or with reset an RST (SO_LINGER 0)."""
        def shut():
            for s in sockets:
                if s.state == "closed":
                    continue
                if reset:
                    s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _struct.pack("ii", 1, 0))
                self._closed(s, "client")
        self.call(shut)

    def release(self, sockets):
        """Stuck sockets start reading, so that one closed by the server is seen to be closed."""
        def go():
            for s in sockets:
                if s.state == "open" and not s.reading:
                    s.reading = True
                    self.sel.register(s.sock, _selectors.EVENT_READ, lambda sock, ev, s=s: self._on_event(s, ev))
        self.call(go)

    def shutdown(self):
        self.close([s for s in self.sockets if s.state != "closed"])
        self.stop_loop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()


def sequence_numbers(texts):
    """The numbers of "N:..." payloads, in arrival order; other payloads are skipped."""
    out = []
    for _, payload in texts:
        head = payload.split(b":", 1)[0]
        if head.isdigit():
            out.append(int(head))
    return out


class NotifyPump:
    """Numbered notifications ("N:padding", N counting from 1 per channel) on channels at a steady
    rate, batch of them per channel in each statement, from a connection of its own that is opened
    again whenever it fails.

    sent[channel] lists (number, time the statement started, certain): a statement that failed may
    or may not have been committed, so its numbers are not certain."""

    def __init__(self, connect, channels, per_second=20, padding=40, batch=1):
        self.connect, self.channels = connect, list(channels)
        self.interval, self.padding, self.batch = 1.0 / per_second, padding, batch
        self.sent = {c: [] for c in self.channels}
        self.failures = 0
        self._next = {c: 1 for c in self.channels}
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name="notify-pump", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        conn = None
        due = time.monotonic()
        while not self._stop.is_set():
            if conn is None:
                try:
                    conn = self.connect()
                except Exception:
                    self.failures += 1
                    self._stop.wait(0.05)
                    continue
            started = time.monotonic()
            batch = [(c, self._next[c] + k) for k in range(self.batch) for c in self.channels]
            for c in self.channels:
                self._next[c] += self.batch
            payloads = ["%d:%s" % (n, "x" * self.padding) for _, n in batch]
            certain = True
            try:
                with conn.cursor() as cur:
                    cur.execute("SELECT pg_notify(c, p) FROM unnest(%s::text[], %s::text[]) AS t(c, p)",
                                ([c for c, _ in batch], payloads))
            except Exception:
                certain = False
                self.failures += 1
                try:
                    conn.close()
                except Exception:
                    pass
                conn = None
            with self._lock:
                for c, n in batch:
                    self.sent[c].append((n, started, certain))
            due = max(due + self.interval, time.monotonic() - self.interval)
            self._stop.wait(max(0.0, due - time.monotonic()))
        if conn is not None:
            conn.close()

    def last_sent_before(self, channel, when):
        with self._lock:
            return max((n for n, t, _ in self.sent[channel] if t < when), default=0)

    def stop(self):
        self._stop.set()
        self.thread.join(30)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def check_stream(received, sent, windows):
    """received: the numbers one socket got; sent: the pump's (number, time, certain) of its channel;
    windows: (start, end) times during which the channel may lose notifications.

    Asserts that nothing came twice or out of order and that every certain notification sent
    after the socket's first one is there, unless it was sent inside a window."""
    assert received, "nothing received"
    assert all(a < b for a, b in zip(received, received[1:])), "duplicate or out of order: %s" % received
    got = set(received)
    missing = [n for n, t, certain in sent
               if certain and n > received[0] and n not in got and not any(a <= t <= b for a, b in windows)]
    assert not missing, "lost outside a fault: %s (of %d sent)" % (missing[:20], len(sent))


class TcpRelay(_Loop):
    """A TCP relay from a port of its own to target; can stall (stop forwarding both ways, new
    connections included) and cut (close every connection it carries)."""

    def __init__(self, target_host, target_port):
        self.target = (target_host, target_port)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.pairs = []  # [client socket, upstream socket, pending to client, pending to upstream]
        self.paused = False
        self.accepted = 0
        super().__init__("tcp-relay")
        self.call(lambda: self.sel.register(self.listener, _selectors.EVENT_READ, self._accept))

    def _accept(self, sock, events):
        try:
            client, _ = self.listener.accept()
        except BlockingIOError:
            return
        try:
            upstream = socket.create_connection(self.target, timeout=5)
        except OSError:
            client.close()
            return
        for s in (client, upstream):
            s.setblocking(False)
        pair = [client, upstream, b"", b""]
        self.pairs.append(pair)
        self.accepted += 1
        self._watch(pair)

    def _watch(self, pair):
        client, upstream, to_client, to_upstream = pair
        for s, out, inbound in ((client, to_client, to_upstream), (upstream, to_upstream, to_client)):
            mask = 0
            if not self.paused and not inbound:
                mask |= _selectors.EVENT_READ
            if out and not self.paused:
                mask |= _selectors.EVENT_WRITE
            try:
                key = self.sel.get_key(s)
            except KeyError:
                key = None
            if mask == 0:
                if key is not None:
                    self.sel.unregister(s)
            elif key is None:
                self.sel.register(s, mask, lambda sock, ev, pair=pair: self._on_event(pair, sock, ev))
            elif key.events != mask:
                self.sel.modify(s, mask, key.data)

    def _on_event(self, pair, sock, events):
        if pair not in self.pairs:
            return
        side = 0 if sock is pair[0] else 1
        other = 1 - side
        try:
            if events & _selectors.EVENT_READ:
                data = sock.recv(65536)
                if not data:
                    self._drop(pair)
                    return
                pair[2 + other] += data  # pending towards the other side
            if events & _selectors.EVENT_WRITE and pair[2 + side]:
                n = sock.send(pair[2 + side])
                pair[2 + side] = pair[2 + side][n:]
            if pair[2 + other]:
                n = pair[other].send(pair[2 + other])
                pair[2 + other] = pair[2 + other][n:]
        except BlockingIOError:
            pass
        except OSError:
            self._drop(pair)
            return
        self._watch(pair)

    def _drop(self, pair):
        if pair in self.pairs:
            self.pairs.remove(pair)
        for s in pair[:2]:
            try:
                self.sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    def pause(self):
        def go():
            self.paused = True
            for pair in self.pairs:
                self._watch(pair)
        self.call(go)

    def resume(self):
        def go():
            self.paused = False
            for pair in list(self.pairs):
                self._watch(pair)
        self.call(go)

    def cut(self):
        """Closes both sides of every connection; returns how many there were."""
        def go():
            n = len(self.pairs)
            for pair in list(self.pairs):
                self._drop(pair)
            return n
        return self.call(go)

    def connection_count(self):
        return self.call(lambda: len(self.pairs))

    def close(self):
        self.cut()
        self.call(lambda: (self.sel.unregister(self.listener), self.listener.close()))
        self.stop_loop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class OwnPostgres:
    """A PostgreSQL server of a test's own, on a free port in a temporary directory (scripts/pg),
    which the test may stop and start again."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-own-pg.")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.script = os.path.join(SOURCE, "scripts", "pg")
        bins = sorted((d for d in os.listdir("/usr/lib/postgresql") if os.path.isdir(
            os.path.join("/usr/lib/postgresql", d, "bin"))), key=lambda v: [int(x) for x in v.split(".")])
        self.pg_ctl = os.path.join("/usr/lib/postgresql", bins[-1], "bin", "pg_ctl")
        self.as_owner = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []

    def url(self, **params):
        return with_params("postgresql://postgres@127.0.0.1:%d/postgres?sslmode=disable" % self.port, **params)

    def connect(self):
        import psycopg2

        conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres",
                                connect_timeout=5)
        conn.autocommit = True
        return conn

    def start(self):
        out = subprocess.run([self.script, "start", self.dir, str(self.port)], capture_output=True, text=True,
                             timeout=120)
        if out.returncode != 0:
            raise RuntimeError("cannot start PostgreSQL: " + out.stderr)
        return self

    def stop(self, mode="fast"):
        """pg_ctl stop -m mode (smart, fast or immediate), waiting until the server is gone."""
        subprocess.run([*self.as_owner, self.pg_ctl, "-D", os.path.join(self.dir, "data"), "-m", mode, "-w", "-t",
                        "60", "stop"], check=True, capture_output=True, timeout=90)

    def destroy(self):
        subprocess.run([self.script, "stop", self.dir], capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)
