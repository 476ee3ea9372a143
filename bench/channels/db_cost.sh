#!/usr/bin/env bash
# What listening costs the database: pgbench's NOTIFY transactions per second (one NOTIFY per transaction
# on a channel nobody listens to, 4 clients, a fixed duration) while 100 busy channels are listened to
#   none     by nobody (the pump's notifications go unheard),
#   bare     by one plain libpq session LISTENing on all of them (notify-pump --listen),
#   channel  by tolvane in channel mode (one pooled connection per channel, pool = channels + 4),
#   shared   by tolvane in shared mode (its default pool of 4),
# and the ratios, shared / bare above all. "Busy": in every case notify-pump sends --pump-rate
# notifications/s spread over the channels, from 1 s before pgbench until 1 s after it; in the tolvane
# cases one socket per channel (wsfan) receives them, and the delivered count shows the listening was real.
#   bench/channels/db_cost.sh                                   # 100 channels, 1000/s, 10 s, 3 reps
#   bench/channels/db_cost.sh --duration 5 --reps 1             # smoke
# Options: --channels K (100), --pump-rate R (1000), --duration S (10), --clients N (4), --reps N (3,
#   the cases alternate), --cases "none bare channel shared", --pool N (channel mode), --shared-pool N
#   (shared mode; default the server's own), --force (measure shared mode even when the server does not
#   honour it). Ports: PostgreSQL 26112 (PG_PORT; data in /tmp/pg-bench-dbcost, -PORT added when PG_PORT is set,
#   or PG_DIR), HTTP 27713, probe 27714 (HTTP_PORT, PROBE_PORT).
# Environment: see lib.sh (BENCH_HARNESS, BENCH_WORK, TOLVANE_BIN).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/channels/lib.sh
. "$here/lib.sh"

