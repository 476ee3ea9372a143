"""Hostile clients against the real binary: requests smuggled through Transfer-Encoding, floods of
requests that each make the server log, error answers a browser could sniff into markup, and a
standard error that is a closed pipe."""
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from tolvane_harness import BIN, HttpConn, TolvaneServer, figure, get, request, unique, wait_until

CHANNELS = "allowed_*"


@pytest.fixture(scope="module")
def server():
    # --debug: a smuggled request would show in the log as a request for its channel.
    with TolvaneServer(env={"TL_CHANNELS": CHANNELS}, args=["--debug"]) as s:
        yield s


def answer(status, reason):
    body = b"%d %s" % (status, reason)
    return (b"HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            b"Connection: close\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n%s" % (status, reason, len(body), body))


BAD_REQUEST = answer(400, b"Bad Request")
NOT_IMPLEMENTED = answer(501, b"Not Implemented")

# --- request smuggling through Transfer-Encoding -----------------------------------------------

# The body of each POST is a whole request of its own, for a channel named after the row. Were it
# taken for the next request on the connection, it would be answered (403, its channel is refused)
# and logged.
LENGTH = "Content-Length: {length}"


def smuggled(row):
    return b"GET /listen/smuggled_%s HTTP/1.1\r\nHost: x\r\n\r\n" % row.encode()


# (row, header lines, version, the server's answer): the codings must end in one plain "chunked";
# other codings before it are ones the server cannot decode.
SMUGGLING_ROWS = [
    ("xchunked", ["Transfer-Encoding: xchunked"], "1.1", BAD_REQUEST),
    ("quoted_chunked", ['Transfer-Encoding: "chunked"'], "1.1", BAD_REQUEST),
    ("empty_value", ["Transfer-Encoding:"], "1.1", BAD_REQUEST),
    ("gzip_alone", ["Transfer-Encoding: gzip"], "1.1", BAD_REQUEST),
    ("gzip_then_length", ["Transfer-Encoding: gzip", LENGTH], "1.1", BAD_REQUEST),
    ("length_then_gzip", [LENGTH, "Transfer-Encoding: gzip"], "1.1", BAD_REQUEST),
    ("chunked_then_length", ["Transfer-Encoding: chunked", LENGTH], "1.1", BAD_REQUEST),
    ("chunked_then_gzip", ["Transfer-Encoding: chunked, gzip"], "1.1", BAD_REQUEST),
    ("chunked_twice", ["Transfer-Encoding: chunked, chunked"], "1.1", BAD_REQUEST),
    ("chunked_with_parameter", ["Transfer-Encoding: chunked;x=1"], "1.1", BAD_REQUEST),
    ("upper_case_xchunked", ["TRANSFER-ENCODING: XCHUNKED"], "1.1", BAD_REQUEST),
    ("blanks_around_gzip", ["Transfer-Encoding: \t gzip \t"], "1.1", BAD_REQUEST),
    ("empty_field_then_chunked", ["Transfer-Encoding:", "Transfer-Encoding: chunked"], "1.1", BAD_REQUEST),
    ("chunked_field_then_gzip", ["Transfer-Encoding: chunked", "Transfer-Encoding: gzip"], "1.1", BAD_REQUEST),
    ("chunked_in_http10", ["Transfer-Encoding: chunked", "Connection: keep-alive"], "1.0", BAD_REQUEST),
    ("gzip_then_chunked", ["Transfer-Encoding: gzip, chunked"], "1.1", NOT_IMPLEMENTED),
    ("gzip_field_then_chunked_field", ["Transfer-Encoding: gzip", "Transfer-Encoding: chunked"], "1.1",
     NOT_IMPLEMENTED),
    ("unknown_then_upper_case_chunked", ["Transfer-Encoding: xyz , CHUNKED"], "1.1", NOT_IMPLEMENTED),
]


@pytest.mark.parametrize("row,lines,version,expected", SMUGGLING_ROWS, ids=[r[0] for r in SMUGGLING_ROWS])
def test_uncertain_body_end_is_refused_and_closes(server, row, lines, version, expected):
    body = smuggled(row)
    fields = "".join(line.format(length=len(body)) + "\r\n" for line in lines)
    with HttpConn(server.port) as conn:
        conn.send(("POST / HTTP/%s\r\nHost: x\r\n%s\r\n" % (version, fields)).encode() + body)
        assert conn.read_response().raw() == expected
        assert conn.read_to_end() == b""  # nothing more: the body was never read as a request
    # A later request's line comes after the smuggled one's, had that reached the route.
    marker = unique("allowed_marker")
    get(server.port, "/listen/" + marker)
    server.wait_for_log("request to open channel '%s' received" % marker)
    assert "'smuggled_%s'" % row not in server.log_text()


def test_chunked_body_is_read_and_the_next_request_served(server):
    # The one framing that passes: the body is read as chunks, then the next request is answered.
    with HttpConn(server.port) as conn:
        body = smuggled("chunked")
        chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        conn.send(b"POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunk +
                  b"GET /listen/next HTTP/1.1\r\nHost: x\r\n\r\n")
        assert conn.read_response().status == 404
        assert conn.read_response().body == b"requested channel 'next' is not allowed"


# --- error answers are never sniffed ------------------------------------------------------------

UPGRADE = ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]

