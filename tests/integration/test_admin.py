"""The admin listener (AdminAddress): its metrics move as sockets and notifications come and go, the page
passes Prometheus's own checker and a real Prometheus scrapes it, and the probes answer 503 with a reason while
the database is down and during shutdown. The built binary, a real PostgreSQL, real clients."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from test_cli import failed_at_start
from tolvane_harness import (HttpConn, OwnPostgres, RawWebSocket, TolvaneServer, free_port, get, notify, unique,
                             wait_until)

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")


class AdminServer(TolvaneServer):
    """The binary with its admin listener on a free loopback port."""

    def __init__(self, env=None, **kw):
        self.admin_port = free_port()
        super().__init__(env={"TL_ADMINADDRESS": "127.0.0.1:%d" % self.admin_port, **(env or {})}, **kw)

    def start(self, timeout=30):
        super().start(timeout)
        self.wait_for_log("Serving admin at http://127.0.0.1:%d/" % self.admin_port, timeout)
        return self

    def page(self, path):
        return get(self.admin_port, path)

    def metrics_text(self):
        r = self.page("/metrics")
        assert r.status == 200, r.raw()
        return r.body.decode()

    def metrics(self):
        return parse_samples(self.metrics_text())


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def parse_samples(text):
    """{(name, ((label, value), ...)): number} of every sample line."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample line: %r" % line
        labels = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def upgrade(port, channel, **kw):
    ws = RawWebSocket(port, "/listen/" + urllib.parse.quote(channel, safe=""), **kw)
    head = ws.handshake()
    assert head.startswith(b"HTTP/1.1 101 "), head
    return ws


def read_payload(ws, timeout=20):
    return ws.read_text(timeout=timeout)


def socket_with_a_notification(server, db, payload):
    """A socket on a channel of its own that has received one notification."""
    channel = unique("adm")
    ws = upgrade(server.port, channel)
    notify(db, channel, payload)
    assert read_payload(ws) == payload.encode()
    return ws, channel


def test_series_move_with_sockets_notifications_and_refusals(db):
    channel = unique("adm")
    env = {"TL_CHANNELS": "adm_* other_*", "TL_MAXCHANNELS": "1"}
    with AdminServer(env=env) as server:
        before = server.metrics()
        assert value(before, "tolvane_websockets_open") == 0
        assert value(before, "tolvane_channels") == 0

        sockets = [upgrade(server.port, channel) for _ in range(3)]
        for i in range(4):
            notify(db, channel, "n%d" % i)
        for ws in sockets:
            assert [read_payload(ws) for _ in range(4)] == [b"n0", b"n1", b"n2", b"n3"]

        # Each refusal status on its own: a channel no pattern allows, a defective handshake, a
        # method other than GET, and one channel beyond MaxChannels.
        assert get(server.port, "/listen/forbidden").status == 403
        assert get(server.port, "/listen/" + channel).status == 400
        bad_method = RawWebSocket(server.port, "/listen/" + channel)
        bad_method.request = bad_method.request.replace(b"GET ", b"PUT ", 1)
        assert bad_method.handshake().startswith(b"HTTP/1.1 405 ")
        bad_method.close()
        over = RawWebSocket(server.port, "/listen/" + unique("other"))
        assert over.handshake().startswith(b"HTTP/1.1 503 ")
        over.close()

        # Every frame is counted once its write has ended, which is after the client has it.
        wait_until(lambda: value(server.metrics(), "tolvane_notification_frames_total", outcome="written") == 12, 10,
                   what="12 frames counted")
        m = server.metrics()
        assert value(m, "tolvane_websockets_accepted_total") == 3
        assert value(m, "tolvane_websockets_open") == 3
        assert value(m, "tolvane_channels") == 1
        assert value(m, "tolvane_listening_connections") == 1
        assert value(m, "tolvane_notifications_received_total") == 4
        assert value(m, "tolvane_notification_frame_bytes_total", outcome="written") == 12 * (2 + 2)
        assert value(m, "tolvane_notification_delay_seconds_count") == 12
        assert value(m, "tolvane_notification_delay_seconds_bucket", le="+Inf") == 12
        assert 0 < value(m, "tolvane_notification_delay_seconds_sum") < 12 * 1.0
        for status, count in {"400": 1, "401": 0, "403": 1, "405": 1, "500": 0, "503": 1, "other": 0}.items():
            assert value(m, "tolvane_websocket_upgrades_refused_total", status=status) == count, status
        assert value(m, "tolvane_db_pool_connections", state="in_use") >= 1
        assert value(m, "process_open_fds") > 0
        assert value(m, "process_resident_memory_bytes") > 1 << 20
        assert abs(value(m, "process_start_time_seconds") - time.time()) < 120

        # A client that vanishes is closed at its next ping (every 2 s): the socket was idle.
        sockets.pop().close()
        wait_until(lambda: value(server.metrics(), "tolvane_websockets_open") == 2, 10, what="a socket closed")
        m = server.metrics()
        closed = {c: value(m, "tolvane_websockets_closed_total", cause=c)
                  for c in ("write_failed", "write_timeout", "idle_ping", "shutdown", "relay_closed", "token_expired", "client_closed", "queue_overflow")}
        assert sum(closed.values()) == 1
        assert closed["idle_ping"] == 1
        for ws in sockets:
            ws.close()


