#!/usr/bin/env bash
# Channel churn: new channels keep coming, each with one socket that stays --hold s, while notifications
# go to each channel as long as its socket listens (churn_client.py churn). Afterwards the server's
# database connections (pg_stat_activity rows with its application_name), open descriptors
# (/proc/PID/fd) and RSS (VmRSS) must come back to their baseline, read before the churn and again
# after ChannelLinger + a margin; and every socket must receive every notification sent to its channel
# after its 101 (misses are counted, those sent right at the 101 apart). Each mode gets a fresh server.
# With --burst, also: one client asks for --burst-count distinct channels at --burst-rate a second, closing
# each socket at once; RSS, descriptors and connections before, at the peak and after the linger.
#   bench/channels/churn.sh                              # smoke: 50 channels/s for 5 s, both modes
#   bench/channels/churn.sh --rate 200 --seconds 60      # the goal
#   bench/channels/churn.sh --rate 200 --seconds 60 --burst      # and 40,000 channels at 3,000/s
#   bench/channels/churn.sh --burst-only --burst-count 3000       # the burst alone, shorter
# Options: --rate R (50), --seconds S (5), --hold S (1), --modes "channel shared", --linger S (sets
#   TL_CHANNELLINGER; the server's default is 5 s), --margin S (5; the figures "after" are read linger +
#   margin s after the churn), --pool N (channel mode; default rate x (hold + linger + 5) + 4),
#   --shared-pool N (shared mode; default the server's own), --burst, --burst-only, --burst-count N (40000),
#   --burst-rate R (3000), --force (measure shared mode even when the server does not honour it), and
#   after `--` any churn_client.py option (e.g. --every 0.05 --fd-slack 4).
# Ports: PostgreSQL 26113 (PG_PORT, data in /tmp/pg-bench-churn), HTTP 27715, probe 27716.
# Environment: see lib.sh (BENCH_HARNESS, BENCH_WORK, TOLVANE_BIN, PYTHON). Needs python3-psycopg2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/channels/lib.sh
. "$here/lib.sh"

rate=50 seconds=5 hold=1 modes="channel shared" linger='' margin=5 pool='' shared_pool='' burst=0 burst_only=0
burst_count=40000 burst_rate=3000 force=0
parseOptions "rate seconds hold modes linger margin pool shared-pool burst-count burst-rate" "burst burst-only force" "$@"
churn=1
if [ "$burst_only" = 1 ]; then burst=1 churn=0; fi
settle=$("$python" -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]))' "${linger:-5}" "$margin")
pool=${pool:-$("$python" -c 'import math,sys; r,h,l=map(float,sys.argv[1:]); print(math.ceil(r*(h+l+5))+4)' \
  "$rate" "$hold" "${linger:-5}")}
pg_dir=${PG_DIR:-/tmp/pg-bench-churn${PG_PORT:+-$PG_PORT}} pg_port=${PG_PORT:-26113} http_port=${HTTP_PORT:-27715} probe_port=${PROBE_PORT:-27716}

ensureServer
ensurePython
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
out=$BENCH_WORK/.run/channels/churn-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
trap 'serverStop; pgStop "$pg_dir" "$pg_port"' EXIT
trap 'exit 130' INT TERM
need=200
for m in $modes; do
  if [ "$m" = channel ] && [ $((pool + 40)) -gt $need ]; then need=$((pool + 40)); fi
done
pgStart "$pg_dir" "$pg_port" "$need"

# runClient TAG MODE COMMAND [options]: a fresh server in MODE, the client against it, the server stopped.
runClient() {
  local tag=$1 mode=$2 cmd=$3
  shift 3
  local envs=(TL_LISTENMODE="$mode")
  [ -n "$linger" ] && envs+=(TL_CHANNELLINGER="${linger}s")
  [ "$mode" = channel ] && envs+=(TL_DBPOOLMAXCONNS="$pool")
  [ "$mode" != channel ] && [ -n "$shared_pool" ] && envs+=(TL_DBPOOLMAXCONNS="$shared_pool")
  serverStart "$out/$tag.server.log" "$http_port" "${envs[@]}"
  "$python" "$here/churn_client.py" "$cmd" --url "ws://127.0.0.1:$http_port/listen/" --dsn "$DATABASE_URL" \
    --pid "$server_pid" --app-name "$app_name" --settle "$settle" "$@" ${extra[@]+"${extra[@]}"} \
    >"$out/$tag.json" || say "$tag: the client failed (status $?)"
  serverStop
  if [ "$server_status" != 0 ]; then
    say "$tag: the server exited with status $server_status on SIGINT:" \
      "$(grep -m1 'level=fatal' "$out/$tag.server.log" || echo 'no fatal line')"
  fi
}

for mode in $modes; do
  modeUsable "$probe_port" "$mode" "$force" || continue
  pool_text=$pool
  [ "$mode" = channel ] || pool_text=${shared_pool:-"the server's default"}
  if [ "$churn" = 1 ]; then
    say "$mode mode: $rate new channels/s for ${seconds}s, each socket ${hold}s; 'after' read ${settle}s later" \
      "(pool: $pool_text)"
    runClient "churn-$mode" "$mode" churn --rate "$rate" --seconds "$seconds" --hold "$hold"
  fi
  if [ "$burst" = 1 ]; then
    say "$mode mode: burst of $burst_count distinct channels at $burst_rate/s, each socket closed at once" \
      "(pool: $pool_text)"
    runClient "burst-$mode" "$mode" burst --count "$burst_count" --rate "$burst_rate"
  fi
done
say "JSON and server logs in $out"
