"""CloseHandshake end to end: the server answers what clients send, and with the key off it reads nothing."""
import asyncio
import os
import subprocess
import time
import urllib.parse

import pytest
import websockets

from tolvane_harness import BIN, RawWebSocket, TolvaneServer, database_env, notify, proc_fd_count, unique

SYNC = "tolvane-sync-"


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


def url(server, channel):
    return "ws://127.0.0.1:%d%s" % (server.port, path_of(channel))


@pytest.fixture(scope="module")
def server():
    with TolvaneServer(env={"TL_CLOSEHANDSHAKE": "true"}, args=["--debug"]) as s:
        yield s


async def synced(db, client, channel):
    """Returns once the socket receives its channel's notifications: it is set up on the server."""
    for k in range(300):
        notify(db, channel, SYNC + str(k))
        try:
            await asyncio.wait_for(client.recv(), 0.2)
            return
        except asyncio.TimeoutError:
            continue
    raise AssertionError("channel %r never delivered" % channel)


def fds_drop_to(pid, count, within):
    deadline = time.monotonic() + within
    while proc_fd_count(pid) > count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@pytest.mark.parametrize("hold", [0, 4.5], ids=["at_once", "after_two_pings_answered"])
def test_a_websockets_close_returns_at_once_and_the_socket_goes(server, db, hold):
    # The library waits for the server's close frame and then for the end of the stream; without
    # an answer it would wait out its time-outs. After two pings the library has answered, the
    # server no longer wakes for its pongs; the close must still be heard at once.
    channel = unique("closing")

    async def scenario():
        client = await websockets.connect(url(server, channel))
        await synced(db, client, channel)
        await asyncio.sleep(hold)
        open_fds = proc_fd_count(server.proc.pid)
        started = time.monotonic()
        await client.close()
        took = time.monotonic() - started
        return took, client.close_code, open_fds

    took, code, open_fds = asyncio.run(asyncio.wait_for(scenario(), 60))
    assert took < 0.1, "close() took %.3f s" % took
    assert code == 1000
    assert fds_drop_to(server.proc.pid, open_fds - 1, within=0.1), "the server kept the socket"
    server.wait_for_log("sent a close frame (code 1000), answering it and closing")


def test_a_ping_is_answered_and_notifications_go_on(server, db):
    channel = unique("pinged")

    async def scenario():
        async with websockets.connect(url(server, channel)) as client:
            await synced(db, client, channel)
            await asyncio.wait_for(await client.ping(b"are you there"), 2)
            notify(db, channel, "after the pong")
            while True:
                message = await asyncio.wait_for(client.recv(), 10)
                if not message.startswith(SYNC):
                    return message

    assert asyncio.run(asyncio.wait_for(scenario(), 60)) == "after the pong"


def close_body(code, reason=b""):
    return code.to_bytes(2, "big") + reason


# (what the client sends after the handshake, the payload of the close frame that answers)
ENDS = {
    "close 1001 with a reason": (("frame", 0x8, close_body(1001, b"going away")), close_body(1001)),
    "close without a code": (("frame", 0x8, b""), b""),
    "unmasked frame": (("raw", b"\x81\x04text"), close_body(1002)),
    "reserved bits": (("raw_masked", 0xC1, b"text"), close_body(1002)),
    "control frame over 125 bytes": (("frame", 0x9, b"p" * 126), close_body(1002)),
    "unknown opcode": (("frame", 0x3, b"x"), close_body(1002)),
    "close code 1005": (("frame", 0x8, close_body(1005)), close_body(1002)),
    "frame over 64 KiB": (("frame", 0x2, b"d" * (64 * 1024 + 1)), close_body(1009)),
}


@pytest.mark.parametrize("case", list(ENDS), ids=[c.replace(" ", "_") for c in ENDS])
def test_a_raw_client_gets_a_close_frame_then_the_end(server, case):
    sent, answer = ENDS[case]
    with RawWebSocket(server.port, path_of(unique("raw"))) as ws:
        assert ws.handshake().startswith(b"HTTP/1.1 101 ")
        if sent[0] == "raw":
            ws.send(sent[1])
        elif sent[0] == "raw_masked":
            mask = b"\x01\x02\x03\x04"
            ws.send(bytes([sent[1], 0x80 | len(sent[2])]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(sent[2])))
        else:
            ws.send_frame(sent[1], sent[2])
        frames = [f for f in ws.read_until_closed(timeout=5) if f[1] != 0x9]
    assert [(b0, payload) for b0, _, payload, _ in frames] == [(0x88, answer)]


@pytest.mark.parametrize("setting", [None, "false", "off"], ids=["unset", "false", "off"])
def test_with_the_key_off_nothing_is_answered(db, setting):
    # As without the key: the close frame and a ping go unanswered; the next frame is the server's
    # ping, and the socket stays open.
    env = {} if setting is None else {"TL_CLOSEHANDSHAKE": setting}
    with TolvaneServer(env=env) as s:
        with RawWebSocket(s.port, path_of(unique("oneway"))) as ws:
            ws.handshake()
            ws.send_frame(0x9, b"hello")
            ws.send_frame(0x8, close_body(1000))
            b0, _, payload, _ = ws.read_frame(timeout=10)
            assert (b0, payload) == (0x89, b"ping")
            b0, _, payload, _ = ws.read_frame(timeout=10)
            assert (b0, payload) == (0x89, b"ping")


def test_a_value_that_is_no_truth_value_is_fatal():
    env = {**database_env(), "TL_CLOSEHANDSHAKE": "maybe", "TL_HTTPHOST": "127.0.0.1", "TL_HTTPPORT": "0"}
    out = subprocess.run([BIN], env={**os.environ, **env}, capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert "CloseHandshake must be true or false, not 'maybe'" in out.stderr
