#!/usr/bin/python3
"""Writes the token test table: tokens.tsv and the public keys in token_keys/.

Run with Debian's interpreter (python3-jwt, python3-cryptography):
    /usr/bin/python3 tests/unit/data/make_tokens.py
Every run makes new keys (the private halves are never written) and so a new table; the rows
stay the same. Tokens are made by PyJWT where it can make them; the ones it refuses to make
(alg none with a signature, HMAC keyed with a PEM text, duplicate members, broken encodings)
are put together here by hand, with Python's own hmac and base64.

Columns of tokens.tsv, tab-separated:
  case      the row's name
  keys      what the verifier is given: "secret=@FILE" (JwtSecret naming a file) and/or
            "file=FILE" (JwtKeyFile), ";"-separated, FILE relative to token_keys/
  rules     "-" for the defaults (no aud, no iss, claim "channels", leeway 30 s), or
            ";"-separated "aud=A|B", "iss=X", "claim=NAME", "leeway=SECONDS"
  now       the instant (Unix seconds) the token is judged at
  expect    "ok" or the refusal's text
  patterns  for "ok": the granted patterns as a JSON list; "-" otherwise
  expiry    for "ok": exp plus the leeway in Unix seconds, ">T" for any instant after T, or
            "-" without exp
  subject   for "ok": the sub claim, or "-"
  token     the token; "<REPEAT N TEXT>" stands for TEXT N times (for the 1 MiB token)
"""

import base64
import hashlib
import hmac
import json
import os
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils, x25519
from cryptography.x509.oid import NameOID
import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "token_keys")
NOW = 1_700_000_000
HOUR = 3600
SECRET = b"tolvane-test-secret-of-48-bytes-for-hs-256-384-5"
OTHER_SECRET = b"another-secret-that-is-long-enough-for-hs256-tests"
CHANNELS = ["orders", "tenant-42-*"]
STRICT = "aud=tolvane-test;iss=https://issuer.test"

rows = []


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def claims(**extra):
    c = {"sub": "alice", "exp": NOW + HOUR, "channels": CHANNELS}
    c.update(extra)
    return {k: v for k, v in c.items() if v is not None}


def row(case, keys, token, expect="ok", rules="-", now=NOW, patterns=None, expiry=None, subject="alice"):
    if expect == "ok":
        patterns = compact_json(CHANNELS if patterns is None else patterns)
        expiry = str(NOW + HOUR + 30) if expiry is None else expiry
    else:
        patterns, expiry, subject = "-", "-", "-"
    fields = [case, keys, rules, str(now), expect, patterns, expiry, subject, token]
    assert all("\t" not in f and "\n" not in f for f in fields), case
    rows.append(fields)


def hmac_token(header, payload, secret=SECRET, digest=hashlib.sha256):
    """A token whose header and payload are given as text, signed with HMAC by hand."""
    signing_input = b64(header) + "." + b64(payload)
    tag = hmac.new(secret, signing_input.encode(), digest).digest()
    return signing_input + "." + b64(tag)


def pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def write(name, data):
    with open(os.path.join(KEYS, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def self_signed(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tolvane test issuer")])
    start = datetime.datetime(2023, 1, 1)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=36500))
            .sign(key, hashes.SHA256()))


def jwk(key, kid, **extra):
    public = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key())) if isinstance(key, rsa.RSAPrivateKey) \
        else json.loads(jwt.algorithms.ECAlgorithm.to_jwk(key.public_key())) if isinstance(key, ec.EllipticCurvePrivateKey) \
        else json.loads(jwt.algorithms.OKPAlgorithm.to_jwk(key.public_key()))
    public["kid"] = kid
    public.update(extra)
    return public


def flip_middle(text):
    """One character in the middle of the last part changed to another of the alphabet."""
    head, _, sig = text.rpartition(".")
    i = len(sig) // 2
    return head + "." + sig[:i] + ("A" if sig[i] != "A" else "B") + sig[i + 1:]


