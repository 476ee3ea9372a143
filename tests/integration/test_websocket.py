"""The WebSocket endpoint end to end: real clients against the built binary and a real PostgreSQL."""
import asyncio
import re
import signal
import socket
import time
import urllib.parse
import uuid

import pytest
import websockets

from tolvane_harness import unique, notify, RawWebSocket, TolvaneServer, get, request

SYNC = b"tolvane-sync-"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
UPGRADE = ("Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + KEY)


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


def flood(db, channel, count, size):
    """count distinct notifications of about size bytes each, sent in one transaction."""
    with db.cursor() as cur:
        cur.execute("SELECT pg_notify(%s, i::text || ':' || repeat('x', %s)) FROM generate_series(1, %s) i",
                    (channel, size, count))


def created_numbers(server, channel):
    return [int(n) for n in re.findall(r"created websocket (\d+) for channel '%s'" % re.escape(channel),
                                        server.log_text())]


def sync_raw(db, channel, *clients, timeout=30):
    """Returns once every client receives notifications: the channel listens and each socket is registered."""
    pending = set(clients)
    deadline = time.monotonic() + timeout
    k = 0
    while pending:
        assert time.monotonic() < deadline, "channel %r never delivered" % channel
        k += 1
        notify(db, channel, SYNC.decode() + str(k))
        for client in list(pending):
            try:
                payload = client.read_text(timeout=0.5)
            except (TimeoutError, socket.timeout):
                continue
            assert payload.startswith(SYNC)
            pending.discard(client)


async def sync_ws(db, channel, *clients, timeout=30):
    pending = set(clients)
    deadline = time.monotonic() + timeout
    k = 0
    while pending:
        assert time.monotonic() < deadline, "channel %r never delivered" % channel
        k += 1
        notify(db, channel, SYNC.decode() + str(k))
        for client in list(pending):
            try:
                message = await asyncio.wait_for(client.recv(), 0.5)  # a cancelled recv loses nothing
            except asyncio.TimeoutError:
                continue
            assert message.startswith(SYNC.decode())
            pending.discard(client)


async def next_message(client, timeout=20):
    while True:
        message = await asyncio.wait_for(client.recv(), timeout)
        if not message.startswith(SYNC.decode()):
            return message


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def connect(server, channel):
    # The server never answers a close frame: do not wait long for one when leaving.
    return websockets.connect("ws://127.0.0.1:%d%s" % (server.port, path_of(channel)), close_timeout=0.2)


@pytest.fixture
def server():
    with TolvaneServer(args=["--debug"]) as s:
        yield s


# --- notifications through a real client ---------------------------------------------------------


def test_payloads_arrive_in_order_unchanged(server, db):
    # Empty, ASCII, UTF-8, quotes and a 5000-byte payload, each one text message, in order.
    channel = unique("order")
    payloads = ["", "first", "zweite Nachricht: äöü €", 'with "quotes" and \\ backslash', "y" * 5000, "last"]

    async def main():
        async with connect(server, channel) as ws:
            await sync_ws(db, channel, ws)
            for p in payloads:
                notify(db, channel, p)
            return [await next_message(ws) for _ in payloads]

    assert run(main()) == payloads


def test_two_sockets_share_a_channel_and_a_late_socket_gets_only_later_ones(server, db):
    channel = unique("shared")

    async def main():
        async with connect(server, channel) as a, \
                connect(server, channel) as b:
            await sync_ws(db, channel, a, b)
            notify(db, channel, "one")
            assert await next_message(a) == "one"
            assert await next_message(b) == "one"
            async with connect(server, channel) as late:
                await sync_ws(db, channel, late)
                notify(db, channel, "two")
                assert await next_message(late) == "two"
                assert await next_message(a) == "two"
                assert await next_message(b) == "two"

    run(main())
    # The channel's relay and listener task were made once, by its first socket.
    assert server.log_text().count("Listening to the '%s' database channel" % channel) == 1


def test_channel_names_are_case_sensitive(server, db):
    # NOTIFY folds an unquoted name to lower case; pg_notify takes the text as it is.
    suffix = uuid.uuid4().hex[:8]
    upper, lower = "Orders_" + suffix, "orders_" + suffix

    async def main():
        async with connect(server, upper) as up, connect(server, lower) as low:
            await sync_ws(db, upper, up)
            await sync_ws(db, lower, low)
            with db.cursor() as cur:
                cur.execute("NOTIFY %s, 'folded'" % upper)
            notify(db, upper, "exact")
            assert await next_message(low) == "folded"
            assert await next_message(up) == "exact"

    run(main())


@pytest.mark.parametrize("name", ["my orders", "100% sure", "it's \"quoted\"", "app.events"])
def test_channel_names_with_blanks_percent_and_quotes(server, db, name):
    channel = name + " " + uuid.uuid4().hex[:6]

    async def main():
        async with connect(server, channel) as ws:
            await sync_ws(db, channel, ws)
            notify(db, channel, "for " + channel)
            return await next_message(ws)

    assert run(main()) == "for " + channel
    server.wait_for_log("created websocket 1 for channel '%s'" % channel.replace('"', '\\"'))


# --- the bytes on the wire ------------------------------------------------------------------------


def test_switching_protocols_answer_is_exact(server):
    # Offered subprotocols and extensions are never named in the answer.
    headers = {"Sec-WebSocket-Protocol": "chat, superchat", "Sec-WebSocket-Extensions": "permessage-deflate",
               "Origin": "http://elsewhere.example"}
    with RawWebSocket(server.port, path_of(unique("bytes")), headers=headers) as ws:
        answer = ws.handshake()
        assert answer == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + ACCEPT + b"\r\n\r\n")


