#!/usr/bin/python3
"""Client of the channel benchmarks: channel churn, a burst of distinct channels, and a listening-mode probe.

  churn_client.py churn --url ws://127.0.0.1:P/listen/ --dsn DSN --pid PID [--rate 200 --seconds 60 ...]
      Opens --rate sockets per second for --seconds, each on a channel of its own, each open --hold s.
      From its 101 on, every --every s until --tail s before its end, a notification goes to its channel
      (committed before the socket closes, plus --grace s): each one is due, and a miss is counted.
      Server RSS, descriptors and database connections are read before (after a --warmup churn and
      --settle s), at the peak, at the end of the churn and --settle s later.
  churn_client.py burst ... [--count 40000 --rate 3000]
      Opens --count sockets on distinct channels at --rate a second, closing each at once (RST); RSS,
      descriptors and connections before (after --warmup-count such sockets and --settle s), at the peak,
      at the end and --settle s later.
  churn_client.py probe --url ... --dsn DSN [--channels 6]
      Opens one socket on each of --channels channels and notifies each until it receives (or --timeout);
      prints how many channels received.
Human lines go to stderr, one JSON line to stdout. Targets must be on 127.0.0.1.
"""
import argparse
import asyncio
import collections
import json
import sys
import urllib.parse

from notify_sender import NotifySender
from server_stats import ServerStats
from ws_client import OP_CLOSE, OP_TEXT, HandshakeError, open_socket


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def target(url):
    u = urllib.parse.urlsplit(url)
    if u.scheme != "ws" or not (u.hostname or "").startswith("127."):
        sys.exit("churn_client: only ws:// URLs on 127.0.0.1 are allowed")
    return u.hostname, u.port or 80, u.path if u.path.endswith("/") else u.path + "/"


async def sleep_until(loop, at):
    delay = at - loop.time()
    if delay > 0:
        await asyncio.sleep(delay)


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


class Tally:
    """What a run of sockets saw, summed over its sockets."""

    def __init__(self):
        self.opened = self.failed_sockets = self.due = self.received = self.missed = 0
        self.missed_first = self.sockets_missing = self.extra = self.duplicates = self.reorders = 0
        self.closed_by_server = self.send_errors = 0
        self.statuses = collections.Counter()
        self.handshake_ms, self.latency_ms = [], []

    def as_dict(self):
        d = {k: v for k, v in vars(self).items() if isinstance(v, int)}
        d["statuses"] = dict(self.statuses)
        for name, values in (("handshake_ms", self.handshake_ms), ("latency_ms", self.latency_ms)):
            d[name] = {"p50": percentile(values, 0.5), "p99": percentile(values, 0.99),
                       "max": max(values) if values else None}
        return d


async def read_seqs(sock, loop, seen, tally):
    """Records (sequence, arrival time) of each text frame until the server closes the connection."""
    while True:
        op, payload = await sock.read_frame()
        if op is None or op == OP_CLOSE:
            tally.closed_by_server += 1
            return
        if op == OP_TEXT and payload.startswith(b"s="):
            seen.append((int(payload[2:]), loop.time()))


async def one_socket(a, loop, host, port, path, name, sender, tally):
    t0 = loop.time()
    try:
        sock = await open_socket(host, port, path + name, a.timeout)
    except HandshakeError as e:
        tally.failed_sockets += 1
        tally.statuses[str(e.status)] += 1
        return
    t101 = loop.time()
    tally.opened += 1
    tally.statuses["101"] += 1
    tally.handshake_ms.append(1000 * (t101 - t0))
    seen = []
    reader = asyncio.ensure_future(read_seqs(sock, loop, seen, tally))
    asked, k = [], 0
    while t101 + k * a.every <= t101 + a.hold - a.tail:
        await sleep_until(loop, t101 + k * a.every)
        asked.append((loop.time(), sender.send(name, "s=%d" % k)))
        k += 1
    await sleep_until(loop, t101 + a.hold)
    commits = await asyncio.gather(*(f for _, f in asked), return_exceptions=True)
    committed = {i for i, c in enumerate(commits) if not isinstance(c, BaseException)}
    tally.send_errors += len(asked) - len(committed)
    last = max((commits[i] for i in committed), default=t101)
    await sleep_until(loop, max(t101 + a.hold, last + a.grace))
    reader.cancel()
    sock.close()
    got = [s for s, _ in seen]
    tally.due += len(committed)
    tally.received += len(got)
    missing = committed - set(got)
    tally.missed += len(missing)
    tally.missed_first += 0 in missing
    tally.sockets_missing += bool(missing)
    tally.extra += len(set(got) - committed)
    tally.duplicates += len(got) - len(set(got))
    tally.reorders += sum(1 for x, y in zip(got, got[1:]) if y < x)
    for s, at in seen:
        if 0 <= s < len(asked):
            tally.latency_ms.append(1000 * (at - asked[s][0]))


