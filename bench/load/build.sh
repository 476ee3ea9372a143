#!/usr/bin/env bash
# Builds tolvane-load: bench/load/build.sh [--selftest] [OUTPUT_DIR]   (default: build/bench/ in the repository)
# --selftest also builds and runs tolvane-load-selftest (parsers and counters, no network).
# Needs g++ 12, libpq-dev and libssl-dev (scripts/deps installs them). Objects compile in parallel.
set -euo pipefail
selftest=0
if [ "${1:-}" = --selftest ]; then selftest=1; shift; fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=$(mkdir -p "${1:-$repo/build/bench}" && cd "${1:-$repo/build/bench}" && pwd)
obj="$out/tolvane-load.obj"
mkdir -p "$obj"
read -r -a pq_cflags <<<"$(pkg-config --cflags libpq 2>/dev/null || echo -I/usr/include/postgresql)"
read -r -a pq_libs <<<"$(pkg-config --libs libpq 2>/dev/null || echo -lpq)"
flags=(-std=c++20 -O2 -g -Wall -Wextra -Wpedantic -Werror -pthread -I"$here" -I"$repo/src" "${pq_cflags[@]}")

sources=("$here"/*.cpp "$repo/src/core/digest.cpp")
[ "$selftest" -eq 1 ] && sources+=("$here/selftest/selftest.cpp")
pids=()
for src in "${sources[@]}"; do
  g++ "${flags[@]}" -c "$src" -o "$obj/$(basename "${src%.cpp}").o" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[ "$status" -eq 0 ] || { echo "build.sh: compilation failed" >&2; exit 1; }

tool_objects=()
for src in "$here"/*.cpp "$repo/src/core/digest.cpp"; do tool_objects+=("$obj/$(basename "${src%.cpp}").o"); done
g++ -pthread "${tool_objects[@]}" -o "$out/tolvane-load" "${pq_libs[@]}" -lcrypto
echo "$out/tolvane-load"

if [ "$selftest" -eq 1 ]; then
  test_objects=()
  for o in "${tool_objects[@]}"; do [ "$(basename "$o")" = main.o ] || test_objects+=("$o"); done
  g++ -pthread "${test_objects[@]}" "$obj/selftest.o" -o "$out/tolvane-load-selftest" "${pq_libs[@]}" -lcrypto
  "$out/tolvane-load-selftest"
fi
