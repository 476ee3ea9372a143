#!/usr/bin/python3
"""Stuck clients that keep coming: every EVERY seconds, for DURATION seconds, opens a WebSocket on the
channel with a small receive buffer, reads the 101 answer and then never reads again. At the end it reads
what each socket holds and says how many the server had closed (seen as the end of the stream once
everything the server sent is read). Prints one JSON line.

    stuck_joiner.py --port 7700 --channel load0 [--every 2.5] [--duration 60] [--rcvbuf 1024]
"""
import argparse
import base64
import json
import os
import socket
import sys
import time


def open_stuck(host, port, path, rcvbuf):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before connect, so the window the client offers is small from the start.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect((host, port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(1)  # byte by byte: nothing of the frames after the answer is read
        if not chunk:
            raise ConnectionError("closed during the handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101 "):
        raise ConnectionError(answer.split(b"\r\n", 1)[0].decode(errors="replace"))
    return s


def closed_by_server(s, limit=10.0):
    """Reads everything the socket holds; True when the stream then ends (the server closed it)."""
    s.settimeout(0.5)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if not s.recv(1 << 20):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--channel", required=True)
    p.add_argument("--every", type=float, default=2.5)
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--rcvbuf", type=int, default=1024)
    a = p.parse_args()
    stuck, failures = [], 0
    start = time.monotonic()
    k = 0
    while True:
        due = start + k * a.every
        if due - start >= a.duration:
            break
        time.sleep(max(0.0, due - time.monotonic()))
        try:
            stuck.append(open_stuck(a.host, a.port, "/listen/" + a.channel, a.rcvbuf))
        except OSError as e:
            failures += 1
            print("stuck_joiner: %s" % e, file=sys.stderr)
        k += 1
    time.sleep(max(0.0, start + a.duration - time.monotonic()))
    closed = sum(1 for s in stuck if closed_by_server(s))
    for s in stuck:
        s.close()
    print(json.dumps({"opened": len(stuck), "failed": failures, "closed_by_server": closed}))


if __name__ == "__main__":
    main()
