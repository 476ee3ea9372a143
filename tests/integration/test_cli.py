"""The command line, the start lines and the interrupt, against the built binary."""
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from tolvane_harness import TolvaneServer, failed_at_start

BIN = os.path.abspath(os.environ.get("TOLVANE_BIN", "build/tolvane"))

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


def started(args=(), cwd=None, **env):
    """The server, up and accepting connections (so the interrupt is being waited for)."""
    return TolvaneServer(env=env, args=args, cwd=cwd).start()


def stopped(s):
    s.stop()
    return s.proc.returncode


def test_start_lines_in_order_then_interrupt_exits_zero():
    s = started(TL_CHANNELS="orders  audit_*")
    assert stopped(s) == 0
    msgs = s.lines
    assert 'level=info msg="tolvane latest"' in msgs[0]
    assert 'msg="Run with --help parameter for commandline options"' in msgs[1]
    assert "Using database connection info from environment variable DATABASE_URL" in msgs[2]
    assert f'msg="Serving HTTP  at http://127.0.0.1:{s.port}/"' in msgs[3]
    assert 'msg="Channels available: orders, audit_*"' in msgs[4]
    assert "msg=\"Connected as '" in msgs[5]


def test_base_path_in_the_serving_line():
    s = started(TL_BASEPATH="/events")
    stopped(s)
    assert any(f'msg="Serving HTTP  at http://127.0.0.1:{s.port}/events/"' in l for l in s.lines)


def test_config_file_found_by_search_and_environment_overrides_it(tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "tolvane.toml").write_text('channels = ["a", "b"]\nbasepath = "/x"\n')
    s = started(cwd=str(tmp_path), TL_BASEPATH="/y")
    stopped(s)
    text = s.log_text()
    assert f'msg="Using config file: {tmp_path}/config/tolvane.toml"' in text
    assert 'msg="Channels available: a, b"' in text
    assert f"at http://127.0.0.1:{s.port}/y/" in text


def test_config_file_that_does_not_decode_is_fatal(tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "tolvane.json").write_text('{"httpport": 8000}')  # searched files are TOML
    s = failed_at_start(cwd=str(tmp_path))
    assert s.proc.returncode == 1
    assert any("level=fatal" in l and "Configuration file error: While parsing config:" in l for l in s.lines)


def test_missing_config_path_is_fatal(tmp_path):
    s = failed_at_start(["--config", str(tmp_path / "nope.toml")])
    assert s.proc.returncode == 1
    assert any("level=fatal" in l and "Configuration file error:" in l for l in s.lines)


def test_debug_flag_turns_on_debug_lines(tmp_path):
    s = started(["-d"], cwd=str(tmp_path))
    stopped(s)
    assert any("level=debug" in l and "tolvane" in l for l in s.lines)  # no file found, at debug


@pytest.mark.parametrize("args", [["extra", "--help"], ["--", "-h"]])
def test_words_after_the_options_are_ignored_parameters(args):
    assert stopped(started(args)) == 0


def test_second_interrupt_changes_nothing():
    s = started()
    s.proc.send_signal(signal.SIGINT)
    time.sleep(0.02)
    s.proc.send_signal(signal.SIGINT)
    assert s.proc.wait(timeout=10) == 0


def test_listen_address_in_use_is_fatal_after_the_start_lines():
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    try:
        s = failed_at_start(TL_HTTPPORT=str(blocker.getsockname()[1]))
    finally:
        blocker.close()
    assert s.proc.returncode == 1
    text = "\n".join(s.lines)
    assert "Connected as" in text
    assert text.index("Connected as") < text.index("level=fatal")