def main():
    os.makedirs(KEYS, exist_ok=True)
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_pinned = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_enc = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec256 = ec.generate_private_key(ec.SECP256R1())
    ec256_other = ec.generate_private_key(ec.SECP256R1())
    ec384 = ec.generate_private_key(ec.SECP384R1())
    ec521 = ec.generate_private_key(ec.SECP521R1())
    ed = ed25519.Ed25519PrivateKey.generate()
    ed_other = ed25519.Ed25519PrivateKey.generate()

    # The secret's file ends in a line end, which is not part of the secret.
    write("hs_secret.txt", SECRET + b"\n")
    write("rsa.pem", pem(rsa_key))
    write("rsa_other.pem", pem(rsa_other))
    write("rsa_pkcs1.pem", rsa_key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1))
    write("rsa_cert.pem", self_signed(rsa_key).public_bytes(serialization.Encoding.PEM))
    write("ec256.pem", pem(ec256))
    write("ec384.pem", pem(ec384))
    write("ed25519.pem", pem(ed))
    write("rsa_and_ec.pem", b"# the RSA key, then the P-256 key\n" + pem(rsa_key) + pem(ec256))
    jwks = {"keys": [
        jwk(rsa_key, "rsa-1", use="sig"),
        jwk(ec256, "ec-1"),
        jwk(ec384, "ec384-1"),
        jwk(ed, "ed-1"),
        jwk(rsa_pinned, "ps-only", alg="PS256"),
        jwk(rsa_enc, "enc-1", use="enc", alg="RSA-OAEP"),
        {"kty": "OKP", "crv": "X25519", "kid": "x-1",
         "x": b64(x25519.X25519PrivateKey.generate().public_key().public_bytes(
             serialization.Encoding.Raw, serialization.PublicFormat.Raw))},
    ]}
    write("jwks.json", json.dumps(jwks, indent=2) + "\n")

    sec, rsa_pem, ecp, edp, ks = "secret=@hs_secret.txt", "file=rsa.pem", "file=ec256.pem", "file=ed25519.pem", "file=jwks.json"

    # Each algorithm family, valid.
    for alg in ("HS256", "HS384", "HS512"):
        row(f"{alg} valid", sec, jwt.encode(claims(), SECRET, algorithm=alg))
    for alg in ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512"):
        row(f"{alg} valid", rsa_pem, jwt.encode(claims(), rsa_key, algorithm=alg))
    row("ES256 valid", ecp, jwt.encode(claims(), ec256, algorithm="ES256"))
    row("ES384 valid", "file=ec384.pem", jwt.encode(claims(), ec384, algorithm="ES384"))
    row("EdDSA valid", edp, jwt.encode(claims(), ed, algorithm="EdDSA"))
    row("RS256 valid, PKCS#1 PEM", "file=rsa_pkcs1.pem", jwt.encode(claims(), rsa_key, algorithm="RS256"))
    row("RS256 valid, certificate PEM", "file=rsa_cert.pem", jwt.encode(claims(), rsa_key, algorithm="RS256"))
    row("ES256 valid, second key of a two-key PEM", "file=rsa_and_ec.pem", jwt.encode(claims(), ec256, algorithm="ES256"))
    row("RS256 valid, a kid against a PEM key", rsa_pem,
        jwt.encode(claims(), rsa_key, algorithm="RS256", headers={"kid": "any"}))
    row("RS256 valid, the other RSA key", "file=rsa_other.pem", jwt.encode(claims(), rsa_other, algorithm="RS256"))
    row("HS256 valid, secret and key file", f"{sec};{rsa_pem}", jwt.encode(claims(), SECRET, algorithm="HS256"))
    row("valid without exp", sec, jwt.encode(claims(exp=None), SECRET, algorithm="HS256"), expiry="-")
    row("valid without sub", sec, jwt.encode(claims(sub=None), SECRET, algorithm="HS256"), subject="-")
    row("valid with an empty channels list", sec, jwt.encode(claims(channels=[]), SECRET, algorithm="HS256"), patterns=[])
    unicode_channels = ["café-*", "[[:digit:]]*", "\\*literal"]
    row("valid with non-ASCII and escaped patterns", sec,
        jwt.encode(claims(channels=unicode_channels), SECRET, algorithm="HS256"), patterns=unicode_channels)
    row("valid with exp far in the future", sec, jwt.encode(claims(exp=2**53), SECRET, algorithm="HS256"),
        expiry=">4102444800")  # after 2100: the time point holds what its type can

    # Unsigned tokens and unknown algorithms.
    none_header = compact_json({"alg": "none", "typ": "JWT"})
    payload = compact_json(claims())
    row("alg none, no signature", sec, b64(none_header) + "." + b64(payload) + ".",
        "unsigned tokens (alg none) are refused")
    row("alg none with an HMAC signature", sec, hmac_token(none_header, payload),
        "unsigned tokens (alg none) are refused")
    row("alg None, capitalised", sec, hmac_token(compact_json({"alg": "None"}), payload),
        "token algorithm is not supported")
    row("ES512 not supported", "file=ec256.pem", jwt.encode(claims(), ec521, algorithm="ES512"),
        "token algorithm is not supported")

    # Algorithm confusion: the RSA key's PEM text used as an HMAC secret.
    confused = hmac_token(compact_json({"alg": "HS256", "typ": "JWT"}), payload, secret=pem(rsa_key))
    row("HS256 keyed with the RSA PEM, key file only", rsa_pem, confused, "algorithm not allowed for this key")
    row("HS256 keyed with the RSA PEM, secret and key file", f"{sec};{rsa_pem}", confused, "signature does not verify")
    # Each key type verifies only its own algorithms.
    for case, keys, signer, alg in [("ES256 token, RSA key", rsa_pem, ec256, "ES256"),
                                    ("RS256 token, EC key", ecp, rsa_key, "RS256"),
                                    ("ES384 token, P-256 key", ecp, ec384, "ES384"),
                                    ("EdDSA token, RSA key", rsa_pem, ed, "EdDSA"),
                                    ("RS256 token, HMAC secret only", sec, rsa_key, "RS256"),
                                    ("HS256 token, Ed25519 key only", edp, SECRET, "HS256")]:
        row(case, keys, jwt.encode(claims(), signer, algorithm=alg), "algorithm not allowed for this key")

    # Wrong keys and wrong paddings.
    row("HS256 wrong secret", sec, jwt.encode(claims(), OTHER_SECRET, algorithm="HS256"), "signature does not verify")
    row("HS256 keyed with the secret and its file's line end", sec,
        jwt.encode(claims(), SECRET + b"\n", algorithm="HS256"), "signature does not verify")
    row("RS256 wrong key", rsa_pem, jwt.encode(claims(), rsa_other, algorithm="RS256"), "signature does not verify")
    row("ES256 wrong key", ecp, jwt.encode(claims(), ec256_other, algorithm="ES256"), "signature does not verify")
    row("EdDSA wrong key", edp, jwt.encode(claims(), ed_other, algorithm="EdDSA"), "signature does not verify")
    ps_input = (b64(compact_json({"alg": "PS256"})) + "." + b64(payload)).encode()
    row("PKCS#1 v1.5 signature under a PS256 header", rsa_pem,
        ps_input.decode() + "." + b64(rsa_key.sign(ps_input, padding.PKCS1v15(), hashes.SHA256())),
        "signature does not verify")
    row("PS256 signature with an empty salt", rsa_pem,
        ps_input.decode() + "." + b64(rsa_key.sign(ps_input, padding.PSS(padding.MGF1(hashes.SHA256()), 0), hashes.SHA256())),
        "signature does not verify")
    es_input = (b64(compact_json({"alg": "ES256"})) + "." + b64(payload)).encode()
    row("ES256 signature in DER form", ecp, es_input.decode() + "." + b64(ec256.sign(es_input, ec.ECDSA(hashes.SHA256()))),
        "signature does not verify")
    r, s = utils.decode_dss_signature(ec256.sign(es_input, ec.ECDSA(hashes.SHA256())))
    row("ES256 signature with R and S swapped", ecp,
        es_input.decode() + "." + b64(s.to_bytes(32, "big") + r.to_bytes(32, "big")), "signature does not verify")
    attacker = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    row("RS256 signed by the key in its own jwk header", rsa_pem,
        jwt.encode(claims(), attacker, algorithm="RS256", headers={"jwk": jwk(attacker, "mine")}),
        "signature does not verify")

    # Tampering.
    hs = jwt.encode(claims(), SECRET, algorithm="HS256")
    rs = jwt.encode(claims(), rsa_key, algorithm="RS256")
    wider = b64(compact_json(claims(channels=["*"])))
    row("HS256 payload replaced", sec, hs.split(".")[0] + "." + wider + "." + hs.split(".")[2], "signature does not verify")
    row("RS256 payload replaced", rsa_pem, rs.split(".")[0] + "." + wider + "." + rs.split(".")[2],
        "signature does not verify")
    row("HS256 signature changed", sec, flip_middle(hs), "signature does not verify")
    row("ES256 signature changed", ecp, flip_middle(jwt.encode(claims(), ec256, algorithm="ES256")),
        "signature does not verify")
    cut = base64.urlsafe_b64decode(rs.split(".")[2] + "==")[:-1]
    row("RS256 signature a byte short", rsa_pem, rs.rpartition(".")[0] + "." + b64(cut), "signature does not verify")
    row("HS256 empty signature", sec, hs.rpartition(".")[0] + ".", "signature does not verify")

    # Time, with the default leeway of 30 s and with none.
    def at(**times):
        return jwt.encode(claims(**times), SECRET, algorithm="HS256")
    row("expired 10 s ago, inside the leeway", sec, at(exp=NOW - 10), expiry=str(NOW + 20))
    row("expired 30 s ago, the leeway's end", sec, at(exp=NOW - 30), "token expired")
    row("expired 31 s ago, outside the leeway", sec, at(exp=NOW - 31), "token expired")
    row("valid in 10 s, inside the leeway", sec, at(nbf=NOW + 10))
    row("valid in 30 s, the leeway's end", sec, at(nbf=NOW + 30))
    row("valid in 31 s, outside the leeway", sec, at(nbf=NOW + 31), "token not yet valid")
    row("exp now, no leeway", sec, at(exp=NOW), "token expired", rules="leeway=0")
    row("exp in 1 s, no leeway", sec, at(exp=NOW + 1), rules="leeway=0", expiry=str(NOW + 1))
    row("nbf now, no leeway", sec, at(nbf=NOW), rules="leeway=0", expiry=str(NOW + HOUR))
    row("nbf in 1 s, no leeway", sec, at(nbf=NOW + 1), "token not yet valid", rules="leeway=0")
    row("exp with a fraction, half a second left", sec, at(exp=NOW - 29.5), expiry=str(NOW) + ".5")
    row("exp as a string", sec, jwt.encode(claims(exp=str(NOW + HOUR)), SECRET, algorithm="HS256"),
        "token exp or nbf is not a number")
    row("nbf as a boolean", sec, jwt.encode(claims(nbf=True), SECRET, algorithm="HS256"),
        "token exp or nbf is not a number")

    # Audience and issuer.
    def strict(**extra):
        return jwt.encode(claims(aud="tolvane-test", iss="https://issuer.test", **extra), SECRET, algorithm="HS256")
    row("aud and iss as configured", sec, strict(), rules=STRICT)
    row("aud a list holding the accepted one", sec,
        jwt.encode(claims(aud=["other", "tolvane-test"], iss="https://issuer.test"), SECRET, algorithm="HS256"), rules=STRICT)
    row("aud one of two accepted", sec, strict(), rules="aud=first|tolvane-test")
    row("wrong aud", sec, jwt.encode(claims(aud="other", iss="https://issuer.test"), SECRET, algorithm="HS256"),
        "token audience not accepted", rules=STRICT)
    row("no aud", sec, jwt.encode(claims(iss="https://issuer.test"), SECRET, algorithm="HS256"),
        "token audience not accepted", rules=STRICT)
    row("aud list holding a number", sec,
        jwt.encode(claims(aud=["tolvane-test", 7], iss="https://issuer.test"), SECRET, algorithm="HS256"),
        "token audience not accepted", rules=STRICT)
    row("wrong iss", sec, jwt.encode(claims(aud="tolvane-test", iss="https://evil.test"), SECRET, algorithm="HS256"),
        "token issuer not accepted", rules=STRICT)
    row("no iss", sec, jwt.encode(claims(aud="tolvane-test"), SECRET, algorithm="HS256"),
        "token issuer not accepted", rules=STRICT)
    row("aud and iss not checked when not configured", sec,
        jwt.encode(claims(aud="other", iss="https://evil.test"), SECRET, algorithm="HS256"))

    # The channels claim.
    def granting(value, name="channels"):
        c = claims(channels=None)
        if value is not None:
            c[name] = value
        return jwt.encode(c, SECRET, algorithm="HS256")
    row("channels claim a string", sec, granting("orders"), "channels claim is not a list of strings")
    row("channels claim holding a number", sec, granting(["orders", 42]), "channels claim is not a list of strings")
    row("channels claim holding a list", sec, granting([["orders"]]), "channels claim is not a list of strings")
    row("channels claim an object", sec, granting({"orders": True}), "channels claim is not a list of strings")
    row("channels claim missing", sec, granting(None), "channels claim is missing")
    row("channels claim null", sec, granting([None]), "channels claim is not a list of strings")
    row("custom channels claim", sec, granting(["grant-*"], "grants"), rules="claim=grants", patterns=["grant-*"])
    row("custom claim configured, token has channels", sec, granting(CHANNELS), "channels claim is missing",
        rules="claim=grants")

    # Size: 8 KiB is the bound.
    def padded_to(length):
        for pad in range(length):
            token = jwt.encode(claims(pad="x" * pad), SECRET, algorithm="HS256")
            if len(token) >= length:
                return token
    at_bound = padded_to(8192)
    assert len(at_bound) == 8192, len(at_bound)  # the base64 of one more byte adds one or two characters
    row("8192 bytes, valid", sec, at_bound)
    over = padded_to(8193)
    row(f"{len(over)} bytes", sec, over, "token is too long")
    row("token of 1 MiB", sec, hs.split(".")[0] + ".<REPEAT 1048576 A>." + hs.split(".")[2], "token is too long")

    # Malformed encodings and JSON.
    head, body, sig = hs.split(".")
    row("two parts", sec, head + "." + body, "token is not three base64url parts")
    row("four parts", sec, hs + "." + sig, "token is not three base64url parts")
    row("padding after the signature", sec, hs + "=", "token is not three base64url parts")
    row("padded header", sec, b64(compact_json({"alg": "HS256"}) + " ") + "==." + body + "." + sig,
        "token is not three base64url parts")
    row("space inside the payload", sec, head + "." + body[:10] + " " + body[10:] + "." + sig,
        "token is not three base64url parts")
    row("space after the token", sec, hs + " ", "token is not three base64url parts")
    row("a part of 4n+1 characters", sec, head + "." + body + "A" * ((1 - len(body)) % 4) + "." + sig,
        "token is not three base64url parts")
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    last = alphabet.index(sig[-1])  # 43 characters for 32 bytes: the last one has 2 unused bits
    row("unused bits set in the last character", sec, head + "." + body + "." + sig[:-1] + alphabet[(last & ~3) | 1],
        "token is not three base64url parts")
    std = None
    for n in range(1000):
        t = jwt.encode(claims(jti=str(n)), SECRET, algorithm="HS256")
        if "-" in t or "_" in t:
            std = t.replace("-", "+").replace("_", "/")
            break
    row("standard base64 alphabet", sec, std, "token is not three base64url parts")
    row("empty header", sec, "." + body + "." + sig, "token header is not a JSON object with a string alg")
    row("header not JSON", sec, hmac_token("{alg:HS256}", payload), "token header is not a JSON object with a string alg")
    row("header a JSON list", sec, hmac_token('["HS256"]', payload), "token header is not a JSON object with a string alg")
    row("header without alg", sec, hmac_token('{"typ":"JWT"}', payload), "token header is not a JSON object with a string alg")
    row("alg a number", sec, hmac_token('{"alg":256}', payload), "token header is not a JSON object with a string alg")
    row("kid a number", sec, hmac_token('{"alg":"HS256","kid":1}', payload),
        "token header is not a JSON object with a string alg")
    row("alg named twice, HS256 then none", sec, hmac_token('{"alg":"HS256","alg":"none"}', payload),
        "token header is not a JSON object with a string alg")
    row("header not UTF-8", sec, b64(b'{"alg":"HS256","x":"\xff"}') + "." + body + "." + sig,
        "token header is not a JSON object with a string alg")
    row("header with crit", sec, hmac_token('{"alg":"HS256","crit":["exp"],"exp":1}', payload),
        "token header names critical extensions")
    row("signed payload not JSON", sec, hmac_token('{"alg":"HS256"}', "channels=orders"), "token payload is not a JSON object")
    row("signed payload a JSON list", sec, hmac_token('{"alg":"HS256"}', '["orders"]'), "token payload is not a JSON object")
    row("signed payload naming channels twice", sec,
        hmac_token('{"alg":"HS256"}', '{"channels":["orders"],"channels":["*"]}'), "token payload is not a JSON object")
    bad_utf8 = b64('{"alg":"HS256"}') + "." + b64(b'{"channels":["\xc3"]}')
    row("signed payload not UTF-8", sec,
        bad_utf8 + "." + b64(hmac.new(SECRET, bad_utf8.encode(), hashlib.sha256).digest()), "token payload is not a JSON object")
    row("unsigned payload not JSON", sec, b64('{"alg":"HS256"}') + "." + b64("channels=orders") + "." + sig,
        "signature does not verify")

    # Keys chosen by kid from a JWK Set.
    row("JWKS RS256 by kid", ks, jwt.encode(claims(), rsa_key, algorithm="RS256", headers={"kid": "rsa-1"}))
    row("JWKS ES256 by kid", ks, jwt.encode(claims(), ec256, algorithm="ES256", headers={"kid": "ec-1"}))
    row("JWKS ES384 by kid", ks, jwt.encode(claims(), ec384, algorithm="ES384", headers={"kid": "ec384-1"}))
    row("JWKS EdDSA by kid", ks, jwt.encode(claims(), ed, algorithm="EdDSA", headers={"kid": "ed-1"}))
    row("JWKS RS256 without kid", ks, jwt.encode(claims(), rsa_key, algorithm="RS256"))
    row("JWKS PS256 on the key pinned to PS256", ks,
        jwt.encode(claims(), rsa_pinned, algorithm="PS256", headers={"kid": "ps-only"}))
    row("JWKS RS256 on the key pinned to PS256", ks,
        jwt.encode(claims(), rsa_pinned, algorithm="RS256", headers={"kid": "ps-only"}), "algorithm not allowed for this key")
    row("JWKS unknown kid", ks, jwt.encode(claims(), rsa_key, algorithm="RS256", headers={"kid": "rsa-9"}),
        "no key has the token's kid")
    row("JWKS kid of the EC key on an RS256 token", ks,
        jwt.encode(claims(), rsa_key, algorithm="RS256", headers={"kid": "ec-1"}), "algorithm not allowed for this key")
    row("JWKS kid of another RSA key", ks,
        jwt.encode(claims(), rsa_key, algorithm="PS256", headers={"kid": "ps-only"}), "signature does not verify")
    row("JWKS kid of a key for encryption", ks,
        jwt.encode(claims(), rsa_enc, algorithm="RS256", headers={"kid": "enc-1"}), "no key has the token's kid")
    row("JWKS kid of a skipped X25519 key", ks,
        jwt.encode(claims(), ed, algorithm="EdDSA", headers={"kid": "x-1"}), "no key has the token's kid")

    names = [r[0] for r in rows]
    assert len(names) == len(set(names)), "row names are unique"
    with open(os.path.join(HERE, "tokens.tsv"), "w", encoding="utf-8") as f:
        f.write("# Written by make_tokens.py (python3-jwt %s); see there for the columns.\n" % jwt.__version__)
        for r in rows:
            f.write("\t".join(r) + "\n")
    print(f"{len(rows)} rows", file=sys.stderr)


if __name__ == "__main__":
    main()
