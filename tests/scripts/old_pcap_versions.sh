#!/usr/bin/env bash
# Classic pcap files of versions 2.0 to 2.3 among the shared captures are read as libpcap and
# Wireshark read them: each must give the outputs of the same capture rewritten as version 2.4
# by editcap (the three CSV files, the diagnostics, the log without its time stamps, the exit
# status). editcap sets a snapshot length of its own and leaves out a record cut short at the
# end; both are put back as the original has them, so that only the version differs.
# Usage: old_pcap_versions.sh <flowsift binary> <captures dir>; exits 77 when editcap or the
# captures folder is missing, or when no capture of those versions is there.
set -u
bin=${1:?flowsift binary}
dir=${2:?captures dir}
. "$(dirname "$0")/lib/requires.sh"
requires_commands editcap
requires_captures "$dir"
[ -x "$bin" ] || { echo "no binary $bin"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {
  local out=$1 cap=$2
  shift 2
  mkdir -p "$out"
  "$bin" "$@" "$cap" "$out/flows.csv" "$out/packets.csv" "$out/dns.csv" "$out/diag.json" 2>"$out/log"
  echo $? >"$out/status"
  [ -f "$out/diag.json" ] && sed -i '/generated_utc/d' "$out/diag.json"
  sed -i -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##; s#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z#TIME#g' "$out/log"
}

checked=0
fail=0
for cap in "$dir"/*; do
  [ -f "$cap" ] || continue
  head=$(head -c 24 "$cap" | od -An -tx1 | tr -d ' \n')
  case ${head:0:8} in
    d4c3b2a1 | 4d3cb2a1) minor=$((16#${head:14:2}${head:12:2})); major=$((16#${head:10:2}${head:8:2})) ;;
    a1b2c3d4 | a1b23c4d) minor=$((16#${head:12:4})); major=$((16#${head:8:4})) ;;
    *) continue ;;
  esac
  [ "$major" = 2 ] && [ "$minor" -lt 4 ] || continue
  name=$(basename "$cap")
  format=pcap
  case ${head:0:8} in 4d3cb2a1 | a1b23c4d) format=nsecpcap ;; esac
  new="$tmp/$name.24"
  editcap -F "$format" "$cap" "$new" >/dev/null 2>&1
  [ -s "$new" ] || { echo "FAIL: editcap wrote nothing for $name"; fail=1; continue; }
  # editcap keeps the byte order of the machine it runs on: the snapshot length goes back in
  # that order. Records are as long in every version, so what the original has beyond the
  # rewritten size is its record cut short.
  snap=${head:32:8}
  new_magic=$(head -c 4 "$new" | od -An -tx1 | tr -d ' \n')
  if [ "${new_magic:0:2}" != "${head:0:2}" ]; then snap=${snap:6:2}${snap:4:2}${snap:2:2}${snap:0:2}; fi
  printf "$(echo "$snap" | sed 's/../\\x&/g')" | dd of="$new" bs=1 seek=16 conv=notrunc status=none
  extra=$(($(stat -c %s "$cap") - $(stat -c %s "$new")))
  [ "$extra" -gt 0 ] && tail -c "$extra" "$cap" >>"$new"
  for set in default all; do
    opts=()
    [ $set = all ] && opts=(--min-flow-packets 1 --timestamp-floor 1970-01-01 --dns-names)
    run "$tmp/$name.$set.old" "$cap" "${opts[@]}"
    run "$tmp/$name.$set.new" "$new" "${opts[@]}"
    if ! diff -r "$tmp/$name.$set.old" "$tmp/$name.$set.new"; then
      echo "FAIL: $name (version $major.$minor) differs from its 2.4 rewrite ($set options)"
      fail=1
    fi
  done
  if grep -q "Unknown minor version" "$tmp/$name.default.old/log"; then
    echo "FAIL: $name (version $major.$minor) is refused"
    fail=1
  fi
  echo "$name: version $major.$minor read"
  checked=$((checked + 1))
done
[ $checked -gt 0 ] || { echo "no capture of versions 2.0 to 2.3 in $dir: skipped"; exit 77; }
exit $fail
