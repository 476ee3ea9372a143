#!/usr/bin/env bash
# Builds tolvane-load: bench/load/build.sh [OUTPUT_DIR]   (default: build/bench/ under the repository)
# Needs g++ 12, libpq-dev and libssl-dev (scripts/deps installs them). Objects compile in parallel.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=$(mkdir -p "${1:-$repo/build/bench}" && cd "${1:-$repo/build/bench}" && pwd)
obj="$out/tolvane-load.obj"
mkdir -p "$obj"
read -r -a pq_cflags <<<"$(pkg-config --cflags libpq 2>/dev/null || echo -I/usr/include/postgresql)"
read -r -a pq_libs <<<"$(pkg-config --libs libpq 2>/dev/null || echo -lpq)"
flags=(-std=c++20 -O2 -g -Wall -Wextra -Wpedantic -Werror -pthread -I"$repo/src" "${pq_cflags[@]}")

sources=("$here"/*.cpp "$repo/src/core/digest.cpp")
pids=()
objects=()
for src in "${sources[@]}"; do
  o="$obj/$(basename "${src%.cpp}").o"
  objects+=("$o")
  g++ "${flags[@]}" -c "$src" -o "$o" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[ "$status" -eq 0 ] || { echo "build.sh: compilation failed" >&2; exit 1; }
g++ -pthread "${objects[@]}" -o "$out/tolvane-load" "${pq_libs[@]}" -lcrypto
echo "$out/tolvane-load"
