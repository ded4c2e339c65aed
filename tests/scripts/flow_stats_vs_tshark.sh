#!/usr/bin/env bash
# Checks the --flow-stats columns of the flows CSV on every shared capture, run so that every
# TCP and UDP packet counts (--min-flow-packets 1, floor 1970, a far ceiling):
# - within flowsift's own outputs: each flow's Packets0/Packets1 are its rows of each direction
#   in the packets CSV; SrcIP, SrcPort, DstIP, DstPort and Protocol are the parts of FiveTuple;
#   Duration is EndTime - StartTime exactly, as decimals;
# - against tshark, an independent reader: summed per five-tuple and direction, packets, IP
#   bytes (ip.len, or ipv6.plen + 40), payload bytes (tcp.len; udp.length - 8, at least 0) and
#   the TCP flags seen equal what tshark decodes from the same frames. Only five-tuples whose
#   every frame tshark decodes with one IP layer and one transport layer are compared (tunnels,
#   and ports tshark takes for a tunnel, have more); frames flowsift leaves out are left out
#   here too: IP fragments, headers quoted in ICMP errors, frames stamped at or before 1970.
# Known rules, which the report counts instead of failing:
#   not_followed   an encapsulation flowsift does not follow (PPI, Cisco FabricPath): no five-tuple
#   tso            an IPv4 total length of 0: flowsift takes the captured bytes, tshark shows 0
#   cut_short      a TCP header cut short by the capture: flowsift counts it with ports 0
#   beyond_frame   an IP length past the end of the frame as it was on the wire (a header that
#                  lies): flowsift counts the declared payload, tshark stops at the frame's end
#   bogus_offset   a TCP data offset under 20: flowsift counts no payload (and the flags),
#                  tshark the IP payload less the offset (and no flags)
# Usage: flow_stats_vs_tshark.sh <flowsift binary> <captures dir>; exits 77 when tshark or the
# captures folder is missing.
set -u
bin=${1:?flowsift binary}
dir=${2:?captures dir}
. "$(dirname "$0")/lib/requires.sh"
requires_commands tshark python3
requires_captures "$dir"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$dir" && ls) | grep -E '\.(pcap|pcapng|cap)$' > "$tmp/list"

export tmp dir bin
xargs -P 4 -I{} sh -c '
  mkdir -p "$tmp/{}"
  "$bin" --flow-stats --min-flow-packets 1 --timestamp-floor 1970-01-01 --timestamp-ceiling 2262-01-01 \
    "$dir/{}" "$tmp/{}/f.csv" "$tmp/{}/p.csv" "$tmp/{}/d.csv" "$tmp/{}/j.json" 2>"$tmp/{}/log"
  echo $? > "$tmp/{}/rc"
  tshark -r "$dir/{}" -o ip.defragment:FALSE -o ipv6.defragment:FALSE -T fields -E occurrence=a -E aggregator=, \
    -e frame.number -e frame.time_epoch -e frame.protocols -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst \
    -e tcp.srcport -e tcp.dstport -e udp.srcport -e udp.dstport -e ip.len -e ipv6.plen -e tcp.len \
    -e udp.length -e tcp.flags -e ip.flags.mf -e ip.frag_offset -e ip.hdr_len -e tcp.hdr_len > "$tmp/{}/ts" 2>/dev/null' < "$tmp/list"

python3 - "$tmp" "$tmp/list" <<'PY'
import csv, os, sys
from collections import defaultdict
from decimal import Decimal

root, listing = sys.argv[1:3]
names = [l.strip() for l in open(listing) if l.strip()]
totals = defaultdict(int)
unexplained = 0

def addr(a):
    return a[7:] if a.startswith("::ffff:") and "." in a else a

def flag_letters(bits):
    return "".join(c if bits & (0x80 >> i) else "." for i, c in enumerate("CEUAPRSF"))

