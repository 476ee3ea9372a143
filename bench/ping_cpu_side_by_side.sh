#!/usr/bin/env bash
# Idle CPU with and without CloseHandshake, the two servers run at the same time on disjoint cores,
# so that whatever else the machine does (other work, a hypervisor's steal) falls on both alike.
#   bench/ping_cpu_side_by_side.sh [--pairs N] [--sockets N] [--duration S]
# Each pair runs bench/run_load.sh twice at once (a fresh server and PostgreSQL each); the core
# sets A and B (CPUS_A / CPUS_B, server cores then load cores, default 6,7:8,9 and 10,11:12,13)
# swap between pairs, so neither setting keeps the same cores. Prints each pair and the median
# of the pairs' on / off ratios.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=4 sockets=10000 duration=40
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "ping_cpu_side_by_side.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
cpus_a=${CPUS_A:-6,7:8,9}
cpus_b=${CPUS_B:-10,11:12,13}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
one() {  # mode, cores "server:load", ports offset, output file
  local env_words="" server=${2%%:*} load=${2##*:}
  [ "$1" = on ] && env_words="TL_CLOSEHANDSHAKE=true"
  SERVER_ENV="${SERVER_ENV:-} $env_words" SERVER_CPUS=$server LOAD_CPUS=$load PG_PORT=$((25540 + $3)) \
    HTTP_PORT=$((27740 + $3)) "$repo/bench/run_load.sh" --idle --sockets "$sockets" --duration "$duration" \
    --pong --threads 2 --quiet 2>/dev/null | tail -n 1 >"$4"
}
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then off_cpus=$cpus_a on_cpus=$cpus_b; else off_cpus=$cpus_b on_cpus=$cpus_a; fi
  one off "$off_cpus" 0 "$work/off$i" &
  one on "$on_cpus" 1 "$work/on$i" &
  wait
done
python3 - "$work" "$pairs" <<'PY'
import json, statistics, sys
work, pairs = sys.argv[1], int(sys.argv[2])
ratios = []
print("pair  off cpu%  on cpu%  on/off  off B/socket  on B/socket")
for i in range(1, pairs + 1):
    off = json.loads(open(f"{work}/off{i}").read())["server"]
    on = json.loads(open(f"{work}/on{i}").read())["server"]
    r = on["cpu_pct_window"] / off["cpu_pct_window"]
    ratios.append(r)
    print(f"{i:4}  {off['cpu_pct_window']:8.2f}  {on['cpu_pct_window']:7.2f}  {r:6.3f}  "
          f"{off['rss_per_socket_bytes']:12.0f}  {on['rss_per_socket_bytes']:11.0f}")
print(f"median on/off {statistics.median(ratios):.3f} over {pairs} pairs")
PY
