"""The Windows package as a user runs it: tolvane.exe from the unpacked zip, under Wine, against a
PostgreSQL on this machine.

TOLVANE_WINDOWS_ZIP names the zip; TOLVANE_SOURCE the repository (scripts/pg, the test harness).
The server runs in the zip's folder with no option: it must find .\\config\\tolvane.toml by itself,
and its database role needs a password that only the Windows password file
(%APPDATA%\\postgresql\\pgpass.conf) holds. The tests run in order; the last one interrupts it.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
import zipfile

import psycopg2
import pytest

SOURCE = os.environ.get("TOLVANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
from tolvane_harness import RawWebSocket, free_port  # noqa: E402

ZIP = os.environ.get("TOLVANE_WINDOWS_ZIP", "")
ROLE = "tolvane_windows_smoke"
PASSWORD = "s3cret-" + uuid.uuid4().hex[:8]
CHANNEL = "smoke_events"


def wine_env(prefix):
    """The environment of a Windows process: none of this machine's PostgreSQL or tolvane settings."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("TL_") or k.startswith("PG") or k == "DATABASE_URL")}
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all"})
    return env


def wine_appdata(env):
    """The Unix path of %APPDATA% in the Wine prefix."""
    out = subprocess.run(["wine", "cmd.exe", "/c", "echo", "%APPDATA%"], env=env, capture_output=True,
                         text=True, timeout=120, stdin=subprocess.DEVNULL)
    windows_path = out.stdout.strip().splitlines()[-1].strip()
    unix = subprocess.run(["winepath", "-u", windows_path], env=env, capture_output=True, text=True, timeout=60)
    return unix.stdout.strip()


class Database:
    """A PostgreSQL of its own whose smoke role must log in with a password (SCRAM)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-windows-pg.")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.pg = os.path.join(SOURCE, "scripts", "pg")
        subprocess.run([self.pg, "start", self.dir, str(self.port)], check=True, capture_output=True, timeout=120)
        hba = os.path.join(self.dir, "data", "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write(f"host all {ROLE} 127.0.0.1/32 scram-sha-256\n" + rules)
        with self.connect() as conn, conn.cursor() as cur:
            cur.execute("SET password_encryption = 'scram-sha-256'")
            cur.execute(f"CREATE ROLE {ROLE} LOGIN PASSWORD %s", (PASSWORD,))
            cur.execute("SELECT pg_reload_conf()")

    def connect(self, **kw):
        conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres", **kw)
        conn.autocommit = True
        return conn

    def stop(self):
        subprocess.run([self.pg, "stop", self.dir], capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class Smoke:
    def __init__(self, db, root, prefix):
        self.db = db
        self.root = root
        self.env = wine_env(prefix)
        self.port = free_port()
        self.lines = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self):
        # -d: the debug lines show the shutdown reaching the sockets (see the last test).
        self.proc = subprocess.Popen(["wine", "tolvane.exe", "-d"], cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cond.notify_all()

    def wait_listening(self, timeout=60):
        """The listener opens after the database connects: wait until the port takes a connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"tolvane.exe ended; lines: {self.lines}"
            with socket.socket() as probe:
                probe.settimeout(5)
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.1)
        raise AssertionError(f"port {self.port} never took a connection; lines: {self.lines}")

    def wait_for(self, text, timeout=90):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                # An ended process gets half a second for its last lines to come in.
                ended = self.proc.poll() is not None
                if left <= 0 or ended and not self.cond.wait(0.5):
                    raise AssertionError(f"no log line with {text!r}; lines: {self.lines}")
                self.cond.wait(min(left, 0.5))


@pytest.fixture(scope="module")
def smoke():
    if not ZIP:
        pytest.fail("TOLVANE_WINDOWS_ZIP names no zip")
    db = Database()
    work = tempfile.mkdtemp(prefix="tolvane-windows-smoke.")
    prefix = os.path.join(work, "wineprefix")
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(work)
    root = os.path.join(work, os.path.splitext(os.path.basename(ZIP))[0])
    s = Smoke(db, root, prefix)
    with open(os.path.join(root, "config", "tolvane.toml"), "w") as f:
        f.write(f'HttpHost = "127.0.0.1"\nHttpPort = {s.port}\nChannels = ["smoke_*"]\n'
                f'DbConnection = "host=127.0.0.1 port={db.port} user={ROLE} dbname=postgres sslmode=disable"\n')
    appdata = wine_appdata(s.env)
    os.makedirs(os.path.join(appdata, "postgresql"), exist_ok=True)
    with open(os.path.join(appdata, "postgresql", "pgpass.conf"), "w") as f:
        f.write(f"127.0.0.1:{db.port}:*:{ROLE}:{PASSWORD}\n")
    s.start()
    try:
        s.wait_for("Connected as")
        s.wait_listening()
        yield s
    finally:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait(30)
        subprocess.run(["wineserver", "-k"], env=s.env, capture_output=True, timeout=60)
        db.stop()
        shutil.rmtree(work, ignore_errors=True)


def test_start_lines_name_the_searched_config_file_and_the_password_login(smoke):
    msgs = [line for line in smoke.lines if "level=info" in line]
    assert 'msg="tolvane ' in msgs[0]
    assert 'msg="Run with --help parameter for commandline options"' in msgs[1]
    # Found by the search in the working folder: .\config\tolvane.toml.
    assert "Using config file: " in msgs[2] and msgs[2].endswith('/config/tolvane.toml"'), msgs[2]
    assert f'msg="Serving HTTP  at http://127.0.0.1:{smoke.port}/"' in msgs[3]
    assert 'msg="Channels available: smoke_*"' in msgs[4]
    # The role logs in only with its password, which only the Windows password file holds.
    assert any(f"msg=\"Connected as '{ROLE}' to 'postgres' @ '127.0.0.1'\"" in m for m in msgs[5:]), msgs


def test_index_page(smoke):
    with urllib.request.urlopen(f"http://127.0.0.1:{smoke.port}/", timeout=30) as r:
        body = r.read().decode()
        assert r.status == 200
        assert r.headers["Content-Type"].startswith("text/html")
    assert f'<code id="base-url">ws://127.0.0.1:{smoke.port}</code>' in body
    assert '<code id="patterns">smoke_*</code>' in body


def test_three_notifications_arrive_in_order_then_a_ping(smoke):
    with RawWebSocket(smoke.port, f"/listen/{CHANNEL}", timeout=30) as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        with smoke.db.connect() as conn, conn.cursor() as cur:
            for n in ("one", "two", "three"):
                cur.execute("SELECT pg_notify(%s, %s)", (CHANNEL, n))
        got = [ws.read_text(timeout=30) for _ in range(3)]
        assert got == [b"one", b"two", b"three"]
        _, opcode, payload, _ = ws.read_frame(timeout=10)  # pings come every 2 s
        assert (opcode, payload) == (0x9, b"ping")


def test_refused_channel_gets_403(smoke):
    with RawWebSocket(smoke.port, "/listen/other", timeout=30) as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 403 ")


def test_interrupt_ends_it_with_status_zero_through_the_shutdown(smoke):
    # Wine's own default answer to Ctrl-C also ends a process with status 0; the console handler's
    # path is the one that ends the open socket's session before the process exits.
    with RawWebSocket(smoke.port, f"/listen/{CHANNEL}", timeout=30) as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        smoke.proc.send_signal(signal.SIGINT)
        assert smoke.proc.wait(60) == 0
    assert any("webSocketHandler, closing websocket" in line for line in smoke.lines), smoke.lines[-5:]
