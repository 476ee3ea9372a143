"""Readiness under systemd (Type=notify): READY=1 reaches NOTIFY_SOCKET only once the port is
bound and the database connected, never from a start that fails, and a broken socket never
stops the server."""
import os
import socket
import subprocess
import threading
import uuid

import pytest

from tolvane_harness import BIN, TolvaneServer, get


class NotifySocket:
    """A datagram socket in the abstract namespace, as systemd's NOTIFY_SOCKET is."""

    def __init__(self):
        self.address = "@tolvane-test-notify-" + uuid.uuid4().hex
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.address[1:])

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


@pytest.fixture
def notify_socket():
    s = NotifySocket()
    yield s
    s.close()


def launch(server):
    """Starts the binary without waiting for it to serve: the datagram is what is waited for."""
    server.proc = subprocess.Popen([BIN, *server.args], cwd=server.cwd, env=server.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    threading.Thread(target=server._collect, daemon=True).start()
    return server


def test_ready_comes_once_the_port_accepts(notify_socket):
    server = launch(TolvaneServer(env={"NOTIFY_SOCKET": notify_socket.address}))
    try:
        message = notify_socket.receive(30)
        assert message == "READY=1\nSTATUS=Serving HTTP at 127.0.0.1:%d" % server.port, server.log_text()
        socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
        server.wait_for_log("Connected as", timeout=5)
        assert get(server.port, "/").status == 200
        assert notify_socket.receive(0.5) is None  # one notification, not one per connection
    finally:
        server.stop()
    assert server.proc.returncode == 0


@pytest.mark.parametrize("case", ["port_in_use", "database_unreachable"])
def test_a_failed_start_never_says_ready(notify_socket, case):
    env = {"NOTIFY_SOCKET": notify_socket.address}
    holder = None
    if case == "port_in_use":
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        env["TL_HTTPPORT"] = str(holder.getsockname()[1])
    else:
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        env["DATABASE_URL"] = "postgres://postgres@127.0.0.1:%d/postgres?connect_timeout=2" % closed.getsockname()[1]
        closed.close()
    server = launch(TolvaneServer(env=env))
    try:
        assert server.proc.wait(30) == 1, server.log_text()
        assert notify_socket.receive(0.5) is None
        server.wait_for_log("level=fatal", timeout=5)
    finally:
        server.stop()
        if holder:
            holder.close()


def test_a_socket_nobody_listens_on_is_a_warning(tmp_path):
    missing = str(tmp_path / "no-such-notify-socket")
    with TolvaneServer(env={"NOTIFY_SOCKET": missing}) as server:
        line = server.wait_for_log("cannot notify the service manager")
        assert "level=warning" in line
        assert "at %s: sendto(): No such file or directory" % missing in line
        assert get(server.port, "/").status == 200
