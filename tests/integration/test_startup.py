"""Start-up a new user can trust: what the configuration will really do is said at start-up, after the
documented start lines; an HttpPort that is no number is refused; scripts/run tells its steps and
stops its throwaway PostgreSQL however it is stopped."""
import glob
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from tolvane_harness import BIN, SOURCE, TolvaneServer, failed_at_start, free_port, get, wait_until

CONNECTED = "msg=\"Connected as '"


def lines_after_connected(lines):
    """The log lines after "Connected as ...", checking that the documented lines all come before it."""
    at = next(i for i, line in enumerate(lines) if CONNECTED in line)
    head = "\n".join(lines[:at])
    for documented in ("tolvane latest", "Run with --help parameter", "Serving HTTP  at", "Channels available:"):
        assert documented in head
    return lines[at + 1:]


def messages(lines, needle):
    return [line for line in lines if needle in line]


def named(rows):
    """Each row a case named after its first column."""
    return [pytest.param(*row, id=row[0]) for row in rows]


def run_until_served(env=None, args=(), cwd=None):
    """Started, accepting, then interrupted: the whole log of a normal run."""
    s = TolvaneServer(env=env, args=args, cwd=cwd).start()
    s.stop()
    assert s.proc.returncode == 0
    return s.log_text().splitlines()


@pytest.mark.parametrize(
    "name,text,expected",
    named([
        ("misspelt_key", "httport = 7800\n",
         "Configuration file key 'httport' is unknown and ignored; did you mean 'HttpPort'?"),
        ("word_of_a_key", "port = 7800\n",
         "Configuration file key 'port' is unknown and ignored; did you mean 'HttpPort'?"),
        ("unrelated_key", 'colour = "blue"\n', "Configuration file key 'colour' is unknown and ignored\""),
        ("keys_under_a_table", "[server]\nhttpport = 7800\n",
         "Configuration file key 'server' is unknown and ignored; only keys at the top level, before any table, are read"),
        ("json_by_extension", '{"chanels": ["a"]}',
         "Configuration file key 'chanels' is unknown and ignored; did you mean 'Channels'?"),
        ("known_keys_in_any_case", 'HTTPHOST = "127.0.0.1"\nchannels = ["*"]\nListenMode = "channel"\n', None),
    ]),
)
def test_unknown_configuration_key_is_warned_about(tmp_path, name, text, expected):
    path = tmp_path / ("settings.json" if name == "json_by_extension" else "settings.toml")
    path.write_text(text)
    lines = run_until_served(args=["--config", str(path)])
    new = lines_after_connected(lines)
    warned = messages(lines, "Configuration file key")
    if expected is None:
        assert warned == []
        return
    assert len(warned) == 1 and "level=warning" in warned[0] and expected in warned[0]
    assert warned[0] in new


def test_channel_patterns_that_do_not_compile_are_warned_about_at_start_up():
    lines = run_until_served(env={"TL_CHANNELS": "orders [a- [[:word:]] *"})
    warned = messages(lines_after_connected(lines), "does not compile")
    assert len(warned) == 2
    assert "level=warning" in warned[0]
    assert "Channel pattern '[a-' does not compile (unclosed '[' at character 1)" in warned[0]
    assert "Channel pattern '[[:word:]]' does not compile" in warned[1]
    assert messages(run_until_served(env={"TL_CHANNELS": "orders audit_* [[:digit:]]x"}), "does not compile") == []


@pytest.mark.parametrize(
    "name,template,reason",
    named([
        ("missing_directory", None, "open {dir}/index.html: No such file or directory"),
        ("unknown_placeholder", "<p>{{ Nope }}</p>", "parse {dir}/index.html: "),
        ("readable_template", "<p>{{ BaseURL }}</p>", None),
    ]),
)
def test_page_template_that_cannot_be_loaded_is_warned_about(tmp_path, name, template, reason):
    assets = tmp_path / "assets"
    if template is not None:
        assets.mkdir()
        (assets / "index.html").write_text(template)
    s = TolvaneServer(env={"TL_ASSETSPATH": str(assets)}).start()
    try:
        page = get(s.port, "/")
    finally:
        s.stop()
    warned = messages(lines_after_connected(s.log_text().splitlines()), "Page template")
    if reason is None:
        assert warned == [] and page.body.startswith(b"<p>ws://")
        return
    assert len(warned) == 1 and "level=warning" in warned[0]
    assert "Page template cannot be loaded, so the index page is empty: " + reason.format(dir=assets) in warned[0]
    # What a request gets is as before: the empty page.
    assert page.status == 200 and page.body == b""


