"""Client-side faults against the real binary: clients that stop reading or vanish, socket and header
floods, descriptors exhausted, and an interrupt with many sockets open.

Counts can be lowered for small machines: TOLVANE_FLOOD_SOCKETS (default 2000) and
TOLVANE_SHUTDOWN_SOCKETS (default 1000).
"""
import os
import random
import resource
import selectors
import signal
import socket
import threading
import time

import pytest

from tolvane_harness import (unique, figure, notify, BIN, HttpConn, NotifyPump, TolvaneServer, WsFleet, binary_is_sanitized, check_stream,
                             cpu_share, get, pg_connect, proc_fd_count, proc_rss_kib, raise_open_files,
                             sequence_numbers, wait_until)

FLOOD_SOCKETS = int(os.environ.get("TOLVANE_FLOOD_SOCKETS", "2000"))
SHUTDOWN_SOCKETS = int(os.environ.get("TOLVANE_SHUTDOWN_SOCKETS", "1000"))
# Heap growth allowed over a run; an AddressSanitizer build keeps freed memory in quarantine.
RSS_SLACK_KIB = 12 * 1024


def skip_if_vptr_checked():
    """UBSan's vptr check tests whether an object's memory is readable by writing it into a pipe;
    with no descriptor free the pipe fails and the check reports a valid object as invalid (and
    aborts). Runs out of descriptors are left to builds without that check."""
    with open(BIN, "rb") as f:
        if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
            pytest.skip("UBSan's vptr check misreports objects when no descriptor is free")


def pauses(sockets, start, end, longer_than):
    """The pauses between two arrivals longer than longer_than, at any of the sockets within
    [start, end], merged where they overlap (one stall seen by several sockets is one pause);
    and the longest pause of all."""
    spans, longest = [], 0.0
    for s in sockets:
        times = [t for t, _ in s.texts if start <= t <= end]
        for a, b in zip(times, times[1:]):
            longest = max(longest, b - a)
            if b - a > longer_than:
                spans.append([a, b])
    merged = []
    for a, b in sorted(spans):
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return merged, longest


# --- slow, stuck and vanishing clients -----------------------------------------------------------


def test_stuck_clients_hold_up_no_channel(db, capsys):
    busy, quiet = unique("busy"), unique("quiet")
    with TolvaneServer() as server, WsFleet(server.port) as fleet:
        readers = fleet.open([busy] * 5)
        controls = fleet.open([quiet] * 2)
        fleet.wait_open(readers + controls)
        # About 4 MB/s on the busy channel: the system buffers a socket up to 4 MiB, so a stuck
        # client's fill within a second or so.
        with NotifyPump(pg_connect, [busy], per_second=50, padding=7900, batch=10) as pump, \
                NotifyPump(pg_connect, [quiet], per_second=50) as quiet_pump:
            fleet.wait(lambda: all(s.texts for s in readers + controls), 30, "a first notification")
            time.sleep(2.0)
            rss_start = proc_rss_kib(server.proc.pid)
            phases = {}
            closed = [0]  # sockets the server has closed so far: only stuck ones are

            def phase(name, count, vanish_after=None):
                stuck = fleet.open([busy] * count, reading=False, rcvbuf=4096)
                fleet.wait_open(stuck)
                begun = time.monotonic()
                if vanish_after is not None:
                    time.sleep(vanish_after)
                    fleet.close(stuck, reset=True)  # gone without a FIN
                closed[0] += count
                # A stuck socket's queue fills within a second or so, and the server closes it.
                wait_until(lambda: server.log_text().count("Closing idle web socket") >= closed[0], count * 5 + 30,
                           what="the server to close the %s" % name)
                all_closed = time.monotonic()
                time.sleep(2.0)  # the channel flows freely afterwards
                phases[name] = (begun, all_closed, time.monotonic(), count, stuck)

            phase("one stuck client", 1)
            phase("ten stuck clients", 10)
            # Stuck long enough to hold the channel, then gone: the reset ends the wait at once.
            phase("ten stuck clients that vanish after 2.5 s", 10, vanish_after=2.5)
            rss_peak = proc_rss_kib(server.proc.pid)
        sent = {busy: pump.sent[busy], quiet: quiet_pump.sent[quiet]}
        last = {c: max(n for n, _, ok in sent[c] if ok) for c in sent}
        fleet.wait(lambda: all(sequence_numbers(s.texts)[-1:] >= [last[s.channel]] for s in readers + controls),
                   30, "the last notifications")

        # Nothing is dropped for the readers.
        for s in readers + controls:
            check_stream(sequence_numbers(s.texts), sent[s.channel], [])
        for name, (begun, all_closed, ended, count, stuck) in phases.items():
            stalls, longest = pauses(readers, begun, ended, 1.0)
            _, quiet_longest = pauses(controls, begun, ended, 1.0)
            figure(capsys, "%s: %d stall(s) of its channel, the longest pause %.2f s; the longest pause on another "
                   "channel %.2f s; all closed %.2f s after they joined" % (name, len(stalls), longest, quiet_longest,
                                                                           all_closed - begun))
            # Each stuck socket has a queue of its own: its channel never waits on it (it used
            # to, for the 5 s write limit), and neither does another channel.
            assert quiet_longest < 1.0, "%s held up another channel" % name
            assert not stalls, "%s held up its channel: %s" % (name, stalls)
        rss_end = proc_rss_kib(server.proc.pid)
        figure(capsys, "stuck clients: server RSS %d KiB before, %d KiB at the end of the stalls, %d KiB after"
               % (rss_start, rss_peak, rss_end))
        if not binary_is_sanitized():
            assert rss_end - rss_start < RSS_SLACK_KIB
        assert server.proc.poll() is None


