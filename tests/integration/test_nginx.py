"""deploy/nginx/tolvane.conf as shipped, in Debian's nginx on loopback with a self-signed certificate, in front
of two tolvane instances on one database: the page shows the public wss:// URL and works in Chromium, sockets
spread over both instances all receive each NOTIFY, and a stopped instance costs only its own sockets."""
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

from tolvane_harness import (SOURCE, RawWebSocket, TolvaneServer, database_env, free_port, notify, unique,
                             wait_until)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CREATED = "created websocket"


def shipped_config(tls_port, http_port, upstreams, cert, key):
    """The shipped file with only its addresses, names and certificate paths changed, each exactly where expected."""
    with open(os.path.join(SOURCE, "deploy", "nginx", "tolvane.conf")) as f:
        text = f.read()
    edits = [
        (r"listen 443 ssl;", f"listen 127.0.0.1:{tls_port} ssl;", 1),
        (r"listen 80;", f"listen 127.0.0.1:{http_port};", 1),
        (r"\n\s*listen \[::\]:(443 ssl|80);", "", 2),
        (r"server_name tolvane\.example\.com;", "server_name localhost;", 2),
        (r"ssl_certificate \s*\S+;", f"ssl_certificate {cert};", 1),
        (r"ssl_certificate_key \S+;", f"ssl_certificate_key {key};", 1),
        (r"server 127\.0\.0\.1:7701 ", f"server 127.0.0.1:{upstreams[0]} ", 1),
        (r"server 127\.0\.0\.1:7702 ", f"server 127.0.0.1:{upstreams[1]} ", 1),
    ]
    for pattern, replacement, count in edits:
        text, made = re.subn(pattern, replacement, text)
        assert made == count, "deploy/nginx/tolvane.conf: %r found %d times, expected %d" % (pattern, made, count)
    return text


