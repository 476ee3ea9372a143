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
bench_name=http-bench
duration=${DURATION:-10}
connections=${CONNECTIONS:-128}
# shellcheck source=bench/wrk_server.sh
. "$repo/bench/wrk_server.sh"
startServer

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
