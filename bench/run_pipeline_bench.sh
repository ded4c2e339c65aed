#!/usr/bin/env bash
# Side-by-side wall time of a whole flowsift run and of a bare libpcap pcap_next_ex loop over
# the same synthetic capture, with the peak resident memory of each and the capture's size.
#
#   bench/run_pipeline_bench.sh [build_dir=build-bench] [packets=2200000] [runs=3]
#
# Builds nothing itself: run `make bench` first. The capture is generated once into
# $BENCH_WORK (default /tmp/flowsift-bench) and reused while the packet count is the same.
set -euo pipefail

build=${1:-build-bench}
packets=${2:-2200000}
runs=${3:-3}
work=${BENCH_WORK:-/tmp/flowsift-bench}
mkdir -p "$work"

gen="$build/bench/gen_bench_capture"
loop="$build/bench/pcap_next_loop"
fs="$build/flowsift"
for b in "$gen" "$loop" "$fs"; do
  [[ -x $b ]] || { echo "missing $b (run make bench)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time" >&2; exit 1; }

cap="$work/bench-$packets.pcap"
if [[ ! -s $cap ]]; then
  "$gen" "$cap" "$packets"
fi

# Prints "<wall seconds> <peak RSS KiB>" of one run of the given command.
measure() {
  local tf="$work/time.$$"
  /usr/bin/time -f '%e %M' -o "$tf" "$@" >/dev/null 2>"$work/stderr.$$" || {
    cat "$work/stderr.$$" >&2
    return 1
  }
  cat "$tf"
  rm -f "$tf" "$work/stderr.$$"
}

best_loop=999999 best_fs=999999 rss_loop=0 rss_fs=0
for ((i = 0; i < runs; i++)); do
  # Alternate the two so that both see the same page cache and machine load.
  read -r t m < <(measure "$loop" "$cap")
  best_loop=$(awk -v a="$best_loop" -v b="$t" 'BEGIN{print (b<a)?b:a}')
  (( m > rss_loop )) && rss_loop=$m
  read -r t m < <(measure "$fs" "$cap" "$work/flows.csv" "$work/packets.csv")
  best_fs=$(awk -v a="$best_fs" -v b="$t" 'BEGIN{print (b<a)?b:a}')
  (( m > rss_fs )) && rss_fs=$m
done

size=$(stat -c %s "$cap")
npk=$("$loop" "$cap" | awk '{print $2}')
flows=$(($(wc -l <"$work/flows.csv") - 1))
ratio=$(awk -v a="$best_fs" -v b="$best_loop" 'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "inf" }')
printf 'capture            %s (%d packets, %.1f MiB)\n' "$cap" "$npk" "$(awk -v s="$size" 'BEGIN{print s/1048576}')"
printf 'pcap_next_ex loop  best of %d: %6.2f s   peak RSS %7.1f MiB\n' "$runs" "$best_loop" "$(awk -v k="$rss_loop" 'BEGIN{print k/1024}')"
printf 'flowsift run       best of %d: %6.2f s   peak RSS %7.1f MiB   (%d flow rows)\n' "$runs" "$best_fs" \
  "$(awk -v k="$rss_fs" 'BEGIN{print k/1024}')" "$flows"
printf 'ratio flowsift / loop: %s (target <= 3)\n' "$ratio"