async def churn_phase(a, loop, sender, prefix, seconds):
    host, port, path = target(a.url)
    tally, tasks = Tally(), []
    start = loop.time()
    for i in range(int(round(a.rate * seconds))):
        await sleep_until(loop, start + i / a.rate)
        tasks.append(asyncio.ensure_future(one_socket(a, loop, host, port, path, "%s%d" % (prefix, i), sender, tally)))
    await asyncio.gather(*tasks)
    return tally, loop.time() - start


def compare(base, after, a):
    """Per figure: the baseline, the value after the linger, and whether it came back (within the slack)."""
    slack = {"rss_kib": max(a.rss_slack_kib, base["rss_kib"] * a.rss_slack_pct / 100.0),
             "fds": a.fd_slack, "backends": a.backend_slack}
    return {k: {"base": base[k], "after": after[k], "back": after[k] <= base[k] + slack[k]} for k in base}


def log_stats(stats):
    for k, v in stats["phases"].items():
        log("  %-6s rss %7d KiB  fds %6d  db connections %5d" % (k, v["rss_kib"], v["fds"], v["backends"]))
    back = stats["back"]
    log("  back to baseline after %.1f s: %s" % (stats["settle_s"], ", ".join(
        "%s %s (%+d)" % (k, "yes" if v["back"] else "NO", v["after"] - v["base"]) for k, v in back.items())))


async def measured(a, body):
    """Runs body() between a baseline and an after-settle sample of the server; returns (body's result, stats)."""
    stats = ServerStats(a.pid, a.dsn, a.app_name)
    try:
        base = stats.sample()
        stats.peak = dict(base)
        stats.start()
        result = await body()
        end = stats.sample()
        await asyncio.sleep(a.settle)
        after = stats.sample()
        stats.stop()
        return result, {"phases": {"before": base, "peak": dict(stats.peak), "end": end, "after": after},
                        "settle_s": a.settle, "back": compare(base, after, a)}
    finally:
        stats.close()


async def churn(a):
    loop = asyncio.get_running_loop()
    sender = NotifySender(a.dsn, loop)
    try:
        if a.warmup > 0:
            await churn_phase(a, loop, sender, a.prefix + "warm", a.warmup)
            await asyncio.sleep(a.settle)
        (tally, took), stats = await measured(a, lambda: churn_phase(a, loop, sender, a.prefix, a.seconds))
    finally:
        sender.close()
    t = tally.as_dict()
    log("churn: %d sockets in %.1f s (%d failed %s); notifications due %d, received %d, missed %d "
        "(%d of them sent right at the 101; %d sockets short), extra %d, dup %d, reorders %d, closed by server %d" %
        (t["opened"], took, t["failed_sockets"], t["statuses"], t["due"], t["received"], t["missed"],
         t["missed_first"], t["sockets_missing"], t["extra"], t["duplicates"], t["reorders"], t["closed_by_server"]))
    log("  handshake ms p50 %s p99 %s; notification latency ms p50 %s p99 %s" % tuple(
        "-" if x is None else "%.1f" % x for x in (t["handshake_ms"]["p50"], t["handshake_ms"]["p99"],
                                                   t["latency_ms"]["p50"], t["latency_ms"]["p99"])))
    log_stats(stats)
    return {"kind": "churn", "rate": a.rate, "seconds": a.seconds, "hold": a.hold, "took_s": took,
            "sockets": t, "server": stats}


async def burst_phase(a, loop, prefix, count):
    """Opens count sockets on distinct channels at a.rate a second, each closed at once; (seconds, answers)."""
    host, port, path = target(a.url)
    statuses = collections.Counter()
    gate = asyncio.Semaphore(a.inflight)

    async def one(name):
        async with gate:
            try:
                sock = await open_socket(host, port, path + name, a.timeout)
            except HandshakeError as e:
                statuses[str(e.status)] += 1
                return
            statuses["101"] += 1
            sock.close(abort=True)

    start, tasks = loop.time(), []
    for i in range(count):
        await sleep_until(loop, start + i / a.rate)
        tasks.append(asyncio.ensure_future(one("%s%d" % (prefix, i))))
    await asyncio.gather(*tasks)
    return loop.time() - start, statuses


