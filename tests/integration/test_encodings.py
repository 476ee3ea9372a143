"""Databases that are not UTF-8, against the real binary: payloads that are not valid UTF-8 in a SQL_ASCII
database, the channel check where the database cuts names in its own encoding, and the keying of channels
by that name, in both listen modes."""
import threading
import time
import urllib.parse

import psycopg2
import pytest

from tolvane_harness import TolvaneServer, RawWebSocket, database_url, figure, get, unique, wait_until

ENCODINGS = ["SQL_ASCII", "LATIN1", "UTF8", "EUC_JP"]
MODES = ["channel", "shared"]
FFFD = "\ufffd".encode()


@pytest.fixture(scope="module")
def databases(db):
    """{encoding: database name}: a database of each encoding, made for this module, with C collation."""
    names = {enc: unique("tl_enc_" + enc.lower()) for enc in ENCODINGS}
    with db.cursor() as cur:
        for enc, name in names.items():
            cur.execute("CREATE DATABASE %s TEMPLATE template0 ENCODING '%s' LC_COLLATE 'C' LC_CTYPE 'C'" % (name, enc))
    yield names
    with db.cursor() as cur:
        for name in names.values():
            cur.execute("DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)


def url_of(dbname, **params):
    parts = urllib.parse.urlsplit(database_url(**params))
    return urllib.parse.urlunsplit(parts._replace(path="/" + dbname))


def connect(dbname):
    """An autocommit session to dbname that sends statements as bytes, unconverted (SQL_ASCII), or as UTF-8."""
    conn = psycopg2.connect(url_of(dbname))
    conn.autocommit = True
    return conn


def ident(name):
    return b'"' + name.replace(b'"', b'""') + b'"'


def notify_raw(conn, channel, payload):
    """NOTIFY with the channel and payload as bytes; the session's client encoding says how the server reads them."""
    with conn.cursor() as cur:
        cur.execute(b"NOTIFY " + ident(channel) + b", '" + payload.replace(b"'", b"''") + b"'")


def listen_backends(db, app):
    """The pids of app's sessions whose last statement is a completed LISTEN. Only the pids: the
    statement's text is in its database's encoding, which db's session cannot always decode."""
    with db.cursor() as cur:
        cur.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s AND state = 'idle' "
                    "AND query LIKE 'LISTEN %%'", (app,))
        return {pid for (pid,) in cur.fetchall()}


def server_on(dbname, mode, app, channels="*", debug=False):
    env = {"DATABASE_URL": url_of(dbname, application_name=app), "TL_LISTENMODE": mode, "TL_CHANNELS": channels}
    return TolvaneServer(env=env, args=["--debug"] if debug else [])


def path_of(channel):
    return "/listen/" + urllib.parse.quote(channel, safe="")


def open_socket(server, channel):
    ws = RawWebSocket(server.port, path_of(channel))
    assert ws.handshake().startswith(b"HTTP/1.1 101 ")
    return ws


# --- item: one bad payload must not end the channel's session ----------------------------------------------