class Deployment:
    def __init__(self, workdir):
        self.dir = workdir
        self.cert = os.path.join(workdir, "cert.pem")
        self.key = os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True, timeout=60)
        self.tls = ssl.create_default_context(cafile=self.cert)
        # Debug lines name each socket made, so a test sees which instance took it.
        self.instances = [TolvaneServer(args=["-d"]).start() for _ in range(2)]
        self.tls_port, self.http_port = free_port(), free_port()
        with open(os.path.join(workdir, "tolvane.conf"), "w") as f:
            f.write(shipped_config(self.tls_port, self.http_port, [s.port for s in self.instances], self.cert, self.key))
        with open(os.path.join(workdir, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log info;
events {{ worker_connections 512; }}
http {{
    access_log {workdir}/access.log;
    client_body_temp_path {workdir}/client_body;
    proxy_temp_path {workdir}/proxy;
    fastcgi_temp_path {workdir}/fastcgi;
    uwsgi_temp_path {workdir}/uwsgi;
    scgi_temp_path {workdir}/scgi;
    include {workdir}/tolvane.conf;
}}
""")
        command = [NGINX, "-p", workdir, "-c", os.path.join(workdir, "nginx.conf"), "-e",
                   os.path.join(workdir, "error.log")]
        checked = subprocess.run(command + ["-t"], capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, checked.stderr
        self.nginx = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        wait_until(self._accepts, 20, what="nginx to accept TLS connections")

    def _accepts(self):
        assert self.nginx.poll() is None, self.nginx_log()
        try:
            with self.tls.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=2),
                                      server_hostname="localhost"):
                return True
        except OSError:
            return False

    def nginx_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def get(self, path, port=None, tls=True):
        if tls:
            conn = http.client.HTTPSConnection("localhost", port or self.tls_port, context=self.tls, timeout=10)
        else:
            conn = http.client.HTTPConnection("localhost", port or self.http_port, timeout=10)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def socket(self, channel):
        """A WebSocket through nginx, answered with 101, and the instance that took it."""
        before = [self.created(s) for s in self.instances]
        ws = TlsWebSocket(self.tls_port, "/listen/" + channel, self.tls)
        answer = ws.handshake()
        assert answer.startswith(b"HTTP/1.1 101 "), answer
        took = wait_until(lambda: next((s for s, n in zip(self.instances, before) if self.created(s) > n), None), 10,
                          what="an instance to log the new socket")
        return ws, took

    @staticmethod
    def created(server):
        return server.log_text().count(CREATED)

    def close(self):
        if self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)  # graceful stop
            try:
                self.nginx.wait(10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait(10)
        for s in self.instances:
            s.stop()


class TlsWebSocket(RawWebSocket):
    """The harness's byte-exact client, over TLS to nginx, naming the public host as a browser would."""

    def __init__(self, port, target, context):
        super().__init__(port, target, headers={"Host": "localhost:%d" % port})
        self.sock = context.wrap_socket(self.sock, server_hostname="localhost")

    def _recv(self):
        try:
            return self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            return b""


@pytest.fixture
def deployment():
    assert os.path.exists(NGINX), "Debian's nginx is not installed (scripts/deps installs it)"
    workdir = tempfile.mkdtemp(prefix="tolvane-nginx.")
    d = Deployment(workdir)
    try:
        yield d
    finally:
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)


def texts(sockets, count, timeout=20):
    return [[ws.read_text(timeout=timeout).decode() for _ in range(count)] for ws in sockets]


def test_page_over_tls_shows_the_public_wss_url_and_works_in_chromium(deployment):
    status, headers, body = deployment.get("/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    # The server renders the public host from the forwarding headers; the page, loaded over
    # https, turns its ws:// into wss://, which Chromium shows and uses.
    public = "localhost:%d" % deployment.tls_port
    assert ('<code id="base-url">ws://%s</code>' % public).encode() in body
    status, headers, _ = deployment.get("/index.html?x=1", tls=False)
    assert status == 301 and headers["Location"] == "https://localhost/index.html?x=1"

    channel = unique("nginx_page")
    env = dict(os.environ, **database_env())
    page = subprocess.run(["node", os.path.join(SOURCE, "tests", "integration", "nginx_page.mjs"),
                           "https://%s/" % public, channel, "wss://" + public],
                          env=env, capture_output=True, text=True, timeout=120)
    assert page.returncode == 0, page.stdout + page.stderr + deployment.nginx_log()


def test_sockets_spread_over_both_instances_all_receive_each_notify(deployment, db):
    channel = unique("nginx_spread")
    opened = [deployment.socket(channel) for _ in range(6)]
    sockets = [ws for ws, _ in opened]
    took = [server for _, server in opened]
    assert all(any(t is s for t in took) for s in deployment.instances), "one instance took every socket"
    sent = ["n%d" % i for i in range(5)]
    for payload in sent:
        notify(db, channel, payload)
    assert texts(sockets, len(sent)) == [sent] * len(sockets)
    for ws in sockets:
        ws.close()


def test_a_stopped_instance_ends_its_sockets_only_and_new_sockets_go_to_the_survivor(deployment, db):
    channel = unique("nginx_stop")
    opened = [deployment.socket(channel) for _ in range(6)]
    stopped, survivor = deployment.instances
    own = [ws for ws, s in opened if s is stopped]
    others = [ws for ws, s in opened if s is survivor]
    assert own and others, "the sockets did not spread over both instances"

    notify(db, channel, "before")
    assert texts(own + others, 1) == [["before"]] * len(opened)
    stopped.proc.send_signal(signal.SIGTERM)  # what systemd sends
    notify(db, channel, "while stopping")
    stopped.proc.wait(10)
    notify(db, channel, "after")

    for ws in own:
        frames = ws.read_until_closed(timeout=15)  # ends (a time-out fails): nginx closes it once its instance has gone
        assert "after" not in [p.decode() for _, opcode, p, _ in frames if opcode == 0x1]
    assert texts(others, 2) == [["while stopping", "after"]] * len(others)

    fresh = [deployment.socket(channel) for _ in range(4)]
    assert all(s is survivor for _, s in fresh)
    notify(db, channel, "to every socket left")
    assert texts(others + [ws for ws, _ in fresh], 1) == [["to every socket left"]] * (len(others) + len(fresh))
    for ws in others + [ws for ws, _ in fresh]:
        ws.close()


def test_an_idle_socket_outlives_the_proxy_read_time_out_on_pings(deployment, db):
    # tolvane pings every 2 s; nginx must read those as traffic and keep the socket for longer.
    channel = unique("nginx_idle")
    ws, _ = deployment.socket(channel)
    pings = 0
    deadline = time.monotonic() + 15
    while pings < 3:
        _, opcode, payload, _ = ws.read_frame(timeout=max(0.1, deadline - time.monotonic()))
        assert opcode == 0x9 and payload == b"ping"
        pings += 1
    notify(db, channel, "still here")
    assert ws.read_text().decode() == "still here"
    ws.close()
