# Shell helpers shared by the wrk benchmarks: a throwaway PostgreSQL and one fresh tolvane on
# 127.0.0.1, both stopped on exit. Sourced, not run; the caller sets `repo` and `bench_name` first.
#   TOLVANE_BIN   server binary (default build/tolvane)
#   THREADS       wrk threads (default: half the CPUs, at least 1)
#   SERVER_CPUS / LOAD_CPUS   taskset CPU lists for the server and wrk (default: not pinned)
#   PG_PORT, HTTP_PORT        ports of the throwaway PostgreSQL and the server (default: free ones)
# shellcheck shell=bash disable=SC2034,SC2154  # variables set here for the callers, repo set by them

tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
cpus=$(nproc)
threads=${THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pg_port=${PG_PORT:-$(free_port)}
http_port=${HTTP_PORT:-$(free_port)}

command -v wrk >/dev/null || { echo "$bench_name: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$tolvane_bin" ] || { echo "$bench_name: no server at $tolvane_bin (build it first)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d "/tmp/tolvane-$bench_name.XXXXXX")
chmod 755 "$work"
server_log=$work/server.log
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

pin() { if [ -n "$1" ]; then echo taskset -c "$1"; fi; }

# startServer [VAR=value ...]: the database, then the server with the extra environment, its
# standard error in $server_log; returns once the server accepts connections on $http_port.
startServer() {
  eval "$("$repo/scripts/pg" start "$work/pg" "$pg_port")"
  env TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$http_port" TL_ASSETSPATH="$repo/assets" "$@" \
    $(pin "${SERVER_CPUS:-}") "$tolvane_bin" 2>"$server_log" &
  server_pid=$!
  for _ in $(seq 200); do
    kill -0 "$server_pid" 2>/dev/null || { cat "$server_log" >&2; exit 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
    sleep 0.05
  done
  # The port must be ours: a server that failed to listen has ended with a fatal line by now.
  sleep 0.2
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log" >&2; exit 1; }
}
