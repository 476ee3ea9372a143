"""ListenMode=shared end to end: many channels on a few pooled connections, as a client and the database see it.

What a client sees must not depend on the mode; what the database sees is a few listening sessions
instead of one per channel. Each test says why it exists.
"""
import re
import time
import urllib.parse

from tolvane_harness import (unique, notify, NotifyPump, RawWebSocket, TolvaneServer, WsFleet, check_stream,
                             database_url, get, listen_backends, pg_connect, sequence_numbers, session_count,
                             wait_until)

SHARED = {"TL_LISTENMODE": "shared"}
UPGRADE = ("Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
TIME_RE = re.compile(r'^time="[^"]*" ')


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


def shared_server(app, **env):
    return TolvaneServer(env={**SHARED, "DATABASE_URL": database_url(application_name=app), **env}, args=["--debug"])


def test_order_on_one_channel_is_kept_for_every_socket(db):
    # Why: several sockets of a channel, fed from a connection that serves other channels too,
    # must each get every payload once, in the order it was sent, as one text frame each.
    app = unique("tl_shared_order")
    channel, other = unique("order"), unique("order_other")
    with shared_server(app) as server:
        sockets = [RawWebSocket(server.port, path_of(c)) for c in (channel, channel, channel, other)]
        try:
            for ws in sockets:
                assert ws.handshake().startswith(b"HTTP/1.1 101 ")
            with db.cursor() as cur:
                cur.execute("SELECT pg_notify(c, c || ':' || i) FROM generate_series(1, 300) i, "
                            "unnest(ARRAY[%s, %s]) c", (channel, other))
            for i in range(301, 341):
                notify(db, channel, "%s:%d" % (channel, i))
            for ws in sockets[:3]:
                for i in range(1, 341):
                    b0, opcode, payload, _ = ws.read_frame(timeout=20)
                    while opcode == 0x9:
                        b0, opcode, payload, _ = ws.read_frame(timeout=20)
                    assert (b0, payload) == (0x81, ("%s:%d" % (channel, i)).encode())
            for i in range(1, 301):
                assert sockets[3].read_text() == ("%s:%d" % (other, i)).encode()
        finally:
            for ws in sockets:
                ws.close()
        assert session_count(db, app) == 1


def test_many_channels_on_a_pool_of_two(db):
    # Why: the pool bounds connections, not channels: 300 channels are all served, and by the
    # spreading rule on one listening session.
    app = unique("tl_shared_many")
    names = [unique("many%d" % i) for i in range(300)]
    with shared_server(app, TL_DBPOOLMAXCONNS="2") as server, WsFleet(server.port) as fleet:
        sockets = fleet.open(names)
        fleet.wait_open(sockets)
        with NotifyPump(pg_connect, names, per_second=10) as pump:
            fleet.wait(lambda: all(len(s.texts) >= 3 for s in sockets), 60, "three notifications on every socket")
        for s in sockets:
            received = sequence_numbers(s.texts)
            assert all(a < b for a, b in zip(received, received[1:])), received
        assert len(listen_backends(db, app)) == 1
        assert session_count(db, app) == 1
        log = server.log_text()
        for c in names:
            assert log.count("Listening to the '%s' database channel\\n" % c) == 1
        assert pump.failures == 0


def test_a_lost_shared_connection_moves_all_its_channels(db):
    # Why: one terminated backend carries every channel of its connection; all of them must listen
    # again on a new one, with one warning for the lot, and lose nothing sent once they listen.
    app = unique("tl_shared_lost")
    names = [unique("lost%d" % i) for i in range(30)]
    with shared_server(app) as server, WsFleet(server.port) as fleet:
        sockets = fleet.open([c for c in names for _ in range(2)])
        fleet.wait_open(sockets)
        pump = NotifyPump(pg_connect, names, per_second=20).start()
        try:
            fleet.wait(lambda: all(s.texts for s in sockets), 30, "a first notification on every socket")
            old = set(listen_backends(db, app).values())
            assert len(old) == 1
            fault = time.monotonic()
            with db.cursor() as cur:
                cur.execute("SELECT pg_terminate_backend(%s)", (next(iter(old)),))
            wait_until(lambda: set(listen_backends(db, app).values()) - old, 30, what="a new listening session")
            again = time.monotonic()
            time.sleep(1.0)
        finally:
            pump.stop()
        last = {c: max(n for n, _, certain in pump.sent[c] if certain) for c in names}
        fleet.wait(lambda: all(sequence_numbers(s.texts)[-1:] >= [last[s.channel]] for s in sockets), 30,
                   "the last notifications")
        for s in sockets:
            assert s.state == "open"
            # Lost are only those sent while no session listened (the kill to the new LISTEN).
            check_stream(sequence_numbers(s.texts), pump.sent[s.channel], [(fault - 2.0, again)])
        log = server.log_text()
        assert log.count("Lost database connection of 30 channels: FATAL: terminating connection due to "
                         "administrator command (SQLSTATE 57P01)") == 1
        assert "Lost database connection of channel" not in log
        assert session_count(db, app) == 1
        assert server.proc.poll() is None


def test_a_refused_name_beside_good_ones(db):
    # Why: LISTENs go in batches; the one name the database refuses ("%00" is the empty
    # identifier) closes its own socket only, and the names around it listen.
    app = unique("tl_shared_refused")
    good = [unique("good%d" % i) for i in range(6)]
    with shared_server(app) as server, WsFleet(server.port) as fleet:
        names = good[:3] + ["\0"] + good[3:]
        sockets = fleet.open(names)
        fleet.wait(lambda: all(s.state not in ("connecting", "handshake") for s in sockets), 30, "answers")
        refused = sockets[3]
        fleet.wait(lambda: refused.state == "closed", 30, "the refused socket closed")
        assert refused.closed_by == "server"
        server.wait_for_log("Error listening to '")
        for c in good:
            wait_until(lambda: notify(db, c, "1:ok") or any(s.texts for s in sockets if s.channel == c), 20,
                       what="channel %s served" % c)
        assert all(s.state == "open" for s in sockets if s is not refused)
        assert server.proc.poll() is None


def client_transcript(port, channel, forbidden, db):
    """The bytes a client gets: the 101 answer, three frames, and a 403 answer."""
    out = []
    with RawWebSocket(port, path_of(channel)) as ws:
        out.append(ws.handshake())
        for payload in ("first", "", 'with "quotes" \u00e9'):
            notify(db, channel, payload)
            b0, opcode, data, head = ws.read_frame(timeout=20)
            while opcode == 0x9:
                b0, opcode, data, head = ws.read_frame(timeout=20)
            out.append(head + data)
    out.append(get(port, path_of(forbidden), headers=UPGRADE).raw())
    return out


def channel_log(server, *channels):
    """The log lines that name one of the channels, without their time."""
    lines = []
    for line in server.log_text().splitlines():
        if any("'%s'" % c in line for c in channels):
            lines.append(TIME_RE.sub("", line))
    return lines


def test_a_client_sees_the_same_in_both_modes(db):
    # Why: the mode is the database side's business; the handshake, the frames, the 403 and the
    # log lines about a channel must be byte for byte what channel mode gives.
    channel, forbidden = unique("allowed_same"), unique("forbidden")
    seen = {}
    for mode in ("channel", "shared"):
        env = {"TL_LISTENMODE": mode, "TL_CHANNELS": "allowed_*"}
        with TolvaneServer(env=env, args=["--debug"]) as server:
            transcript = client_transcript(server.port, channel, forbidden, db)
            server.wait_for_log("shutting down listener for web socket 1")
            seen[mode] = (transcript, channel_log(server, channel, forbidden))
    assert seen["shared"][0] == seen["channel"][0]
    assert seen["shared"][1] == seen["channel"][1]
    assert any("Listening to the '%s' database channel" % channel in line for line in seen["shared"][1])


def test_an_unknown_listen_mode_is_a_fatal_start_up_error():
    server = TolvaneServer(env={"TL_LISTENMODE": "sharded"})
    try:
        server.start()
    except RuntimeError:
        pass
    server.proc.wait(10)
    assert server.proc.returncode == 1
    assert "ListenMode must be 'channel' or 'shared', not 'sharded'" in server.log_text()
