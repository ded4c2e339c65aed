#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds, side by side.
# Seeds: fuzz/corpus/<name>/ when present, and for a target with a seed program
# (build/fuzz/seeds_<name>) the captures it writes now; the whole-run target also starts from
# a few small shared captures when the shared folder is there.
# Usage: run_fuzzers.sh BUILD_DIR SECONDS
set -u
build=$1
seconds=$2
here=$(cd "$(dirname "$0")/.." && pwd)
shared="$here/../shared/captures"
pids=()
names=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  short=${name#fuzz_}
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/fuzz/corpus/$short" ] && seeds+=("$here/fuzz/corpus/$short")
  if [ -x "$build/fuzz/seeds_$short" ]; then
    made="$build/fuzz-seeds/$name"
    rm -rf "$made" && mkdir -p "$made"
    if ! "$build/fuzz/seeds_$short" "$made"; then
      echo "fuzz $name: seed program failed"; exit 1
    fi
    if [ "$short" = run ] && [ -d "$shared" ]; then
      find "$shared" -maxdepth 1 -type f -size -4k | sort | head -n 40 | while read -r f; do cp "$f" "$made/"; done
    fi
    seeds+=("$made")
  fi
  # The run's own messages on standard error are expected (a capture cut short is logged);
  # -close_fd_mask=2 keeps them out of the log, while libFuzzer and the sanitizers still report.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 \
    "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "$build/${names[$i]}.log"; status=1
  fi
done
[ ${#pids[@]} -gt 0 ] || echo "no fuzz targets built"
exit $status
