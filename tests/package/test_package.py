"""The Debian package on this machine: lintian, install, the unit, the installed server with the
packaged configuration and page, reinstall over an edited conffile, remove and purge.

It installs system-wide, so it runs alone (the "package" stage of scripts/test), as root or
through sudo. TOLVANE_DEB names the package; the database comes from DATABASE_URL, as
scripts/test exports it. The tests run in file order, each on the state the one before left.
"""
import asyncio
import glob
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time
import uuid

import psycopg2
import pytest
import websockets

DEB = os.environ.get("TOLVANE_DEB", "")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
from tolvane_harness import free_port  # noqa: E402
VERSION = open(os.path.join(SOURCE, "VERSION")).read().strip()
UNIT = "/lib/systemd/system/tolvane.service"
CONFFILE = "/etc/tolvane.toml"
SUDO = [] if os.geteuid() == 0 else ["sudo", "-n"]
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

installed_files = []  # what dpkg put on the machine, for the check after the purge


def run(*args, check=True):
    out = subprocess.run([*SUDO, *args], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), out.returncode, out.stdout, out.stderr))
    return out


def package_status():
    out = run("dpkg-query", "-W", "-f=${Status}", "tolvane", check=False)
    return out.stdout.strip() if out.returncode == 0 else "unknown"


@pytest.fixture(scope="module", autouse=True)
def machine_without_tolvane():
    assert DEB and os.path.isfile(DEB), "TOLVANE_DEB must name the package (packaging/build-deb makes it)"
    assert package_status() in ("unknown", "not-installed", "unknown ok not-installed"), \
        "tolvane is installed on this machine already; this test installs and purges its own"
    yield
    run("dpkg", "--purge", "tolvane", check=False)  # whatever a failed test left


def test_file_name_carries_the_version():
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    assert os.path.basename(DEB) == "tolvane_%s_%s.deb" % (VERSION, arch)


def test_lintian_reports_no_error():
    out = subprocess.run(["lintian", "--fail-on", "error", DEB],
                         capture_output=True, text=True, timeout=300)
    print(out.stdout + out.stderr)
    assert out.returncode == 0, out.stdout + out.stderr
    assert not re.search(r"^E: ", out.stdout, re.M)


def test_install_puts_everything_in_place():
    run("dpkg", "-i", DEB)
    assert package_status() == "install ok installed"
    listed = run("dpkg-query", "-L", "tolvane").stdout.split("\n")
    installed_files.extend(p for p in listed if p and os.path.isfile(p))
    for path in ["/usr/bin/tolvane", "/usr/share/tolvane/assets/index.html", CONFFILE, UNIT,
                 "/usr/share/man/man1/tolvane.1.gz", "/usr/share/man/man5/tolvane.toml.5.gz",
                 "/usr/share/doc/tolvane/README.md", "/usr/share/doc/tolvane/copyright",
                 "/usr/share/doc/tolvane/NOTICE", "/usr/share/doc/tolvane/changelog.gz"]:
        assert path in installed_files, path
    assert CONFFILE in run("dpkg-query", "-W", "-f=${Conffiles}", "tolvane").stdout
    depends = run("dpkg-query", "-W", "-f=${Depends}", "tolvane").stdout
    assert "libpq5" in depends and "libc6" in depends  # from dpkg-shlibdeps
    version = subprocess.run(["/usr/bin/tolvane", "--version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, "tolvane %s\n" % VERSION)
    page = subprocess.run(["man", "-P", "cat", "tolvane.toml"], capture_output=True, text=True)
    assert "DbConnection" in page.stdout


def test_unit_verifies_and_is_hardened():
    out = run("systemd-analyze", "verify", UNIT, check=False)
    assert out.returncode == 0 and out.stdout + out.stderr == "", out.stdout + out.stderr
    security = run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
    score = re.search(r"Overall exposure level for tolvane\.service: ([0-9.]+) (\w+)", security.stdout)
    assert score, security.stdout + security.stderr
    print("systemd-analyze security: %s %s" % score.groups())
    assert float(score.group(1)) <= 2.0


def unit_setting(name):
    values = re.findall(r"^%s=(.*)$" % name, open(UNIT).read(), re.M)
    assert values, name
    return values[-1]


async def relay_one(port, channel, payload):
    """Subscribes a WebSocket to the channel, sends one NOTIFY on it, returns what the socket got."""
    # The server never answers a close frame (it just closes), so the client need not wait for one.
    async with websockets.connect("ws://127.0.0.1:%d/listen/%s" % (port, channel), close_timeout=0.2) as ws:
        db = psycopg2.connect(os.environ["DATABASE_URL"])
        db.autocommit = True
        with db.cursor() as cur:
            cur.execute("SELECT pg_notify(%s, %s)", (channel, payload))
        db.close()
        return await asyncio.wait_for(ws.recv(), 10)


def test_installed_server_relays_with_the_packaged_config_and_page():
    """Started as the unit starts it (its command line and directory), as an unprivileged user."""
    port = free_port()
    address = "tolvane-package-notify-" + uuid.uuid4().hex
    ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ready.bind("\0" + address)
    ready.settimeout(30)
    env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": os.environ["DATABASE_URL"], "TL_HTTPHOST": "127.0.0.1",
           "TL_HTTPPORT": str(port), "NOTIFY_SOCKET": "@" + address}
    command = NOBODY if os.geteuid() == 0 else []
    proc = subprocess.Popen([*command, *shlex.split(unit_setting("ExecStart"))], cwd=unit_setting("WorkingDirectory"),
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert ready.recv(4096).startswith(b"READY=1")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 ")
        title = re.search(rb"<title>(.*?)</title>", open("/usr/share/tolvane/assets/index.html", "rb").read())
        assert title and title.group(0) in answer  # the packaged page, not some other
        channel = "package_" + uuid.uuid4().hex[:8]
        assert asyncio.run(relay_one(port, channel, "from the package")) == "from the package"
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        ready.close()
    log = proc.stderr.read().decode()
    assert proc.returncode == 0, log
    assert 'msg="tolvane %s"' % VERSION in log.splitlines()[0]
    assert "level=warning" not in log and "level=error" not in log, log


def test_reinstall_keeps_an_edited_conffile():
    run("sh", "-c", "echo 'HttpPort = 7799  # changed here' >> %s" % CONFFILE)
    run("dpkg", "-i", DEB)
    assert "HttpPort = 7799  # changed here" in open(CONFFILE).read()


def test_remove_keeps_only_the_conffile():
    run("dpkg", "--remove", "tolvane")
    assert package_status() == "deinstall ok config-files"
    assert os.path.exists(CONFFILE)  # Debian keeps configuration until a purge
    left = [p for p in installed_files if os.path.exists(p) and p != CONFFILE]
    assert left == []


def test_purge_leaves_nothing():
    run("dpkg", "--purge", "tolvane")
    assert package_status() in ("unknown", "not-installed")
    left = [p for p in installed_files if os.path.lexists(p)]
    left += [p for p in ["/usr/share/tolvane", "/usr/share/doc/tolvane", "/etc/systemd/system/tolvane.service"]
             if os.path.lexists(p)]
    left += glob.glob("/etc/tolvane.toml*") + glob.glob("/var/lib/systemd/deb-systemd-helper-*/tolvane.service*")
    left += glob.glob("/etc/systemd/system/*.wants/tolvane.service")
    assert left == []
