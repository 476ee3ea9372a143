#!/usr/bin/env bash
# Runs tolvane-load against a fresh tolvane and a throwaway PostgreSQL, then stops both.
#   bench/run_load.sh [tolvane-load options...]       e.g. bench/run_load.sh --sockets 1000 --rate 1000
# The JSON line goes to stdout, the summary to stderr. Environment:
#   TOLVANE_BIN   server binary (default build/tolvane)
#   LOAD_BIN      load tool (default build/bench/tolvane-load, built by bench/load/build.sh when missing)
#   PG_PORT       port of the throwaway PostgreSQL (default 25490)
#   HTTP_PORT     port of the server (default 27700), on 127.0.0.1; both defaults lie below
#                 the ephemeral port range, where a client socket of the run could hold them
#   WORK_DIR      where the database and logs go (default a new temporary directory, removed at the end
#                 unless KEEP_WORK=1)
#   SERVER_CPUS / LOAD_CPUS   taskset CPU lists for the server and the tool (default: not pinned)
#   SERVER_ENV    extra VAR=value words for the server's environment (e.g. "TL_CHANNELS=load*")
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
load_bin=${LOAD_BIN:-$repo/build/bench/tolvane-load}
pg_port=${PG_PORT:-25490}
http_port=${HTTP_PORT:-27700}

[ -x "$tolvane_bin" ] || { echo "run_load.sh: no server at $tolvane_bin (build it first)" >&2; exit 1; }
if [ ! -x "$load_bin" ]; then
  "$repo/bench/load/build.sh" "$(dirname "$load_bin")" >&2
fi

# Every socket is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The server's pool must hold one listening connection per channel, plus its own first connection.
channels=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --channels) channels=${args[$((i + 1))]:-1} ;;
    --channels=*) channels=${args[$i]#--channels=} ;;
  esac
done
pool=$((channels + 4))

if [ -n "${WORK_DIR:-}" ]; then
  work=$WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/tolvane-load.XXXXXX)
  chmod 755 "$work"
fi

server_pid=
cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$repo/scripts/pg" stop "$work/pg" "$pg_port" || true
  if [ -z "${WORK_DIR:-}" ] && [ "${KEEP_WORK:-0}" != 1 ]; then rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$repo/scripts/pg" start "$work/pg" "$pg_port")"
# The throwaway database logs every statement; the pump's batches would flood that log.
if command -v psql >/dev/null; then
  psql "$DATABASE_URL" -qAt -c "ALTER SYSTEM SET log_statement = 'none'" -c "SELECT pg_reload_conf()" >/dev/null
fi

server_cmd=("$tolvane_bin")
[ -n "${SERVER_CPUS:-}" ] && server_cmd=(taskset -c "$SERVER_CPUS" "$tolvane_bin")
# shellcheck disable=SC2086
env TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$http_port" TL_DBPOOLMAXCONNS="$pool" DATABASE_URL="$DATABASE_URL" \
  ${SERVER_ENV:-} "${server_cmd[@]}" >"$work/tolvane.log" 2>&1 &
server_pid=$!

for _ in $(seq 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run_load.sh: the server exited at start-up:" >&2
    tail -n 20 "$work/tolvane.log" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
  sleep 0.1
done

load_cmd=("$load_bin")
[ -n "${LOAD_CPUS:-}" ] && load_cmd=(taskset -c "$LOAD_CPUS" "$load_bin")
status=0
"${load_cmd[@]}" --host 127.0.0.1 --port "$http_port" --pid "$server_pid" "$@" || status=$?
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "run_load.sh: the server died during the run:" >&2
  tail -n 20 "$work/tolvane.log" >&2
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
