"""Security checks against the real binary: no password in the log, channel names that try SQL, markup
injected through headers and configuration into the page, and refused channels kept from the database."""
import html
import html.parser
import json
import re
import subprocess
import time
import urllib.parse
import uuid

import pytest

from tolvane_harness import (unique, notify, BIN, TolvaneServer, WsFleet, database_url, free_port, listen_backends,
                             listen_statement, request, session_count, wait_until)


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


# --- passwords never reach the log --------------------------------------------------------------

CORE = "tlpw" + uuid.uuid4().hex[:16]  # appears in every form of the password
PASSWORD = CORE + " q'u\"o@t:e/s%&=\\;"
PIECES = [CORE, urllib.parse.quote(PASSWORD, safe=""), "q'u", "o@t:e", "o%40t%3Ae"]


def keyword_quoted(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


@pytest.fixture(scope="module")
def role(db):
    name = unique("tl_role")
    with db.cursor() as cur:
        cur.execute("CREATE ROLE %s LOGIN PASSWORD %%s" % name, (PASSWORD,))
    yield name
    with db.cursor() as cur:
        cur.execute("DROP ROLE %s" % name)


def connection_forms(role, app):
    """(name, DATABASE_URL, extra environment, whether start-up succeeds)."""
    direct = urllib.parse.urlsplit(database_url())
    host, port = direct.hostname, direct.port or 5432
    secret = urllib.parse.quote(PASSWORD, safe="")
    kv = "host=%s port=%d dbname=postgres user=%s sslmode=disable application_name=%s" % (host, port, role, app)
    closed = free_port()
    return [
        ("uri_userinfo", "postgresql://%s:%s@%s:%d/postgres?sslmode=disable&application_name=%s"
         % (role, secret, host, port, app), {}, True),
        ("uri_query", "postgresql://%s@%s:%d/postgres?sslmode=disable&application_name=%s&password=%s"
         % (role, host, port, app, secret), {}, True),
        ("keyword_quoted", kv + " password=" + keyword_quoted(PASSWORD), {}, True),
        ("keyword_plain", kv + " password=" + CORE, {}, True),
        ("environment", kv, {"PGPASSWORD": PASSWORD}, True),
        ("keyword_bad_port", kv.replace("port=%d" % port, "port=notaport") + " password=" + keyword_quoted(PASSWORD),
         {}, False),
        ("uri_bad_pool_parameter", "postgresql://%s:%s@%s:%d/postgres?pool_max_conns=many"
         % (role, secret, host, port), {}, False),
        ("uri_nobody_listening", "postgresql://%s:%s@127.0.0.1:%d/postgres?sslmode=disable"
         % (role, secret, closed), {}, False),
        ("keyword_nobody_listening", "host=127.0.0.1 port=%d user=%s password=%s" % (closed, role,
                                                                                      keyword_quoted(PASSWORD)),
         {}, False),
    ]


FORM_NAMES = [f[0] for f in connection_forms("r", "a")]


@pytest.mark.parametrize("form", FORM_NAMES)
def test_no_password_in_any_debug_line(db, role, form):
    app = unique("tl_secret")
    _, url, extra, starts = next(f for f in connection_forms(role, app) if f[0] == form)
    server = TolvaneServer(env={"DATABASE_URL": url, **extra}, args=["--debug"])
    if not starts:
        out = subprocess.run([BIN, "--debug"], cwd=server.cwd, env=server.env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        assert out.returncode == 1
        text = out.stderr.decode("utf-8", "replace")
        assert "level=fatal" in text
    else:
        channel = unique("secret")
        with server:
            # Every path that logs: a socket, a notification, a lost session and a new one, the page.
            with WsFleet(server.port) as fleet:
                sockets = fleet.open([channel])
                fleet.wait_open(sockets)
                wait_until(lambda: notify(db, channel, "hello") or sockets[0].texts, 30, what="a notification")
                with db.cursor() as cur:
                    cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s",
                                (app,))
                server.wait_for_log("Lost database connection of channel '%s'" % channel)
                wait_until(lambda: listen_backends(db, app), 30, what="listening again")
                assert request(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").status == 200
        text = server.log_text()
        assert "Connected as '%s'" % role in text
    leaked = [p for p in PIECES if p in text]
    assert not leaked, "password pieces %s in the log:\n%s" % (leaked, text)


# --- channel names that try SQL -----------------------------------------------------------------


def test_channel_names_that_try_sql_are_one_quoted_identifier(db):
    canary = unique("tl_canary")
    with db.cursor() as cur:
        cur.execute("CREATE TABLE %s (x int)" % canary)
    tag = uuid.uuid4().hex[:6]
    names = [
        '"; DROP TABLE %s; --' % canary,
        "'; DROP TABLE %s; --" % canary,
        "'" + tag,
        "\\" + tag,
        "a\0b" + tag,  # listened to without the NUL
        "line\nbreak\r\n" + tag,
        "ünïcødé ✓ 🚀 频道 " + tag,
        "$$; DROP TABLE %s; $$" % canary,
        'x"; LISTEN "other' + tag,
        "x -- comment; SELECT 1 " + tag,  # a "/" would be a path separator, never part of a name
    ]
    app = unique("tl_sqlnames")
    env = {"DATABASE_URL": database_url(application_name=app), "TL_DBPOOLMAXCONNS": str(len(names) + 2)}
    with TolvaneServer(env=env) as server, WsFleet(server.port) as fleet:
        sockets = fleet.open(names)
        fleet.wait_open(sockets)
        expected = {listen_statement(n) for n in names}
        wait_until(lambda: set(listen_backends(db, app)) == expected, 30, what="every channel listening")
        with db.cursor() as cur:
            cur.execute("SELECT query FROM pg_stat_activity WHERE application_name = %s", (app,))
            assert {q for (q,) in cur.fetchall()} == expected  # nothing but the LISTEN statements
        for s in sockets:
            notify(db, s.channel.replace("\0", ""), "for " + tag)
        fleet.wait(lambda: all(s.texts for s in sockets), 30, "a notification on every name")
        assert all(s.texts[0][1] == ("for " + tag).encode() for s in sockets)
    with db.cursor() as cur:
        cur.execute("SELECT to_regclass(%s) IS NOT NULL", (canary,))
        assert cur.fetchone()[0], "the canary table is gone"
        cur.execute("DROP TABLE %s" % canary)


def test_refused_channels_never_reach_the_database(db):
    # Names the patterns refuse, including ones that only LISTEN's own rewriting would have let in:
    # the server cuts names past 63 bytes and the NUL bytes are dropped.
    tag = "sec" + uuid.uuid4().hex[:6]
    app = unique("tl_refused")
    env = {"DATABASE_URL": database_url(application_name=app), "TL_CHANNELS": "*_%s %s_?" % (tag, tag)}
    refused = ["s" * 63 + "_" + tag,       # listens to the 63 s, which no pattern allows
               tag + "_\0",                 # listens to tag + "_"
               tag + "_xy", "other", '"; DROP TABLE x; --_' + tag + "x", "\0", tag]
    allowed = ["news_" + tag, tag + "_x"]
    with TolvaneServer(env=env, args=["--debug"]) as server:
        for name in refused:
            r = request(server.port, ("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13"
                                      "\r\n\r\n" % path_of(name)).encode())
            assert r.status == 403, name
        assert session_count(db, app) == 1  # the connection opened at start-up, idle
        with WsFleet(server.port) as fleet:
            sockets = fleet.open(allowed)
            fleet.wait_open(sockets)
            wait_until(lambda: set(listen_backends(db, app)) == {listen_statement(n) for n in allowed}, 30,
                       what="the allowed channels listening")
            assert session_count(db, app) == 2
            # The cut name's socket would have received this.
            notify(db, "s" * 63, "secret")
            notify(db, allowed[0], "public")
            fleet.wait(lambda: sockets[0].texts, 30, "the allowed channel's notification")
        listened = re.findall(r"Listening to the '(.*?)' database channel", server.log_text())
        assert sorted(listened) == sorted(allowed)


# --- markup through headers and configuration ---------------------------------------------------

SCRIPT = "</script><script>alert(1)</script>"
ATTRIBUTE = "\"'><img src=x onerror=alert(1)>"


class Structure(html.parser.HTMLParser):
    """The elements and attribute names of a page, in order; text and values left out."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.items = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.items.append(("<", tag, tuple(sorted(name for name, _ in attrs))))

    def handle_endtag(self, tag):
        self.items.append((">", tag))

    def handle_comment(self, data):
        self.items.append(("!--",))


def page_values(text):
    """The base URL and the patterns as the page shows them and as its script gets them."""
    shown = [html.unescape(v) for v in re.findall(r'<code id="(?:base-url|patterns)">(.*?)</code>', text, re.S)]
    literals = re.findall(r"^const SERVER_(?:BASE_URL|PATTERNS) = (.*);$", text, re.M)
    assert len(shown) == 2 and len(literals) == 2
    return shown, [json.loads(v) for v in literals]  # each must be one string literal


@pytest.fixture(scope="module")
def pages():
    servers = {}

    def get(env=()):
        key = tuple(sorted(env))
        if key not in servers:
            servers[key] = TolvaneServer(env=dict(env)).start()
        return servers[key]

    yield get
    for s in servers.values():
        s.stop()


BASE_PATH = "/a'-alert(1)-'" + SCRIPT

# (name, environment, header lines, target). Where a value reaches the page, it reaches it in HTML
# text and in a script; the others must be refused.
PAGE_CASES = [
    ("host", (), ["Host: x.example" + SCRIPT], "/"),
    ("host_attribute", (), ["Host: x.example" + ATTRIBUTE], "/"),
    ("host_apostrophe", (), ["Host: a'-alert(1)-'.example"], "/"),
    ("forwarded_host", (), ['Forwarded: host="x.example%s";proto=http' % SCRIPT.replace('"', '\\"')], "/"),
    ("forwarded_proto", (), ['Forwarded: host=x.example;proto="javascript:alert(1)//"'], "/"),
    ("x_forwarded_host", (), ["X-Forwarded-Host: x.example/" + SCRIPT], "/"),
    ("x_forwarded_host_quotes", (), ["X-Forwarded-Host: a'-alert(1)-'" + ATTRIBUTE], "/"),
    ("x_forwarded_host_apostrophe", (), ["X-Forwarded-Host: a'-alert(1)-'.example"], "/"),
    ("x_forwarded_proto", (), ["X-Forwarded-Host: x.example", "X-Forwarded-Proto: javascript:alert(1)//" + SCRIPT],
     "/"),
    ("url_base", (("TL_URLBASE", "http://x.example/" + SCRIPT),), [], "/"),
    ("url_base_attribute", (("TL_URLBASE", "http://x.example/" + ATTRIBUTE),), [], "/"),
    ("url_base_scheme", (("TL_URLBASE", "javascript:alert(1)//" + SCRIPT),), [], "/"),
    ("url_base_and_base_path", (("TL_URLBASE", "http://u'rl.example/"), ("TL_BASEPATH", BASE_PATH)), [],
     urllib.parse.quote(BASE_PATH, safe="/") + "/"),
    ("channels", (("TL_CHANNELS", SCRIPT + " " + ATTRIBUTE + " <!--<script> ]]>"),), [], "/"),
]


@pytest.mark.parametrize("name,env,headers,target", PAGE_CASES, ids=[c[0] for c in PAGE_CASES])
def test_no_markup_injection_into_the_page(pages, name, env, headers, target):
    plain = pages().port
    baseline = request(plain, b"GET / HTTP/1.1\r\nHost: x.example\r\n\r\n")
    assert baseline.status == 200
    port = pages(env).port
    lines = [h for h in headers if not h.startswith("Host:")]
    host = next((h[6:] for h in headers if h.startswith("Host:")), "x.example")
    raw = ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (target, host, "".join(h + "\r\n" for h in lines)))
    r = request(port, raw.encode("latin-1"))
    if r.status != 200:
        # Fails closed: the request's headers (400) or UrlBase (500) are refused, in plain text that a
        # browser must not take for HTML.
        assert r.status in (400, 500), r.status
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("X-Content-Type-Options") == "nosniff"
        return
    text, base = r.body.decode("utf-8"), baseline.body.decode("utf-8")
    assert Structure(text).items == Structure(base).items, "the page's markup changed"
    assert text.lower().count("<script") == base.lower().count("<script")
    # Each value is text in the page and one string literal in the script, the same in both.
    shown, literals = page_values(text)
    assert shown == literals
    if name.endswith("apostrophe") or name.startswith("channels") or name.endswith("base_path"):
        assert "alert(1)" in shown[0] + shown[1]  # the hostile text did reach the page, as data
