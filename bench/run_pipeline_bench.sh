#!/usr/bin/env bash
# Side-by-side wall time of a whole flowsift run and of a bare libpcap pcap_next_ex loop over
# the same synthetic captures, with peak resident memory and memory per flow; for the mixed
# capture gzipped, of a whole run and of a bare zlib inflate loop over the same file.
#
#   bench/run_pipeline_bench.sh [build_dir=build-bench] [packets=2200000] [runs=3]
#
# Captures (generated once into $BENCH_WORK, default /tmp/flowsift-bench, and reused):
#   - the mixed capture of gen_bench_capture with `packets` packets;
#   - the same capture compressed with `gzip -1` and with `gzip -6` (gzip's default) at each
#     level of $GZIP_LEVELS (default "1 6"; GZIP_LEVELS="" skips them);
#   - the flow-heavy captures of gen_flow_capture: each mode of $FLOW_MODES (default syn-scan,
#     dns-noanswer, dns-answered, tcp-short) at each size of $FLOW_SIZES (default 1000000
#     4000000 8000000; FLOW_SIZES="" skips them);
#   - keys crafted against the old unkeyed hashes beside random keys of the same count:
#     crafted-v6/random-v6 and crafted-dns/random-dns at each size of $CRAFTED_SIZES (default
#     40000 160000; CRAFTED_SIZES="" skips them);
#   - every flow written: a SYN scan of one packet every 100 us (syn-gap100) at each size of
#     $WRITTEN_SIZES (default 16000000; WRITTEN_SIZES="" skips it), run with --min-flow-packets 1
#     so that each of its flows is written, most of them after intermediate clean-ups; with
#     COMPARE_WITH the time against that binary is the figure to watch.
# COMPARE_WITH=<another flowsift binary> (e.g. a release build of an older version) times that
# binary too, alternating with the others, so that before and after come from one run.
#
# Per capture: the loop's and flowsift's best time of `runs`, their ratio, flowsift's peak RSS
# and peak RSS divided by the number of flows in the capture (every flow of these captures is
# still open at the final clean-up, so that is the memory per live flow, the process's own
# fixed part included). Then the growth from each size to the next larger of the same mode and
# the crafted/random ratios. Builds nothing itself: run `make bench` first.
set -euo pipefail

build=${1:-build-bench}
packets=${2:-2200000}
runs=${3:-3}
work=${BENCH_WORK:-/tmp/flowsift-bench}
flow_sizes=${FLOW_SIZES-1000000 4000000 8000000}
flow_modes=${FLOW_MODES-syn-scan dns-noanswer dns-answered tcp-short}
crafted_sizes=${CRAFTED_SIZES-40000 160000}
written_sizes=${WRITTEN_SIZES-16000000}
gzip_levels=${GZIP_LEVELS-1 6}
other=${COMPARE_WITH:-}
mkdir -p "$work"

gen="$build/bench/gen_bench_capture"
genflow="$build/bench/gen_flow_capture"
loop="$build/bench/pcap_next_loop"
zloop="$build/bench/zlib_inflate_loop"
fs="$build/flowsift"
for b in "$gen" "$genflow" "$loop" "$zloop" "$fs" ${other:+"$other"}; do
  [[ -x $b ]] || { echo "missing $b (run make bench)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time" >&2; exit 1; }
[[ -z $gzip_levels ]] || command -v gzip >/dev/null || { echo "needs gzip" >&2; exit 1; }

# Prints "<wall seconds> <peak RSS KiB>" of one run of the given command (the wall time to the
# millisecond: /usr/bin/time's own is in hundredths, too coarse for the small captures).
measure() {
  local tf ef t0 t1
  tf=$(mktemp "$work/time.XXXXXX")
  ef=$(mktemp "$work/stderr.XXXXXX")
  t0=$(date +%s%N)
  if ! /usr/bin/time -f '%M' -o "$tf" "$@" >/dev/null 2>"$ef"; then
    cat "$ef" >&2
    rm -f "$tf" "$ef"
    return 1
  fi
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b-a)/1e9}') $(cat "$tf")"
  rm -f "$tf" "$ef"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN{print (b<a)?b:a}'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN{print (b>a)?b:a}'; }
div() { awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN{ if (b > 0) printf f, a/b; else print "-" }'; }

# The capture's path, generated when missing; its flow count lands in <path>.flows.
capture() {
  local mode=$1 n=$2 cap
  if [[ $mode == gzip-* ]]; then
    # The mixed capture compressed at the mode's level: same packets, same flows.
    local plain
    plain=$(capture mixed "$n")
    cap="$work/bench-$n.pcap.${mode#gzip-}.gz"
    if [[ ! -s $cap || ! -s $cap.flows || $cap -ot $plain ]]; then
      gzip "-${mode#gzip-}" -c "$plain" >"$cap.tmp" && mv "$cap.tmp" "$cap"
      cp "$plain.flows" "$cap.flows"
    fi
  elif [[ $mode == mixed ]]; then
    cap="$work/bench-$n.pcap"
    if [[ ! -s $cap || ! -s $cap.flows ]]; then
      "$gen" "$cap" "$n" 2>"$cap.log"
      sed -n 's/.* in \([0-9]*\) flows.*/\1/p' "$cap.log" >"$cap.flows"
      rm -f "$cap.log"
    fi
  elif [[ $mode == syn-gap100 ]]; then
    cap="$work/syn-gap100-$n.pcap"
    [[ -s $cap && -s $cap.flows ]] || "$genflow" syn-scan "$cap" "$n" 1 100 2>/dev/null
  else
    cap="$work/flow-$mode-$n.pcap"
    [[ -s $cap && -s $cap.flows ]] || "$genflow" "$mode" "$cap" "$n" 2>/dev/null
  fi
  echo "$cap"
}

declare -A T  # "<binary>:<mode>:<n>" -> best seconds
fs_opts=()    # flowsift's options for the capture being timed (for both binaries)
printf '%-13s %9s %9s %7s %8s %6s %9s %7s' capture packets flows loop_s run_s ratio peak_MiB B/flow
[[ -n $other ]] && printf ' | %8s %6s %9s %7s' other_s ratio peak_MiB B/flow
printf '\n'

# One capture: alternate the loop, flowsift (and the other binary) so that all see the same
# page cache and machine load; keep the best time and the largest peak RSS of each. The loop
# of a gzip capture is zlib's inflate, and its packets are those of the mixed capture.
bench_one() {
  local mode=$1 n=$2 cap flows npk base=$loop
  cap=$(capture "$mode" "$n")
  flows=$(cat "$cap.flows")
  [[ $mode == gzip-* ]] && base=$zloop
  local bl=999999 bf=999999 bo=999999 rf=0 ro=0 t m
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure "$base" "$cap")
    bl=$(min "$bl" "$t")
    read -r t m < <(measure "$fs" "${fs_opts[@]}" "$cap" "$work/flows.csv" "$work/packets.csv")
    bf=$(min "$bf" "$t")
    rf=$(max "$rf" "$m")
    if [[ -n $other ]]; then
      read -r t m < <(measure "$other" "${fs_opts[@]}" "$cap" "$work/flows-other.csv" "$work/packets-other.csv")
      bo=$(min "$bo" "$t")
      ro=$(max "$ro" "$m")
    fi
  done
  if [[ $mode == gzip-* ]]; then
    npk=$("$loop" "$(capture mixed "$n")" | awk '{print $2}')
  else
    npk=$("$loop" "$cap" | awk '{print $2}')
  fi
  T["fs:$mode:$n"]=$bf
  T["other:$mode:$n"]=$bo
  printf '%-13s %9d %9d %7.3f %8.3f %6s %9.1f %7s' "$mode" "$npk" "$flows" "$bl" "$bf" "$(div "$bf" "$bl")" \
    "$(div "$rf" 1024 %.1f)" "$(div $((rf * 1024)) "$flows" %.0f)"
  if [[ -n $other ]]; then
    printf ' | %8.3f %6s %9.1f %7s' "$bo" "$(div "$bo" "$bl")" "$(div "$ro" 1024 %.1f)" \
      "$(div $((ro * 1024)) "$flows" %.0f)"
  fi
  printf '\n'
}

bench_one mixed "$packets"
for level in $gzip_levels; do bench_one "gzip-$level" "$packets"; done
for mode in $flow_modes; do
  for n in $flow_sizes; do bench_one "$mode" "$n"; done
done
for n in $crafted_sizes; do
  for mode in crafted-v6 random-v6 crafted-dns random-dns; do bench_one "$mode" "$n"; done
done
fs_opts=(--min-flow-packets 1)
for n in $written_sizes; do bench_one syn-gap100 "$n"; done
fs_opts=()

bins=fs
[[ -n $other ]] && bins="fs other"
echo
echo "growth to the next size (time ratio; linear is the size ratio):"
for mode in $flow_modes; do
  prev=""
  for n in $flow_sizes; do
    if [[ -n $prev ]]; then
      line=$(printf '  %-13s %8d -> %8d (x%s):' "$mode" "$prev" "$n" "$(div "$n" "$prev" %.1f)")
      for b in $bins; do line+=$(printf ' %s %s' "$b" "$(div "${T[$b:$mode:$n]}" "${T[$b:$mode:$prev]}")"); done
      echo "$line"
    fi
    prev=$n
  done
done
if [[ -n $crafted_sizes ]]; then
  echo "crafted / random keys (time ratio; the target is at most 2):"
  for n in $crafted_sizes; do
    for kind in v6 dns; do
      line=$(printf '  %-13s %8d:' "$kind" "$n")
      for b in $bins; do
        line+=$(printf ' %s %s' "$b" "$(div "${T[$b:crafted-$kind:$n]}" "${T[$b:random-$kind:$n]}")")
      done
      echo "$line"
    done
  done
fi
if [[ -n $written_sizes && -n $other ]]; then
  echo "every flow written, --min-flow-packets 1 (time against the other binary; the target is at most 0.7):"
  for n in $written_sizes; do
    printf '  %-13s %8d: %s\n' syn-gap100 "$n" "$(div "${T[fs:syn-gap100:$n]}" "${T[other:syn-gap100:$n]}")"
  done
fi
echo "(run = flowsift in $fs${other:+, other = $other}; loop = libpcap's pcap_next_ex loop, or for the"
echo " gzip-N rows (the mixed capture after gzip -N) zlib's inflate loop over the same file;"
echo " B/flow = peak RSS / flows in the capture)"