async def burst(a):
    loop = asyncio.get_running_loop()
    if a.warmup_count > 0:
        await burst_phase(a, loop, a.prefix + "warm", a.warmup_count)
        await asyncio.sleep(a.settle)
    (took, statuses), stats = await measured(a, lambda: burst_phase(a, loop, a.prefix, a.count))
    log("burst: %d distinct channels in %.1f s (%.0f/s), answers %s" % (a.count, took, a.count / took, dict(statuses)))
    log_stats(stats)
    return {"kind": "burst", "count": a.count, "rate": a.rate, "took_s": took, "statuses": dict(statuses),
            "server": stats}


async def probe(a):
    loop = asyncio.get_running_loop()
    host, port, path = target(a.url)
    names = ["%s%d" % (a.prefix, i) for i in range(a.channels)]
    try:
        socks = [await open_socket(host, port, path + n, a.timeout) for n in names]
    except HandshakeError as e:
        log("probe: a socket was refused: %s" % e)
        return {"kind": "probe", "channels": len(names), "receiving": 0, "error": str(e)}
    heard = set()

    async def hear(i, sock):
        while True:
            op, _ = await sock.read_frame()
            if op is None:
                return
            if op == OP_TEXT:
                heard.add(i)

    readers = [asyncio.ensure_future(hear(i, s)) for i, s in enumerate(socks)]
    sender = NotifySender(a.dsn, loop)
    deadline = loop.time() + a.timeout
    while len(heard) < len(names) and loop.time() < deadline:
        for i, n in enumerate(names):
            if i not in heard:
                sender.send(n, "probe")
        await asyncio.sleep(0.2)
    sender.close()
    for r in readers:
        r.cancel()
    for s in socks:
        s.close(abort=True)
    log("probe: %d of %d channels received" % (len(heard), len(names)))
    return {"kind": "probe", "channels": len(names), "receiving": len(heard)}


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["churn", "burst", "probe"])
    p.add_argument("--url", required=True, help="ws://127.0.0.1:PORT/listen/ (channel names are appended)")
    p.add_argument("--dsn", required=True, help="database of the server (libpq connection string)")
    p.add_argument("--pid", type=int, default=0, help="server process (churn, burst)")
    p.add_argument("--app-name", default="tolvane_bench", help="application_name of the server's connections")
    p.add_argument("--prefix", default="", help="channel name prefix (default: per command)")
    p.add_argument("--rate", type=float, default=200, help="new sockets per second (burst default 3000)")
    p.add_argument("--seconds", type=float, default=60, help="churn: how long new channels keep coming")
    p.add_argument("--warmup", type=float, default=1, help="churn: seconds of churn before the baseline")
    p.add_argument("--hold", type=float, default=1.0, help="churn: how long each socket stays open")
    p.add_argument("--every", type=float, default=0.1, help="churn: seconds between notifications per socket")
    p.add_argument("--tail", type=float, default=0.3, help="churn: no notification in the last S s of a socket")
    p.add_argument("--grace", type=float, default=0.5, help="churn: keep a socket open S s past its last commit")
    p.add_argument("--count", type=int, default=40000, help="burst: sockets (distinct channels)")
    p.add_argument("--inflight", type=int, default=256, help="burst: handshakes at once at most")
    p.add_argument("--warmup-count", type=int, default=10, help="burst: channels opened before the baseline")
    p.add_argument("--settle", type=float, default=10, help="seconds to wait before the 'after' figures")
    p.add_argument("--channels", type=int, default=6, help="probe: channels")
    p.add_argument("--timeout", type=float, default=10, help="handshake timeout; probe: time to wait")
    p.add_argument("--rss-slack-kib", type=int, default=4096, help="RSS counts as back within this ...")
    p.add_argument("--rss-slack-pct", type=float, default=5, help="... or this percentage of the baseline")
    p.add_argument("--fd-slack", type=int, default=2, help="descriptors count as back within this")
    p.add_argument("--backend-slack", type=int, default=0, help="database connections count as back within this")
    a = p.parse_args(argv)
    if a.command != "probe" and a.pid <= 0:
        p.error("--pid is needed for churn and burst")
    if a.command == "burst" and "--rate" not in argv:
        a.rate = 3000
    a.prefix = a.prefix or {"churn": "churn", "burst": "burst", "probe": "probe"}[a.command]
    return a


def main():
    a = parse(sys.argv[1:])
    result = asyncio.run({"churn": churn, "burst": burst, "probe": probe}[a.command](a))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