@pytest.mark.parametrize("queue,cause", [
    ({}, "queue_overflow"),
    ({"TL_SOCKETQUEUEBYTES": str(64 << 20)}, "write_timeout"),
], ids=["default_queue_overflows", "large_queue_write_times_out"])
def test_a_socket_that_stops_reading_is_closed_for_its_cause(db, queue, cause):
    channel = unique("adm")
    with AdminServer(env=queue) as server:
        stuck = upgrade(server.port, channel, rcvbuf=4096)
        # About 6 MB (distinct payloads: one transaction folds equal ones): beyond the 1 MiB a socket's
        # queue holds by default, and beyond the 4 MiB the system buffers for a socket, so that with a
        # larger queue the write that does not fit fails after its 5 s limit.
        with db.cursor() as cur:
            cur.execute("SELECT count(pg_notify(%s, repeat('x', 7890) || i)) FROM generate_series(1, 800) i", (channel,))
        wait_until(lambda: value(server.metrics(), "tolvane_websockets_closed_total", cause=cause) == 1, 20,
                   what="the stuck socket closed for %s" % cause)
        m = server.metrics()
        if cause == "write_timeout":
            assert value(m, "tolvane_notification_frames_total", outcome="timed_out") >= 1
        assert value(m, "tolvane_websockets_open") == 0
        stuck.close()


def test_access_refusals_count_by_status():
    env = {"TL_JWTSECRET": "s" * 32, "TL_ALLOWEDORIGINS": "https://good.example"}
    with AdminServer(env=env) as server:
        channel = unique("adm")
        no_token = RawWebSocket(server.port, "/listen/" + channel, headers={"Origin": "https://good.example"})
        assert no_token.handshake().startswith(b"HTTP/1.1 401 ")
        no_token.close()
        bad_token = RawWebSocket(server.port, "/listen/" + channel,
                                 headers={"Origin": "https://good.example", "Authorization": "Bearer x.y.z"})
        assert bad_token.handshake().startswith(b"HTTP/1.1 401 ")
        bad_token.close()
        foreign = RawWebSocket(server.port, "/listen/" + channel, headers={"Origin": "https://evil.example"})
        assert foreign.handshake().startswith(b"HTTP/1.1 403 ")
        foreign.close()
        m = server.metrics()
        assert value(m, "tolvane_websocket_upgrades_refused_total", status="401") == 2
        assert value(m, "tolvane_websocket_upgrades_refused_total", status="403") == 1
        assert value(m, "tolvane_websockets_accepted_total") == 0


