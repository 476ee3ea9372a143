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
