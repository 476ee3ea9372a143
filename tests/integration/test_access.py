"""Access control against the real binary: signed tokens made by PyJWT, their sources and order, the
1008 close at expiry, key rotation on SIGHUP, AllowedOrigins, MaxSockets, SIGTERM, and no token in a
trace-level log."""
import base64
import json
import os
import signal
import socket
import struct
import tempfile
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

from tolvane_harness import RawWebSocket, Response, TolvaneServer, notify, unique

SECRET = b"integration-secret-of-at-least-32-bytes-for-hs512-too"
AUDIENCE = "tolvane-it"
ISSUER = "https://issuer.it"
GRANTED = ["orders", "tenant-7-*"]

# Every token any test hands to a server, so the last test can look for them in the logs.
GIVEN = []


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


class Keys:
    """Private keys of each family, their public halves written where the server reads them."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-access-keys.")
        os.chmod(self.dir, 0o755)
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.rsa_other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.ec256 = ec.generate_private_key(ec.SECP256R1())
        self.ec384 = ec.generate_private_key(ec.SECP384R1())
        self.ed = ed25519.Ed25519PrivateKey.generate()
        self.secret_file = self.write("secret.txt", SECRET + b"\n")
        self.pem_file = self.write("keys.pem", b"".join(public_pem(k) for k in (self.rsa, self.ec256,
                                                                               self.ec384, self.ed)))

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def rsa_public_pem(self):
        return public_pem(self.rsa)


@pytest.fixture(scope="module")
def keys():
    return Keys()


def claims(now=None, **extra):
    now = time.time() if now is None else now
    body = {"sub": "alice", "aud": AUDIENCE, "iss": ISSUER, "exp": int(now) + 3600, "channels": GRANTED}
    body.update(extra)
    return {k: v for k, v in body.items() if v is not None}


def signed(keys, alg, payload=None, headers=None):
    key = {"HS": SECRET, "RS": keys.rsa, "PS": keys.rsa, "ES": keys.ec256 if alg == "ES256" else keys.ec384,
           "Ed": keys.ed}[alg[:2]]
    return jwt.encode(claims() if payload is None else payload, key, algorithm=alg, headers=headers)


def hand_made(header, payload, signature=b"x"):
    return "%s.%s.%s" % (b64(json.dumps(header)), b64(json.dumps(payload)), b64(signature))


def hmac_with(secret, payload):
    """An HS256 token keyed with any bytes (PyJWT refuses a PEM text as an HMAC secret)."""
    import hashlib
    import hmac
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}))
    body = b64(json.dumps(payload))
    mac = hmac.new(secret, ("%s.%s" % (head, body)).encode(), hashlib.sha256).digest()
    return "%s.%s.%s" % (head, body, b64(mac))


def tampered(token):
    head, body, sig = token.split(".")
    payload = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    payload["channels"] = ["*"]
    return "%s.%s.%s" % (head, b64(json.dumps(payload)), sig)


def open_ws(server, channel, headers=None, target=None):
    """(answer, body, RawWebSocket) of one upgrade request; the socket stays open on a 101."""
    for value in (headers or {}).values():
        if value:
            GIVEN.append(value)
    ws = RawWebSocket(server.port, target or "/listen/" + channel, headers=headers)
    head = ws.handshake()
    assert head, "closed without an answer"
    answer = Response(head, b"")
    length = int(answer.header("Content-Length") or 0)
    ws._need(length)
    answer.body, ws.buf = ws.buf[:length], ws.buf[length:]
    return answer, ws


def status_of(server, channel, headers=None, target=None):
    answer, ws = open_ws(server, channel, headers, target)
    ws.close()
    return answer


def bearer(token):
    GIVEN.append(token)
    return {"Authorization": "Bearer " + token}


@pytest.fixture(scope="module")
def server(keys):
    """The table's server: an HMAC secret in a file and a PEM file of every public family, aud and iss
    checked, Channels narrower than some tokens, at trace level."""
    env = {"TL_JWTSECRET": "@" + keys.secret_file, "TL_JWTKEYFILE": keys.pem_file, "TL_JWTAUDIENCE": AUDIENCE,
           "TL_JWTISSUER": ISSUER, "TL_CHANNELS": "orders tenant-* public_*", "TL_JWTCOOKIE": "tl_token",
           "TL_JWTQUERYPARAM": "true"}
    with TolvaneServer(env=env, args=["--debug"]) as s:
        yield s


# --- each token against the table's server --------------------------------------------------------

def table(keys):
    now = time.time()
    rows = [(alg + " valid", signed(keys, alg), 101) for alg in
            ("HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384",
             "EdDSA")]
    rows += [
        ("alg none", hand_made({"alg": "none"}, claims(), b""), 401),
        ("alg none with a signature", hand_made({"alg": "none"}, claims()), 401),
        ("HS256 keyed with the RSA public key's PEM", hmac_with(keys.rsa_public_pem(), claims()), 401),
        ("RS256 by another RSA key", jwt.encode(claims(), keys.rsa_other, algorithm="RS256"), 401),
        ("HS256 by another secret", jwt.encode(claims(), b"x" * 40, algorithm="HS256"), 401),
        ("tampered payload", tampered(signed(keys, "RS256")), 401),
        ("expired outside the leeway", signed(keys, "ES256", claims(exp=int(now) - 60)), 401),
        ("expired inside the leeway", signed(keys, "ES256", claims(exp=int(now) - 10)), 101),
        ("not yet valid outside the leeway", signed(keys, "HS256", claims(nbf=int(now) + 60)), 401),
        ("not yet valid inside the leeway", signed(keys, "HS256", claims(nbf=int(now) + 10)), 101),
        ("wrong aud", signed(keys, "RS256", claims(aud="someone-else")), 401),
        ("no aud", signed(keys, "RS256", claims(aud=None)), 401),
        ("wrong iss", signed(keys, "RS256", claims(iss="https://other.it")), 401),
        ("channels not a list", signed(keys, "HS256", claims(channels="orders")), 401),
        ("channels holding a number", signed(keys, "HS256", claims(channels=["orders", 7])), 401),
        ("channels holding a broken pattern", signed(keys, "HS256", claims(channels=["[orders"])), 401),
        ("no channels claim", signed(keys, "HS256", claims(channels=None)), 401),
        ("channel not granted", signed(keys, "HS256", claims(channels=["tenant-7-*"])), 403),
        ("malformed base64", "eyJhbGciOiJIUzI1NiJ9.e30!.c2ln", 401),
        ("malformed JSON header", "%s.%s.%s" % (b64("{alg"), b64(json.dumps(claims())), b64("s")), 401),
        ("two parts", "eyJhbGciOiJIUzI1NiJ9.e30", 401),
        ("a token of 1 MiB", "a" * (1 << 20) + ".b.c", (401, 431)),
    ]
    return rows




@pytest.mark.parametrize("case", [
    "HS256 valid", "HS384 valid", "HS512 valid", "RS256 valid", "RS384 valid", "RS512 valid", "PS256 valid",
    "PS384 valid", "PS512 valid", "ES256 valid", "ES384 valid", "EdDSA valid", "alg none",
    "alg none with a signature", "HS256 keyed with the RSA public key's PEM", "RS256 by another RSA key",
    "HS256 by another secret", "tampered payload", "expired outside the leeway", "expired inside the leeway",
    "not yet valid outside the leeway", "not yet valid inside the leeway", "wrong aud", "no aud", "wrong iss",
    "channels not a list", "channels holding a number", "channels holding a broken pattern", "no channels claim",
    "channel not granted", "malformed base64", "malformed JSON header", "two parts", "a token of 1 MiB"])
def test_token_table(server, keys, case):
    token, expected = next((t, e) for name, t, e in table(keys) if name == case)
    answer = status_of(server, "orders", bearer(token))
    if isinstance(expected, tuple):
        assert answer.status in expected
    else:
        assert answer.status == expected, answer.body
    if answer.status == 401:
        assert answer.header("WWW-Authenticate").startswith('Bearer error="invalid_token"')
        assert answer.body.startswith(b"invalid token: ")
        assert token.encode()[:64] not in answer.body
    assert server.proc.poll() is None


def test_no_token_is_401_with_a_bare_challenge(server):
    answer = status_of(server, "orders")
    assert answer.status == 401
    assert answer.header("WWW-Authenticate") == "Bearer"
    assert answer.body == b"token required\n"


def test_refusal_body_says_which_check_failed(server, keys):
    expired = signed(keys, "RS256", claims(exp=int(time.time()) - 3600))
    answer = status_of(server, "orders", bearer(expired))
    assert answer.body == b"invalid token: token expired\n"
    assert 'error_description="token expired"' in answer.header("WWW-Authenticate")


def test_token_cannot_widen_channels(server, keys):
    wide = signed(keys, "HS256", claims(channels=["*"]))
    assert status_of(server, "private_x", bearer(wide)).status == 403  # no Channels pattern allows it
    assert status_of(server, "public_x", bearer(wide)).status == 101


def test_grant_checks_the_listened_name_too(server, keys):
    # 63 bytes are listened to; the token grants only names ending in _7, which the cut name does not.
    token = signed(keys, "HS256", claims(channels=["tenant-*_7"]))
    long_name = "tenant-" + "a" * 56 + "_7"
    assert status_of(server, long_name, bearer(token)).status == 403
    assert status_of(server, "tenant-b_7", bearer(token)).status == 101


def test_admitted_socket_receives_notifications(server, keys, db):
    channel = unique("tenant-7-x")
    answer, ws = open_ws(server, channel, bearer(signed(keys, "ES256")))
    with ws:
        assert answer.status == 101
        notify(db, channel, "hello")
        assert ws.read_text() == b"hello"


# --- the sources and their order -----------------------------------------------------------------

def test_sources_and_their_order(server, keys):
    good = signed(keys, "HS256")
    bad = signed(keys, "HS256", claims(exp=int(time.time()) - 3600))
    GIVEN.extend([good, bad])
    cases = [
        ("header", {"Authorization": "Bearer " + good}, 101, None),
        ("header, scheme in lower case", {"Authorization": "bearer " + good}, 101, None),
        ("subprotocol", {"Sec-WebSocket-Protocol": "bearer, " + good}, 101, "bearer"),
        ("subprotocol after another", {"Sec-WebSocket-Protocol": "chat, bearer, " + good}, 101, "bearer"),
        ("cookie", {"Cookie": "a=b; tl_token=" + good}, 101, None),
        ("header before subprotocol", {"Authorization": "Bearer " + good,
                                       "Sec-WebSocket-Protocol": "bearer, " + bad}, 101, None),
        ("a bad header is not made up for", {"Authorization": "Bearer " + bad,
                                             "Sec-WebSocket-Protocol": "bearer, " + good}, 401, None),
        ("subprotocol before cookie", {"Sec-WebSocket-Protocol": "bearer, " + bad,
                                       "Cookie": "tl_token=" + good}, 401, None),
        ("another scheme is no token", {"Authorization": "Basic dXNlcjpwdw==", "Cookie": "tl_token=" + good},
         101, None),
        ("another cookie name", {"Cookie": "session=" + good}, 401, None),
        ("bearer without a token", {"Sec-WebSocket-Protocol": "bearer"}, 401, None),
    ]
    for name, headers, status, protocol in cases:
        answer = status_of(server, "orders", headers)
        assert answer.status == status, name
        assert answer.header("Sec-WebSocket-Protocol") == protocol, name
    answer = status_of(server, "orders", None, "/listen/orders?x=1&access_token=" + good)
    assert answer.status == 101
    # The query comes last: a cookie token is taken first.
    assert status_of(server, "orders", {"Cookie": "tl_token=" + bad}, "/listen/orders?access_token=" + good).status == 401


def test_cookie_and_query_are_off_unless_set(keys):
    good = signed(keys, "HS256", claims(aud=None, iss=None))
    GIVEN.append(good)
    with TolvaneServer(env={"TL_JWTSECRET": "@" + keys.secret_file}) as s:
        assert status_of(s, "orders", {"Cookie": "tl_token=" + good}).status == 401
        assert status_of(s, "orders", None, "/listen/orders?access_token=" + good).status == 401
        assert status_of(s, "orders", bearer(good)).status == 101


# --- expiry, rotation, signals --------------------------------------------------------------------

def test_socket_closed_with_1008_at_expiry(keys):
    with TolvaneServer(env={"TL_JWTSECRET": "@" + keys.secret_file, "TL_JWTLEEWAY": "0s"}) as s:
        exp = time.time() + 2
        token = jwt.encode(claims(exp=exp, aud=None, iss=None), SECRET, algorithm="HS256")
        answer, ws = open_ws(s, "orders", bearer(token))
        with ws:
            assert answer.status == 101
            frames = ws.read_until_closed(timeout=10)
            closed_at = time.time()
        assert frames and frames[-1][1] == 0x8, frames
        payload = frames[-1][2]
        assert struct.unpack("!H", payload[:2])[0] == 1008
        assert payload[2:] == b"token expired"
        assert exp - 0.05 <= closed_at <= exp + 1.0


def test_websockets_client_with_the_subprotocol_pair(keys, db):
    """A real client library: it accepts the chosen "bearer", gets the notification, and sees the 1008 close."""
    import asyncio
    import websockets

    channel = unique("orders_ws")
    with TolvaneServer(env={"TL_JWTSECRET": "@" + keys.secret_file, "TL_JWTLEEWAY": "0s"}) as s:
        token = jwt.encode(claims(exp=time.time() + 3, aud=None, iss=None, channels=["orders_ws*"]), SECRET,
                           algorithm="HS256")
        GIVEN.append(token)

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/listen/%s" % (s.port, channel),
                                          subprotocols=["bearer", token]) as ws:
                assert ws.subprotocol == "bearer"
                for _ in range(100):  # until the channel listens
                    notify(db, channel, "hello")
                    try:
                        assert await asyncio.wait_for(ws.recv(), 0.1) == "hello"
                        break
                    except asyncio.TimeoutError:
                        pass
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    while True:
                        await asyncio.wait_for(ws.recv(), 10)
                return closed.value

        closed = asyncio.run(run())
        assert closed.rcvd.code == 1008 and closed.rcvd.reason == "token expired"


def test_key_rotation_on_sighup(keys):
    path = keys.write("rotating.pem", public_pem(keys.rsa))
    old = jwt.encode(claims(aud=None, iss=None), keys.rsa, algorithm="RS256")
    new = jwt.encode(claims(aud=None, iss=None), keys.rsa_other, algorithm="RS256")
    GIVEN.extend([old, new])
    with TolvaneServer(env={"TL_JWTKEYFILE": path}) as s:
        assert status_of(s, "orders", bearer(old)).status == 101
        assert status_of(s, "orders", bearer(new)).status == 401
        keys.write("rotating.pem", public_pem(keys.rsa_other))
        s.proc.send_signal(signal.SIGHUP)
        s.wait_for_log("token keys reloaded")
        assert status_of(s, "orders", bearer(new)).status == 101
        assert status_of(s, "orders", bearer(old)).status == 401  # the cache went with the old keys

        keys.write("rotating.pem", b"-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n")
        s.proc.send_signal(signal.SIGHUP)
        line = s.wait_for_log("cannot reload the token keys")
        assert "level=warning" in line
        assert status_of(s, "orders", bearer(new)).status == 101  # the keys in use stay
        assert s.proc.poll() is None


def test_unreadable_key_file_is_fatal(keys):
    s = TolvaneServer(env={"TL_JWTKEYFILE": os.path.join(keys.dir, "missing.pem")})
    with pytest.raises(RuntimeError):
        s.start(timeout=10)
    s.proc.wait(10)
    assert s.proc.returncode == 1
    assert "level=fatal" in s.log_text() and "missing.pem" in s.log_text()


def test_sighup_without_tokens_is_logged_and_ignored():
    with TolvaneServer() as s:
        s.proc.send_signal(signal.SIGHUP)
        line = s.wait_for_log("SIGHUP received")
        assert "level=info" in line
        time.sleep(0.2)
        assert s.proc.poll() is None
        assert status_of(s, "orders").status == 101


def test_sigterm_stops_like_sigint():
    s = TolvaneServer().start()
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(10) == 0


# --- AllowedOrigins and MaxSockets ----------------------------------------------------------------

@pytest.mark.parametrize("case,origin,status", [
    ("listed origin", "https://app.example.com", 101),
    ("listed by a pattern", "http://localhost:5173", 101),
    ("no Origin header", None, 101),
    ("another site", "https://evil.example", 403),
    ("a look-alike host", "https://app.example.com.evil.example", 403),
])
def test_allowed_origins(case, origin, status):
    with TolvaneServer(env={"TL_ALLOWEDORIGINS": "https://app.example.com http://localhost:*"}) as s:
        answer = status_of(s, "orders", {"Origin": origin})
        assert answer.status == status
        if status == 403:
            assert answer.body == b"origin not allowed\n"


def test_max_sockets():
    with TolvaneServer(env={"TL_MAXSOCKETS": "2"}) as s:
        held = [open_ws(s, "orders")[1], open_ws(s, "orders")[1]]
        started = time.monotonic()
        refusals = [status_of(s, "orders") for _ in range(30)]
        assert {a.status for a in refusals} == {503}
        assert refusals[0].body == b"too many sockets\n"
        time.sleep(1.2)
        assert status_of(s, "orders").status == 503
        elapsed = time.monotonic() - started
        time.sleep(0.2)
        warnings = [line for line in s.lines if "MaxSockets" in line]
        assert 2 <= len(warnings) <= int(elapsed) + 1, warnings  # one a second at most
        assert all("level=warning" in line for line in warnings)
        assert "more refused" in warnings[1]  # the second counts what the first second left out
        held.pop().close()
        deadline = time.monotonic() + 5
        while status_of(s, "orders").status != 101:
            assert time.monotonic() < deadline, "the closed socket's place never came back"
            time.sleep(0.05)
        for ws in held:
            ws.close()


# --- last: nothing of any token in the trace-level log --------------------------------------------

def test_zz_no_token_in_the_log(server):
    log = server.log_text()
    pieces = set()
    for token in GIVEN:
        token = token.removeprefix("Bearer ")
        for part in token.split("."):
            if len(part) >= 16:
                pieces.add(part[:64])
    assert pieces
    leaked = [p for p in pieces if p in log]
    assert not leaked, leaked
