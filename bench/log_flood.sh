#!/usr/bin/env bash
# How much log a flood of requests that each make the server log writes: wrk against a fresh tolvane
# on 127.0.0.1, first plain GETs of an allowed channel without the upgrade fields (each a failed
# upgrade, a warning), then GETs of a channel no pattern allows (each a refusal, an info line).
#   bench/log_flood.sh          e.g. CONNECTIONS=400 UPGRADE_SECONDS=10 REFUSED_SECONDS=5 bench/log_flood.sh
# Environment:
#   TOLVANE_BIN      server binary (default build/tolvane)
#   CONNECTIONS      open connections, kept alive (default 400)
#   UPGRADE_SECONDS  length of the failed-upgrade flood (default 10)
#   REFUSED_SECONDS  length of the refused-channel flood (default 5)
#   THREADS          wrk threads (default: half the CPUs, at least 1)
#   SERVER_CPUS / LOAD_CPUS   taskset CPU lists for the server and wrk (default: not pinned)
# Prints per flood: "<flood> requests=<n> seconds=<s> log_bytes=<n> log_lines=<n> limited_lines=<n>
# left_out=<n>", where limited_lines are the flood's own lines and left_out sums the counts that the
# "similar lines left out" lines give. Exits non-zero when a flood wrote 100 KB of log or more.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
connections=${CONNECTIONS:-400}
upgrade_seconds=${UPGRADE_SECONDS:-10}
refused_seconds=${REFUSED_SECONDS:-5}
cpus=$(nproc)
threads=${THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
limit_bytes=100000
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pg_port=$(free_port)
http_port=$(free_port)

command -v wrk >/dev/null || { echo "log_flood.sh: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$tolvane_bin" ] || { echo "log_flood.sh: no server at $tolvane_bin (build it first)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/tolvane-log-flood.XXXXXX)
chmod 755 "$work"
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$repo/scripts/pg" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$repo/scripts/pg" start "$work/pg" "$pg_port")"
pin() { if [ -n "$1" ]; then echo taskset -c "$1"; fi; }

# Only the channel "x" is allowed: /listen/x fails its upgrade, /listen/y is refused.
log=$work/server.log
env TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$http_port" TL_ASSETSPATH="$repo/assets" TL_CHANNELS=x \
  $(pin "${SERVER_CPUS:-}") "$tolvane_bin" 2>"$log" &
server_pid=$!
for _ in $(seq 200); do
  kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
  sleep 0.05
done
sleep 0.2
kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }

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