def test_frames_are_single_unmasked_text_frames(server, db):
    channel = unique("frames")
    with RawWebSocket(server.port, path_of(channel)) as ws:
        ws.handshake()
        sync_raw(db, channel, ws)
        for payload in ["", "x" * 125, "y" * 5000]:
            notify(db, channel, payload)
        frames = []
        while len(frames) < 3:
            frame = ws.read_frame(timeout=20)
            if frame[1] != 0x9:
                frames.append(frame)
    assert [(b0, header) for b0, _, _, header in frames] == [
        (0x81, b"\x81\x00"), (0x81, b"\x81\x7d"), (0x81, b"\x81\x7e\x13\x88")]
    assert [p for _, _, p, _ in frames] == [b"", b"x" * 125, b"y" * 5000]


def test_pings_every_two_seconds_with_data_ping(server):
    # Judged over two periods, so one ping late under load neither fails the test nor hides a
    # period of 1 s (2 s for both) or of 4 s.
    with RawWebSocket(server.port, path_of(unique("ping"))) as ws:
        ws.handshake()
        opened = time.monotonic()
        times = []
        while len(times) < 3:
            _, opcode, _, _ = frame = ws.read_frame(timeout=20)
            assert frame[0] == 0x89 and frame[3] + frame[2] == b"\x89\x04ping"
            times.append(time.monotonic())
    assert times[0] - opened >= 1.5
    assert 3.0 <= times[2] - times[0] < 8


def test_frames_from_the_client_are_never_read(server, db):
    # Garbage, a frame announcing 2^62 bytes, pongs and a close frame change nothing.
    channel = unique("oneway")
    with RawWebSocket(server.port, path_of(channel)) as ws:
        ws.handshake()
        ws.send(b"\x00garbage that is no frame at all\xff" * 100)
        ws.send_frame(0xA, b"pong")
        ws.send_frame(0x8, b"\x03\xe8bye")
        ws.send(b"\x82\xff" + (1 << 62).to_bytes(8, "big") + b"\x00\x00\x00\x00" + b"z" * 70000)
        sync_raw(db, channel, ws)
        notify(db, channel, "still here")
        assert ws.read_text(skip=(SYNC,)) == b"still here"
        # No close frame answers the client's close: the next frame is a ping.
        _, opcode, payload, _ = ws.read_frame(timeout=20)
        while opcode == 0x1 and payload.startswith(SYNC):
            _, opcode, payload, _ = ws.read_frame(timeout=20)
        assert (opcode, payload) == (0x9, b"ping")


# --- the handshake's answers ----------------------------------------------------------------------


def test_refused_channel_gets_403_with_the_name(db):
    with TolvaneServer(env={"TL_CHANNELS": "allowed_*"}, args=["--debug"]) as s:
        r = get(s.port, path_of("forbidden one"), headers=UPGRADE)
        assert r.status == 403
        assert r.body == b"requested channel 'forbidden one' is not allowed"
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        s.wait_for_log("requested channel 'forbidden one' is not allowed")
        with RawWebSocket(s.port, path_of(unique("allowed"))) as ws:
            assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        # A refused request takes no socket number.
        assert s.wait_for_log("created websocket 1 for channel 'allowed_")


