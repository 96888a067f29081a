#!/usr/bin/env bash
# Draws the ratios of a table of goals (the lines of veltrane-pairs and veltrane-page-bench that
# start with "|") into one PNG per group: each figure's median with its interquartile range, its
# goal marked beside it. Usage: scripts/bench-plot.sh TABLE OUTPUT_DIRECTORY "TITLE".
set -euo pipefail
table="$1"
out="$2"
title="$3"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A figure's group, from its name; absolute figures (requests a second, milliseconds, threads) are
# not ratios and are left out.
awk -F'|' -v work="$work" '
  function trim(s) { gsub(/^ +| +$/, "", s); return s }
  NF < 7 || $2 ~ /figure|---/ { next }
  {
    figure = trim($2); median = trim($3); iqr = trim($4); goal = trim($6)
    if (figure ~ /requests\/s|, ms|SDK threads/) next
    group = "other"
    if (figure ~ /queryAsync|process CPU|resident memory per exchange/) group = "engine"
    else if (figure ~ /fresh client/) group = "client"
    else if (figure ~ /journaled/) group = "journal"
    else if (figure ~ /throughput on/) group = "threads"
    else if (figure ~ /^load/) group = "load"
    else if (figure ~ /^page/) group = "page"
    split(iqr, q, "-")
    target = goal; sub(/^[<>]= */, "", target)
    if (target !~ /^[0-9.]+$/) target = "NaN"
    gsub(/"/, "", figure)
    n[group]++
    printf "%d \"%s\" %s %s %s %s\n", n[group] - 1, figure, median, q[1], q[2], target > (work "/" group ".dat")
  }
' "$table"

for data in "$work"/*.dat; do
  [ -e "$data" ] || continue
  group="$(basename "$data" .dat)"
  rows="$(wc -l <"$data")"
  gnuplot <<PLOT
set terminal pngcairo noenhanced size 1200,$((150 + 46 * rows)) font "DejaVu Sans,10"
set output "$out/$group.png"
set title "$title"
set xlabel "ratio: median (dot) and interquartile range; goal (red)"
set yrange [-0.6:$rows - 0.4]
set ytics () nomirror
set grid xtics
set key outside top center horizontal
set offsets graph 0.02, graph 0.08, 0, 0
plot "$data" using 3:1:4:5:ytic(2) with xerrorbars pointtype 7 pointsize 1.2 title "median", \
     "$data" using 6:1 with points pointtype 3 pointsize 2.5 linecolor rgb "red" title "goal"
PLOT
done
