#!/usr/bin/env bash
# Many channels, one socket each, notifications spread uniformly over them: tolvane (A) side by side
# with the harness's Node relay (B), through the harness's fanout.sh; then whether every notification
# arrived, with no gap and no reorder, and the p99 latency.
#   bench/channels/many_channels.sh                       # 10,000 sockets x 10,000 channels, 10,000/s, shared mode
#   bench/channels/many_channels.sh --small               # 1,000 sockets x 1,000 channels, 1,000/s, both modes
#   bench/channels/many_channels.sh --conns 200 --rate 200 --duration 5 --reps 1 --modes channel   # smoke
# Options: --conns N (10000), --channels K (= conns), --rate R notifications/s in total (10000),
#   --duration S (10), --reps N (3), --modes "shared channel" (shared), --small (sets conns, rate and modes
#   as above, over the other options), --pool N (channel mode: channels + 4;
#   shared mode: the server's default, 4), --no-node (tolvane alone), --force (measure shared mode even
#   when the server does not honour it), and after `--` any fanout.sh option (e.g. --server-cpus 0-3
#   --client-cpus 8-11). A mode the server does not honour is skipped with a message (see the probe in lib.sh).
# Ports: PostgreSQL 26111 (PG_PORT, data in /tmp/pg-bench-many), HTTP 27711 and 27712 for the probe.
# Environment: see lib.sh (BENCH_HARNESS, BENCH_WORK, TOLVANE_BIN).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/channels/lib.sh
. "$here/lib.sh"

conns=10000 channels='' rate=10000 duration=10 reps=3 modes=shared pool='' small=0 no_node=0 force=0
parseOptions "conns channels rate duration reps modes pool" "small no-node force" "$@"
if [ "$small" = 1 ]; then conns=1000 rate=1000 modes="channel shared"; fi
channels=${channels:-$conns}
pg_dir=/tmp/pg-bench-many pg_port=${PG_PORT:-26111} http_port=27711 probe_port=27712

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
  # The goal, per server: every notification delivered, no gap, no reorder; and the p99 it had.
  "$python" - "$out/summary.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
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
    ok = lost == 0 and gaps == 0 and reorders == 0 and drops == 0 and len(done) == len(mine)
    print("goal %-16s %s: %d runs, lost %d, gaps %d, reorders %d, failed/dropped sockets %d, median p99 %.2f ms, "
          "worst delivered %.2f%%" % (name, "MET" if ok else "NOT MET", len(done), lost, gaps, reorders, drops, p99,
                                     100 * min(r["delivered_frac"] for r in done)))
PY
done
