#!/usr/bin/env bash
# Idle CPU and memory per socket with and without CloseHandshake, in alternating runs.
#   bench/ping_cpu.sh [--pairs N] [--sockets N] [--duration S]
# Each run starts a fresh server and PostgreSQL (bench/run_load.sh), opens the sockets with
# clients that answer every ping with a masked pong, holds them, and reads the server's CPU over
# the hold and its resident memory per socket. Prints one line per run and the medians with the
# on / off ratios. SERVER_CPUS and LOAD_CPUS pin the two sides, as for run_load.sh.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=3 sockets=10000 duration=40
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "ping_cpu.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((i = 1; i <= pairs; i++)); do
  for mode in off on; do
    env_words=""
    [ "$mode" = on ] && env_words="TL_CLOSEHANDSHAKE=true"
    line=$(SERVER_ENV="${SERVER_ENV:-} $env_words" "$repo/bench/run_load.sh" --idle --sockets "$sockets" \
      --duration "$duration" --pong --threads 2 --quiet 2>/dev/null | tail -n 1)
    python3 - "$mode" "$i" "$line" >>"$out" <<'PY'
import json, sys
mode, run, line = sys.argv[1], sys.argv[2], sys.argv[3]
j = json.loads(line)
s = j["server"]
print(mode, run, s["cpu_pct_window"], s["rss_per_socket_bytes"])
PY
    tail -n 1 "$out" >&2
  done
done
python3 - "$out" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def med(mode, col):
    return statistics.median(float(r[col]) for r in rows if r[0] == mode)
print("mode  run  cpu%_of_a_core  bytes_per_socket")
for r in rows:
    print(f"{r[0]:4}  {r[1]:>3}  {float(r[2]):14.2f}  {float(r[3]):16.0f}")
pairs = {}
for r in rows:
    pairs.setdefault(r[1], {})[r[0]] = float(r[2])
ratios = [p["on"] / p["off"] for p in pairs.values() if "on" in p and "off" in p and p["off"] > 0]
print(f"median cpu: off {med('off', 2):.2f}, on {med('on', 2):.2f}, on/off {med('on', 2) / med('off', 2):.3f}"
      f" (pairs: {', '.join(f'{x:.2f}' for x in ratios)})")
print(f"median bytes per socket: off {med('off', 3):.0f}, on {med('on', 3):.0f},"
      f" on/off {med('on', 3) / med('off', 3):.3f}")
PY
