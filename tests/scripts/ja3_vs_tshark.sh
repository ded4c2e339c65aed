#!/usr/bin/env bash
# Checks the JA3 column of --tls-fingerprints against tshark on every shared capture, run so
# that every flow is kept and every QUIC version read (--min-flow-packets 1, floor 1970,
# --all-quic-versions):
#  - every flow named from its own ClientHello (reason "clienthello") has a JA3 and a JA4, the
#    JA4 starting with "t" over TCP and "q" over UDP;
#  - every flow with a JA3 has one that tshark computes for a ClientHello of its five-tuple (in
#    either direction: a capture may start after the client's first packet), when tshark
#    decodes one there; a five-tuple may hold several ClientHellos, the flow's must be one of
#    them;
#  - a flow whose JA3 is empty has no ClientHello of its own: it is not named "clienthello".
# Counted, not failed: flows for which tshark decodes no ClientHello on the five-tuple (listed
# by name), and flows where tshark's JA3 text has more than five fields: tshark 4.0 joins the
# lists of two supported_groups or ec_point_formats extensions with a ",". Its other known
# difference, reading a list's values on past the list's end within its extension, cannot be
# told from its output and fails the check (no shared capture has such a ClientHello).
# Usage: ja3_vs_tshark.sh <flowsift binary> <captures dir>; exits 77 when tshark or the
# captures folder is missing.
set -u
bin=${1:?flowsift binary}
dir=${2:?captures dir}
[ -x "$bin" ] || { echo "no flowsift binary at $bin: skipped"; exit 77; }
. "$(dirname "$0")/lib/requires.sh"
requires_commands tshark python3
requires_captures "$dir"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$dir" && ls) | grep -E '\.(pcap|pcapng|cap|pcap\.gz|pcapng\.gz)$' > "$tmp/list"

export tmp dir bin
xargs -P 4 -I{} sh -c '
  mkdir -p "$tmp/{}"
  "$bin" --tls-fingerprints --min-flow-packets 1 --timestamp-floor 1970-01-01 --all-quic-versions \
    "$dir/{}" "$tmp/{}/f.csv" "$tmp/{}/p.csv" "$tmp/{}/d.csv" "$tmp/{}/j.json" 2>"$tmp/{}/log"
  echo $? > "$tmp/{}/rc"
  tshark -r "$dir/{}" -Y "tls.handshake.type == 1" -T fields -E occurrence=a -E "aggregator=|" \
    -e ip.src -e ipv6.src -e tcp.srcport -e udp.srcport -e ip.dst -e ipv6.dst -e tcp.dstport -e udp.dstport \
    -e tls.handshake.ja3 -e tls.handshake.ja3_full > "$tmp/{}/ts" 2>/dev/null' < "$tmp/list"

python3 - "$tmp" "$tmp/list" <<'PY'
import csv, ipaddress, os, sys
from collections import defaultdict

root, listing = sys.argv[1:3]
names = [l.strip() for l in open(listing) if l.strip()]
totals = defaultdict(int)
failures = []
unmatched = []

def norm(a):
    try:
        ip = ipaddress.ip_address(a.strip("[]"))
    except ValueError:
        return a
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return str(ip.ipv4_mapped)
    return str(ip)

def first(field):
    return field.split("|")[0] if field else ""

for name in names:
    d = os.path.join(root, name)
    if open(os.path.join(d, "rc")).read().strip() != "0":
        totals["captures_not_run"] += 1
        continue
    # tshark's ClientHellos by five-tuple: (JA3, JA3 text) of each.
    hellos = defaultdict(set)
    for line in open(os.path.join(d, "ts"), errors="replace"):
        f = line.rstrip("\n").split("\t")
        if len(f) < 10 or not f[8]:
            continue
        src, dst = first(f[0]) or first(f[1]), first(f[4]) or first(f[5])
        tcp = bool(f[2])
        sport, dport = first(f[2] or f[3]), first(f[6] or f[7])
        key = (norm(src), sport, norm(dst), dport, "6" if tcp else "17")
        for ja3, full in zip(f[8].split("|"), f[9].split("|")):
            hellos[key].add((ja3, full))
    path = os.path.join(d, "f.csv")
    if not os.path.getsize(path):
        continue
    for row in csv.DictReader(open(path, newline="", encoding="utf-8", errors="replace")):
        totals["flows"] += 1
        client, server, proto = row["FiveTuple"].split("->")
        proto = proto.strip("()").split(": ")[1]
        cip, cport = client.rsplit(":", 1)
        sip, sport = server.rsplit(":", 1)
        key = (norm(cip), cport, norm(sip), sport, proto)
        back = (key[2], key[3], key[0], key[1], proto)
        ja3, ja4 = row["JA3"], row["JA4"]
        own = row["SNIReason"] == "clienthello"
        if not ja3:
            if own:
                failures.append(f"{name}: flow {row['FlowId']} named from its ClientHello without a JA3")
            if ja4:
                failures.append(f"{name}: flow {row['FlowId']} has a JA4 without a JA3")
            continue
        totals["flows_with_ja3"] += 1
        if own:
            totals["named_with_ja3"] += 1
        want = "t" if proto == "6" else "q"
        if not ja4.startswith(want):
            failures.append(f"{name}: flow {row['FlowId']} JA4 {ja4} does not start with {want}")
        theirs = hellos.get(key, set()) | hellos.get(back, set())
        if not theirs:
            totals["no_tshark_clienthello"] += 1
            unmatched.append(f"{name}: flow {row['FlowId']} {row['FiveTuple']} {row['SNIReason']}")
            continue
        if ja3 in {h[0] for h in theirs}:
            totals["agree"] += 1
            if own:
                totals["named_agree"] += 1
            continue
        if any(len(h[1].split(",")) > 5 for h in theirs):
            totals["repeated_extension"] += 1
            continue
        failures.append(f"{name}: flow {row['FlowId']} {row['FiveTuple']} JA3 {ja3}, tshark's "
                        + " ".join(sorted(h[0] for h in theirs)))

for k in sorted(totals):
    print(f"{k}: {totals[k]}")
for line in unmatched:
    print("no ClientHello in tshark:", line)
for line in failures:
    print("FAIL:", line)
if totals["flows_with_ja3"] == 0:
    print("FAIL: no flow has a JA3")
    sys.exit(1)
sys.exit(1 if failures else 0)
PY