@pytest.mark.skipif(PROMTOOL is None, reason="promtool (Debian's prometheus package) is not installed")
def test_page_passes_promtool_check_metrics(db):
    with AdminServer() as server:
        ws, channel = socket_with_a_notification(server, db, "one")
        get(server.port, "/listen/" + channel)  # a 400, so that a refusal series is not zero
        text = server.metrics_text()
        ws.close()
    # Every family the page is meant to have, each with its HELP and TYPE.
    for family, kind in {"tolvane_websockets_open": "gauge", "tolvane_websockets_accepted_total": "counter",
                         "tolvane_websocket_upgrades_refused_total": "counter", "tolvane_channels": "gauge",
                         "tolvane_listening_connections": "gauge", "tolvane_db_pool_connections": "gauge",
                         "tolvane_db_pool_waiting_acquires": "gauge", "tolvane_notifications_received_total": "counter",
                         "tolvane_notification_frames_total": "counter",
                         "tolvane_notification_frame_bytes_total": "counter",
                         "tolvane_websockets_closed_total": "counter", "tolvane_listen_connections_lost_total": "counter",
                         "tolvane_relistens_total": "counter", "tolvane_notification_delay_seconds": "histogram",
                         "process_start_time_seconds": "gauge", "process_resident_memory_bytes": "gauge",
                         "process_open_fds": "gauge", "process_threads": "gauge"}.items():
        assert "# TYPE %s %s\n" % (family, kind) in text, family
        assert "# HELP %s " % family in text, family
    out = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "" and out.stderr.strip() == "", out.stdout + out.stderr


def test_public_port_gains_no_route_and_admin_answers_only_its_pages():
    with AdminServer() as server:
        for path in ("/metrics", "/healthz", "/readyz"):
            assert get(server.port, path).status == 404, path
        r = server.page("/healthz")
        assert (r.status, r.body, r.header("Cache-Control")) == (200, b"ok\n", "no-store")
        r = server.page("/readyz")
        assert (r.status, r.body) == (200, b"ready\n")
        assert server.page("/metrics").header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
        assert server.page("/").status == 404
        assert server.page("/listen/x").status == 404
        r = get(server.admin_port, "/metrics", method="POST")
        assert (r.status, r.header("Allow")) == (405, "GET, HEAD")


def test_without_admin_address_no_admin_line_is_logged():
    with TolvaneServer() as server:
        time.sleep(0.3)
        assert "Serving admin" not in server.log_text()


@pytest.mark.parametrize("address,needle", [
    ("nonsense", "admin listener: listen tcp address nonsense: missing port in address"),
    ("127.0.0.1:99999", "admin listener: listen tcp address 127.0.0.1:99999: invalid port"),
], ids=["no_port", "port_out_of_range"])
def test_a_bad_admin_address_ends_the_process(address, needle):
    s = failed_at_start(TL_ADMINADDRESS=address)
    assert s.proc.returncode == 1, s.lines
    assert any("level=fatal" in line and needle in line for line in s.lines), s.lines


def test_an_admin_port_in_use_ends_the_process():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        s = failed_at_start(TL_ADMINADDRESS="127.0.0.1:%d" % port)
    assert s.proc.returncode == 1, s.lines
    assert any("level=fatal" in line and "admin listener: listen tcp 127.0.0.1:%d: bind:" % port in line
               for line in s.lines), s.lines


