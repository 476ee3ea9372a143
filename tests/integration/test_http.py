"""The HTTP server and route table of the built binary, spoken to over raw sockets."""
import subprocess
import threading
import time

import pytest

from tolvane_harness import BIN, DATE_RE, HttpConn, TolvaneServer, get, request

TEMPLATE = "<!DOCTYPE html>\n<p>{{ BaseURL }}</p>\n<p>{{ Channels }}</p>\n"
# No channel name is allowed, so the WebSocket handler answers every routed request with a
# 403 that names the channel it was given.
CHANNELS = "zz-no-channel-matches"


@pytest.fixture(scope="module")
def assets(tmp_path_factory):
    path = tmp_path_factory.mktemp("assets")
    (path / "index.html").write_text(TEMPLATE)
    return str(path)


@pytest.fixture(scope="module")
def servers(assets):
    """Starts one server per distinct configuration, on first use, for the whole module."""
    started = {}

    def server(base_path="/", **env):
        key = (base_path, tuple(sorted(env.items())))
        if key not in started:
            config = {"TL_BASEPATH": base_path, "TL_CHANNELS": CHANNELS, "TL_ASSETSPATH": assets}
            config.update(env)
            started[key] = TolvaneServer(config).start()
        return started[key]

    yield server
    for s in started.values():
        s.stop()


def index_body(port, suffix=""):
    return ("<!DOCTYPE html>\n<p>ws://127.0.0.1:%d%s</p>\n<p>%s</p>\n" % (port, suffix, CHANNELS)).encode()


def listen_body(channel):
    return ("requested channel '%s' is not allowed" % channel).encode()


def anchor(location):
    return ('<a href="%s">Moved Permanently</a>.\n\n' % location).encode()


ROOT_ROWS = [
    ("/", "index", None),
    ("/index.html", "index", None),
    ("/index.html/", "slash", "/index.html"),
    ("/listen/orders", "listen", "orders"),
    ("/listen/orders/", "slash", "/listen/orders"),
    ("/listen/orders?since=1", "listen", "orders"),
    ("/listen/my%20orders", "listen", "my orders"),
    ("/listen/a%2Fb", "notfound", None),
    ("/listen/", "notfound", None),
    ("/listen", "notfound", None),
    ("//index.html", "clean", "/index.html"),
    ("/./index.html", "clean", "/index.html"),
    ("/listen/..", "clean", "/"),
    ("/other", "notfound", None),
]

EVENTS_ROWS = [
    ("/events", "slash", "/events/"),
    ("/events?x=1", "slash", "/events/?x=1"),
    ("/events/", "index", None),
    ("/events/index.html", "index", None),
    ("/events/listen/orders", "listen", "orders"),
    ("/", "notfound", None),
    ("/index.html", "notfound", None),
    ("/listen/orders", "notfound", None),
    ("/eventsx/", "notfound", None),
]

# With a trailing "/" on the base path, "/events" is not under the route prefix "/events/".
EVENTS_SLASH_ROWS = [("/events", "notfound", None)] + [row for row in EVENTS_ROWS if not row[0].startswith("/events?")
                                                       and row[0] != "/events"]

ROWS = ([(b, *row) for b in ("/", "") for row in ROOT_ROWS]
        + [(b, *row) for b in ("/events", "events") for row in EVENTS_ROWS]
        + [(b, *row) for b in ("/events/", "events/") for row in EVENTS_SLASH_ROWS])


@pytest.mark.parametrize("base_path,target,outcome,arg", ROWS)
def test_route_table(servers, base_path, target, outcome, arg):
    server = servers(base_path)
    r = get(server.port, target)
    assert DATE_RE.fullmatch(r.header("Date").encode())
    assert r.header("Content-Length") == str(len(r.body))
    if outcome == "index":
        assert (r.status, r.header("Content-Type")) == (200, "text/html; charset=utf-8")
        assert r.body == index_body(server.port, "/events" if "events" in base_path else "")
    elif outcome == "listen":
        assert (r.status, r.body) == (403, listen_body(arg))
    elif outcome == "slash":
        assert (r.status, r.header("Location"), r.body) == (301, arg, anchor(arg))
        assert r.header("Content-Type") == "text/html; charset=utf-8"
    elif outcome == "clean":
        assert (r.status, r.header("Location"), r.body) == (301, arg, b"")
    else:
        assert (r.status, r.body) == (404, b"404 page not found\n")


def test_not_found_bytes(servers):
    r = get(servers().port, "/other")
    assert r.raw() == (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       b"X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
                       b"404 page not found\n")


