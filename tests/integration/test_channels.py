"""Channels released when idle, the channel limit and LISTEN failures that do not end the process: the built
binary against a real PostgreSQL, with real clients."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse

import pytest

from test_cli import failed_at_start
from tolvane_harness import (RawWebSocket, TolvaneServer, database_url, free_port, get, listen_backends,
                             notify, unique, wait_until)

SYNC = "tolvane-sync-"
UPGRADE = ("Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


def first_delivery(db, channel, ws, timeout=30):
    """Notifies the channel again and again until the socket receives one; returns when it did."""
    deadline = time.monotonic() + timeout
    k = 0
    while True:
        assert time.monotonic() < deadline, "channel %r never delivered" % channel
        k += 1
        notify(db, channel, SYNC + str(k))
        try:
            payload = ws.read_text(timeout=0.1)
        except (TimeoutError, socket.timeout):
            continue
        assert payload.startswith(SYNC.encode())
        return time.monotonic()


def closed_numbers(server, numbers, timeout=20):
    """Waits until the server has dropped each of the sockets numbered so (a failed ping)."""
    for n in numbers:
        server.wait_for_log("Closing idle web socket %d" % n, timeout)


@pytest.mark.parametrize("linger", ["0.5s", None], ids=["short_linger", "default_linger"])
def test_four_made_up_channels_no_longer_lock_out_a_fifth(db, linger):
    # Why: with the default pool of 4, four clients that opened a socket each on a made-up channel
    # and left used to hold every database connection for the rest of the process's life.
    seconds = 0.5 if linger else 5.0
    with TolvaneServer(env={"TL_CHANNELLINGER": linger} if linger else {}) as server:
        made_up = [RawWebSocket(server.port, path_of(unique("madeup%d" % i))) for i in range(4)]
        for ws in made_up:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        time.sleep(0.2)
        for ws in made_up:
            ws.close()
        closed_numbers(server, range(1, 5))
        dropped = time.monotonic()  # the server knows they have gone; the linger starts
        fifth = unique("fifth")
        with RawWebSocket(server.port, path_of(fifth), timeout=30) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            served = first_delivery(db, fifth, ws)
        assert served - dropped <= seconds + 1.0, "served %.2f s after the sockets had gone" % (served - dropped)


def test_a_released_channel_unlistens_and_a_later_socket_listens_again(db):
    app = unique("tl_release")
    channel = unique("release")
    env = {"DATABASE_URL": database_url(application_name=app), "TL_CHANNELLINGER": "0"}
    with TolvaneServer(env=env, args=["--debug"]) as server:
        with RawWebSocket(server.port, path_of(channel)) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            first_delivery(db, channel, ws)
            backend = listen_backends(db, app)['LISTEN "%s"' % channel]
        closed_numbers(server, [1])
        server.wait_for_log("Channel '%s' released, without a socket for 0s" % channel)

        def unlistened():
            with db.cursor() as cur:
                cur.execute("SELECT query FROM pg_stat_activity WHERE pid = %s AND state = 'idle'", (backend,))
                row = cur.fetchone()
                return row is not None and row[0] == 'UNLISTEN "%s"' % channel
        wait_until(unlistened, 10, what="the UNLISTEN on the channel's connection")
        assert listen_backends(db, app) == {}  # no session of the server listens any more

        # The next socket makes the channel anew: it is listened to again, on the connection
        # the release gave back, and served.
        with RawWebSocket(server.port, path_of(channel)) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            notify(db, channel, "right after the answer")
            assert ws.read_text() == b"right after the answer"
            assert listen_backends(db, app) == {'LISTEN "%s"' % channel: backend}
        # The line is written by the listener task once LISTEN has returned, beside the answer's
        # way out, so it may come a moment after the socket has been served.
        line = "Listening to the '%s' database channel" % channel
        wait_until(lambda: server.log_text().count(line) == 2, 5, what="the second listening line")


def test_a_new_channel_beyond_max_channels_gets_503_and_the_others_keep_working(db):
    kept = [unique("kept%d" % i) for i in range(2)]
    extra = unique("extra")
    with TolvaneServer(env={"TL_MAXCHANNELS": "2", "TL_CHANNELLINGER": "0"}) as server:
        sockets = [RawWebSocket(server.port, path_of(c)) for c in kept]
        try:
            for ws in sockets:
                assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            refused = get(server.port, path_of(extra), UPGRADE)
            assert refused.status == 503
            assert refused.body == b"too many channels\n"
            assert refused.header("Content-Type") == "text/plain; charset=utf-8"
            line = server.wait_for_log("Refusing channel '%s'" % extra)
            assert "level=warning" in line and "2 channels in use (MaxChannels)" in line
            # The handshake's own checks still come first.
            assert get(server.port, path_of(extra)).status == 400
            # A channel already there takes more sockets, and both still deliver.
            with RawWebSocket(server.port, path_of(kept[0])) as more:
                assert more.handshake().startswith(b"HTTP/1.1 101 ")
                notify(db, kept[0], "still served")
                assert more.read_text() == b"still served"
                assert sockets[0].read_text(skip=(SYNC.encode(),)) == b"still served"
        finally:
            for ws in sockets:
                ws.close()
        # Once a channel has been released, the place is free again.
        closed_numbers(server, [1, 2])
        with RawWebSocket(server.port, path_of(extra)) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            first_delivery(db, extra, ws)
        assert server.proc.poll() is None


def test_a_channel_linger_that_is_no_duration_stops_the_start():
    s = failed_at_start(TL_CHANNELLINGER="soon")
    assert s.proc.returncode == 1
    assert 'level=fatal msg="time: invalid duration \\"soon\\""' in "\n".join(s.lines)


class Standby:
    """A hot standby of the tests' database (pg_basebackup), on a port of its own, which promote() makes a
    primary. LISTEN fails on it: "cannot execute LISTEN during recovery" (SQLSTATE 25006)."""

    def __init__(self, db):
        bindir = max((os.path.join("/usr/lib/postgresql", v, "bin") for v in os.listdir("/usr/lib/postgresql")),
                     key=lambda p: [int(x) for x in p.split("/")[-2].split(".")])
        self.pg_ctl = os.path.join(bindir, "pg_ctl")
        self.as_owner = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        self.dir = tempfile.mkdtemp(prefix="tolvane-standby.")
        os.chmod(self.dir, 0o755)
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        with db.cursor() as cur:
            cur.execute("SHOW max_connections")  # a standby may not have fewer than its primary
            max_connections = cur.fetchone()[0]
        primary = urllib.parse.urlsplit(database_url())
        subprocess.run([*self.as_owner, os.path.join(bindir, "pg_basebackup"), "-h", primary.hostname, "-p",
                        str(primary.port or 5432), "-U", primary.username or "postgres", "-D", self.data, "-R",
                        "-X", "stream", "-c", "fast"], check=True, capture_output=True, timeout=120)
        subprocess.run([*self.as_owner, self.pg_ctl, "-D", self.data, "-w", "-t", "60", "-l",
                        os.path.join(self.dir, "server.log"), "-o",
                        "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=%s"
                        % (self.port, self.dir, max_connections), "start"],
                       check=True, capture_output=True, timeout=90)

    def url(self):
        return "postgresql://postgres@127.0.0.1:%d/postgres?sslmode=disable" % self.port

    def connect(self):
        import psycopg2

        conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres")
        conn.autocommit = True
        return conn

    def promote(self):
        subprocess.run([*self.as_owner, self.pg_ctl, "-D", self.data, "-w", "-t", "60", "promote"], check=True,
                       capture_output=True, timeout=90)

    def destroy(self):
        subprocess.run([*self.as_owner, self.pg_ctl, "-D", self.data, "-m", "immediate", "stop"],
                       capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def test_a_listen_the_database_cannot_serve_now_is_retried_and_the_process_lives(db):
    # Why: a LISTEN refused for neither the name nor the connection (here: a hot standby) used to
    # end the process, so any client's request could stop the server.
    standby = Standby(db)
    try:
        channel = unique("standby")
        with TolvaneServer(env={"DATABASE_URL": standby.url()}) as server:
            with RawWebSocket(server.port, path_of(channel), timeout=30) as ws:
                assert ws.handshake().startswith(b"HTTP/1.1 101 ")  # answered after the wait's limit
                line = server.wait_for_log("Listening to channel '%s' failed: " % channel)
                assert "level=warning" in line
                assert "cannot execute LISTEN during recovery (SQLSTATE 25006)" in line
                server.wait_for_log("Listening again to channel '%s' failed: " % channel, timeout=10)
                assert server.proc.poll() is None
                standby.promote()
                promoted = standby.connect()
                try:
                    first_delivery(promoted, channel, ws, timeout=60)
                finally:
                    promoted.close()
            assert "level=fatal" not in server.log_text()
            assert server.proc.poll() is None
    finally:
        standby.destroy()


def server_sessions(db, app):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (app,))
        return cur.fetchone()[0]


@pytest.mark.parametrize("idle_limit,left", [(None, 4), ("1", 1)], ids=["no_limit", "limit_1"])
def test_released_channels_leave_no_more_idle_connections_than_the_limit(db, idle_limit, left):
    # Why: after a churn of channels in channel mode, every connection the released channels gave
    # back stayed open for the pool's idle time (30 minutes); DbPoolMaxIdleConns closes those beyond it.
    app = unique("tl_idle")
    env = {"DATABASE_URL": database_url(application_name=app), "TL_CHANNELLINGER": "0"}
    if idle_limit:
        env["TL_DBPOOLMAXIDLECONNS"] = idle_limit
    channels = [unique("idle%d" % i) for i in range(4)]
    with TolvaneServer(env=env) as server:
        sockets = [RawWebSocket(server.port, path_of(c)) for c in channels]
        for channel, ws in zip(channels, sockets):
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            first_delivery(db, channel, ws)
        assert len(listen_backends(db, app)) == 4
        for ws in sockets:
            ws.close()
        closed_numbers(server, range(1, 5))
        wait_until(lambda: listen_backends(db, app) == {}, 10, what="the releases")
        wait_until(lambda: server_sessions(db, app) == left, 10, what="%d sessions of the server" % left)
        time.sleep(1.0)
        assert server_sessions(db, app) == left
        # A new channel still gets a connection (a kept one, or a new one).
        again = unique("again")
        with RawWebSocket(server.port, path_of(again)) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            first_delivery(db, again, ws)
