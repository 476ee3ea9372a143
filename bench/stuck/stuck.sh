#!/usr/bin/env bash
# The stuck-client stream: honest sockets on one channel of about 90 kB/s, measured by tolvane-load, once
# without and once with a client that never reads (receive buffer 1 KiB) joining every 2.5 s; runs alternate
# for REPS rounds against a fresh server each.
#   bench/stuck/stuck.sh            e.g. SERVER_CPUS=2-5 LOAD_CPUS=8-11 REPS=3 bench/stuck/stuck.sh
# Environment:
#   TOLVANE_BIN   server binary (default build/tolvane)
#   LOAD_BIN      load tool (default build/bench/tolvane-load, built by bench/load/build.sh when missing)
#   PG_PORT       port of the throwaway PostgreSQL (default 25496)
#   HTTP_PORT     port of the server on 127.0.0.1 (default 27796)
#   SERVER_CPUS / LOAD_CPUS   taskset CPU lists for the server and for the clients (default: not pinned)
#   REPS (3), DURATION (60 s), SOCKETS (100 honest sockets), RATE (100 notifications/s), SIZE (900 bytes),
#   EVERY (2.5 s between stuck clients), RCVBUF (1024)
#   WORK_DIR      where the database, logs and JSON go (default a new temporary directory, kept)
# Prints one line per run and, at the end, the medians; exits non-zero when a run with attackers lost a
# notification, dropped an honest socket, or had a p99 more than 20 ms above the median without them.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
here="$repo/bench/stuck"
tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
load_bin=${LOAD_BIN:-$repo/build/bench/tolvane-load}
pg_port=${PG_PORT:-25496}
http_port=${HTTP_PORT:-27796}
reps=${REPS:-3}
duration=${DURATION:-60}
sockets=${SOCKETS:-100}
rate=${RATE:-100}
size=${SIZE:-900}
every=${EVERY:-2.5}
rcvbuf=${RCVBUF:-1024}
work=${WORK_DIR:-$(mktemp -d /tmp/tolvane-stuck.XXXXXX)}
mkdir -p "$work"
chmod 755 "$work"

[ -x "$tolvane_bin" ] || { echo "stuck.sh: no server at $tolvane_bin (build it first)" >&2; exit 1; }
[ -x "$load_bin" ] || "$repo/bench/load/build.sh" "$(dirname "$load_bin")" >&2
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
pin() { if [ -n "$1" ]; then echo "taskset -c $1"; fi; }

server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
cleanup() {
  local status=$?
  stop_server
  "$repo/scripts/pg" stop "$work/pg" >/dev/null 2>&1 || true
  exit "$status"
}
trap cleanup EXIT INT TERM

eval "$("$repo/scripts/pg" start "$work/pg" "$pg_port")"

run() {  # rep, mode (plain | attack)
  local base="$work/$2-$1"
  # shellcheck disable=SC2046
  env DATABASE_URL="$DATABASE_URL" TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$http_port" \
    $(pin "${SERVER_CPUS:-}") "$tolvane_bin" >"$base.server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break
    sleep 0.1
  done
  local joiner=
  if [ "$2" = attack ]; then
    # shellcheck disable=SC2046
    $(pin "${LOAD_CPUS:-}") /usr/bin/python3 "$here/stuck_joiner.py" --port "$http_port" --channel load0 \
      --every "$every" --duration "$duration" --rcvbuf "$rcvbuf" >"$base.joiner.json" 2>"$base.joiner.log" &
    joiner=$!
  fi
  # shellcheck disable=SC2046
  $(pin "${LOAD_CPUS:-}") "$load_bin" --port "$http_port" --pid "$server_pid" --sockets "$sockets" --channels 1 \
    --rate "$rate" --size "$size" --duration "$duration" --drain 5 --sample-ms 200 --quiet >"$base.json" \
    2>"$base.load.log" || true
  if [ -n "$joiner" ]; then wait "$joiner" || true; fi
  stop_server
  /usr/bin/python3 - "$base" "$2" "$1" <<'PY'
import json, os, sys
base, mode, rep = sys.argv[1:]
r = json.load(open(base + ".json"))
d, lat, srv = r["delivery"], r["latency_ms"], r["server"]
j = json.load(open(base + ".joiner.json")) if os.path.exists(base + ".joiner.json") else {}
row = {"mode": mode, "rep": int(rep), "p50": lat["p50"], "p99": lat["p99"], "max": lat["max"],
       "expected": d["expected"], "delivered": d["delivered"], "lost": d["lost"], "dropped": d["stable_dropped"],
       "rss_start_kib": srv["rss_start_kib"], "rss_peak_kib": srv["rss_peak_kib"], "cpu_pct": srv["cpu_pct_window"],
       "stuck_opened": j.get("opened", 0), "stuck_closed": j.get("closed_by_server", 0)}
json.dump(row, open(base + ".row.json", "w"))
print("%-6s rep %s: p50 %.2f ms  p99 %.2f ms  max %.1f ms  delivered %d/%d  dropped %d  RSS %d -> peak %d KiB  "
      "cpu %.0f%%  stuck opened %d, closed by the server %d" % (mode, rep, row["p50"], row["p99"], row["max"], row["delivered"],
      row["expected"], row["dropped"], row["rss_start_kib"], row["rss_peak_kib"], row["cpu_pct"],
      row["stuck_opened"], row["stuck_closed"]))
PY
}

echo "stuck.sh: $sockets sockets, $rate/s x $size B on one channel, ${duration}s; stuck client every ${every}s" \
  "(rcvbuf $rcvbuf); load average $(cut -d' ' -f1-3 /proc/loadavg); results in $work"
for rep in $(seq "$reps"); do
  run "$rep" plain
  run "$rep" attack
done

/usr/bin/python3 - "$work" <<'PY'
import glob, json, statistics, sys
rows = [json.load(open(f)) for f in sorted(glob.glob(sys.argv[1] + "/*.row.json"))]
med = lambda mode, k: statistics.median(r[k] for r in rows if r["mode"] == mode)
plain_p99, attack_p99 = med("plain", "p99"), med("attack", "p99")
growth = [r["rss_peak_kib"] - r["rss_start_kib"] for r in rows]
print("median p99: %.2f ms without stuck clients, %.2f ms with them (%+.2f ms); median RSS peak %d KiB without, "
      "%d KiB with" % (plain_p99, attack_p99, attack_p99 - plain_p99, med("plain", "rss_peak_kib"),
                       med("attack", "rss_peak_kib")))
bad = [r for r in rows if r["mode"] == "attack" and (r["lost"] or r["dropped"] or r["p99"] > plain_p99 + 20)]
bad += [r for r in rows if r["mode"] == "plain" and (r["lost"] or r["dropped"])]
for r in bad:
    print("FAILED: %s rep %d: lost %d, dropped %d, p99 %.2f ms" % (r["mode"], r["rep"], r["lost"], r["dropped"], r["p99"]))
sys.exit(1 if bad else 0)
PY
