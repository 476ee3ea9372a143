#!/usr/bin/env bash
# Soak run (not part of CI): 1,000 sockets over 4 channels at 500 notifications/s for ten minutes,
# a tenth of the sockets reconnecting every second and one stuck client per channel; checks that every
# socket connected for the whole run got every notification of its channel, and that the server's
# descriptors come back to where they were.
#   bench/soak.sh [extra tolvane-load options]     SOAK_SECONDS=600 by default; RESULT=path keeps the JSON
# Uses bench/run_load.sh (and so its TOLVANE_BIN, PG_PORT, HTTP_PORT, ... variables).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SOAK_SECONDS:-600}
sockets=${SOAK_SOCKETS:-1000}
result=${RESULT:-$(mktemp /tmp/tolvane-soak.XXXXXX.json)}

status=0
"$repo/bench/run_load.sh" --sockets "$sockets" --channels 4 --rate 500 --duration "$seconds" --drain 15 \
  --reconnect-fraction 0.1 --stuck-per-channel 1 --ramp 500 --check "$@" >"$result" || status=$?

/usr/bin/python3 - "$result" "$status" "$sockets" <<'PY'
import json, sys
path, status, sockets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    with open(path) as f:
        r = json.loads(f.readline())
except (OSError, ValueError) as e:
    print(f"soak: no result ({e}); tolvane-load exited {status}")
    sys.exit(1)
d, p, s = r["delivery"], r["pump"], r.get("server", {})
print(f"soak: {r['duration']:.0f} s, {r['sockets']} sockets over {r['channels']} channels, "
      f"{r['reconnecting_sockets']} reconnecting ({r.get('reconnects', 0)} reconnects in the run), "
      f"{r['stuck_sockets']} stuck")
print(f"  sent {p['sent']} notifications at {p['rate_achieved']:.1f}/s")
print(f"  always-connected sockets judged: {d['judged_sockets']}; delivered {d['delivered']} of {d['expected']} "
      f"(lost {d['lost']}, extra {d['extra']}, sockets short {d['sockets_short']}, dropped {d['stable_dropped']}); "
      f"per socket {d['per_socket_min']}..{d['per_socket_max']}")
print(f"  gaps {d['gaps']}, reorders {d['reorders']}, duplicates {d['duplicates']}")
lat = r["latency_ms"]
print(f"  latency ms p50 {lat['p50']:.2f}  p99 {lat['p99']:.2f}  max {lat['max']:.2f}")
if "stuck" in r:
    st = r["stuck"]
    print(f"  stuck sockets: {st['sockets']}; read at the end, {st['closed_by_server']} turned out closed by the server, "
          f"{st['open_at_end']} still open; {st['frames_read_when_released']} frames were waiting in them")
ok = status == 0
if s:
    print(f"  server RSS KiB: start {s['rss_start_kib']}, ready {s['rss_ready_kib']}, end {s['rss_end_kib']}, "
          f"peak {s['rss_peak_kib']}")
    print(f"  server descriptors: start {s['fds_start']}, ready {s['fds_ready']}, end {s['fds_end']}, "
          f"peak {s['fds_peak']}")
    print(f"  server CPU: {s['cpu_pct_window']:.1f}% of a core in the run, {s['cpu_s_total']:.1f} s in total")
    # Reconnects in flight at the end and stuck sockets the server still holds account for some slack.
    slack = sockets // 10 * 2 + 16
    if s["fds_end"] > s["fds_ready"] + slack:
        print(f"  FAIL: the server holds {s['fds_end'] - s['fds_ready']} more descriptors than after the ramp")
        ok = False
    if not s["alive_at_end"]:
        print("  FAIL: the server is gone")
        ok = False
if status != 0:
    print(f"  FAIL: tolvane-load exited {status} (3: a well-behaved socket missed or gained frames)")
print(f"soak: {'PASS' if ok else 'FAIL'}  (JSON in {path})")
sys.exit(0 if ok else 1)
PY