def test_port_zero_names_the_port_the_system_picked():
    s = TolvaneServer(env={"TL_HTTPPORT": "0", "TL_BASEPATH": "/events"}).launch()
    try:
        line = s.wait_for_log("HttpPort is 0")
        port = int(line.split("picked port ")[1].split(":")[0])
        assert "level=info" in line
        assert f"listening on 127.0.0.1:{port}, serving HTTP at http://127.0.0.1:{port}/events/" in line
        assert get(port, "/events/").status == 200
    finally:
        s.stop()
    lines = s.log_text().splitlines()
    # The documented start line keeps the configured port.
    assert messages(lines, 'msg="Serving HTTP  at http://127.0.0.1:0/events/"')
    assert line in lines_after_connected(lines)


def test_a_configured_port_gets_no_picked_port_line():
    assert messages(run_until_served(), "HttpPort is 0") == []


@pytest.mark.parametrize(
    "name,env,file_text,shown,source",
    named([
        ("environment_with_a_trailing_blank", {"TL_HTTPPORT": "7714 "}, None, '"7714 "', "TL_HTTPPORT"),
        ("environment_not_a_number", {"TL_HTTPPORT": "abc"}, None, '"abc"', "TL_HTTPPORT"),
        ("file_text_with_a_trailing_blank", {"TL_HTTPPORT": ""}, 'HttpPort = "7714 "\n', '"7714 "',
         "the configuration file"),
        ("file_list", {"TL_HTTPPORT": ""}, "HttpPort = [7714]\n", "a list", "the configuration file"),
    ]),
)
def test_http_port_that_is_no_number_is_refused(tmp_path, name, env, file_text, shown, source):
    args = []
    if file_text is not None:
        (tmp_path / "settings.toml").write_text(file_text)
        args = ["--config", str(tmp_path / "settings.toml")]
    s = failed_at_start(args, **env)
    assert s.proc.returncode == 1
    fatal = [line for line in lines_after_connected(s.lines) if "level=fatal" in line]
    assert len(fatal) == 1
    quoted = shown.replace('"', '\\"')  # the log line escapes the quotes of the message
    assert f"HttpPort must be a port number from 0 to 65535, not {quoted} (from {source})" in fatal[0]
    assert messages(s.lines, "HttpPort is 0") == []


def test_http_port_in_another_integer_form_still_listens():
    s = TolvaneServer()
    s.env["TL_HTTPPORT"] = "%d.0" % s.port  # "7700.0" reads as 7700
    s.start()
    s.stop()
    assert s.proc.returncode == 0


# --- scripts/run ---

def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT], ids=["SIGHUP", "SIGTERM", "SIGINT"])
def test_scripts_run_tells_its_steps_and_stops_its_postgresql_on(sig):
    pgdir = tempfile.mkdtemp(prefix="tolvane-run-pg.")
    os.chmod(pgdir, 0o755)
    pgport, port = free_port(), free_port()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TL_", "PG")) and k != "DATABASE_URL"}
    env.update({"TOLVANE_BUILD": os.path.dirname(os.path.abspath(BIN)), "TOLVANE_DEV_PGDIR": pgdir,
                "TOLVANE_DEV_PGPORT": str(pgport), "TL_HTTPHOST": "127.0.0.1", "TL_HTTPPORT": str(port)})
    script = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(script.stderr), daemon=True)
    reader.start()
    try:
        wait_until(lambda: port_open(port) or script.poll() is not None, 240, what="the server of scripts/run")
        assert script.poll() is None, "".join(lines)
        assert port_open(pgport)
        script.send_signal(sig)  # to the script alone: it must stop the server and the database itself
        assert script.wait(timeout=60) == 0
        reader.join(10)
        text = "".join(lines)
        steps = ["scripts/run: checking the Debian packages", "scripts/run: building tolvane (Release) in",
                 "scripts/run: starting a throwaway PostgreSQL in " + pgdir,
                 "scripts/run: starting the server:", "scripts/run: stopping the throwaway PostgreSQL"]
        at = [text.find(step) for step in steps]
        assert -1 not in at and at == sorted(at), text
        assert not port_open(port)
        wait_until(lambda: not port_open(pgport), 10, what="the throwaway PostgreSQL to stop")
        assert not os.path.exists(os.path.join(pgdir, "data", "postmaster.pid"))
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)  # the script and its server, started in a session of their own
            script.wait(10)
        subprocess.run([os.path.join(SOURCE, "scripts", "pg"), "stop", pgdir], capture_output=True, timeout=60)
        subprocess.run(["rm", "-rf", pgdir], timeout=60)


def test_every_key_the_program_reads_is_a_known_key():
    # The unknown-key warning compares against the defaults table; a key read elsewhere but missing
    # there would be warned about as unknown while it works.
    with open(os.path.join(SOURCE, "src", "core", "config.cpp")) as f:
        table = set(re.findall(r'\{"(\w+)", DefaultKind::', f.read()))
    read = set()
    for path in glob.glob(os.path.join(SOURCE, "src", "**", "*.cpp"), recursive=True):
        with open(path) as f:
            read |= set(re.findall(r'\b(?:getString|getInt|getInt32|getStrings|lookup)\("(\w+)"\)', f.read()))
    assert "HttpPort" in table and "Channels" in read
    assert read - table == set()
