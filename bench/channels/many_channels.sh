#!/usr/bin/env bash
# Many channels, one socket each, notifications spread uniformly over them: tolvane (A) side by side
# with the harness's Node relay (B), through the harness's fanout.sh; then whether every notification
# arrived, with no gap and no reorder, and the p99 latency.
#   bench/channels/many_channels.sh                       # 10,000 sockets x 10,000 channels, 10,000/s, shared mode
#   bench/channels/many_channels.sh --small               # 1,000 sockets on 1 channel, 1,000/s, both modes
#   bench/channels/many_channels.sh --small --channels 1000   # the same over 1,000 channels, one socket each
#   bench/channels/many_channels.sh --conns 200 --rate 200 --duration 5 --reps 1 --modes channel   # smoke
# Options: --conns N (10000), --channels K (= conns), --rate R notifications/s in total (10000),
#   --duration S (10), --reps N (3), --modes "shared channel" (shared), --small (sets conns, rate, modes and
#   the p99 goal as above, and one channel unless --channels is given), --p99 MS (the goal: 15; --small 10),
#   --pool N (channel mode: channels + 4;
#   shared mode: the server's default, 4), --no-node (tolvane alone), --force (measure shared mode even
#   when the server does not honour it), and after `--` any fanout.sh option (e.g. --server-cpus 0-3
#   --client-cpus 8-11). A mode the server does not honour is skipped with a message (see the probe in lib.sh).
# Ports: PostgreSQL 26111 (PG_PORT; data in /tmp/pg-bench-many, or /tmp/pg-bench-many-PORT when PG_PORT is set,
#   or PG_DIR), HTTP 27711 and 27712 for the probe (HTTP_PORT, PROBE_PORT).
# Environment: see lib.sh (BENCH_HARNESS, BENCH_WORK, TOLVANE_BIN).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/channels/lib.sh
. "$here/lib.sh"

conns=10000 channels='' rate=10000 duration=10 reps=3 modes=shared pool='' small=0 no_node=0 force=0 p99=''
parseOptions "conns channels rate duration reps modes pool p99" "small no-node force" "$@"
# --small is the 1,000 sockets x 1 channel x 1,000/s load of the fan-out rounds (p99 goal 10 ms).
if [ "$small" = 1 ]; then conns=1000 rate=1000 modes="channel shared" channels=${channels:-1} p99=${p99:-10}; fi
p99=${p99:-15}
channels=${channels:-$conns}
pg_dir=${PG_DIR:-/tmp/pg-bench-many${PG_PORT:+-$PG_PORT}} pg_port=${PG_PORT:-26111} http_port=${HTTP_PORT:-27711} probe_port=${PROBE_PORT:-27712}

ensureHarness
ensureServer
ensurePython
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Channel mode holds one connection per channel; the pump, the Node relay and the probe need a few more.
max_pool=4
for m in $modes; do
  if [ "$m" = channel ]; then max_pool=$((${pool:-$((channels + 4))} > max_pool ? ${pool:-$((channels + 4))} : max_pool)); fi
done
trap 'serverStop; pgStop "$pg_dir" "$pg_port"' EXIT
trap 'exit 130' INT TERM
pgStart "$pg_dir" "$pg_port" $((max_pool + 40 > 200 ? max_pool + 40 : 200))

stamp=$(date +%Y%m%d-%H%M%S)
node_cmd="NODE_PATH=$BENCH_WORK/node-relay/node_modules exec node $harness/peers/node-relay/server.js"
for mode in $modes; do
  modeUsable "$probe_port" "$mode" "$force" || continue
  env_words="TL_HTTPHOST=127.0.0.1 TL_HTTPPORT=\$PORT TL_LISTENMODE=$mode"
  if [ "$mode" = channel ]; then env_words+=" TL_DBPOOLMAXCONNS=${pool:-$((channels + 4))}"; fi
  if [ "$mode" != channel ] && [ -n "$pool" ]; then env_words+=" TL_DBPOOLMAXCONNS=$pool"; fi
  cmds=("cd $repo && $env_words exec $tolvane_bin")
  labels=tolvane-$mode
  if [ "$no_node" = 0 ]; then cmds+=("$node_cmd"); labels+=,node; fi
  out=$BENCH_WORK/.run/channels/many-$stamp-$mode
  say "$mode mode: $conns sockets on $channels channels, $rate notifications/s for ${duration}s, $reps reps ($out)"
  "$harness/fanout.sh" --conns "$conns" --channels "$channels" --rate "$rate" --duration "$duration" \
    --reps "$reps" --port "$http_port" --database-url "$DATABASE_URL" --labels "$labels" --out "$out" \
    ${extra[@]+"${extra[@]}"} -- "${cmds[@]}"
  # The goal, per server: every notification delivered, no gap, no reorder, the median p99 within --p99.
  "$python" - "$out/summary.json" "$p99" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
goal_ms = float(sys.argv[2])
for name in dict.fromkeys(r["server"] for r in runs):
    mine = [r for r in runs if r["server"] == name]
    done = [r for r in mine if "delivered_frac" in r]
    if not done:
        print("goal %-16s no finished run (%s)" % (name, "; ".join(r.get("error", "?") for r in mine)))
        continue
    lost = sum(r["lost"] for r in done)
    gaps = sum(r["gaps"] for r in done)
    reorders = sum(r["reorders"] for r in done)
    drops = sum(r["dropped"] + r["failed"] for r in done)
    p99 = sorted(r["p99_ms"] for r in done)[len(done) // 2]
    ok = lost == 0 and gaps == 0 and reorders == 0 and drops == 0 and len(done) == len(mine) and p99 <= goal_ms
    print("goal %-16s %s: %d runs, lost %d, gaps %d, reorders %d, failed/dropped sockets %d, median p99 %.2f ms "
          "(goal %g), worst delivered %.2f%%" % (name, "MET" if ok else "NOT MET", len(done), lost, gaps, reorders,
                                                drops, p99, goal_ms, 100 * min(r["delivered_frac"] for r in done)))
PY
done
