"""Database-side faults against the real binary: listening sessions terminated, PostgreSQL restarted, the
network to it stalled and cut. Sockets receive numbered notifications throughout; after every fault each
channel must listen again and each socket must get what is sent from then on, never twice or out of order.
"""
import time
import urllib.parse

import pytest

from tolvane_harness import (unique, figure, NotifyPump, OwnPostgres, TcpRelay, TolvaneServer, WsFleet, check_stream,
                             database_url, listen_backends, listen_statement, pg_connect, proc_fd_count,
                             sequence_numbers, session_count, url_with_address, wait_until)

# Notifications committed this long before a fault may still be lost with the session that had
# them in flight; anything older must have arrived. Generous for a loaded machine.
IN_FLIGHT = 3.0


class Channels:
    """Channels with sockets on them, a pump numbering notifications, and the windows of each fault."""

    def __init__(self, server, names, per_channel, pump_connect):
        self.server, self.names = server, names
        self.fleet = WsFleet(server.port)
        self.sockets = self.fleet.open([c for c in names for _ in range(per_channel)])
        self.fleet.wait_open(self.sockets)
        self.pump = NotifyPump(pump_connect, names).start()
        self.windows = {c: [] for c in names}
        self.fleet.wait(lambda: all(s.texts for s in self.sockets), 30, "a first notification on every socket")

    def statements(self):
        return {listen_statement(c): c for c in self.names}

    def wait_listening_again(self, backends, old_pids, fault_at, timeout=60):
        """Waits until every channel has a completed LISTEN on a session not among old_pids; records
        the fault's window per channel and returns {channel: time it listened again}."""
        again = {}

        def all_again():
            seen = backends()
            now = time.monotonic()  # the LISTENs seen were complete by now, not necessarily before
            for statement, pid in seen.items():
                channel = self.statements().get(statement)
                if channel and channel not in again and pid not in old_pids:
                    again[channel] = now
            return len(again) == len(self.names)

        wait_until(all_again, timeout, what="every channel listening again")
        for c, when in again.items():
            self.windows[c].append((fault_at - IN_FLIGHT, when))
        return again

    def first_delivery_after(self, when):
        """The earliest arrival, on any socket, of a notification sent after when."""
        sent_at = {c: {n: t for n, t, _ in self.pump.sent[c]} for c in self.names}
        arrivals = []
        for s in self.sockets:
            for arrived, payload in s.texts:
                n = sequence_numbers([(arrived, payload)])
                if n and sent_at[s.channel].get(n[0], 0) >= when:
                    arrivals.append(arrived)
                    break
        return min(arrivals)

    def finish(self):
        """Stops the pump, waits for its last notifications and checks every socket's stream."""
        self.pump.stop()
        last = {c: max(n for n, _, certain in self.pump.sent[c] if certain) for c in self.names}
        self.fleet.wait(lambda: all(sequence_numbers(s.texts)[-1:] >= [last[s.channel]] for s in self.sockets), 30,
                        "the last notifications")
        for s in self.sockets:
            assert s.state == "open", "socket %d was closed by the %s" % (s.index, s.closed_by)
            check_stream(sequence_numbers(s.texts), self.pump.sent[s.channel], self.windows[s.channel])
        assert self.server.proc.poll() is None

    def close(self):
        self.pump.stop()
        self.fleet.shutdown()


def test_terminated_listening_sessions_listen_again_and_lose_nothing_after(db, capsys):
    app = unique("tl_terminate")
    names = [unique("term%d" % i) for i in range(4)]
    with TolvaneServer(env={"DATABASE_URL": database_url(application_name=app)}) as server:
        ch = Channels(server, names, 5, pg_connect)
        try:
            wait_until(lambda: len(listen_backends(db, app)) == 4, 30, what="four listening sessions")
            gaps = []
            for _ in range(2):  # the second time after the channels have listened a while again
                time.sleep(1.0)
                old = listen_backends(db, app)
                fault = time.monotonic()
                with db.cursor() as cur:
                    cur.execute("SELECT pg_terminate_backend(pid) FROM unnest(%s::int[]) AS pid", (list(old.values()),))
                again = ch.wait_listening_again(lambda: listen_backends(db, app), set(old.values()), fault)
                time.sleep(1.5)
                gaps.append((ch.first_delivery_after(fault) - fault, max(again.values()) - fault))
            ch.finish()
        finally:
            ch.close()
        for first, last in gaps:
            figure(capsys, "backend terminated: first notification delivered %.3f s later; all 4 channels "
                           "listening again after %.3f s" % (first, last))
        for c in names:
            assert server.log_text().count("Lost database connection of channel '%s'" % c) == 2


@pytest.fixture(scope="module")
def own_pg():
    pg = OwnPostgres().start()
    yield pg
    pg.destroy()


def own_backends(pg, app):
    try:
        conn = pg.connect()
    except Exception:
        return {}
    try:
        return listen_backends(conn, app)
    finally:
        conn.close()


