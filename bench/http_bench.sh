#!/usr/bin/env bash
# HTTP throughput of a fresh tolvane: wrk against the index page and a 404, one line each.
#   bench/http_bench.sh                 e.g. DURATION=20 CONNECTIONS=256 bench/http_bench.sh
# Environment:
#   TOLVANE_BIN   server binary (default build/tolvane)
#   DURATION      seconds per run (default 10)
#   CONNECTIONS   open connections, kept alive (default 128)
#   THREADS       wrk threads (default: half the CPUs, at least 1)
#   SERVER_CPUS / LOAD_CPUS   taskset CPU lists for the server and wrk (default: not pinned)
#   PG_PORT, HTTP_PORT        ports of the throwaway PostgreSQL and the server (default: free ones)
# Prints: "<target> requests/s=<n> p99=<latency> cpus=<n> connections=<n>".
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
duration=${DURATION:-10}
connections=${CONNECTIONS:-128}
cpus=$(nproc)
threads=${THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pg_port=${PG_PORT:-$(free_port)}
http_port=${HTTP_PORT:-$(free_port)}

command -v wrk >/dev/null || { echo "http_bench.sh: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$tolvane_bin" ] || { echo "http_bench.sh: no server at $tolvane_bin (build it first)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/tolvane-http-bench.XXXXXX)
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

env TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$http_port" TL_ASSETSPATH="$repo/assets" \
  $(pin "${SERVER_CPUS:-}") "$tolvane_bin" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 200); do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
  sleep 0.05
done
# The port must be ours: a server that failed to listen has ended with a fatal line by now.
sleep 0.2
kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }

run() {  # name, path
  local out
  out=$($(pin "${LOAD_CPUS:-}") wrk --latency -t "$threads" -c "$connections" -d "${duration}s" \
    "http://127.0.0.1:$http_port$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$1 requests/s=$rps p99=$p99 cpus=$cpus connections=$connections"
  if [ "$1" = index ] && grep -q "Non-2xx or 3xx responses" <<<"$out"; then echo "$out" >&2; fi
  return 0
}

run index /
run not-found /no/such/page