channels=100 pump_rate=1000 duration=10 clients=4 reps=3 cases="none bare channel shared" pool='' shared_pool='' force=0
parseOptions "channels pump-rate duration clients reps cases pool shared-pool" "force" "$@"
pool=${pool:-$((channels + 4))}
pg_dir=${PG_DIR:-/tmp/pg-bench-dbcost${PG_PORT:+-$PG_PORT}} pg_port=${PG_PORT:-26112} http_port=${HTTP_PORT:-27713} probe_port=${PROBE_PORT:-27714}
pgbench=$(command -v pgbench || printf '%s\n' /usr/lib/postgresql/*/bin/pgbench | sort -V | tail -n 1)
[ -x "$pgbench" ] || die "no pgbench (Debian: postgresql-client or postgresql-contrib)"

ensureHarness
ensureServer
ensurePython
work=$(mktemp -d /tmp/bench-dbcost.XXXXXX)
listener_pid='' wsfan_pid='' pump_pid=''
cleanup() {
  local p
  for p in $listener_pid $wsfan_pid $pump_pid; do kill "$p" 2>/dev/null || true; done
  serverStop
  pgStop "$pg_dir" "$pg_port"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
pgStart "$pg_dir" "$pg_port" $((pool + clients + 40 > 200 ? pool + clients + 40 : 200))
echo "NOTIFY bench_unheard;" >"$work/notify.sql"

# shared mode is measured only when the server honours it (or with --force)
run_cases=
for c in $cases; do
  if [ "$c" = shared ] && ! modeUsable "$probe_port" shared "$force"; then continue; fi
  run_cases+=" $c"
done

waitFile() {  # waitFile FILE PID SECONDS
  for _ in $(seq $(($3 * 20))); do
    [ -e "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# jsonField FILE FIELD: the field of the last JSON line of FILE, "?" when there is none.
jsonField() {
  "$python" -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])[sys.argv[2]])' "$1" "$2" \
    2>/dev/null || echo "?"
}

# oneCase CASE REP: runs one case, prints its line and adds "CASE tps" to the results.
oneCase() {
  local c=$1 rep=$2 tag=$1-r$2 listeners=0 heard=- tps
  rm -f "$work/$tag".*
  case "$c" in
    bare)
      "$BENCH_WORK/notify-pump" --listen --dsn "$DATABASE_URL" --channels "$channels" --duration $((duration + 30)) \
        --quiet 3 --ready-file "$work/$tag.ready" >"$work/$tag.listener.json" 2>"$work/$tag.listener.log" &
      listener_pid=$!
      waitFile "$work/$tag.ready" "$listener_pid" 20 || die "the bare listener did not start (see $work/$tag.listener.log)"
      listeners=1 ;;
    channel | shared)
      local envs=(TL_LISTENMODE="$c")
      [ "$c" = channel ] && envs+=(TL_DBPOOLMAXCONNS="$pool")
      [ "$c" = shared ] && [ -n "$shared_pool" ] && envs+=(TL_DBPOOLMAXCONNS="$shared_pool")
      serverStart "$work/$tag.server.log" "$http_port" "${envs[@]}"
      "$BENCH_WORK/wsfan" --url "ws://127.0.0.1:$http_port/listen/" --channels "$channels" --conns "$channels" \
        --duration $((duration + 60)) --from-zero --pid "$server_pid" --ready-file "$work/$tag.ready" \
        --stop-file "$work/$tag.stop" --drain 5 --settle 0.5 >"$work/$tag.wsfan.json" 2>"$work/$tag.wsfan.log" &
      wsfan_pid=$!
      waitFile "$work/$tag.ready" "$wsfan_pid" 30 || die "wsfan did not connect (see $work/$tag.wsfan.log)"
      sleep 1  # the LISTENs that follow the handshakes
      listeners=$(serverBackends) ;;
  esac
  "$BENCH_WORK/notify-pump" --dsn "$DATABASE_URL" --rate "$pump_rate" --channels "$channels" \
    --duration $((duration + 2)) >"$work/$tag.pump.json" 2>"$work/$tag.pump.log" &
  pump_pid=$!
  sleep 1
  "$pgbench" -n -f "$work/notify.sql" -c "$clients" -j "$clients" -T "$duration" "$DATABASE_URL" \
    >"$work/$tag.pgbench.log" 2>&1 || { cat "$work/$tag.pgbench.log" >&2; die "pgbench failed"; }
  tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' "$work/$tag.pgbench.log" | tail -n 1)
  wait "$pump_pid" || die "notify-pump failed (see $work/$tag.pump.log)"
  pump_pid=
  local sent
  sent=$(jsonField "$work/$tag.pump.json" sent)
  case "$c" in
    bare)
      wait "$listener_pid" || true
      listener_pid=
      heard=$(jsonField "$work/$tag.listener.json" received)/$sent ;;
    channel | shared)
      touch "$work/$tag.stop"
      wait "$wsfan_pid" || true
      wsfan_pid=
      heard=$(jsonField "$work/$tag.wsfan.json" text)/$sent
      serverStop ;;
  esac
  [ -n "$tps" ] || die "no tps in $work/$tag.pgbench.log"
  printf '  %-8s rep %d: %10.1f tps   listening connections %4s   delivered %s\n' "$c" "$rep" "$tps" "$listeners" "$heard"
  echo "$c $tps" >>"$results"
}

say "pgbench: $clients clients, 'NOTIFY bench_unheard' per transaction, ${duration}s; $channels busy channels at" \
  "$pump_rate notifications/s; cases:$run_cases; $reps reps"
results=$work/results
: >"$results"
for rep in $(seq 0 $((reps - 1))); do
  for c in $run_cases; do oneCase "$c" "$rep"; done
done

"$python" - "$results" <<'PY'
import statistics, sys
tps = {}
for line in open(sys.argv[1]):
    case, value = line.split()[:2]
    tps.setdefault(case, []).append(float(value))
med = {c: statistics.median(v) for c, v in tps.items()}
print("median tps: " + "   ".join("%s %.1f [%.1f..%.1f]" % (c, med[c], min(v), max(v)) for c, v in tps.items()))
for a, b in (("shared", "bare"), ("channel", "bare"), ("bare", "none"), ("shared", "none"), ("channel", "none")):
    if a in med and b in med and med[b]:
        print("ratio %-7s / %-5s %.3f" % (a, b, med[a] / med[b]))
PY