@pytest.mark.parametrize("mode", ["fast", "immediate"])
def test_postgres_restart_every_channel_listens_again(own_pg, mode, capsys):
    app = unique("tl_restart")
    names = [unique("restart%d" % i) for i in range(2)]
    with TolvaneServer(env={"DATABASE_URL": own_pg.url(application_name=app)}) as server:
        ch = Channels(server, names, 3, own_pg.connect)
        try:
            wait_until(lambda: len(own_backends(own_pg, app)) == 2, 30, what="two listening sessions")
            time.sleep(0.5)
            down = time.monotonic()
            own_pg.stop(mode)
            time.sleep(1.0)  # down long enough for several failed tries
            own_pg.start()
            back = time.monotonic()
            again = ch.wait_listening_again(lambda: own_backends(own_pg, app), set(), down)
            time.sleep(1.5)
            gap = ch.first_delivery_after(back) - back
            ch.finish()
        finally:
            ch.close()
        figure(capsys, "PostgreSQL %s restart (down %.2f s): first notification delivered %.3f s after it "
                       "accepted connections again; both channels listening again after %.3f s"
               % (mode, back - down, gap, max(again.values()) - back))
        for c in names:
            server.wait_for_log("Lost database connection of channel '%s'" % c)


def test_first_socket_of_a_channel_after_a_restart_is_served(own_pg):
    # The idle pooled connection from start-up went stale with the restart; the channel's first
    # LISTEN fails on it and is tried again on a new connection, without ending the process.
    app = unique("tl_stale")
    channel = unique("stale")
    with TolvaneServer(env={"DATABASE_URL": own_pg.url(application_name=app)}) as server, \
            WsFleet(server.port) as fleet:
        wait_until(lambda: session_count_on(own_pg, app) == 1, 30, what="the start-up connection")
        own_pg.stop("fast")
        own_pg.start()
        sockets = fleet.open([channel])
        fleet.wait_open(sockets)
        server.wait_for_log("Listening to channel '%s' failed: " % channel)
        conn = own_pg.connect()
        try:
            wait_until(lambda: conn.cursor().execute("SELECT pg_notify(%s, 'served')", (channel,)) or
                       sockets[0].texts, 30, what="the channel served")
        finally:
            conn.close()
        assert server.proc.poll() is None


def session_count_on(pg, app):
    try:
        conn = pg.connect()
    except Exception:
        return 0
    try:
        return session_count(conn, app)
    finally:
        conn.close()


def test_network_stalls_and_cuts_recover_without_leaks(db, capsys):
    app = unique("tl_net")
    names = [unique("net%d" % i) for i in range(2)]
    direct = urllib.parse.urlsplit(database_url())
    with TcpRelay(direct.hostname, direct.port or 5432) as relay:
        url = url_with_address(database_url(application_name=app, connect_timeout=2), "127.0.0.1", relay.port)
        with TolvaneServer(env={"DATABASE_URL": url}) as server:
            ch = Channels(server, names, 2, pg_connect)
            try:
                backends = lambda: listen_backends(db, app)  # noqa: E731
                wait_until(lambda: len(backends()) == 2, 30, what="two listening sessions")
                time.sleep(1.0)  # a connection lost soon after its LISTEN is replaced after a pause
                sessions, fds = session_count(db, app), proc_fd_count(server.proc.pid)
                recovered = {}

                def fault(name, before_cut=0.0, stalled_reconnect=0.0):
                    old = set(backends().values())
                    at = time.monotonic()
                    if before_cut or stalled_reconnect:
                        relay.pause()
                    time.sleep(before_cut)  # notifications pile up unforwarded
                    relay.cut()
                    time.sleep(stalled_reconnect)  # new connections are accepted but carry nothing
                    relay.resume()
                    again = ch.wait_listening_again(backends, old, at)
                    recovered[name] = max(again.values()) - at
                    time.sleep(0.5)

                fault("cut")
                fault("stall 2 s, then cut", before_cut=2.0)
                # Longer than the back-off before the first try plus its connect_timeout of 2 s.
                fault("cut, reconnect stalled 5 s", stalled_reconnect=5.0)
                for i in range(3):
                    fault("cut %d" % (i + 2))
                ch.finish()
                # The stalled reconnect ran into connect_timeout and was tried again.
                server.wait_for_log("Listening again to channel '%s' failed" % names[0])
                wait_until(lambda: session_count(db, app) == sessions, 20, what="the sessions of before")
                wait_until(lambda: relay.connection_count() == sessions, 20, what="the relay's connections of before")
                wait_until(lambda: proc_fd_count(server.proc.pid) <= fds, 20, what="the descriptors of before")
            finally:
                ch.close()
    for name, seconds in recovered.items():
        figure(capsys, "network %s: listening again %.3f s after the fault began" % (name, seconds))
