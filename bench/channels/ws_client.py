"""A minimal asyncio WebSocket client for the channel benchmarks: handshake, frame reading, close."""
import asyncio
import base64
import hashlib
import os
import socket
import struct

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10


class HandshakeError(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status  # the HTTP status, 0 when there was none


class Socket:
    """One open client WebSocket (its handshake was answered with a valid 101)."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def read_frame(self):
        """Next frame as (opcode, payload bytes); (None, b"") when the server closed the connection."""
        try:
            head = await self.reader.readexactly(2)
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack("!H", await self.reader.readexactly(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", await self.reader.readexactly(8))[0]
            if head[1] & 0x80:  # a server never masks; read the key anyway to stay in step
                await self.reader.readexactly(4)
            return head[0] & 0x0F, await self.reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError):
            return None, b""

    def close(self, abort=False):
        """Closes with a close frame and FIN, or, with abort, at once with RST (no TIME_WAIT left behind)."""
        if abort:
            sock = self.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.writer.transport.abort()
            return
        try:
            mask = os.urandom(4)
            body = struct.pack("!H", 1000)
            self.writer.write(bytes([0x80 | OP_CLOSE, 0x80 | len(body)]) + mask +
                              bytes(b ^ mask[i % 4] for i, b in enumerate(body)))
        except (ConnectionError, RuntimeError):
            pass
        self.writer.close()


async def open_socket(host, port, path, timeout=10.0):
    """Connects and upgrades; raises HandshakeError unless the answer is a valid 101."""
    key = base64.b64encode(os.urandom(16))
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        raise HandshakeError(0, "connect: %s" % (e or "timeout"))
    writer.write(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" %
                 (path.encode(), host.encode(), port, key))
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError) as e:
        writer.transport.abort()
        raise HandshakeError(0, "no answer: %s" % type(e).__name__)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    if status != 101:
        writer.transport.abort()
        raise HandshakeError(status, lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    want = base64.b64encode(hashlib.sha1(key + _GUID).digest()).decode()
    if headers.get("sec-websocket-accept") != want:
        writer.transport.abort()
        raise HandshakeError(101, "bad Sec-WebSocket-Accept")
    return Socket(reader, writer)