@pytest.mark.parametrize("mode", ["channel", "shared"])
def test_readyz_while_the_database_is_down_and_after_it_is_back(mode):
    pg = OwnPostgres().start()
    try:
        channel = unique("adm")
        with AdminServer(env={"DATABASE_URL": pg.url(connect_timeout=2), "TL_LISTENMODE": mode}) as server:
            ws = upgrade(server.port, channel)
            db = pg.connect()
            notify(db, channel, "before")
            assert read_payload(ws) == b"before"
            db.close()
            assert server.page("/readyz").status == 200

            pg.stop("immediate")
            r = server.page("/readyz")
            assert r.status == 503, r.raw()
            assert r.body.startswith(b"database: ") and r.body.endswith(b"\n") and r.body.count(b"\n") == 1, r.body
            assert server.page("/healthz").status == 200  # the process still serves its sockets
            wait_until(lambda: value(server.metrics(), "tolvane_listen_connections_lost_total") == 1, 10,
                       what="the lost listening connection counted")
            # Past the limit, the channel's wait to listen again is the reason.
            wait_until(lambda: server.page("/readyz").body.startswith(b"1 channel listeners wait to listen again"),
                       15, what="the wait to listen again named")
            assert value(server.metrics(), "tolvane_listeners_waiting_to_relisten") == 1

            pg.start()
            wait_until(lambda: server.page("/readyz").status == 200, 60, what="ready again")
            m = server.metrics()
            assert value(m, "tolvane_relistens_total") == 1
            assert value(m, "tolvane_listeners_waiting_to_relisten") == 0
            db = pg.connect()
            notify(db, channel, "after")
            assert read_payload(ws) == b"after"
            db.close()
            ws.close()
    finally:
        pg.destroy()


def test_readyz_with_every_pooled_connection_held_by_a_channel(db):
    with AdminServer(env={"TL_DBPOOLMAXCONNS": "1"}) as server:
        assert server.page("/readyz").status == 200
        ws, _ = socket_with_a_notification(server, db, "held")
        r = server.page("/readyz")
        assert (r.status, r.body) == (503, b"database: no pooled connection within 1 s (1 of 1 in use)\n")
        assert value(server.metrics(), "tolvane_db_pool_waiting_acquires") == 0  # the probe's acquire has left
        ws.close()


def test_probes_answer_503_during_shutdown():
    server = AdminServer().start()
    conn = HttpConn(server.admin_port)
    request = b"GET /readyz HTTP/1.1\r\nHost: admin\r\n\r\n"
    assert conn.send(request).read_response().status == 200
    server.proc.send_signal(signal.SIGTERM)  # what systemd and Kubernetes send
    # The process lives on for a short grace after the signal; the probes say why meanwhile.
    last = None
    try:
        while True:
            last = conn.send(request).read_response()
            if last.status == 503:
                break
    except (EOFError, OSError):
        pass
    conn.close()
    server.proc.wait(10)
    assert last is not None and (last.status, last.body) == (503, b"shutting down\n"), last and last.raw()


@pytest.mark.skipif(PROMETHEUS is None, reason="prometheus (Debian's prometheus package) is not installed")
def test_a_real_prometheus_scrapes_the_page(db):
    with AdminServer() as server:
        ws, _ = socket_with_a_notification(server, db, "scraped")
        work = tempfile.mkdtemp(prefix="tolvane-prometheus.")
        prom_port = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tolvane\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % server.admin_port)
        prom = subprocess.Popen([PROMETHEUS, "--config.file=" + os.path.join(work, "prometheus.yml"),
                                 "--storage.tsdb.path=" + os.path.join(work, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % prom_port], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            def query(q):
                url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (prom_port, urllib.parse.quote(q))
                try:
                    with urllib.request.urlopen(url, timeout=2) as r:
                        return json.load(r)["data"]["result"]
                except OSError:
                    return []

            wait_until(lambda: query('up{job="tolvane"} == 1'), 20, interval=0.2, what="a successful scrape")
            result = query("tolvane_websockets_accepted_total")
            assert [float(r["value"][1]) for r in result] == [1.0], result
            targets = query("scrape_samples_scraped")
            assert targets and float(targets[0]["value"][1]) > 50, targets
        finally:
            prom.terminate()
            prom.wait(10)
            shutil.rmtree(work, ignore_errors=True)
        ws.close()
