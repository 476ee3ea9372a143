"""The command line, the start lines and the interrupt, against the built binary."""
import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BIN = os.environ.get("TOLVANE_BIN", "build/tolvane")

USAGE = (
    "Usage: tolvane [-dhv] [-c config.toml] [parameters ...]\n"
    " -c, --config=config.toml\n"
    "                full path to config file\n"
    " -d, --debug    log debugging information\n"
    " -h, --help     display help output\n"
    " -v, --version  display version number\n"
)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TL_")}
    env.update(extra)
    return env


def run(args, **kw):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30, **kw)


@pytest.mark.parametrize(
    "args,status,stdout,stderr_first",
    [
        (["-h"], 1, USAGE, None),
        (["--help"], 1, USAGE, None),
        (["-hv"], 1, USAGE, None),
        (["--help", "--version"], 1, USAGE, None),
        (["-v"], 0, "tolvane latest\n", None),
        (["--version"], 0, "tolvane latest\n", None),
        (["--version=true"], 0, "tolvane latest\n", None),
        (["-x"], 1, "", "unknown option: -x"),
        (["--port=1"], 1, "", "unknown option: --port"),
        (["-c"], 1, "", "missing parameter for -c"),
        (["--config"], 1, "", "missing parameter for --config"),
        (["--debug=yes"], 1, "", 'invalid value for bool --debug: "yes"'),
    ],
)
def test_options_that_end_the_process(args, status, stdout, stderr_first):
    # No database and no configuration file are needed for any of these.
    with tempfile.TemporaryDirectory() as cwd:
        r = run(args, cwd=cwd, env=clean_env(DATABASE_URL="host=192.0.2.1 connect_timeout=1"))
    assert r.returncode == status
    assert r.stdout == stdout
    if stderr_first is None:
        assert r.stderr == ""
    else:
        assert r.stderr == stderr_first + "\n" + USAGE


def test_usage_names_the_program_by_its_basename(tmp_path):
    link = tmp_path / "relay"
    link.symlink_to(Path(BIN).resolve())
    r = subprocess.run([str(link), "-h"], capture_output=True, text=True, timeout=30)
    assert r.stdout.splitlines()[0] == "Usage: relay [-dhv] [-c config.toml] [parameters ...]"


class Server:
    """The binary started in its own directory; its log lines collected from stderr."""

    def __init__(self, args=(), cwd=None, **env):
        self.cwd = cwd or tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            [BIN, *args], cwd=self.cwd, env=clean_env(**env),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for_line(self, needle, timeout=20):
        deadline = time.time() + timeout
        self.lines = getattr(self, "lines", [])
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.lines.append(line)
            if needle in line:
                return line
        raise AssertionError(f"no log line with {needle!r}; got {self.lines!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        rest = self.proc.stderr.read()
        self.lines = getattr(self, "lines", []) + rest.splitlines(keepends=True)
        return self.proc.returncode


def db_env(port=0, **extra):
    env = {"TL_HTTPHOST": "127.0.0.1", "TL_HTTPPORT": str(port)}
    if "DATABASE_URL" in os.environ:
        env["DATABASE_URL"] = os.environ["DATABASE_URL"]
    env.update(extra)
    return env


def test_start_lines_in_order_then_interrupt_exits_zero():
    s = Server(**db_env(TL_CHANNELS="orders  audit_*"))
    s.wait_for_line("Connected as")
    time.sleep(0.3)
    status = s.stop()
    msgs = [l for l in s.lines if "level=" in l]
    assert 'level=info msg="tolvane latest"' in msgs[0]
    assert 'msg="Run with --help parameter for commandline options"' in msgs[1]
    assert "Using database connection info from environment variable DATABASE_URL" in msgs[2]
    assert 'msg="Serving HTTP  at http://127.0.0.1:0/"' in msgs[3]
    assert 'msg="Channels available: orders, audit_*"' in msgs[4]
    assert "Connected as" in msgs[5]
    assert status == 0


def test_base_path_in_the_serving_line():
    s = Server(**db_env(TL_BASEPATH="/events"))
    s.wait_for_line("Connected as")
    s.stop()
    assert any('msg="Serving HTTP  at http://127.0.0.1:0/events/"' in l for l in s.lines)


def test_config_file_found_by_search_and_environment_overrides_it(tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "tolvane.toml").write_text('channels = ["a", "b"]\nbasepath = "/x"\n')
    s = Server(cwd=str(tmp_path), **db_env(TL_BASEPATH="/y"))
    s.wait_for_line("Connected as")
    s.stop()
    text = "".join(s.lines)
    assert f'msg="Using config file: {tmp_path}/config/tolvane.toml"' in text
    assert 'msg="Channels available: a, b"' in text
    assert "at http://127.0.0.1:0/y/" in text


def test_config_file_that_does_not_decode_is_fatal(tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "tolvane.json").write_text('{"httpport": 8000}')  # searched files are TOML
    s = Server(cwd=str(tmp_path), **db_env())
    assert s.stop() == 1
    assert any("level=fatal" in l and "Configuration file error: While parsing config:" in l for l in s.lines)


def test_missing_config_path_is_fatal(tmp_path):
    s = Server(["--config", str(tmp_path / "nope.toml")], **db_env())
    assert s.stop() == 1
    assert any("level=fatal" in l and "Configuration file error:" in l for l in s.lines)


def test_debug_flag_turns_on_debug_lines(tmp_path):
    s = Server(["-d"], cwd=str(tmp_path), **db_env())
    s.wait_for_line("Connected as")
    s.stop()
    assert any("level=debug" in l and "tolvane" in l for l in s.lines)  # no file found, at debug


@pytest.mark.parametrize("args", [["extra", "--help"], ["--", "-h"]])
def test_words_after_the_options_are_ignored_parameters(args):
    s = Server(args, **db_env())
    s.wait_for_line("Connected as")
    assert s.stop() == 0


def test_second_interrupt_changes_nothing():
    s = Server(**db_env())
    s.wait_for_line("Connected as")
    time.sleep(0.2)
    s.proc.send_signal(signal.SIGINT)
    time.sleep(0.02)
    s.proc.send_signal(signal.SIGINT)
    assert s.proc.wait(timeout=10) == 0


def test_listen_address_in_use_is_fatal_after_the_start_lines():
    import socket
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        s = Server(**db_env(port))
        assert s.proc.wait(timeout=20) == 1
        s.stop()
    finally:
        blocker.close()
    text = "".join(s.lines)
    assert text.index("Connected as") < text.index("level=fatal")
