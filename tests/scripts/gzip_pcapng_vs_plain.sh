#!/usr/bin/env bash
# Every shared capture that editcap can write as pcapng is written so, compressed with gzip, and
# read from the file and from standard input: both runs must give the outputs of the original
# capture (the three CSV files, the diagnostics, the log without its time stamps, the exit
# status). Captures that editcap refuses, or reports cut short, are left out.
# Usage: gzip_pcapng_vs_plain.sh <flowsift binary> <captures dir>; exits 77 when editcap, gzip
# or the captures folder is missing.
set -u
bin=${1:?flowsift binary}
dir=${2:?captures dir}
. "$(dirname "$0")/lib/requires.sh"
requires_commands editcap gzip
requires_captures "$dir"
[ -x "$bin" ] || { echo "no binary $bin"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$dir" && ls) | grep -E '\.(pcap|pcapng|cap)$' > "$tmp/list"
[ -s "$tmp/list" ] || { echo "no captures in $dir: skipped"; exit 77; }

# Runs flowsift on $2 (a path, or - with $3 as standard input) into folder $1, with options
# that keep every flow and packet, and leaves what is to be compared there.
run() {
  local out=$1 cap=$2 stdin=${3:-/dev/null}
  mkdir -p "$out"
  "$bin" --min-flow-packets 1 --timestamp-floor 1970-01-01 --dns-names "$cap" \
    "$out/flows.csv" "$out/packets.csv" "$out/dns.csv" "$out/diag.json" <"$stdin" 2>"$out/log"
  echo $? >"$out/status"
  [ -f "$out/diag.json" ] && sed -i '/generated_utc/d' "$out/diag.json"
  # Time stamps of the log lines and of the run's clock.
  sed -i -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##; s#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z#TIME#g; s/[0-9]+(\.[0-9]+)? ?(s|ms|seconds)\b/T/g' "$out/log"
}

check() {
  local name=$1 work="$tmp/w/$1"
  mkdir -p "$work"
  # A capture that editcap reports cut short loses its last part in the rewrite: left out too.
  if ! editcap -F pcapng "$dir/$name" "$work/y.pcapng" >/dev/null 2>"$work/editcap.err" || [ -s "$work/editcap.err" ]; then
    echo "skipped $name"
    rm -rf "$work"
    return 0
  fi
  gzip "$work/y.pcapng"
  run "$work/plain" "$dir/$name"
  run "$work/file" "$work/y.pcapng.gz"
  run "$work/stdin" - "$work/y.pcapng.gz"
  local ok=1
  for how in file stdin; do
    if ! diff -r "$work/plain" "$work/$how" >"$work/diff.$how"; then
      echo "FAIL: $name as gzip pcapng, read from $how:"
      head -n 20 "$work/diff.$how"
      ok=0
    fi
  done
  [ $ok = 1 ] && echo "same $name"
  rm -rf "$work"
}
export -f run check
export bin dir tmp

xargs -P 4 -I{} bash -c 'check "$1"' _ {} <"$tmp/list" >"$tmp/report"
grep -v '^same \|^skipped ' "$tmp/report"
same=$(grep -c '^same ' "$tmp/report")
skipped=$(grep -c '^skipped ' "$tmp/report")
failed=$(grep -c '^FAIL' "$tmp/report")
echo "$same captures read alike as gzip pcapng, $failed differ, $skipped not converted by editcap"
[ "$failed" = 0 ] && [ "$same" -gt 0 ]