def test_stuck_clients_that_keep_coming_never_stall_the_channel(db, capsys):
    # A client that never reads (1 KiB receive buffer) joins every 2.5 s. At about 2 MB/s on the
    # channel each fills the system's buffers for it (a few MiB) within a second or two; had it
    # held the channel until its write limit, a new one would nearly always be holding it (at
    # 90 kB/s, as in bench/stuck, the buffers take most of a minute to fill). Each has a queue of
    # its own, so the readers never wait, and each is dropped once its queue is full.
    channel = unique("steady")
    joins, every = 6, 2.5
    with TolvaneServer() as server, WsFleet(server.port) as fleet:
        readers = fleet.open([channel] * 3)
        fleet.wait_open(readers)
        with NotifyPump(pg_connect, [channel], per_second=25, padding=7900, batch=10) as pump:
            fleet.wait(lambda: all(s.texts for s in readers), 30, "a first notification")
            begun = time.monotonic()
            stuck = []
            for _ in range(joins):
                stuck += fleet.open([channel], reading=False, rcvbuf=1024)
                time.sleep(every)
            time.sleep(4.0)  # the last one fills up and is dropped meanwhile
            ended = time.monotonic()
        last = max(n for n, _, ok in pump.sent[channel] if ok)
        fleet.wait(lambda: all(sequence_numbers(s.texts)[-1:] >= [last] for s in readers), 30,
                   "the last notifications")
        for s in readers:
            check_stream(sequence_numbers(s.texts), pump.sent[channel], [])
        stalls, longest = pauses(readers, begun, ended, 1.0)
        closed = server.log_text().count("Closing idle web socket")
        figure(capsys, "%d stuck clients joining every %.1f s on a 2 MB/s channel: %d stall(s) of the channel over "
               "1 s, the longest pause %.2f s; %d stuck clients closed" % (joins, every, len(stalls), longest, closed))
        assert not stalls, stalls  # each used to hold the channel for about 5 s
        assert closed == joins
        assert server.proc.poll() is None


