#!/usr/bin/env bash
# What each speed-up pays: whole-run wall time with the speed-up on and with it
# switched off (FLOWSIFT_SPEEDUPS_OFF, see docs/speed.md), alternating, over the mixed
# capture, the 4M SYN scan, 4M answered DNS queries and the mixed capture after `gzip -6`.
#
#   bench/speedups_bench.sh [build_dir=build-bench] [pairs=9] [speed-up...]
#
# Without speed-ups named, every one is measured. Captures are made as bench/run_pipeline_bench.sh
# makes them, into $BENCH_WORK (default /tmp/flowsift-bench), and reused; CAPTURES narrows the
# set (default "mixed syn-scan dns-answered gzip-6"). Per speed-up and capture: the median wall time
# with it and without it, the median of the pairs' ratios (without / with; above 1: the speed-up
# pays), their lowest and highest, and in how many pairs the run without it was the slower.
# The machine's load is printed before each speed-up: a series taken while it was busy is worth
# repeating. Builds nothing itself: run `make bench` first.
set -euo pipefail

build=${1:-build-bench}
pairs=${2:-9}
shift $(($# < 2 ? $# : 2))
speedups=("$@")
((${#speedups[@]})) || speedups=(copier dns-stage parallel-sweep page-touching
  slot-array-ahead mapped-input)
work=${BENCH_WORK:-/tmp/flowsift-bench}
captures=${CAPTURES-mixed syn-scan dns-answered gzip-6}
packets=2200000
fs="$build/flowsift"
gen="$build/bench/gen_bench_capture"
genflow="$build/bench/gen_flow_capture"
for b in "$fs" "$gen" "$genflow"; do
  [[ -x $b ]] || { echo "missing $b (run make bench)" >&2; exit 1; }
done
mkdir -p "$work"

capture() {
  local cap
  case $1 in
    mixed)
      cap="$work/bench-$packets.pcap"
      [[ -s $cap ]] || "$gen" "$cap" "$packets" 2>/dev/null ;;
    gzip-*)
      local plain
      plain=$(capture mixed)
      cap="$plain.${1#gzip-}.gz"
      [[ -s $cap && ! $cap -ot $plain ]] || { gzip "-${1#gzip-}" -c "$plain" >"$cap.tmp" && mv "$cap.tmp" "$cap"; } ;;
    *)
      # 4M SYNs; 4M DNS queries and their answers.
      local n=4000000
      [[ $1 == dns-answered ]] && n=8000000
      cap="$work/flow-$1-$n.pcap"
      [[ -s $cap ]] || "$genflow" "$1" "$cap" "$n" 2>/dev/null ;;
  esac
  echo "$cap"
}

# Wall seconds of one run, with FLOWSIFT_SPEEDUPS_OFF set to $1 (empty: every speed-up on).
run() {
  local off=$1 cap=$2 t0 t1
  t0=$(date +%s%N)
  FLOWSIFT_SPEEDUPS_OFF=$off "$fs" "$cap" "$work/flows.csv" "$work/packets.csv" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b-a)/1e9}'
}

median() { sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-16s %-13s %7s %7s %7s %13s %6s\n' speedup capture on_s off_s ratio ratio_range slower
for speedup in "${speedups[@]}"; do
  echo "# $(uptime)"
  for c in $captures; do
    cap=$(capture "$c")
    on=() off=() ratios=() slower=0
    for ((i = 0; i < pairs; i++)); do
      # Which of the pair goes first alternates too, so that neither always follows the other.
      if ((i % 2)); then
        b=$(run "$speedup" "$cap")
        a=$(run "" "$cap")
      else
        a=$(run "" "$cap")
        b=$(run "$speedup" "$cap")
      fi
      on+=("$a") off+=("$b")
      ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", b/a}')")
      awk -v a="$a" -v b="$b" 'BEGIN{exit !(b>a)}' && slower=$((slower + 1))
    done
    lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
    hi=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
    printf '%-16s %-13s %7s %7s %7s %13s %6s\n' "$speedup" "$c" "$(printf '%s\n' "${on[@]}" | median)" \
      "$(printf '%s\n' "${off[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)" "$lo-$hi" "$slower/$pairs"
  done
done
