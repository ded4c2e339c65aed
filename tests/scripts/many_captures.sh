#!/usr/bin/env bash
# Runs the commands of the README's "Many captures" section, exactly as the README writes them,
# on a few shared captures (one named with a blank) and one file that is not a capture: the
# xargs form, then the GNU parallel form, then the DuckDB SQL. Each form must give the outputs
# of a plain run of flowsift on each capture and the exit status the README gives for one failed
# run. The join the SQL makes is checked with sqlite3: every packet row must meet exactly one
# flow row on the capture and FlowId.
# Usage: many_captures.sh FLOWSIFT_BINARY CAPTURES_DIR   (exit 77: skipped)
set -u
bin=$1
caps=$2
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
[ -d "$caps" ] || { echo "skip: no captures folder $caps"; exit 77; }
[ -x "$bin" ] || { echo "skip: no binary $bin"; exit 77; }
[ -f "$readme" ] || { echo "FAIL: no README at $readme"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fenced blocks of the section, one file each: sh1, sh2, ... and sql1.
awk -v dir="$work" '
  /^## / { in_section = ($0 == "## Many captures"); next }
  !in_section { next }
  /^```/ {
    if (lang != "") { lang = ""; close(file); next }
    lang = substr($0, 4); n[lang]++; file = dir "/block." lang n[lang]; printf "" > file; next
  }
  lang != "" { print > file }
' "$readme"
for b in sh1 sh2 sql1; do
  [ -s "$work/block.$b" ] || { echo "FAIL: the README's Many captures section has no $b block"; exit 1; }
done

# A few captures: QUIC and TCP names, DNS answers, one from before 2020 (empty flows CSV).
mkdir -p "$work/run/captures" "$work/bin"
for name in google_meet.pcapng 1kxun.pcap 443-chrome.pcap tls_with_huge_ch.pcapng; do
  [ -f "$caps/$name" ] || continue
  target=$name
  [ "$name" = tls_with_huge_ch.pcapng ] && target="huge ch.pcapng"
  ln -s "$caps/$name" "$work/run/captures/$target"
done
[ "$(ls "$work/run/captures" | wc -l)" -ge 2 ] || { echo "skip: too few of the chosen captures in $caps"; exit 77; }
echo "this is not a capture" > "$work/run/captures/notes.txt"
ln -s "$(readlink -f "$bin")" "$work/bin/flowsift"
export PATH="$work/bin:$PATH"

fail=0

# What one plain run gives for each capture, to compare the README's runs with.
mkdir -p "$work/expected"
for c in "$work/run/captures"/*; do
  name=$(basename "$c")
  [ "$name" = notes.txt ] && continue
  e="$work/expected/$name"
  mkdir -p "$e"
  "$bin" "$c" "$e/flows.csv" "$e/packets.csv" "$e/dns.csv" "$e/diagnostics.json" 2>"$e/log" \
    || { echo "FAIL: plain run on $name ended with status $?"; fail=1; }
done

# A log's lines without their time stamps and the clock-bound ceiling of plausible times.
log_lines() { sed -E 's/^[0-9/]+ [0-9:.]+ //; s/ or after [0-9T:-]+Z;/ or after <ceiling>;/' "$1"; }

# $1: the form's name; $2: the status the README gives for one failed run.
check_results() {
  local form=$1 want=$2 got=$3
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $form: exit status $got, the README gives $want for one failed run"; fail=1
  fi
  for e in "$work/expected"/*; do
    local name r f
    name=$(basename "$e")
    r="$work/run/results/$name"
    for f in flows.csv packets.csv dns.csv; do
      cmp -s "$e/$f" "$r/$f" || { echo "FAIL $form: results/$name/$f differs from a plain run"; fail=1; }
    done
    # The document differs only in when it was written.
    diff -q <(grep -v generated_utc "$e/diagnostics.json") <(grep -v generated_utc "$r/diagnostics.json" 2>/dev/null) \
      >/dev/null 2>&1 || { echo "FAIL $form: results/$name/diagnostics.json differs from a plain run"; fail=1; }
    # The log holds the run's own lines (warnings, such as packets left out for their time, whose
    # upper bound follows the clock).
    [ -f "$r/log" ] && diff -q <(log_lines "$e/log") <(log_lines "$r/log") \
      >/dev/null || { echo "FAIL $form: results/$name/log is missing or holds other lines than a plain run's"; fail=1; }
  done
  grep -q 'Failed to read PCAP file' "$work/run/results/notes.txt/log" 2>/dev/null \
    || { echo "FAIL $form: results/notes.txt/log does not say why the run failed"; fail=1; }
}

(cd "$work/run" && sh "$work/block.sh1" >"$work/xargs.out" 2>&1)
check_results xargs 123 $?

if command -v parallel >/dev/null 2>&1; then
  mv "$work/run/results" "$work/results.xargs"
  (cd "$work/run" && sh "$work/block.sh2" >"$work/parallel.out" 2>&1)
  check_results parallel 1 $?
else
  echo "skip (this part only): GNU parallel is not installed"
fi

if command -v duckdb >/dev/null 2>&1; then
  if ! (cd "$work/run" && duckdb <"$work/block.sql1" >"$work/duckdb.out" 2>&1) || [ ! -s "$work/duckdb.out" ]; then
    echo "FAIL duckdb: the README's SQL failed: $(head -c 400 "$work/duckdb.out")"; fail=1
  fi
else
  echo "skip (this part only): the README's DuckDB SQL is not run: no duckdb command (Debian 12 has no DuckDB package)"
fi

# The join key: (capture, FlowId) names exactly one flow row for every packet row, while FlowId
# alone repeats across captures.
python3 - "$work/run/results" <<'EOF' || fail=1
import csv, os, sqlite3, sys
root = sys.argv[1]
db = sqlite3.connect(":memory:")
db.execute("CREATE TABLE flows (capture TEXT, FlowId INTEGER, SNI TEXT, SNIReason TEXT)")
db.execute("CREATE TABLE packets (capture TEXT, FlowId INTEGER, PacketLength INTEGER)")
for capture in sorted(os.listdir(root)):
    for table, cols in (("flows", ("FlowId", "SNI", "SNIReason")), ("packets", ("FlowId", "PacketLength"))):
        path = os.path.join(root, capture, table + ".csv")
        if not os.path.exists(path):
            continue
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                values = [None if row[c] == "nan" else row[c] for c in cols]
                db.execute(f"INSERT INTO {table} VALUES (?{', ?' * len(cols)})", [capture] + values)
q = lambda sql: db.execute(sql).fetchone()[0]
bad = q("""SELECT count(*) FROM packets p
           WHERE (SELECT count(*) FROM flows f WHERE f.capture = p.capture AND f.FlowId = p.FlowId) != 1""")
packets, captures = q("SELECT count(*) FROM packets"), q("SELECT count(DISTINCT capture) FROM flows")
shared = q("SELECT count(*) FROM (SELECT FlowId FROM flows GROUP BY FlowId HAVING count(DISTINCT capture) > 1)")
ok = True
if bad:
    print(f"FAIL join: {bad} packet rows do not meet exactly one flow row on (capture, FlowId)"); ok = False
if packets == 0 or captures < 2 or shared == 0:
    print(f"FAIL join: the check saw {packets} packet rows, {captures} captures with flows, "
          f"{shared} FlowIds used in more than one capture"); ok = False
if ok:
    print(f"join: {packets} packet rows of {captures} captures each meet one flow row on (capture, FlowId)")
sys.exit(0 if ok else 1)
EOF

[ $fail -eq 0 ] && echo "many captures: the README's commands give the outputs of plain runs"
exit $fail