@pytest.mark.parametrize("method,headers,status,failure", [
    ("GET", (), 400, "'upgrade' token not found in 'Connection' header"),
    ("GET", ("Connection: Upgrade",), 400, "'websocket' token not found in 'Upgrade' header"),
    ("POST", UPGRADE, 405, "request method is not GET"),
    ("GET", UPGRADE[:2] + ("Sec-WebSocket-Version: 8", UPGRADE[3]), 400,
     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
    ("GET", UPGRADE[:3] + ("Sec-WebSocket-Key:  ",), 400, "'Sec-WebSocket-Key' header is missing or blank"),
])
def test_handshake_defects_get_their_status_and_body(server, method, headers, status, failure):
    r = get(server.port, path_of(unique("defect")), headers=headers, method=method)
    assert r.status == status
    assert r.body == b"websocket connection failed\n"
    assert "web socket creation failed: websocket: " in server.wait_for_log(failure)


def test_token_lists_and_case_are_accepted(server):
    headers = {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket", "Sec-WebSocket-Version": "13"}
    with RawWebSocket(server.port, path_of(unique("tokens")), headers=headers) as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 101 Switching Protocols\r\n")


def test_data_before_the_answer_closes_without_answer(server):
    with RawWebSocket(server.port, path_of(unique("early"))) as ws:
        ws.sock.sendall(ws.request + b"\x81\x85\x01\x02\x03\x04hello")
        ws.sock.settimeout(10)
        assert ws.read_until_closed() == [] and ws.buf == b""
    server.wait_for_log("web socket creation failed: websocket: client sent data before handshake is complete")


def test_socket_numbers_rise_by_one_including_failed_upgrades(db):
    with TolvaneServer(env={"TL_CHANNELS": "num_*"}, args=["--debug"]) as s:
        first = unique("num")
        with RawWebSocket(s.port, path_of(first)) as a:
            a.handshake()
            s.wait_for_log("created websocket 1 for channel '%s'" % first)
            assert get(s.port, path_of(unique("num"))).status == 400           # number 2
            assert get(s.port, path_of("other"), headers=UPGRADE).status == 403  # no number
            assert get(s.port, path_of(unique("num")), headers=UPGRADE, method="POST").status == 405  # number 3
            second = unique("num")
            with RawWebSocket(s.port, path_of(second)) as b:
                b.handshake()
                s.wait_for_log("created websocket 4 for channel '%s'" % second)


# --- slow, vanished and refused sockets -----------------------------------------------------------


def stall(db, server, channel, count):
    """A socket that stops reading and one that reads, on one channel; count notifications
    of 7.9 kB sent, far more than the system's buffers hold. Returns both sockets."""
    stalled = RawWebSocket(server.port, path_of(channel), rcvbuf=4096)
    reader = RawWebSocket(server.port, path_of(channel))
    stalled.handshake()
    reader.handshake()
    sync_raw(db, channel, stalled, reader)
    flood(db, channel, count, 7900)
    return stalled, reader


def test_a_client_that_stops_reading_holds_up_nobody_and_is_dropped(db):
    # 3000 notifications of 7.9 kB: far more than the stalled socket's queue holds (1 MiB). The
    # other socket of the channel reads them as they come, never held up, while the stalled one
    # is dropped as soon as its queue is full, logged as a failed write and ping.
    count = 3000
    with TolvaneServer() as server:
        stalled, reader = stall(db, server, unique("stall"), count)
        with stalled, reader:
            got, longest, last = [], 0.0, time.monotonic()
            for _ in range(count):
                got.append(reader.read_text(timeout=30, skip=(SYNC,)))
                now = time.monotonic()
                longest, last = max(longest, now - last), now
            assert [int(p.split(b":")[0]) for p in got] == list(range(1, count + 1))
            assert longest < 2.0, "the reader waited %.2f s for a notification" % longest
            server.wait_for_log('msg="Closing idle web socket 1"', timeout=5)  # the stalled one


def test_a_failed_notification_write_closes_the_socket_at_once(server, db):
    # The sender stops and closes its listener; the socket does not wait for the next ping.
    channel = unique("reset")
    ws = RawWebSocket(server.port, path_of(channel))
    ws.handshake()
    sync_raw(db, channel, ws)
    while ws.read_frame(timeout=20)[1] != 0x9:  # right after a ping, the next is 2 s away
        pass
    # Closed by the failed write, not by the next ping: before that ping is due.
    next_ping = time.monotonic() + 1.9
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    ws.close()  # a reset: the next write fails
    notify(db, channel, "into the void")
    failed = server.lines.index(server.wait_for_log('msg="web socket 1 closed connection"',
                                                    timeout=max(0.0, next_ping - time.monotonic())))
    closed = server.lines.index(server.wait_for_log('msg="Closing idle web socket 1"',
                                                    timeout=max(0.0, next_ping - time.monotonic())))
    assert failed < closed
    assert 'shutting down listener for web socket 1"' not in server.log_text()


def test_a_stalled_client_that_disconnects_is_dropped_at_once(db):
    # Within its queue's bounds a stalled socket stays, its write waiting for room; a reset ends
    # that write at once, long before the write's own time limit would have, and the other
    # socket of the channel has meanwhile received everything.
    count = 100  # 790 kB: more than the system's buffers take from a stalled client, less than its queue
    with TolvaneServer() as server:
        stalled, reader = stall(db, server, unique("gone"), count)
        with reader:
            for _ in range(count):
                reader.read_text(timeout=30, skip=(SYNC,))
            time.sleep(1.0)
            assert "Closing idle web socket 1" not in server.log_text(), "dropped within its bounds"
            # A reset: the server's blocked write fails as soon as it arrives.
            stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            stalled.close()
            gone = time.monotonic()
            server.wait_for_log('msg="Closing idle web socket 1"', timeout=10)
            # The blocked write began more than a second ago; its time limit would need 4 s more.
            assert time.monotonic() - gone < 2.5


def test_a_vanished_client_is_closed_at_a_ping(server):
    with RawWebSocket(server.port, path_of(unique("vanish"))) as ws:
        ws.handshake()
    server.wait_for_log("created websocket 1 for channel")
    line = server.wait_for_log("Closing idle web socket 1", timeout=15)
    assert "level=info" in line
    server.wait_for_log("shutting down listener for web socket 1")


def test_a_name_that_listen_refuses_closes_the_socket_and_the_process_lives(server, db):
    # "%00" is a name of one NUL byte: LISTEN gets the empty identifier, which the database refuses.
    with RawWebSocket(server.port, "/listen/%00") as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        frames = ws.read_until_closed(timeout=20)
        assert all(opcode == 0x9 for _, opcode, _, _ in frames)
    server.wait_for_log("Error listening to")
    assert server.proc.poll() is None
    channel = unique("after")
    with RawWebSocket(server.port, path_of(channel)) as ws:
        ws.handshake()
        sync_raw(db, channel, ws)


def test_channels_beyond_the_pool_stay_open_and_pinged_but_receive_nothing(server, db):
    # The default pool of 4 connections listens to four channels; the fifth waits.
    channels = [unique("pool%d" % i) for i in range(5)]
    sockets = []
    try:
        for channel in channels:
            # Connected just before its request: the server drops a silent connection after 2 s.
            sockets.append(RawWebSocket(server.port, path_of(channel)))
            assert sockets[-1].handshake().startswith(b"HTTP/1.1 101 ")
            if len(sockets) < 5:
                sync_raw(db, channel, sockets[-1])
        waiting = sockets[4]
        server.wait_for_log("Channel '%s' waits for a free database connection" % channels[4])
        notify(db, channels[4], "lost")
        opcodes = [waiting.read_frame(timeout=20)[1] for _ in range(2)]
        assert opcodes == [0x9, 0x9]
        notify(db, channels[0], "others still work")
        assert sockets[0].read_text(skip=(SYNC,)) == b"others still work"
        assert "Listening to the '%s' database channel" % channels[4] not in server.log_text()
    finally:
        for ws in sockets:
            ws.close()


# --- shutdown ------------------------------------------------------------------------------------


def test_interrupt_closes_open_sockets_without_a_close_frame(db):
    s = TolvaneServer(args=["--debug"]).start()
    try:
        channel = unique("shutdown")
        clients = [RawWebSocket(s.port, path_of(channel)) for _ in range(2)]
        for ws in clients:
            ws.handshake()
        sync_raw(db, channel, *clients)
        started = time.monotonic()
        s.proc.send_signal(signal.SIGINT)
        assert s.proc.wait(10) == 0
        assert time.monotonic() - started < 5  # 100 ms, but not held up by the open sockets
        for ws in clients:
            frames = ws.read_until_closed(timeout=10)
            assert all(opcode != 0x8 for _, opcode, _, _ in frames)
            ws.close()
    finally:
        s.stop()
