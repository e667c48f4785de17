#!/usr/bin/env bash
# Draws the table that bench/run.sh leaves in build/bench/results.tsv as a bar chart: one group
# per scenario, one bar per program, each figure over the best peer's (so QuillGate's bar is
# its ratio in the table; 1 is the best peer). The "/cpu" and ratio rows are left out.
# Usage: bench/chart.sh [TABLE [CHART.svg|CHART.png]]
#   (defaults: build/bench/results.tsv, bench/results.svg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
table=${1:-$root/build/bench/results.tsv}
chart=${2:-$root/bench/results.svg}
data=$(mktemp)
trap 'rm -f "$data"' EXIT

# Columns of the table: scenario, unit, quillgate, haproxy, haproxy-splice, nginx, stunnel,
# hitch, socat, direct, ratio, aim, direction (high or low is better).
awk -F'\t' -v OFS='\t' '
  BEGIN { print "scenario", "QuillGate", "haproxy", "haproxy splice-auto", "nginx", "stunnel", "hitch", "socat" }
  $1 ~ /\/(cpu|busy)$/ || $2 == "ratio" || $3 == "-" { next }
  {
    best = ""
    for (i = 4; i <= 9; i++)
      if ($i != "-" && (best == "" || ($13 == "high" ? $i + 0 > best : $i + 0 < best))) best = $i + 0
    if (best == "" || best == 0) next
    line = $1 ($13 == "low" ? " (lower is better)" : "")
    for (i = 3; i <= 9; i++) line = line OFS ($i == "-" ? "-" : sprintf("%.3f", $i / best))
    print line
  }' "$table" >"$data"

terminal='svg size 1800,760 dynamic font "sans,11" background "white"'
[[ $chart == *.png ]] && terminal='pngcairo size 1800,760 font "sans,10" background "white"'
gnuplot <<PLOT
set terminal $terminal
set output "$chart"
set datafile separator "\t"
set datafile missing "-"

set ylabel "figure / best peer's figure (1 = the best peer; bars cut at 3)"
set yrange [0:3]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by 40 right scale 0 font ",9" nomirror
set grid ytics
set key outside top center horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "black"
set bmargin 11
plot for [i=2:8] "$data" using i:xtic(1) title columnheader(i)
PLOT
echo "$chart"