@pytest.mark.parametrize("env, dropped_by", [
    # Room for 40 s at 2 MB/s: the stuck client goes when its write has made no progress for 5 s.
    ({"TL_SOCKETQUEUEBYTES": "200000000", "TL_SOCKETQUEUELENGTH": "1000000"}, "write limit"),
    # The same bytes, but room for 100 notifications: it goes as soon as those are queued.
    ({"TL_SOCKETQUEUEBYTES": "200000000", "TL_SOCKETQUEUELENGTH": "100"}, "queue"),
], ids=["large_bounds", "short_queue"])
def test_the_socket_queue_bounds_come_from_the_configuration(db, capsys, env, dropped_by):
    channel = unique("bounds")
    with TolvaneServer(env=env) as server, WsFleet(server.port) as fleet:
        reader = fleet.open([channel])
        fleet.wait_open(reader)
        with NotifyPump(pg_connect, [channel], per_second=25, padding=7900, batch=10):
            fleet.wait(lambda: reader[0].texts, 30, "a first notification")
            fleet.wait_open(fleet.open([channel], reading=False, rcvbuf=1024))
            joined = time.monotonic()
            wait_until(lambda: "Closing idle web socket" in server.log_text(), 30, what="the stuck client dropped")
            took = time.monotonic() - joined
        figure(capsys, "stuck client on a 2 MB/s channel with %s: dropped %.2f s after it joined" % (env, took))
        # Its buffers fill within a second or two; after them the queue fills in a moment.
        if dropped_by == "queue":
            assert took < 4.5
        else:
            assert took >= 5.0


# --- floods -------------------------------------------------------------------------------------


