#!/usr/bin/env bash
# Every row of the DNS observations CSV must be an A or AAAA answer that tshark shows in a
# UDP response from port 53 that tshark matched to its query, at that response's capture
# time; its canonical name must be one of the names tshark shows in that response.
# Usage: dns_vs_tshark.sh FLOWSIFT_BINARY CAPTURES_DIR   (exit 77: skipped)
set -u
bin=$1
caps=$2
command -v tshark >/dev/null 2>&1 || { echo "skip: tshark not installed"; exit 77; }
[ -d "$caps" ] || { echo "skip: no captures folder $caps"; exit 77; }
[ -x "$bin" ] || { echo "skip: no binary $bin"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Captures with plain DNS over UDP, malformed and tunnelled DNS included, and two with
# CNAME chains ending in AAAA records.
files=()
for f in "$caps"/*dns*.pcap "$caps"/*dns*.pcapng "$caps"/netflix.pcap "$caps"/teams.pcap \
         "$caps"/tls_heur__vmess-tcp.pcapng; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "skip: no DNS captures in $caps"; exit 77; }

produced=0
rows_total=0
fail=0
for f in "${files[@]}"; do
  name=$(basename "$f")
  out="$work/$name"
  mkdir -p "$out"
  "$bin" "$f" "$out/flows.csv" "$out/packets.csv" "$out/dns.csv" "$out/diag.json" \
    >"$out/stdout" 2>"$out/stderr"
  status=$?
  [ -f "$out/dns.csv" ] || continue  # the pipeline writes no DNS observations yet
  produced=1
  if [ $status -ne 0 ]; then
    echo "FAIL $name: exit status $status: $(head -c 300 "$out/stderr")"; fail=1; continue
  fi
  if [ "$(head -n1 "$out/dns.csv")" != "ip,canonical_name,answer_ts" ]; then
    echo "FAIL $name: DNS observations CSV does not start with its header"; fail=1; continue
  fi

  # tshark: one line per matched response: time, addresses (A and AAAA), names.
  tshark -r "$f" -n -Y 'udp.srcport == 53 && dns.flags.response == 1 && dns.response_to' \
    -T fields -E separator='|' -E aggregator=' ' \
    -e frame.time_epoch -e dns.a -e dns.aaaa -e dns.qry.name -e dns.resp.name -e dns.cname \
    >"$out/tshark.txt" 2>/dev/null

  # The address is column 1 and the time the last column; names are quoted only when they
  # hold a comma, a quote or a leading blank, which the name check leaves out.
  awk -F'|' -v name="$name" '
    function v4mapped(ip) { return (ip ~ /^::ffff:[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/) ? substr(ip, 8) : ip }
    phase == 1 {
      t = $1 + 0
      n = split($2 " " $3, ips, " ")
      for (i = 1; i <= n; i++) if (ips[i] != "") { addr[v4mapped(ips[i]) "|" ++cnt[v4mapped(ips[i])]] = t }
      m = split(tolower($4 " " $5 " " $6), names, " ")
      for (i = 1; i <= m; i++) if (names[i] != "") { nm[names[i]] = nm[names[i]] " " t }
      next
    }
    FNR == 1 { next }
    {
      rows++
      nf = split($0, c, ",")
      ip = c[1]; ts = c[nf] + 0
      canon = substr($0, length(ip) + 2, length($0) - length(ip) - length(c[nf]) - 2)
      ok = 0
      for (k = 1; k <= cnt[ip]; k++) {
        d = addr[ip "|" k] - ts; if (d < 0) d = -d
        if (d <= 0.0000015) { ok = 1; break }
      }
      if (!ok) { printf "FAIL %s: row not among tshark answers of matched responses: %s\n", name, $0; bad++; next }
      if (canon ~ /^[a-z0-9._-]+$/) {
        split(nm[canon], ts_list, " "); found = 0
        for (k in ts_list) { d = ts_list[k] - ts; if (d < 0) d = -d; if (d <= 0.0000015) found = 1 }
        if (!found) { printf "FAIL %s: canonical name not in the response: %s\n", name, $0; bad++ }
      }
    }
    END { printf "%s %d\n", (bad ? "BAD" : "OK"), rows > "/dev/stderr"; exit (bad ? 1 : 0) }
  ' phase=1 FS='|' "$out/tshark.txt" phase=2 FS=',' "$out/dns.csv" 2>"$out/check.txt" || fail=1
  rows=$(awk '{print $2}' "$out/check.txt")
  echo "$name: ${rows:-0} rows checked"
  rows_total=$((rows_total + ${rows:-0}))
done

if [ $produced -eq 0 ]; then
  echo "skip: the binary writes no DNS observations CSV yet"
  exit 77
fi
if [ $rows_total -eq 0 ]; then
  echo "FAIL: no DNS observation row in any capture"
  fail=1
fi
echo "checked $rows_total rows"
exit $fail
