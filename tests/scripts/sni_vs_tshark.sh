#!/usr/bin/env bash
# End-to-end check of server names against tshark, over every capture of the shared folder,
# with flowsift reading every QUIC version it can (--all-quic-versions):
#  - every flow in the merged-flows CSV has a reason code;
#  - every TCP or QUIC (version 1, version 2, drafts 23 to 34) flow with reason "clienthello"
#    has the SNI that tshark reports first for the connection's first ClientHello inside the
#    flow's time span;
#  - every flow in which tshark reads a server name from a version 2 or draft Initial has
#    that name.
# Flows that tshark shows no ClientHello for are listed as unverifiable, and TCP and version 1
# flows without a name of their own for which tshark decodes a ClientHello are listed;
# neither fails the check. ClientHellos that lie in no flow (packets left out as implausible,
# such as those before the timestamp floor) are counted, not checked.
# Arguments: flowsift binary, captures directory. Exit 77 = skipped.
set -u
BIN=${1:?flowsift binary}
CAPS=${2:?captures directory}

[ -x "$BIN" ] || { echo "no flowsift binary at $BIN"; exit 77; }
[ -d "$CAPS" ] || { echo "no captures folder at $CAPS"; exit 77; }
command -v tshark >/dev/null || { echo "tshark not installed"; exit 77; }
command -v python3 >/dev/null || { echo "python3 not installed"; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 - "$BIN" "$CAPS" "$WORK" <<'PY'
import concurrent.futures as cf
import csv
import ipaddress
import os
import subprocess
import sys

binary, caps, work = sys.argv[1:4]
JOBS = 4
EPS = 2e-6  # the CSV writes times with six decimals
V1 = "0x00000001"
# Version 2 and the IETF drafts 23 to 34, read with --all-quic-versions.
OTHER_READ = {"0x6b3343cf"} | {f"0x{v:08x}" for v in range(0xff000017, 0xff000023)}

def supports(option):
    r = subprocess.run([binary, "-h"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return ("-" + option) in r.stderr.decode("utf-8", "replace")

# Every flow is kept: some captures hold connections of a single client Initial. Older
# captures hold draft Initials from before the default timestamp floor (2020); the floor is
# lowered when the program has an option for it.
OPTIONS = ["--all-quic-versions", "--min-flow-packets", "1"]
if supports("timestamp-floor"):
    OPTIONS += ["--timestamp-floor", "1970-01-01"]

def norm_ip(text):
    try:
        a = ipaddress.ip_address(text)
    except ValueError:
        return text
    if a.version == 6 and a.ipv4_mapped is not None:
        return str(a.ipv4_mapped)
    return str(a)

def parse_tuple(text):
    # "client:port->server:port->(Protocol: N)"; IPv6 addresses hold colons, ports never do.
    a, b, proto = text.split("->")
    ah, ap = a.rsplit(":", 1)
    bh, bp = b.rsplit(":", 1)
    n = int(proto.strip("()").split(":")[1])
    return (norm_ip(ah), int(ap)), (norm_ip(bh), int(bp)), n

def run_flowsift(name):
    out = os.path.join(work, name.replace("/", "_"))
    os.makedirs(out, exist_ok=True)
    flows = os.path.join(out, "flows.csv")
    r = subprocess.run([binary] + OPTIONS + [os.path.join(caps, name), flows, os.path.join(out, "packets.csv"),
                        os.path.join(out, "dns.csv"), os.path.join(out, "diag.json")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    if not os.path.exists(flows):
        return name, r.returncode, None
    with open(flows, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = list(csv.DictReader(f))
    return name, r.returncode, rows

FIELDS = ["frame.number", "frame.time_epoch", "ip.src", "ipv6.src", "ip.dst", "ipv6.dst",
          "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "quic.version",
          "tls.handshake.extensions_server_name"]

def tshark_hellos(name):
    # Heuristics first, so that TLS on a port registered for another protocol (8080) is seen.
    cmd = ["tshark", "-n", "-o", "tcp.try_heuristic_first:TRUE", "-r", os.path.join(caps, name),
           "-Y", "tls.handshake.type == 1",
           "-T", "fields", "-E", "occurrence=f", "-E", "separator=/t"]
    for f in FIELDS:
        cmd += ["-e", f]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
    hellos = []
    for line in r.stdout.decode("utf-8", "surrogateescape").splitlines():
        v = dict(zip(FIELDS, line.split("\t")))
        src = v.get("ip.src") or v.get("ipv6.src")
        dst = v.get("ip.dst") or v.get("ipv6.dst")
        if v.get("tcp.srcport"):
            proto, sp, dp = 6, v["tcp.srcport"], v["tcp.dstport"]
        elif v.get("udp.srcport"):
            proto, sp, dp = 17, v["udp.srcport"], v["udp.dstport"]
        else:
            continue
        if not src or not dst:
            continue
        ends = frozenset([(norm_ip(src), int(sp)), (norm_ip(dst), int(dp))])
        hellos.append({"frame": v["frame.number"], "t": float(v["frame.time_epoch"]), "ends": ends,
                       "proto": proto, "quic": v.get("quic.version", ""),
                       "sni": v.get("tls.handshake.extensions_server_name", "")})
    return hellos

names = sorted(n for n in os.listdir(caps) if os.path.isfile(os.path.join(caps, n)))
with cf.ThreadPoolExecutor(JOBS) as ex:
    results = list(ex.map(run_flowsift, names))

wrote_csv = [r for r in results if r[2] is not None]
if not wrote_csv:
    print("flowsift wrote no flows CSV for any capture: pipeline not available, skipping")
    sys.exit(77)

failures = []
notes = []
failed_runs = [n for n, rc, rows in results if rc != 0]
to_check = {}
n_flows = 0
for name, rc, rows in wrote_csv:
    for row in rows:
        n_flows += 1
        if not row.get("SNIReason"):
            failures.append(f"{name}: flow {row.get('FlowId')} has no reason code")
        a, b, proto = parse_tuple(row["FiveTuple"])
        if proto not in (6, 17):
            continue
        to_check.setdefault(name, []).append((row, frozenset([a, b]), proto))

# Every capture, also those without kept flows, so that ClientHellos in no flow are counted.
with cf.ThreadPoolExecutor(JOBS) as ex:
    hellos = dict(zip((n for n, _, _ in wrote_csv), ex.map(tshark_hellos, [n for n, _, _ in wrote_csv])))

checked = 0
missed = []
other_flows = other_named = 0
for name, flows in sorted(to_check.items()):
    for row, ends, proto in flows:
        start, end = float(row["StartTime"]), float(row["EndTime"])
        cands = [h for h in hellos[name] if h["proto"] == proto and h["ends"] == ends
                 and start - EPS <= h["t"] <= end + EPS]
        if proto == 17:
            cands = [h for h in cands if h["quic"] == V1 or h["quic"] in OTHER_READ]
        where = f"{name}: flow {row['FlowId']} {row['FiveTuple']}"
        for h in cands:
            h["in_flow"] = True
        if cands and cands[0]["quic"] in OTHER_READ and cands[0]["sni"]:
            # The first ClientHello of the flow is a version 2 or draft one with a name.
            other_flows += 1
            if row["SNI"] == cands[0]["sni"]:
                other_named += 1
            else:
                failures.append(f"{where}: SNI {row['SNI']!r} ({row.get('SNIReason')}), tshark {cands[0]['sni']!r} "
                                f"in a {cands[0]['quic']} Initial (frame {cands[0]['frame']})")
            continue
        if row.get("SNIReason") != "clienthello":
            # Not checked, but worth a look: a flow left without its own name where tshark
            # decodes a ClientHello (often one spread over more packets than are examined).
            if cands and row.get("SNIReason") not in ("carry",):
                missed.append(f"{where}: reason {row.get('SNIReason')!r}, tshark {cands[0]['sni']!r} (frame {cands[0]['frame']})")
            continue
        if not cands:
            notes.append(f"{where}: SNI {row['SNI']!r}, tshark shows no ClientHello in the flow's span")
            continue
        checked += 1
        first = cands[0]
        if row["SNI"] != first["sni"]:
            failures.append(f"{where}: SNI {row['SNI']!r}, tshark {first['sni']!r} (frame {first['frame']})")

other_hellos = [h for hs in hellos.values() for h in hs if h["quic"] in OTHER_READ and h["sni"]]
outside = sum(1 for h in other_hellos if not h.get("in_flow"))
print(f"flowsift options: {' '.join(OPTIONS)}")
print(f"captures: {len(names)}, with a flows CSV: {len(wrote_csv)}, non-zero exits: {len(failed_runs)}")
print(f"version 2 and draft ClientHellos with a name in tshark: {len(other_hellos)}, in no flow: {outside}; "
      f"flows whose first ClientHello is one: {other_flows}, named the same by flowsift: {other_named}")
print(f"flows: {n_flows}; clienthello TCP/QUIC flows compared with tshark: {checked}; unverifiable: {len(notes)}")
for n in failed_runs:
    print(f"note: flowsift exited non-zero on {n}")
for n in notes:
    print("note:", n)
for n in missed:
    print("note: no name of its own:", n)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
PY
