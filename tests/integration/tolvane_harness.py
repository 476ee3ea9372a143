"""Helpers shared by the black-box tests: a database, the server on a free port, raw HTTP.

The binary comes from TOLVANE_BIN and the repository from TOLVANE_SOURCE. The database is
the one the environment names (DATABASE_URL or PGHOST, as scripts/test exports them), or a
throwaway PostgreSQL started once per test run with scripts/pg.
"""
import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("TOLVANE_BIN", "build/tolvane")
SOURCE = os.environ.get("TOLVANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

DATE_RE = re.compile(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")


def free_port():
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

    def start(self, timeout=30):
        self.proc = subprocess.Popen([BIN, *self.args], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._collect, daemon=True).start()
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
