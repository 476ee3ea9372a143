# Shell helpers shared by the channel benchmarks: the harness, a throwaway PostgreSQL, one tolvane.
# Sourced, not run. Callers set `here` (this folder) before sourcing. Everything talks to 127.0.0.1.
#   BENCH_HARNESS  the shared harness (default ../shared/bench beside the repository)
#   BENCH_WORK     where the harness keeps its built tools (default ${TMPDIR:-/tmp}/tolvane-bench)
#   TOLVANE_BIN    server binary (default build/tolvane)     PYTHON  (default /usr/bin/python3)
#   HTTP_PORT, PROBE_PORT  move the server's ports; SERVER_CPUS  a taskset -c list for the server
#   (the load tools keep the script's own affinity: run the script under taskset to pin them)
# shellcheck shell=bash disable=SC2034,SC2154  # variables set here for the callers, `here` set by them

repo=$(cd "$here/../.." && pwd)
harness=${BENCH_HARNESS:-$repo/../shared/bench}
harness=$(cd "$harness" 2>/dev/null && pwd || echo "$harness")
export BENCH_WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/tolvane-bench}
tolvane_bin=${TOLVANE_BIN:-$repo/build/tolvane}
python=${PYTHON:-/usr/bin/python3}
# Rows of pg_stat_activity that belong to the server under test carry this name.
app_name=tolvane_bench

say() { echo "$(basename "$0" .sh): $*" >&2; }
die() { say "$*"; exit 1; }

# Builds the harness tools and the Node peer into $BENCH_WORK when they are missing.
ensureHarness() {
  [ -x "$harness/fanout.sh" ] || die "no harness at $harness (set BENCH_HARNESS)"
  if [ ! -x "$BENCH_WORK/wsfan" ] || [ ! -x "$BENCH_WORK/notify-pump" ] || [ ! -d "$BENCH_WORK/node-relay/node_modules" ]; then
    say "building the harness into $BENCH_WORK"
    "$harness/setup.sh" >&2
  fi
}

ensureServer() {
  [ -x "$tolvane_bin" ] || die "no server at $tolvane_bin (build it, or set TOLVANE_BIN)"
}

ensurePython() {
  "$python" -c 'import psycopg2' 2>/dev/null || die "$python lacks psycopg2 (Debian: python3-psycopg2, which scripts/deps installs)"
}

# pgStart DIR PORT MAX_CONNECTIONS: the harness's throwaway PostgreSQL, restarted when it must allow
# more connections than it was started with. Exports DATABASE_URL (with the server's application name
# in server_url) for the callers.
pgStart() {
  local dir=$1 port=$2 maxconn=$3
  "$harness/pg.sh" start "$dir" "$port" >&2
  local now
  now=$(psql "postgresql://postgres@127.0.0.1:$port/postgres" -XqAt -c 'SHOW max_connections')
  if [ "$now" -lt "$maxconn" ]; then
    sed -i '/# bench-channels$/d' "$dir/postgresql.conf"
    echo "max_connections = $maxconn # bench-channels" >>"$dir/postgresql.conf"
    "$harness/pg.sh" stop "$dir" "$port" >&2
    "$harness/pg.sh" start "$dir" "$port" >&2
  fi
  export DATABASE_URL="postgresql://postgres@127.0.0.1:$port/postgres?sslmode=disable"
  server_url="postgresql://postgres@127.0.0.1:$port/postgres?sslmode=disable&application_name=$app_name"
}

pgStop() { "$harness/pg.sh" stop "$1" "$2" >&2 || true; }

# Connections of the server under test, as the database sees them.
serverBackends() {
  psql "$DATABASE_URL" -XqAt -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$app_name'"
}