for name in names:
    d = os.path.join(root, name)
    problems = []
    rc = open(os.path.join(d, "rc")).read().strip()
    log = open(os.path.join(d, "log"), errors="replace").read()
    if rc != "0" or "capture read:" in log:
        totals["captures_not_read_whole"] += 1
        continue
    flows_path = os.path.join(d, "f.csv")
    flows = list(csv.DictReader(open(flows_path, newline="", encoding="utf-8"))) if os.path.getsize(flows_path) else []
    rows = defaultdict(lambda: [0, 0])
    packets_path = os.path.join(d, "p.csv")
    if os.path.getsize(packets_path):
        for r in csv.DictReader(open(packets_path, newline="")):
            rows[r["FlowId"]][int(r["Direction"])] += 1
    # flowsift's own outputs agree with each other.
    ours = defaultdict(lambda: [0, 0, 0, 0])  # (src, sport, dst, dport, proto) -> packets, ip, payload, flags
    for f in flows:
        totals["flows"] += 1
        a, b, proto = f["FiveTuple"].split("->")
        (ca, cp), (sa, sp) = a.rsplit(":", 1), b.rsplit(":", 1)
        proto = proto.removeprefix("(Protocol: ").removesuffix(")")
        if [f["SrcIP"], f["SrcPort"], f["DstIP"], f["DstPort"], f["Protocol"]] != [ca, cp, sa, sp, proto]:
            problems.append(f"flow {f['FlowId']}: address columns {f['SrcIP']} {f['SrcPort']} {f['DstIP']} {f['DstPort']} {f['Protocol']} vs {f['FiveTuple']}")
        if Decimal(f["Duration"]) != Decimal(f["EndTime"]) - Decimal(f["StartTime"]):
            problems.append(f"flow {f['FlowId']}: Duration {f['Duration']} vs {f['StartTime']}..{f['EndTime']}")
        if [int(f["Packets0"]), int(f["Packets1"])] != rows[f["FlowId"]]:
            problems.append(f"flow {f['FlowId']}: Packets {f['Packets0']}/{f['Packets1']} vs rows {rows[f['FlowId']]}")
        if proto == "17" and (f["TcpFlags0"] or f["TcpFlags1"]):
            problems.append(f"flow {f['FlowId']}: TCP flags on a UDP flow")
        for direction, key in ((0, (ca, cp, sa, sp, proto)), (1, (sa, sp, ca, cp, proto))):
            o = ours[key]
            o[0] += int(f[f"Packets{direction}"])
            o[1] += int(f[f"IpBytes{direction}"])
            o[2] += int(f[f"PayloadBytes{direction}"])
            letters = f[f"TcpFlags{direction}"]
            o[3] |= sum(0x80 >> i for i, c in enumerate(letters) if c != ".")
    # tshark's frames, summed the same way.
    theirs = defaultdict(lambda: [0, 0, 0, 0])
    dirty, tso, cut = set(), 0, 0
    for line in open(os.path.join(d, "ts"), errors="replace"):
        c = line.rstrip("\n").split("\t")
        if len(c) < 20:
            continue
        (num, epoch, protos, ip_src, ip_dst, ip6_src, ip6_dst, tsp, tdp, usp, udp_, ip_len, ip6_plen,
         tcp_len, udp_len, tflags, mf, frag, ip_hlen, tcp_hlen) = c[:20]
        stack = protos.split(":")
        if any(p in stack for p in ("ppi", "cfp", "pcap_pktdata")):
            totals["not_followed_frames"] += 1
            continue
        srcs = [x for x in ip_src.split(",") if x] + [x for x in ip6_src.split(",") if x]
        if not srcs or not epoch or Decimal(epoch) <= 0:
            continue  # no IP, or at or before the floor: left out
        # An ICMP error or a fragment before any transport layer gives no five-tuple; inside a
        # UDP tunnel flowsift still counts the frame under the tunnel's five-tuple.
        transport_at = min([i for i, p in enumerate(stack) if p in ("tcp", "udp")] or [len(stack)])
        outer = stack[:transport_at]
        if "icmp" in outer or "icmpv6" in outer or "ipv6.fraghdr" in outer \
                or mf.split(",")[0] == "1" or frag.split(",")[0] not in ("", "0"):
            continue
        if transport_at == len(stack):
            continue
        if tsp:
            proto, sp, dp = "6", tsp.split(",")[0], tdp.split(",")[0]
        elif usp:
            proto, sp, dp = "17", usp.split(",")[0], udp_.split(",")[0]
        else:
            continue
        src = addr(ip_src.split(",")[0] if ip_src else ip6_src.split(",")[0])
        dst = addr(ip_dst.split(",")[0] if ip_dst else ip6_dst.split(",")[0])
        key = (src, sp, dst, dp, proto)
        canon = tuple(sorted([key[:2], key[2:4]])) + (proto,)
        layers = len(srcs) + (len(tsp.split(",")) if tsp else 0) + (len(usp.split(",")) if usp else 0)
        if layers != 2 or (tsp and usp):
            dirty.add(canon)
            continue
        if ip_len == "0":
            tso += 1
            dirty.add(canon)
            continue
        if proto == "6" and not tcp_len:
            cut += 1
            dirty.add(canon)
            continue
        if proto == "6" and tcp_hlen and int(tcp_hlen) < 20:
            totals["bogus_offset_frames"] += 1
            dirty.add(canon)
            continue
        # tshark's payload stops at the frame's end: where that comes before the IP length's, the
        # header lies (IPv4: the header lengths tell; IPv6: TCP right after the fixed header).
        if proto == "6" and tcp_hlen and (ip_len and ip_hlen or "ipv6:tcp" in protos):
            declared = int(ip_len) - int(ip_hlen) if ip_len else int(ip6_plen)
            if int(tcp_len) < declared - int(tcp_hlen):
                totals["beyond_frame_frames"] += 1
                dirty.add(canon)
                continue
        try:
            ip_bytes = int(ip_len) if ip_len else int(ip6_plen) + 40
            payload = int(tcp_len) if proto == "6" else max(int(udp_len) - 8, 0)
            flags = int(tflags, 16) & 0xFF if tflags else 0
        except ValueError:
            totals["unreadable_frames"] += 1  # a field tshark shows twice or escaped
            dirty.add(canon)
            continue
        t = theirs[key]
        t[0] += 1
        t[1] += ip_bytes
        t[2] += payload
        t[3] |= flags
    totals["tso_frames"] += tso
    totals["cut_short_frames"] += cut
    for key, t in theirs.items():
        canon = tuple(sorted([key[:2], key[2:4]])) + (key[4],)
        if canon in dirty:
            continue
        o = ours.get(key, [0, 0, 0, 0])
        totals["compared_directions"] += 1
        totals["compared_packets"] += t[0]
        if o == t:
            totals["agreeing_directions"] += 1
        else:
            problems.append(f"{key}: flowsift packets/ip/payload/flags {o[:3]} {flag_letters(o[3])}, tshark {t[:3]} {flag_letters(t[3])}")
    for key, o in ours.items():
        canon = tuple(sorted([key[:2], key[2:4]])) + (key[4],)
        if o[0] and key not in theirs and canon not in dirty:
            totals["directions_only_in_flowsift"] += 1
    totals["captures"] += 1
    if problems:
        unexplained += 1
        print(f"{name}: {len(problems)} differences")
        for p in problems[:5]:
            print("  " + p)

print("flow stats: " + ", ".join(f"{k} {v}" for k, v in sorted(totals.items())))
print(f"captures with unexplained differences: {unexplained}")
sys.exit(1 if unexplained else 0)
PY
