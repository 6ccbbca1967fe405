#!/usr/bin/env bash
# The Pacemaker figures of docs/pacemaker.md at every cluster size, measured in one run: for each
# size, bench/pcmk_size_figures.sh on a lab of its own (one after another), then
#   OUT/pacemaker-sizes.tsv     the figures, one line per size
#   OUT/pacemaker-sizes.md      the same as the table of the docs
#   OUT/pacemaker-sizes.svg     the times against the cluster size (gnuplot)
#   OUT/pacemaker-timeline.tsv, .svg
#                               the timeline of the crash at the first size: which node ran
#                               which operation and nimbom command when, the power actions and
#                               the fence, the membership changes
# Needs root, the packages .ci/run installs and gnuplot; each size's log is kept in
# OUT/pacemaker-sizes-N.log.
#
# usage: bench/pcmk_figures.sh BUILD_DIR [OUT_DIR [SIZES]]   (default: docs "4 8 16 32")
#   STORY_LAB_OPTIONS  options of lab.sh up for every size (e.g. --token 1000)
#   REPLOT=1           measure nothing: write the table and draw the pictures again from the
#                      .tsv files in OUT_DIR
set -euo pipefail
build=${1:?usage: bench/pcmk_figures.sh BUILD_DIR [OUT_DIR [SIZES]]}
out=${2:-$(dirname "$0")/../docs}
sizes=${3:-4 8 16 32}
command -v gnuplot >/dev/null || { echo "pcmk_figures.sh: gnuplot is not installed" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
keys="settled clone crash_fence crash_whole stop_whole monitor cibadmin pss cpu cib_cpu cib token consensus refresh refresh_whole"
tsv=$out/pacemaker-sizes.tsv
if [ -z "${REPLOT:-}" ]; then
{ printf 'nodes'; for k in $keys; do printf '\t%s' "$k"; done; echo; } >"$tsv.new"
first=1
for n in $sizes; do
  log=$out/pacemaker-sizes-$n.log
  timeline=""
  [ "$first" -eq 0 ] || timeline=$out/pacemaker-timeline.tsv
  echo "pcmk_figures.sh: $n nodes (log: $log)" >&2
  if ! STORY_NODES=$n TIMELINE=$timeline timeout 3600 "$here/pcmk_size_figures.sh" "$build" \
    >"$log" 2>&1; then
    echo "pcmk_figures.sh: the run on $n nodes failed (see $log)" >&2
    exit 1
  fi
  {
    printf '%s' "$n"
    for k in $keys; do
      v=$(awk -v k="$k" '$1 == "VALUE" && $2 == k { v = $3 } END { print v }' "$log")
      [ -n "$v" ] || { echo "pcmk_figures.sh: no figure $k on $n nodes (see $log)" >&2; exit 1; }
      printf '\t%s' "$v"
    done
    echo
  } >>"$tsv.new"
  first=0
done
mv "$tsv.new" "$tsv"
fi

awk -F'\t' 'NR == 1 {
    print "| nodes | token / consensus (ms) | settled (s) | clone start: every START done (s) | crash to fence (s) | fence to database whole (s) | failed STOP: fence to whole (s) | monitor / one `cibadmin --query --local` (ms) | fault monitor refresh: lean copy / whole CIB (ms) | memory per node (MB, PSS) | idle CPU per node, all / CIB manager (cpu-s a minute) | CIB (kB) |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|"; next }
  { printf "| %s | %s / %s | %s | %s | %s | %s | %s | %s / %s | %s / %s | %s | %s / %s | %s |\n",
      $1, $13, $14, $2, $3, $4, $5, $6, $7, $8, $15, $16, $9, $10, $11, $12 }' "$tsv" >"$out/pacemaker-sizes.md"

gnuplot <<EOF
set terminal svg size 900,420 dynamic font "sans,12"
set output "$out/pacemaker-sizes.svg"
set datafile separator "\t"
set key outside right
set xlabel "cluster nodes"
set ylabel "seconds"
set y2label "milliseconds (monitor, cibadmin, refresh)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set xtics (${sizes// /, })
set grid
plot "$tsv" using 1:2 skip 1 with linespoints title "up to settled", \
     "" using 1:3 skip 1 with linespoints title "clone start: every START done", \
     "" using 1:4 skip 1 with linespoints title "crash to fence", \
     "" using 1:5 skip 1 with linespoints title "fence to database whole", \
     "" using 1:6 skip 1 with linespoints title "failed STOP: fence to whole", \
     "" using 1:7 skip 1 axes x1y2 with linespoints dashtype 2 title "monitor (ms)", \
     "" using 1:8 skip 1 axes x1y2 with linespoints dashtype 2 title "cibadmin query (ms)", \
     "" using 1:15 skip 1 axes x1y2 with linespoints dashtype 3 title "fault monitor refresh, lean (ms)", \
     "" using 1:16 skip 1 axes x1y2 with linespoints dashtype 3 title "refresh, whole CIB (ms)"
EOF

tl=$out/pacemaker-timeline.tsv
first_size=${sizes%% *}
# What the methods ran, not the status queries of whoever watched; a line that several daemons
# of a node logged within a tenth of a second once; Pacemaker's details after " | " left out.
awk -F'\t' -v OFS='\t' '$3 == "nimbom" && ($2 !~ /^[0-9]+$/ || $4 ~ /status/) { next }
  { sub(/ \|.*/, "", $4); k = $2 FS $3 FS $4 FS int($1 * 10); if (k in seen) next; seen[k] = 1; print }' \
  "$tl" >"$tl.new" && mv "$tl.new" "$tl"
# The time each node was down (from the lab's off to its on), as bars: START NODE LENGTH.
awk -F'\t' '$3 == "power" && $4 ~ /^off/ && !($2 in off) { off[$2] = $1 }
  $3 == "power" && $4 ~ /^on/ && ($2 in off) { print off[$2] "\t" $2 "\t" $1 - off[$2]; delete off[$2] }
  END { for (n in off) print off[n] "\t" n "\t0" }' "$tl" >"$tl.down"
gnuplot <<EOF
set terminal svg size 900,$((160 + 28 * first_size)) dynamic font "sans,10"
set output "$out/pacemaker-timeline.svg"
set datafile separator "\t"
set title "node2 crashed on $first_size nodes: what each node did, seconds from the crash"
set xlabel "seconds from the crash"
set ylabel "node"
set yrange [$first_size.5:0.5]
set ytics 1
set grid xtics
set key outside right
plot "$tl.down" using 1:2:3:(0) with vectors nohead lw 8 lc rgb "#d0d0d0" title "node down", \
     "$tl" using 1:(strcol(3) eq "power" ? \$2 : NaN) with points pt 7 ps 1.2 title "power (lab)", \
     "" using 1:(strcol(3) eq "fence" ? \$2 : NaN) with points pt 9 ps 1.6 title "fence agent", \
     "" using 1:(strcol(3) eq "member" ? \$2 : NaN) with points pt 2 ps 1 title "membership seen", \
     "" using 1:(strcol(3) eq "op" ? \$2 : NaN) with points pt 5 ps 1 title "clone start/stop", \
     "" using 1:(strcol(3) eq "nimbom" ? \$2 : NaN) with points pt 13 ps 1.2 title "nimbom", \
     "" using 1:(strcol(3) ne "member" ? \$2 : NaN):4 with labels rotate by 30 left offset 0.3,0.4 font "sans,7" notitle
EOF
rm -f "$tl.down"
echo "pcmk_figures.sh: $tsv, $out/pacemaker-sizes.md, $out/pacemaker-sizes.svg, $out/pacemaker-timeline.svg"