def test_trailing_slash_redirect_bytes(servers):
    r = get(servers("/events").port, "/events?a=1&b=2")
    body = b'<a href="/events/?a=1&amp;b=2">Moved Permanently</a>.\n\n'
    assert r.raw() == (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                       b"Location: /events/?a=1&b=2\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def test_trailing_slash_redirect_for_head_and_post(servers):
    port = servers("/events").port
    head = get(port, "/events", method="HEAD")
    assert (head.status, head.header("Content-Type"), head.header("Location")) == (
        301, "text/html; charset=utf-8", "/events/")
    post = get(port, "/events", method="POST")
    assert (post.status, post.header("Content-Type"), post.body) == (301, None, b"")


def test_cleaning_redirect_bytes_keep_query_and_reencode(servers):
    r = get(servers().port, "//my%20page/./x?q=%41")
    assert r.raw() == (b"HTTP/1.1 301 Moved Permanently\r\nLocation: /my%20page/x?q=%41\r\n"
                       b"Date: <date>\r\nContent-Length: 0\r\n\r\n")


@pytest.mark.parametrize("target", ["/listen/%zz", "/index.html%", "/%4"])
def test_malformed_percent_escape_is_400_and_closes(servers, target):
    with HttpConn(servers().port) as conn:
        conn.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
        r = conn.read_response()
        assert r.raw() == (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           b"X-Content-Type-Options: nosniff\r\nConnection: close\r\nDate: <date>\r\n"
                           b"Content-Length: 15\r\n\r\n400 Bad Request")
        assert conn.read_to_end() == b""


def test_malformed_request_line_is_400(servers):
    r = request(servers().port, b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n")
    assert r.status == 400


def test_head_on_index_sends_headers_only(servers):
    port = servers().port
    body = get(port, "/").body
    with HttpConn(port) as conn:
        # The GET after the HEAD parses only if the HEAD answer carried no body bytes.
        conn.send(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n" % port)
        head = conn.read_response(head_request=True)
        assert (head.status, head.header("Content-Type")) == (200, "text/html; charset=utf-8")
        assert head.header("Content-Length") == str(len(body))
        assert conn.read_response().status == 404


def test_post_on_index_renders_page_and_drains_body(servers):
    port = servers().port
    with HttpConn(port) as conn:
        # The body holds a request line: it must be dropped, never served as a request.
        smuggled = b"GET /listen/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        conn.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n%s"
                  b"GET /listen/next HTTP/1.1\r\nHost: x\r\n\r\n" % (port, len(smuggled), smuggled))
        first = conn.read_response()
        assert (first.status, first.body) == (200, index_body(port))
        second = conn.read_response()
        assert (second.status, second.body) == (403, listen_body("next"))


def test_chunked_body_is_drained(servers):
    with HttpConn(servers().port) as conn:
        conn.send(b"POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\r\nhello\r\n0\r\n\r\nGET /listen/after HTTP/1.1\r\nHost: x\r\n\r\n")
        assert conn.read_response().status == 404
        assert conn.read_response().body == listen_body("after")


def test_body_too_large_to_drain_closes_after_response(servers):
    with HttpConn(servers().port) as conn:
        size = 300 * 1024
        conn.send(b"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        r = conn.read_response()
        assert (r.status, r.header("Connection")) == (404, "close")
        try:
            conn.send(b"x" * size)  # the server may stop reading; only the close matters
        except OSError:
            pass
        assert b"HTTP/" not in conn.read_to_end()


def test_pipelined_requests_are_answered_in_order(servers):
    port = servers().port
    with HttpConn(port) as conn:
        conn.send(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                  b"GET /listen/third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % port)
        assert conn.read_response().status == 404
        assert conn.read_response().body == index_body(port)
        last = conn.read_response()
        assert (last.body, last.header("Connection")) == (listen_body("third"), "close")
        assert conn.read_to_end() == b""


def test_http10_closes_unless_keep_alive(servers):
    port = servers().port
    with HttpConn(port) as conn:
        r = conn.send(b"GET /other HTTP/1.0\r\n\r\n").read_response()
        assert (r.status, r.header("Connection")) == (404, None)
        assert conn.read_to_end() == b""
    with HttpConn(port) as conn:
        r = conn.send(b"GET /other HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").read_response()
        assert r.header("Connection") == "keep-alive"
        assert conn.send(b"GET /other HTTP/1.0\r\n\r\n").read_response().status == 404


def test_absolute_target_gives_host(servers):
    r = request(servers().port, b"GET http://example.com:81/index.html HTTP/1.1\r\nHost: other\r\n\r\n")
    assert r.body == b"<!DOCTYPE html>\n<p>ws://example.com:81</p>\n<p>%s</p>\n" % CHANNELS.encode()


def test_headers_past_one_mebibyte_get_431(servers):
    port = servers().port
    with HttpConn(port) as conn:
        big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"

        def push():
            try:
                conn.sock.sendall(big)
            except OSError:
                pass

        sender = threading.Thread(target=push)
        sender.start()
        r = conn.read_response()
        sender.join()
        assert r.status == 431
        assert r.header("Connection") == "close"
    # Well under the limit, a large header block is served.
    r = request(port, b"GET /other HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 900_000 + b"\r\n\r\n")
    assert r.status == 404


def closed_after(conn, start):
    data = conn.read_to_end()
    return data, time.monotonic() - start


def test_silent_client_is_dropped_after_read_timeout(servers):
    # The 2 s start at the accept, after start: the close is never earlier; later only by the load.
    start = time.monotonic()
    with HttpConn(servers().port) as conn:
        data, elapsed = closed_after(conn, start)
    assert data == b""
    assert 1.9 <= elapsed < 8


def test_slow_headers_are_dropped_without_response(servers):
    port = servers().port
    start = time.monotonic()
    with HttpConn(port) as conn:
        def trickle():
            # Nothing for 1.5 s, then a header line every 0.3 s for 12 s: the 2 s count from the
            # accept. A time-out that each line restarted would close only 2 s after the last one.
            time.sleep(1.5)
            try:
                conn.send(b"GET / HTTP/1.1\r\n")
                for i in range(40):
                    time.sleep(0.3)
                    conn.send(b"X-Slow-%d: 1\r\n" % i)
            except OSError:
                pass

        sender = threading.Thread(target=trickle)
        sender.start()
        data, elapsed = closed_after(conn, start)
        sender.join()
    assert data == b""
    assert 1.9 <= elapsed < 9


def test_idle_keep_alive_connection_is_closed(servers):
    # The 2 s start when the response is written, a little before start: neither at once nor never.
    with HttpConn(servers().port) as conn:
        conn.send(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n").read_response()
        start = time.monotonic()
        data, elapsed = closed_after(conn, start)
    assert data == b""
    assert 1.0 <= elapsed < 8


def test_keep_alive_connection_serves_requests_spread_over_time(servers):
    # Each request restarts the 2 s: six requests 0.7 s apart, 3.5 s in all, share one connection.
    # Each gap leaves 1.3 s to spare; a time-out counted from the accept would end it at the fourth.
    with HttpConn(servers().port) as conn:
        for _ in range(6):
            assert conn.send(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n").read_response().status == 404
            time.sleep(0.7)


FORWARDED_ROWS = [
    ([], ""),
    (["Forwarded: for=192.0.2.60;proto=https;host=203.0.113.5"], "ws://203.0.113.5"),
    (['Forwarded: proto=https;host="203.0.113.5:8443"'], "ws://203.0.113.5:8443"),
    (["Forwarded: host=203.0.113.5"], ""),
    (["Forwarded: host=203.0.113.5:8443;proto=https", "X-Forwarded-Host: 198.51.100.7"], "ws://198.51.100.7"),
    (["X-Forwarded-Host: 198.51.100.7:8080", "X-Forwarded-Proto: https"], "ws://198.51.100.7:8080"),
]


@pytest.mark.parametrize("headers,base_url", FORWARDED_ROWS)
def test_index_base_url_behind_proxy(servers, headers, base_url):
    port = servers().port
    r = get(port, "/", headers)
    expected = base_url or "ws://127.0.0.1:%d" % port
    assert r.body == ("<!DOCTYPE html>\n<p>%s</p>\n<p>%s</p>\n" % (expected, CHANNELS)).encode()


def test_index_base_url_under_base_path_behind_proxy(servers):
    r = get(servers("/events").port, "/events/", ["X-Forwarded-Host: 198.51.100.7:8080"])
    assert b"<p>ws://198.51.100.7:8080/events</p>" in r.body


def test_index_with_unparsable_host_is_400(servers):
    r = get(servers().port, "/", ["X-Forwarded-Host: bad host"])
    assert (r.status, r.header("Content-Type")) == (400, "text/plain; charset=utf-8")


def test_index_with_unparsable_url_base_is_500(servers):
    server = servers(TL_URLBASE="http://bad host")
    r = get(server.port, "/")
    assert r.status == 500
    server.wait_for_log("public URL does not parse")


def test_missing_template_gives_empty_page_until_it_exists(servers, tmp_path):
    server = servers(TL_ASSETSPATH=str(tmp_path))
    r = get(server.port, "/")
    assert (r.status, r.header("Content-Length"), r.header("Content-Type"), r.body) == (200, "0", None, b"")
    (tmp_path / "index.html").write_text("{{ Channels }}")
    r = get(server.port, "/")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "text/plain; charset=utf-8", CHANNELS.encode())
    (tmp_path / "index.html").write_text("<p>{{ Unclosed</p>")
    assert get(server.port, "/").body == b""


def test_index_trace_line(assets):
    with TolvaneServer({"TL_ASSETSPATH": assets}, args=["-d"]) as server:
        get(server.port, "/")
        line = server.wait_for_log("requestIndexHTML")
    assert "event=request" in line and "topic=root" in line


def test_listen_address_in_use_is_fatal(servers):
    server = TolvaneServer({"TL_HTTPPORT": str(servers().port)})
    proc = subprocess.run([BIN], env=server.env, cwd=server.cwd, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    last = proc.stderr.strip().splitlines()[-1]
    assert "level=fatal" in last and "address already in use" in last.lower()


def test_parallel_clients_on_kept_alive_connections(servers):
    port = servers().port
    results = []

    def client():
        with HttpConn(port) as conn:
            for _ in range(20):
                results.append(conn.send(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n").read_response().status)

    threads = [threading.Thread(target=client) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [404] * 320
