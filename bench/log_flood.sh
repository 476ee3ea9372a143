#!/usr/bin/env bash
# How much log a flood of requests that each make the server log writes: wrk against a fresh tolvane
# on 127.0.0.1, first plain GETs of an allowed channel without the upgrade fields (each a failed
# upgrade, a warning), then GETs of a channel no pattern allows (each a refusal, an info line).
#   bench/log_flood.sh          e.g. CONNECTIONS=400 UPGRADE_SECONDS=10 REFUSED_SECONDS=5 bench/log_flood.sh
# Environment:
#   CONNECTIONS      open connections, kept alive (default 400)
#   UPGRADE_SECONDS  length of the failed-upgrade flood (default 10)
#   REFUSED_SECONDS  length of the refused-channel flood (default 5)
#   and those of bench/wrk_server.sh (TOLVANE_BIN, THREADS, SERVER_CPUS, LOAD_CPUS, PG_PORT, HTTP_PORT)
# Prints per flood: "<flood> requests=<n> seconds=<s> log_bytes=<n> log_lines=<n> limited_lines=<n>
# left_out=<n>", where limited_lines are the flood's own lines and left_out sums the counts that the
# "similar lines left out" lines give. Exits non-zero when a flood wrote 100 KB of log or more.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bench_name=log-flood
connections=${CONNECTIONS:-400}
upgrade_seconds=${UPGRADE_SECONDS:-10}
refused_seconds=${REFUSED_SECONDS:-5}
limit_bytes=100000
# shellcheck source=bench/wrk_server.sh
. "$repo/bench/wrk_server.sh"
# Only the channel "x" is allowed: /listen/x fails its upgrade, /listen/y is refused.
startServer TL_CHANNELS=x
log=$server_log

status=0
flood() {  # name, path, seconds, the text of the flood's own lines, the kind its count lines name
  local before after out requests lines limited left_out
  before=$(stat -c %s "$log")
  local skip=$((before + 1))
  out=$($(pin "${LOAD_CPUS:-}") timeout $(( $3 + 30 )) wrk -t "$threads" -c "$connections" -d "${3}s" \
    "http://127.0.0.1:$http_port$2")
  requests=$(awk '$2 == "requests" && $3 == "in" {print $1}' <<<"$out")
  # A request in a later second makes the server count what the flood's last second left out.
  sleep 1.1
  (exec 3<>"/dev/tcp/127.0.0.1/$http_port"; printf 'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$2" >&3;
   cat <&3 >/dev/null)
  sleep 0.2
  after=$(stat -c %s "$log")
  lines=$(tail -c +"$skip" "$log" | wc -l)
  limited=$(tail -c +"$skip" "$log" | grep -c -F "$4" || true)
  left_out=$(tail -c +"$skip" "$log" | sed -n "s/.*msg=\"$5: \([0-9]*\) similar lines left out.*/\1/p" |
    awk '{n += $1} END {print n + 0}')
  echo "$1 requests=$requests seconds=$3 log_bytes=$((after - before)) log_lines=$lines limited_lines=$limited left_out=$left_out"
  if [ $((after - before)) -ge "$limit_bytes" ]; then status=1; fi
}

flood failed-upgrade /listen/x "$upgrade_seconds" "web socket creation failed: websocket:" "web socket creation failed"
flood refused-channel /listen/y "$refused_seconds" "Web socket creation request invalid channel 'y'" \
  "Web socket creation request invalid channel"
kill -0 "$server_pid" 2>/dev/null || { echo "log_flood.sh: the server ended" >&2; cat "$log" >&2; exit 1; }
exit $status