# (row, raw request, status). Each error answer carries nosniff once; the page does not.
NOSNIFF_ROWS = [
    ("refused_channel", b"GET /listen/%3Cscript%3E HTTP/1.1\r\nHost: x\r\n\r\n", 403),
    ("no_upgrade", b"GET /listen/allowed_a HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("upgrade_by_post", ("POST /listen/allowed_a HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % "\r\n".join(UPGRADE)).encode(),
     405),
    ("not_found", b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    ("bad_percent_escape", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("bad_forwarded_host", b"GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-Host: bad host\r\n\r\n", 400),
    ("unknown_coding", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501),
    ("page", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200),
]


@pytest.mark.parametrize("raw,status", [r[1:] for r in NOSNIFF_ROWS], ids=[r[0] for r in NOSNIFF_ROWS])
def test_error_answers_carry_nosniff(server, raw, status):
    r = request(server.port, raw)
    assert r.status == status
    values = [v for k, v in r.headers if k.lower() == "x-content-type-options"]
    assert values == ([] if status < 400 else ["nosniff"])


def test_refused_channel_answer_bytes(server):
    # The name comes back in the body; the answer is declared plain text and must stay so.
    r = get(server.port, "/listen/%3Cimg%20src=x%20onerror=alert(1)%3E")
    body = b"requested channel '<img src=x onerror=alert(1)>' is not allowed"
    assert r.raw() == (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       b"X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n" % len(body)
                       + body)


# --- log floods ---------------------------------------------------------------------------------

LIMIT_PER_SECOND = 5


def flood(port, raw, seconds, connections=8, batch=64):
    """Pipelined requests on kept-alive connections for about seconds; returns the statuses answered."""
    statuses, lock = [], threading.Lock()
    stop = time.monotonic() + seconds

    def client():
        with HttpConn(port) as conn:
            while time.monotonic() < stop:
                conn.send(raw * batch)
                got = [conn.read_response().status for _ in range(batch)]
                with lock:
                    statuses.extend(got)

    threads = [threading.Thread(target=client) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


# (row, channel patterns, request, status, the line each request writes, the kind its count names)
FLOOD_ROWS = [
    ("failed_upgrades", "*", b"GET /listen/x HTTP/1.1\r\nHost: x\r\n\r\n", 400,
     "web socket creation failed: websocket: the client is not using the websocket protocol",
     "web socket creation failed"),
    ("refused_channels", "allowed_*", b"GET /listen/x HTTP/1.1\r\nHost: x\r\n\r\n", 403,
     "Web socket creation request invalid channel 'x'", "Web socket creation request invalid channel"),
]


@pytest.mark.parametrize("channels,raw,status,line,kind", [r[1:] for r in FLOOD_ROWS], ids=[r[0] for r in FLOOD_ROWS])
def test_flood_writes_a_few_lines_a_second_and_counts_the_rest(capsys, channels, raw, status, line, kind):
    with TolvaneServer(env={"TL_CHANNELS": channels}) as server:
        started = time.monotonic()
        statuses = flood(server.port, raw, seconds=3)
        elapsed = time.monotonic() - started
        assert set(statuses) == {status} and len(statuses) > 1000
        # A request in a later second brings the count of the flood's last second.
        time.sleep(1.1)
        assert request(server.port, raw).status == status
        counted = re.compile(r'msg="%s: (\d+) similar lines left out in the last (\d+) s"' % re.escape(kind))

        def tally():
            text = server.log_text()
            return text.count(line), sum(int(n) for n, _ in counted.findall(text))

        # Every request is accounted for: written, or counted in a line that says how many were left out.
        wait_until(lambda: sum(tally()) == len(statuses) + 1, 10, what="every line written or counted")
        written, _ = tally()
        figure(capsys, "%s: %d requests in %.1f s, %d lines written, log %d bytes" % (
            kind, len(statuses) + 1, elapsed, written, len(server.log_text())))
        # Each second the flood touched (and the one of the last request) writes at most the limit.
        assert written <= LIMIT_PER_SECOND * (int(elapsed) + 3), written
        spans = [int(s) for _, s in counted.findall(server.log_text())]
        assert spans and all(s >= 1 for s in spans)


# --- a closed pipe as standard error ------------------------------------------------------------


def test_closed_pipe_as_standard_error_does_not_end_the_server():
    server = TolvaneServer()
    read_end, write_end = os.pipe()
    os.close(read_end)  # every log line now meets a closed pipe, from the first on
    proc = subprocess.Popen([BIN], cwd=server.cwd, env=server.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        def serving():
            assert proc.poll() is None, "the server ended with status %s" % proc.returncode
            try:
                return get(server.port, "/other").status == 404
            except OSError:
                return False

        wait_until(serving, 30, what="the server answering")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def test_closed_pipe_as_standard_error_keeps_the_exit_status_of_a_parse_error():
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([BIN, "--port=1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
                          timeout=30)
    os.close(write_end)
    assert proc.returncode == 1
