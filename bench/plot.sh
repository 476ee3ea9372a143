#!/bin/bash
# Plots delivered frames/s and p99 latency against the offered rate, from saturation-search logs.
#
#   bench/plot.sh OUT.png LOG...
#
# Each LOG is the output of a side-by-side saturation search (one line per step, of the form
# "  NAME-rK-sN  rate=R deliv/s=D ... p99ms=P ..."); NAME is the server's label. Needs gnuplot.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 OUT.png LOG..." >&2
  exit 2
fi
out=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One data file per server: offered notifies/s, delivered frames/s, p99 ms; sorted by rate.
awk -v dir="$work" '
  $1 ~ /-r[0-9]+-s[0-9]+$/ && $2 ~ /^rate=/ {
    name = $1; sub(/-r[0-9]+-s[0-9]+$/, "", name)
    rate = ""; deliv = ""; p99 = ""
    for (i = 2; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] == "rate") rate = kv[2]
      if (kv[1] == "deliv/s") deliv = kv[2]
      if (kv[1] == "p99ms") p99 = kv[2]
    }
    if (rate != "" && deliv != "") print rate, deliv, p99 > (dir "/" name ".dat")
  }' "$@"

plots_rate=""
plots_p99=""
for f in "$work"/*.dat; do
  [ -e "$f" ] || { echo "no saturation steps found in $*" >&2; exit 1; }
  sort -n -o "$f" "$f"
  name=$(basename "$f" .dat)
  plots_rate+="${plots_rate:+, }'$f' using 1:2 with linespoints title '$name'"
  plots_p99+="${plots_p99:+, }'$f' using 1:3 with linespoints title '$name'"
done

gnuplot <<GP
set terminal pngcairo size 1000,800
set output '$out'
set multiplot layout 2,1
set grid
set logscale x
set xlabel 'offered notifications/s'
set ylabel 'delivered frames/s'
set key left top
plot $plots_rate
set logscale y
set ylabel 'p99 latency (ms)'
plot $plots_p99
unset multiplot
GP
echo "wrote $out"
