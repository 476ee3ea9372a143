#!/usr/bin/env bash
# Idle CPU and memory per socket with and without CloseHandshake.
#   bench/ping_cpu.sh [--pairs N] [--sockets N] [--duration S] [--side-by-side]
# Each run starts a fresh server and PostgreSQL (bench/run_load.sh), opens the sockets with
# clients that answer every ping with a masked pong, holds them, and reads the server's CPU over
# the hold and its resident memory per socket. Prints one line per pair and the median of the
# pairs' on / off ratios.
#   default         the two runs of a pair one after the other, pinned by SERVER_CPUS / LOAD_CPUS
#   --side-by-side  the two runs of a pair at the same time on disjoint cores, so that whatever else
#                   the machine does (other work, a hypervisor's steal) falls on both alike; the core
#                   sets CPUS_A and CPUS_B ("server:load", default 6,7:8,9 and 10,11:12,13) swap
#                   between pairs
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=3 sockets=10000 duration=40 side=0
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --side-by-side) side=1; shift ;;
    *) echo "ping_cpu.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
cpus_a=${CPUS_A:-6,7:8,9}
cpus_b=${CPUS_B:-10,11:12,13}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
one() {  # mode, cores "server:load" (empty: as SERVER_CPUS / LOAD_CPUS), port offset, output file
  local env_words="" server=${SERVER_CPUS:-} load=${LOAD_CPUS:-}
  [ "$1" = on ] && env_words="TL_CLOSEHANDSHAKE=true"
  if [ -n "$2" ]; then server=${2%%:*} load=${2##*:}; fi
  SERVER_ENV="${SERVER_ENV:-} $env_words" SERVER_CPUS=$server LOAD_CPUS=$load PG_PORT=$((${PG_PORT:-25540} + $3)) \
    HTTP_PORT=$((${HTTP_PORT:-27740} + $3)) "$repo/bench/run_load.sh" --idle --sockets "$sockets" \
    --duration "$duration" --pong --threads 2 --quiet 2>/dev/null | tail -n 1 >"$4"
}
for ((i = 1; i <= pairs; i++)); do
  if ((side)); then
    if ((i % 2)); then off_cpus=$cpus_a on_cpus=$cpus_b; else off_cpus=$cpus_b on_cpus=$cpus_a; fi
    one off "$off_cpus" 0 "$work/off$i" &
    one on "$on_cpus" 1 "$work/on$i" &
    wait
  else
    one off "" 0 "$work/off$i"
    one on "" 0 "$work/on$i"
  fi
done
python3 - "$work" "$pairs" <<'PY'
import json, statistics, sys
work, pairs = sys.argv[1], int(sys.argv[2])
ratios, cpu, mem = [], {"off": [], "on": []}, {"off": [], "on": []}
print("pair  off cpu%  on cpu%  on/off  off B/socket  on B/socket")
for i in range(1, pairs + 1):
    s = {m: json.loads(open(f"{work}/{m}{i}").read())["server"] for m in ("off", "on")}
    for m in s:
        cpu[m].append(s[m]["cpu_pct_window"])
        mem[m].append(s[m]["rss_per_socket_bytes"])
    # A hold too short to show any CPU has no ratio.
    ratios.append(s["on"]["cpu_pct_window"] / s["off"]["cpu_pct_window"] if s["off"]["cpu_pct_window"] else float("nan"))
    print(f"{i:4}  {cpu['off'][-1]:8.2f}  {cpu['on'][-1]:7.2f}  {ratios[-1]:6.3f}  {mem['off'][-1]:12.0f}  "
          f"{mem['on'][-1]:11.0f}")
print(f"median on/off {statistics.median(ratios):.3f} over {pairs} pairs; median cpu off "
      f"{statistics.median(cpu['off']):.2f}, on {statistics.median(cpu['on']):.2f}; median bytes per socket off "
      f"{statistics.median(mem['off']):.0f}, on {statistics.median(mem['on']):.0f}")
PY