# (encoding, client encoding of the sender, payload bytes sent, frame expected)
PAYLOADS = [
    ("SQL_ASCII", "SQL_ASCII", b"\xff", FFFD),
    ("SQL_ASCII", "SQL_ASCII", b"caf\xc3\xa9 \xe2\x82 end\x80", "café ".encode() + FFFD + b" end" + FFFD),
    ("LATIN1", "LATIN1", b"\xff caf\xe9", "ÿ café".encode()),
    ("UTF8", "UTF8", "ÿ café €".encode(), "ÿ café €".encode()),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("encoding,client,payload,frame", PAYLOADS,
                         ids=["sql_ascii_ff", "sql_ascii_mixed", "latin1", "utf8"])
def test_a_payload_reaches_the_socket_as_utf8_and_the_session_lives(databases, db, mode, encoding, client, payload,
                                                                    frame):
    # Why: in a SQL_ASCII database a payload that is not UTF-8 used to end tolvane's listening session
    # (the server refused to send it to a UTF8 session); every frame must be valid UTF-8 all the same.
    app = unique("tl_enc_payload")
    channel = unique("payload")
    sender = connect(databases[encoding])
    sender.set_client_encoding(client)
    with server_on(databases[encoding], mode, app, debug=True) as server, open_socket(server, channel) as ws:
        before = wait_until(lambda: listen_backends(db, app), 20, what="a listening session")
        notify_raw(sender, channel.encode(), b"first")
        notify_raw(sender, channel.encode(), payload)
        notify_raw(sender, channel.encode(), b"last")
        assert [ws.read_text(), ws.read_text(), ws.read_text()] == [b"first", frame, b"last"]
        assert listen_backends(db, app) == before
        if frame != payload and encoding == "SQL_ASCII":
            # Written by the listener's loop, not on the frames' way: it may come after them.
            server.wait_for_log("invalid UTF-8 in the payload of a notification on channel '%s'" % channel)
        assert "Lost database connection" not in server.log_text()
    sender.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_bad_payload_every_50_ms_silences_nothing(databases, db, mode, capsys):
    # Why: one bad NOTIFY every 50 ms used to keep the channel's session dying, so almost no good
    # notification got through; now every good one arrives, in order, and the session is never lost.
    app = unique("tl_enc_flood")
    channel = unique("flood")
    dbname = databases["SQL_ASCII"]
    with server_on(dbname, mode, app) as server, open_socket(server, channel) as ws:
        wait_until(lambda: listen_backends(db, app), 20, what="a listening session")
        stop = threading.Event()

        def bad_sender():
            conn = connect(dbname)
            while not stop.is_set():
                notify_raw(conn, channel.encode(), b"bad \xff")
                time.sleep(0.05)
            conn.close()

        thread = threading.Thread(target=bad_sender, daemon=True)
        thread.start()
        good = connect(dbname)
        sent = 0
        try:
            for _ in range(30):  # 300 good notifications over about 3 s
                for _ in range(10):
                    notify_raw(good, channel.encode(), b"good %d" % sent)
                    sent += 1
                time.sleep(0.1)
        finally:
            stop.set()
            thread.join(10)
            good.close()
        closing = connect(dbname)
        notify_raw(closing, channel.encode(), b"end")
        closing.close()
        received, bad = [], 0
        try:
            while (text := ws.read_text(timeout=5)) != b"end":
                if text.startswith(b"bad "):
                    assert text == b"bad " + FFFD
                    bad += 1
                else:
                    received.append(text)
        except TimeoutError:
            pass  # the end was lost: what came is judged below
        lost = server.log_text().count("Lost database connection")
        figure(capsys, "%s mode: %d of %d good notifications, %d bad ones as U+FFFD, %d sessions lost"
               % (mode, len(received), sent, bad, lost))
        assert received == [b"good %d" % i for i in range(sent)]
        assert bad >= 20
        assert lost == 0


@pytest.mark.parametrize("mode", MODES)
def test_the_back_off_starts_again_after_a_successful_listen(databases, db, mode, capsys):
    # Why: a channel whose session is lost once more after it had listened again must wait the first
    # step of the back-off (0.5 s), not the step its earlier failures had reached.
    app = unique("tl_enc_backoff")
    channel = unique("backoff")
    dbname = databases["SQL_ASCII"]
    failure = ("Listening again to channel '%s' failed" % channel if mode == "channel"
               else "Listening again to 1 channels failed")

    def kill_sessions():
        """Ends every session of the server's, the pool's idle ones too, so that the next try must connect."""
        wait_until(lambda: listen_backends(db, app), 20, what="a listening session")
        with db.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s", (app,))
        wait_until(lambda: not listen_backends(db, app), 10, what="the session gone")

    def allow(yes):
        with db.cursor() as cur:
            cur.execute("ALTER DATABASE %s ALLOW_CONNECTIONS %s" % (dbname, "true" if yes else "false"))

    with server_on(dbname, mode, app) as server, open_socket(server, channel):
        try:
            # Failures in a row take the back-off to 0.5 + 1 + 2 + 4 s.
            allow(False)
            kill_sessions()
            wait_until(lambda: server.log_text().count(failure) >= 4, 20,
                       what="four failed tries")
            allow(True)
            wait_until(lambda: listen_backends(db, app), 20, what="listening again")
            time.sleep(1.0)  # listened for a while: the next loss is tried again at once
            allow(False)
            failed = server.log_text().count(failure)
            kill_sessions()
            wait_until(lambda: server.log_text().count(failure) > failed,
                       10, what="the immediate try failing")
            allow(True)
            start = time.monotonic()
            wait_until(lambda: listen_backends(db, app), 20, interval=0.02, what="listening again")
            waited = time.monotonic() - start
        finally:
            allow(True)
        figure(capsys, "%s mode: listening again %.2f s after connections came back" % (mode, waited))
        # From the first step again: at most 0.5 s (the step reached before was 8 s).
        assert waited < 2.0, waited


# --- item: the channel check uses the name as the database listens to it ------------------------------------

# 28 "é", then "_public_internal" and 19 "x": 63 bytes in LATIN1, 98 in UTF-8. With "_public" after it,
# a cut at 63 UTF-8 bytes keeps "é" * 28 + "_public", but LATIN1 keeps the 63 bytes before "_public"
# and EUC_JP (3 bytes for "é") keeps "é" * 21.
CRAFTED = "é" * 28 + "_public_internal" + "x" * 19 + "_public"
LISTENED = {"LATIN1": "é" * 28 + "_public_internal" + "x" * 19, "EUC_JP": "é" * 21}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("encoding", ["LATIN1", "EUC_JP"])
def test_a_name_the_database_cuts_into_a_refused_channel_is_refused(databases, db, mode, encoding):
    # Why: tolvane cut names at 63 UTF-8 bytes while the database cuts at 63 bytes of its own encoding,
    # so the crafted name passed "*_public" and the socket received the notifications of a channel
    # that a direct request is refused.
    app = unique("tl_enc_cut")
    sender = connect(databases[encoding])
    sender.set_client_encoding("UTF8")
    with server_on(databases[encoding], mode, app, channels="*_public") as server:
        assert get(server.port, path_of(LISTENED[encoding])).status == 403
        ws = RawWebSocket(server.port, path_of(CRAFTED))
        answer = ws.handshake()
        try:
            assert answer.startswith(b"HTTP/1.1 403 "), answer
        finally:
            if answer.startswith(b"HTTP/1.1 101 "):
                notify_raw(sender, LISTENED[encoding].encode(), b"internal")
                leaked = ws.read_text(timeout=3)
                ws.close()
                pytest.fail("the crafted name was allowed and received %r" % leaked)
            ws.close()
        assert not listen_backends(db, app)
    sender.close()


# (encoding, name asked for, name the database listens to, as bytes of the sender's client encoding)
LONG_NAMES = [
    ("LATIN1", "é" * 40, ("é" * 40).encode()),
    ("EUC_JP", "é" * 40, ("é" * 21).encode()),
    ("EUC_JP", "あ" * 40, ("あ" * 31).encode()),
    ("SQL_ASCII", "é" * 40, ("é" * 31).encode() + b"\xc3"),
    ("UTF8", "é" * 40, ("é" * 31).encode()),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("encoding,name,listened", LONG_NAMES,
                         ids=["latin1", "euc_jp_e_acute", "euc_jp_hiragana", "sql_ascii", "utf8"])
def test_a_long_name_is_served_under_the_name_the_database_keeps(databases, db, mode, encoding, name, listened):
    # Why: the channel is keyed by the name the database listens to, so that a notification, which
    # comes under that name, reaches the socket in both modes, in every encoding.
    app = unique("tl_enc_long")
    sender = connect(databases[encoding])
    sender.set_client_encoding("SQL_ASCII" if encoding == "SQL_ASCII" else "UTF8")
    with server_on(databases[encoding], mode, app, channels=name[0] + "*") as server, \
            open_socket(server, name) as ws:
        wait_until(lambda: listen_backends(db, app), 20, what="a listening session")
        notify_raw(sender, listened, b"to the long name")
        assert ws.read_text() == b"to the long name"
        # Asked for again, the name finds the same channel: one session listens to it.
        with open_socket(server, name) as again:
            notify_raw(sender, listened, b"to both")
            assert ws.read_text() == b"to both"
            assert again.read_text() == b"to both"
        assert len(listen_backends(db, app)) == 1
    sender.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_name_only_the_database_can_read_waits_for_it(databases, db, mode):
    # Why: in EUC_JP only the server knows what a name outside ASCII becomes; while it cannot be asked
    # the request gets 503, never a guess, and once it can be asked again the same name is served.
    app = unique("tl_enc_ask")
    dbname = databases["EUC_JP"]
    name = "あ" * 40

    def allow(yes):
        with db.cursor() as cur:
            cur.execute("ALTER DATABASE %s ALLOW_CONNECTIONS %s" % (dbname, "true" if yes else "false"))

    with server_on(dbname, mode, app, channels="あ*") as server:
        try:
            allow(False)
            with db.cursor() as cur:
                cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s",
                            (app,))
            answer = get(server.port, path_of(name))
            assert answer.status == 503
            assert answer.body == b"channel name cannot be checked now\n"
            server.wait_for_log("cannot check channel '%s'" % name)
            # An ASCII name needs no question: the check answers at once (here the patterns refuse it).
            assert get(server.port, path_of("ascii_only")).status == 403
        finally:
            allow(True)
        with open_socket(server, name) as ws:
            wait_until(lambda: listen_backends(db, app), 20, what="a listening session")
            sender = connect(dbname)
            sender.set_client_encoding("UTF8")
            notify_raw(sender, ("あ" * 31).encode(), b"read by the server")
            sender.close()
            assert ws.read_text() == b"read by the server"
