#!/usr/bin/env bash
# Compares, per capture, the packets that get a TCP or UDP five-tuple with what tshark, an
# independent reader, shows for the same frames. The five-tuple takes the outermost IPv4
# (else IPv6) layer and the outermost TCP (else UDP) layer; tshark's first field occurrence
# is the same outermost layer, so both sides should agree frame by frame. Every difference
# must fall under a known rule, which the report names:
#   fragment          any IPv4/IPv6 fragment has no transport layer here; tshark (with
#                     reassembly off) still shows the first fragment's header
#   icmp_quoted       a header quoted inside an ICMP or ICMPv6 error is not a transport layer
#   not_followed      an encapsulation this decoder does not follow (Cisco FabricPath, CAPWAP
#                     data, PPI around a link type it does not decode): tshark sees the layers
#                     inside, this decoder stops before them
#   cut_short         a TCP/UDP header cut short by the capture counts with ports 0
#   open_refused      the capture fails to open with one of the reader's error texts
#   snaplen_zero      a classic file whose header gives a snapshot length of 0: every record's
#                     captured length exceeds it, so none is delivered; tshark reads 0 as no limit
# Usage: five_tuple_vs_tshark.sh <flowsift binary> <captures dir>; exits 77 when tshark or the
# captures folder is missing.
set -u
bin=${1:?flowsift binary}
dir=${2:?captures dir}
helper="$(dirname "$bin")/tests/count_five_tuples"
. "$(dirname "$0")/lib/requires.sh"
requires_commands tshark
requires_captures "$dir"
[ -x "$helper" ] || { echo "helper program missing: $helper"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$dir" && ls) | grep -E '\.(pcap|pcapng|cap)$' > "$tmp/list"

# tshark, several captures side by side; IP reassembly off so each frame stands alone.
export tmp dir
xargs -P 4 -I{} sh -c 'tshark -r "$dir/{}" -o ip.defragment:FALSE -o ipv6.defragment:FALSE \
  -T fields -E occurrence=f -e frame.number -e frame.protocols -e ip.flags.mf -e ip.frag_offset \
  -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst -e tcp.srcport -e tcp.dstport -e udp.srcport -e udp.dstport \
  > "$tmp/{}.ts" 2>/dev/null' < "$tmp/list"

unexplained=0
while IFS= read -r name; do
  "$helper" --list "$dir/$name" > "$tmp/us" 2>&1
  last=$(tail -n 1 "$tmp/us")
  if [[ "$last" == *$'\terror\t'* ]]; then
    text=${last##*$'\t'}
    if [[ "$text" =~ ^failed\ to\ (read\ magic\ bytes|open\ pcap|open\ pcapng):\  ]]; then
      echo "$name: open_refused ($text); tshark frames: $(wc -l < "$tmp/$name.ts")"
    else
      echo "$name: UNEXPLAINED open failure: $text"; unexplained=$((unexplained + 1))
    fi
    continue
  fi
  # The classic file header's snapshot length, in either byte order: 0 reads the same.
  snap0=0
  case $(head -c 4 "$dir/$name" | od -An -tx1 | tr -d ' \n') in
    d4c3b2a1 | 4d3cb2a1 | a1b2c3d4 | a1b23c4d)
      [ "$(head -c 20 "$dir/$name" | tail -c 4 | od -An -tx1 | tr -d ' \n')" = 00000000 ] && snap0=1 ;;
  esac
  awk -F'\t' -v name="$name" -v snap0="$snap0" '
    function addr(a) { if (a ~ /^::ffff:[0-9]+\./) sub(/^::ffff:/, "", a); return a }
    FNR == NR { if (NF == 2) ours[$1] = $2; else total_ours = $2; n_ours++; next }
    {
      frames++
      toks = ":" $2 ":"
      src = $5 != "" ? $5 : $7; dst = $5 != "" ? $6 : $8
      theirs = "-"
      if (src != "" && $9 != "") theirs = addr(src) ":" $9 "->" addr(dst) ":" $10 "->(Protocol: 6)"
      else if (src != "" && $11 != "") theirs = addr(src) ":" $11 "->" addr(dst) ":" $12 "->(Protocol: 17)"
      if (theirs != "-") t_count++
      if (!($1 in ours)) next
      mine = ours[$1]
      if (mine != "-") u_count++
      if (mine == theirs) next
      pre = $2; sub(/:(tcp|udp)(:.*)?$/, "", pre)
      if (mine == "-" && ($3 == "1" || ($4 != "" && $4 != "0") || toks ~ /:ipv6\.fraghdr:/)) why = "fragment"
      else if (mine == "-" && (":" pre ":") ~ /:icmp(v6)?:/) why = "icmp_quoted"
      else if (toks ~ /:(cfp|ppi|pcap_pktdata|capwap\.data):/) why = "not_followed"
      else if (mine ~ /:0->.*:0->\(Protocol/ && theirs != "-") why = "cut_short"
      else { why = "UNEXPLAINED"; detail[$1] = "frame " $1 ": ours " mine ", tshark " theirs " (" $2 ")" }
      reasons[why]++
    }
    END {
      line = name ": frames " frames " ours " n_ours - 1 "; with five-tuple: ours " u_count + 0 ", tshark " t_count + 0
      if (frames != n_ours - 1 && snap0 && n_ours == 1) reasons["snaplen_zero"] = frames
      else if (frames != n_ours - 1) { line = line "; record count differs"; reasons["UNEXPLAINED"]++ }
      for (r in reasons) line = line "; " r " " reasons[r]
      print line
      shown = 0
      for (f in detail) if (shown++ < 5) print "  " detail[f]
      exit (("UNEXPLAINED" in reasons) ? 1 : 0)
    }' "$tmp/us" "$tmp/$name.ts" || unexplained=$((unexplained + 1))
done < "$tmp/list"

echo "captures with unexplained differences: $unexplained"
[ "$unexplained" -eq 0 ]