# serverStart LOG PORT [VAR=value ...]: starts tolvane on 127.0.0.1:PORT with the extra environment,
# waits for its port, and sets server_pid. The database is $server_url.
server_pid=
serverStart() {
  local log=$1 port=$2
  shift 2
  (cd "$repo" && exec env TL_HTTPHOST=127.0.0.1 TL_HTTPPORT="$port" DATABASE_URL="$server_url" "$@" \
    ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$tolvane_bin" >"$log" 2>&1) &
  server_pid=$!
  for _ in $(seq 200); do
    kill -0 "$server_pid" 2>/dev/null || { tail -n 20 "$log" >&2; die "the server exited at start-up"; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  die "the server did not open port $port"
}

# Stops the server that serverStart started: SIGINT, then SIGKILL after 5 s; its exit status goes to
# server_status. Not to be called in a subshell, which could not wait for the server.
server_status=
serverStop() {
  [ -n "$server_pid" ] || return 0
  kill -INT "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null || true
  server_status=0
  wait "$server_pid" 2>/dev/null || server_status=$?
  server_pid=
}

# probeMode PORT MODE: starts a server in MODE on PORT with a pool of 4 and tells (exit status 0)
# whether its sockets on 6 channels all receive, that is whether it listens to more channels at once
# than its pool has connections, which only a shared listening mode can do. The JSON goes to probe_result.
probe_result=
probeMode() {
  local port=$1 mode=$2 log
  log=$(mktemp /tmp/tolvane-probe.XXXXXX.log)
  serverStart "$log" "$port" TL_LISTENMODE="$mode" TL_DBPOOLMAXCONNS=4
  probe_result=$("$python" "$here/churn_client.py" probe --url "ws://127.0.0.1:$port/listen/" \
    --dsn "$DATABASE_URL" --channels 6 --timeout 4) || true
  serverStop
  rm -f "$log"
  "$python" -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r["receiving"] == r["channels"] else 1)' \
    "$probe_result" 2>/dev/null
}

# modeUsable PORT MODE FORCE: whether MODE is to be measured: any mode but shared; shared when the
# server honours it, or with FORCE=1 (then today's behaviour is measured, with a note).
modeUsable() {
  [ "$2" = shared ] || return 0
  if probeMode "$1" shared; then
    say "TL_LISTENMODE=shared is honoured (6 channels receive with a pool of 4)"
    return 0
  fi
  local seen
  seen=$("$python" -c 'import json,sys; r=json.loads(sys.argv[1]); print("%d of %d" % (r["receiving"], r["channels"]))' \
    "$probe_result" 2>/dev/null || echo "no probe result from")
  if [ "$3" = 1 ]; then
    say "NOTE: the server does not honour TL_LISTENMODE=shared ($seen channels receive with a pool of 4);" \
      "measuring it anyway (--force): the figures show the channel-per-connection behaviour"
    return 0
  fi
  say "SKIPPED shared mode: the server does not honour TL_LISTENMODE=shared ($seen channels receive" \
    "with a pool of 4); --force measures it anyway"
  return 1
}

# The comment block at the top of the running script, without its '#'.
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

# parseOptions "VALUED" "FLAGS" ARGS...: each --name VALUE of VALUED sets $name, each --flag of FLAGS
# sets $flag to 1 (dashes in names become underscores); the words after `--` go to the array extra.
extra=()
parseOptions() {
  local valued=" $1 " flags=" $2 " word name
  shift 2
  while [ $# -gt 0 ]; do
    word=${1#--}
    name=${word//-/_}
    if [ "$1" = -- ]; then
      shift
      extra=("$@")
      return 0
    elif [ "$1" = -h ] || [ "$1" = --help ]; then
      usage
      exit 0
    elif [[ $1 == --* && $valued == *" $word "* ]]; then
      [ $# -ge 2 ] || die "$1 needs a value"
      printf -v "$name" '%s' "$2"
      shift 2
    elif [[ $1 == --* && $flags == *" $word "* ]]; then
      printf -v "$name" 1
      shift
    else
      die "unknown option $1 (see --help)"
    fi
  done
}