def test_socket_flood_dropped_at_random(db, capsys):
    count = min(FLOOD_SOCKETS, (raise_open_files(FLOOD_SOCKETS * 11 // 10 + 256) - 256) * 10 // 11)
    channels = [unique("flood%d" % i) for i in range(4)]
    with TolvaneServer() as server, WsFleet(server.port) as fleet:
        pid = server.proc.pid
        warm = fleet.open(channels)
        fleet.wait_open(warm)
        for c in channels:
            wait_until(lambda: notify(db, c, "warm") or fleet_has(warm, c), 30, what="channel %s listening" % c)
        fds, rss = proc_fd_count(pid), [proc_rss_kib(pid)]

        for round in range(2):  # the second round shows whether the first left anything behind
            started = time.monotonic()
            flood = fleet.open([channels[i % 4] for i in range(count)])
            # A tenth more are dropped while they open: before, during or just after the handshake.
            fleet.close(fleet.open([channels[i % 4] for i in range(count // 10)]), reset=True)
            fleet.wait_open(flood, timeout=120)
            opened = time.monotonic() - started
            peak_fds = proc_fd_count(pid)
            assert peak_fds >= fds + count
            served_everywhere(db, fleet, channels, flood, b"round %d:" % round)

            random.shuffle(flood)
            fleet.close(flood[: count // 2], reset=True)
            fleet.close(flood[count // 2:])
            dropped = time.monotonic()
            assert get(server.port, "/").status == 200
            answered = time.monotonic() - dropped
            wait_until(lambda: proc_fd_count(pid) <= fds, 60, what="the server's descriptors back to %d" % fds)
            released = time.monotonic() - dropped
            rss.append(proc_rss_kib(pid))
            figure(capsys, "flood of %d sockets (+%d dropped while opening), round %d: opened in %.2f s; descriptors "
                           "%d -> %d -> %d (back %.1f s after the drop); a request right after the drop answered in "
                           "%.3f s; RSS %d KiB after" % (count, count // 10, round + 1, opened, fds, peak_fds,
                                                         proc_fd_count(pid), released, answered, rss[-1]))
        notify(db, channels[0], "after the flood")
        fleet.wait(lambda: any(p == b"after the flood" for _, p in warm[0].texts), 20, "the first socket served")
        figure(capsys, "flood: server RSS %d KiB before, %d after one round, %d after two" % tuple(rss))
        if not binary_is_sanitized():
            # A leak of 4 KiB a socket would show; the allocator's own slack stays well under it.
            assert rss[2] - rss[1] < 8 * 1024, "the second round grew the server by %d KiB" % (rss[2] - rss[1])
        assert server.proc.poll() is None


def served_everywhere(db, fleet, channels, sockets, prefix, timeout=60):
    """Notifies every channel, again and again, until each socket has received one with prefix: a
    socket is registered with its channel just after its 101 answer, not before."""
    deadline = time.monotonic() + timeout
    for k in range(1_000_000):
        for c in channels:
            notify(db, c, (prefix + b"%d" % k).decode())
        try:
            fleet.wait(lambda: all(any(p.startswith(prefix) for _, p in s.texts) for s in sockets),
                       max(0.1, min(1.0, deadline - time.monotonic())), "every socket served")
            return
        except AssertionError:
            if time.monotonic() > deadline:
                raise


def fleet_has(sockets, channel):
    return all(s.texts for s in sockets if s.channel == channel)


def test_slow_header_connections_are_closed_after_two_seconds(capsys):
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with TolvaneServer() as server:
        sel = selectors.DefaultSelector()
        conns = {}
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.setblocking(False)
            conns[s] = {"opened": time.monotonic(), "sent": 0, "data": b"", "closed": None}
            sel.register(s, selectors.EVENT_READ)
        next_byte = time.monotonic()
        ticks, served_in = 0, None
        deadline = time.monotonic() + 20
        while any(c["closed"] is None for c in conns.values()) and time.monotonic() < deadline:
            if time.monotonic() >= next_byte:  # one byte a second on every open connection
                for s, c in conns.items():
                    if c["closed"] is None:
                        try:
                            s.send(request[c["sent"]:c["sent"] + 1])
                            c["sent"] += 1
                        except OSError:
                            pass
                next_byte += 1.0
                ticks += 1
                if ticks == 2:
                    begun = time.monotonic()
                    assert get(server.port, "/").status == 200  # others are served meanwhile
                    served_in = time.monotonic() - begun
            for key, _ in sel.select(0.05):
                c = conns[key.fileobj]
                try:
                    chunk = key.fileobj.recv(4096)
                except (ConnectionResetError, BlockingIOError):
                    chunk = b""
                if chunk:
                    c["data"] += chunk
                    continue
                c["closed"] = time.monotonic() - c["opened"]
                sel.unregister(key.fileobj)
        for s in conns:
            s.close()
        lives = sorted(c["closed"] for c in conns.values() if c["closed"] is not None)
        assert len(lives) == 200, "%d connections still open" % (200 - len(lives))
        assert all(c["data"] == b"" for c in conns.values()), "a slow connection got an answer"
        figure(capsys, "200 slow-header connections closed %.2f..%.2f s after they opened; a normal request "
                       "meanwhile answered in %.3f s" % (lives[0], lives[-1], served_in))
        assert 1.5 <= lives[0] and lives[-1] < 10.0


def test_oversized_headers_from_many_clients_get_431(capsys):
    big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
    with TolvaneServer() as server:
        rss = proc_rss_kib(server.proc.pid)
        statuses = []

        def client():
            with HttpConn(server.port, timeout=30) as conn:
                pusher = threading.Thread(target=lambda: push(conn.sock, big))
                pusher.start()
                statuses.append(conn.read_response().status)
                pusher.join()

        after = []
        # The allocator keeps what the first rounds used (each of its arenas up to a peak); a leak
        # of the header buffers would add 32 MiB with every round.
        for _ in range(4):
            threads = [threading.Thread(target=client) for _ in range(32)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert get(server.port, "/").status == 200
            after.append(proc_rss_kib(server.proc.pid))
        assert statuses == [431] * 128
        figure(capsys, "32 requests with 1 MiB headers at once, four times: all 431; RSS %d KiB before, then %s"
               % (rss, ", ".join(str(kib) for kib in after)))
        if not binary_is_sanitized():
            assert after[3] - after[1] < 16 * 1024


def push(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def test_descriptors_exhausted_then_recovered(db, capsys):
    skip_if_vptr_checked()
    limit = 256
    channel = unique("fds")
    with TolvaneServer() as server, WsFleet(server.port) as fleet:
        pid = server.proc.pid
        first = fleet.open([channel])
        fleet.wait_open(first)
        wait_until(lambda: notify(db, channel, "warm") or first[0].texts, 30, what="the channel listening")
        # The server raised its soft limit to the hard one at start-up; lower both under it.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        more = fleet.open([channel] * (limit + 64))
        server.wait_for_log("http: accept error: Too many open files", timeout=30)
        wait_until(lambda: proc_fd_count(pid) >= limit - 1, 30, what="every descriptor in use")
        share = cpu_share(pid, 1.0)
        opened = [s for s in more if s.state == "open"]
        waiting = [s for s in more if s.state in ("connecting", "handshake")]
        assert waiting, "the limit was never reached"
        assert share < 0.5, "the server spins while it cannot accept: %.0f%% of a core" % (share * 100)

        # The pressure ends: the waiting connections are accepted and answered, or closed.
        fleet.close(opened, reset=True)
        fleet.wait(lambda: all(s.state in ("open", "closed") for s in waiting), 60, "every waiting connection")
        settled = {st: sum(1 for s in waiting if s.state == st) for st in ("open", "closed")}
        fleet.close(waiting, reset=True)
        wait_until(lambda: get(server.port, "/").status == 200, 30, what="a request served")
        after = unique("fds_after")  # a new channel needs a new database connection: a descriptor
        late = fleet.open([after])
        fleet.wait_open(late)
        wait_until(lambda: notify(db, after, "back") or late[0].texts, 30, what="the new channel served")
        figure(capsys, "open files limited to %d: %d sockets opened, %d waited; CPU %.1f%% of a core while "
                       "starved; afterwards %d waiting ones answered, %d closed"
               % (limit, len(opened) + 1, len(waiting), share * 100, settled["open"], settled["closed"]))
        assert server.proc.poll() is None


def test_a_new_channel_without_a_free_descriptor_waits_instead_of_ending_the_process(db):
    skip_if_vptr_checked()
    channel = unique("nofd")
    with TolvaneServer() as server, WsFleet(server.port) as fleet:
        pid = server.proc.pid
        warm = fleet.open([unique("warm")])  # whatever the first socket and channel open lazily
        fleet.wait_open(warm)
        wait_until(lambda: notify(db, warm[0].channel, "warm") or warm[0].texts, 30, what="the first channel")
        # One descriptor left: the socket takes it, and its channel's database connection finds none.
        fds = proc_fd_count(pid)
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (fds + 1, hard))  # the soft limit only: it can go back up
        sockets = fleet.open([channel])
        fleet.wait_open(sockets)
        server.wait_for_log("Listening to channel '%s' failed: " % channel)
        assert server.proc.poll() is None
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        wait_until(lambda: notify(db, channel, "served") or sockets[0].texts, 60, what="the channel served")


# --- shutdown -----------------------------------------------------------------------------------


def test_interrupt_with_many_sockets_exits_zero_at_once(db, capsys):
    count = min(SHUTDOWN_SOCKETS, raise_open_files(SHUTDOWN_SOCKETS + 256) - 256)
    channels = [unique("stop%d" % i) for i in range(4)]
    server = TolvaneServer().start()
    try:
        with WsFleet(server.port) as fleet:
            sockets = fleet.open([channels[i % 4] for i in range(count)])
            fleet.wait_open(sockets, timeout=120)
            for c in channels:
                wait_until(lambda: notify(db, c, "hello") or fleet_has(sockets, c), 30, what="channel %s" % c)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGINT)
            status = server.proc.wait(10)
            took = time.monotonic() - started
            figure(capsys, "interrupt with %d open sockets: exit status %d after %.3f s" % (count, status, took))
            assert status == 0
            assert took < 2.0  # 100 ms after the interrupt, whatever the sockets do
            fleet.wait(lambda: all(s.state == "closed" for s in sockets), 20, "every socket closed")
            assert not any(s.close_frames for s in sockets)
    finally:
        server.stop()
