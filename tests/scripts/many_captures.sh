#!/usr/bin/env bash
# Runs the commands of the README's "Many captures" section, exactly as the README writes them,
# on a few shared captures (one named with a blank, one with IPv6 flows) and one file that is
# not a capture: the xargs form, then the GNU parallel form, then the DuckDB SQL. Each form must
# give the outputs of a plain run of flowsift with the same options on each capture and the exit
# status the README gives for one failed run. The SQL runs in DuckDB's own build from npm
# (@duckdb/node-api, which carries the DuckDB library; Debian has no DuckDB), installed once
# into the build folder's npm/ (FLOWSIFT_NPM_CACHE elsewhere). Its join of packets to flows is
# checked against the same join in sqlite3, and its split of FiveTuple against one done here:
# every packet row must meet exactly one flow row on the capture and FlowId.
# Usage: many_captures.sh FLOWSIFT_BINARY CAPTURES_DIR   (exit 77: skipped)
set -u
bin=$1
caps=$2
. "$(dirname "$0")/lib/readme_recipes.sh"
duckdb_api_version=1.5.6-r.1
[ -d "$caps" ] || { echo "skip: no captures folder $caps"; exit 77; }
[ -x "$bin" ] || { echo "skip: no binary $bin"; exit 77; }
[ -f "$readme" ] || { echo "FAIL: no README at $readme"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

readme_blocks "$readme" "Many captures" "$work"
for b in sh1 sh2 sql1; do
  [ -s "$work/block.$b" ] || { echo "FAIL: the README's Many captures section has no $b block"; exit 1; }
done

# A few captures: QUIC and TCP names, DNS answers, one from before 2020 (empty flows CSV).
mkdir -p "$work/run/captures" "$work/bin"
for name in google_meet.pcapng 1kxun.pcap 443-chrome.pcap tls_with_huge_ch.pcapng quic_frags_ch_in_multiple_packets.pcapng; do
  [ -f "$caps/$name" ] || continue
  target=$name
  [ "$name" = tls_with_huge_ch.pcapng ] && target="huge ch.pcapng"
  ln -s "$caps/$name" "$work/run/captures/$target"
done
[ "$(ls "$work/run/captures" | wc -l)" -ge 2 ] || { echo "skip: too few of the chosen captures in $caps"; exit 77; }
ln -s "$(readlink -f "$bin")" "$work/bin/flowsift"
export PATH="$work/bin:$PATH"

fail=0

# What one plain run gives for each capture, to compare the README's runs with.
plain_runs "$bin" "$work/run/captures" "$work/expected" "${readme_options[@]}" || fail=1
echo "this is not a capture" > "$work/run/captures/notes.txt"

# $1: the form's name; $2: the status the README gives for one failed run.
check_results() {
  local form=$1 want=$2 got=$3
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $form: exit status $got, the README gives $want for one failed run"; fail=1
  fi
  same_as_plain "$form" "$work/expected" "$work/run/results" || fail=1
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

# DuckDB: the README's SQL as it stands, then what the checks below compare: the join's row
# count and the split FiveTuple of every flow.
cache=${FLOWSIFT_NPM_CACHE:-}
if [ -z "$cache" ]; then
  build=$(dirname "$(readlink -f "$bin")")
  if [ -f "$build/CMakeCache.txt" ]; then cache="$build/npm"; else cache="$work/npm"; fi
fi
api="$cache/node_modules/@duckdb/node-api"
duckdb_json="$work/duckdb.json"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "FAIL duckdb: no node or npm command: make test installs nodejs (and npm)"; fail=1
elif ! grep -q "\"version\": \"$duckdb_api_version\"" "$api/package.json" 2>/dev/null \
  && ! npm install --prefix "$cache" --no-audit --no-fund --no-save --loglevel=error \
    "@duckdb/node-api@$duckdb_api_version" >"$work/npm.out" 2>&1; then
  echo "FAIL duckdb: npm could not install @duckdb/node-api@$duckdb_api_version: $(tail -c 600 "$work/npm.out")"; fail=1
elif ! (cd "$work/run" && DUCKDB_API="$api" node - "$work/block.sql1" >"$duckdb_json" 2>"$work/duckdb.err" <<'JS'
const fs = require("fs");
const { DuckDBInstance } = require(process.env.DUCKDB_API);
(async () => {
  const connection = await (await DuckDBInstance.create(":memory:")).connect();
  const rows = async (sql) => (await connection.runAndReadAll(sql)).getRowsJson();
  const out = {};
  out.readme = await rows(fs.readFileSync(process.argv[2], "utf8"));
  out.joined = (await rows("SELECT count(*) FROM flows f JOIN packets p USING (capture, FlowId)"))[0][0];
  out.ends = await rows("SELECT capture, FlowId, client, client_port, server, server_port, protocol FROM flow_ends");
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(String(e)); process.exit(1); });
JS
); then
  echo "FAIL duckdb: the README's SQL failed: $(head -c 600 "$work/duckdb.err")"; fail=1
  rm -f "$duckdb_json"
fi

# The join key: (capture, FlowId) names exactly one flow row for every packet row, while FlowId
# alone repeats across captures. DuckDB's answers must be sqlite's.
python3 - "$work/run/results" "$duckdb_json" <<'EOF' || fail=1
import csv, json, os, sqlite3, sys
root, duckdb_json = sys.argv[1:3]
db = sqlite3.connect(":memory:")
db.execute("CREATE TABLE flows (capture TEXT, FlowId INTEGER, FiveTuple TEXT, SNI TEXT, SNIReason TEXT)")
db.execute("CREATE TABLE packets (capture TEXT, FlowId INTEGER, PacketLength INTEGER)")
for capture in sorted(os.listdir(root)):
    for table, cols in (("flows", ("FlowId", "FiveTuple", "SNI", "SNIReason")), ("packets", ("FlowId", "PacketLength"))):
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
def fail(text):
    global ok
    print("FAIL " + text)
    ok = False
if bad:
    fail(f"join: {bad} packet rows do not meet exactly one flow row on (capture, FlowId)")
if packets == 0 or captures < 2 or shared == 0:
    fail(f"join: the check saw {packets} packet rows, {captures} captures with flows, "
         f"{shared} FlowIds used in more than one capture")

if os.path.exists(duckdb_json):
    with open(duckdb_json) as f:
        duck = json.load(f)
    # The README's last query: packets and bytes per server name, the 20 with the most bytes.
    # Ties in bytes may come in either order, so each row must be one of sqlite's, and the bytes
    # in order sqlite's first ones.
    want = db.execute("""SELECT coalesce(f.SNI, '(' || f.SNIReason || ')') AS server, count(*), sum(p.PacketLength) AS bytes
                         FROM flows f JOIN packets p USING (capture, FlowId)
                         GROUP BY server ORDER BY bytes DESC""").fetchall()
    got = [(r[0], int(r[1]), int(r[2])) for r in duck["readme"]]
    if len(got) != min(20, len(want)) or not set(got) <= set(want) \
            or [r[2] for r in got] != [r[2] for r in want[:len(got)]]:
        fail(f"duckdb: the README's query gave {got[:5]}..., sqlite {want[:5]}...")
    if int(duck["joined"]) != packets:
        fail(f"duckdb: the join gave {duck['joined']} rows for {packets} packet rows")
    # FiveTuple split here at the last colon before each "->".
    def parts(text):
        a, b, proto = text.split("->")
        (ca, cp), (sa, sp) = a.rsplit(":", 1), b.rsplit(":", 1)
        return ca, int(cp), sa, int(sp), int(proto.removeprefix("(Protocol: ").removesuffix(")"))
    want_ends = {(c, int(i)): parts(t) for c, i, t in db.execute("SELECT capture, FlowId, FiveTuple FROM flows")}
    got_ends = {(r[0], int(r[1])): (r[2], int(r[3]), r[4], int(r[5]), int(r[6])) for r in duck["ends"]}
    if got_ends != want_ends:
        wrong = [k for k in want_ends if got_ends.get(k) != want_ends[k]]
        fail(f"duckdb: flow_ends differs for {len(wrong)} flows, e.g. {wrong[:1]}: "
             f"{[got_ends.get(k) for k in wrong[:1]]}, want {[want_ends[k] for k in wrong[:1]]}")
    if not any(":" in v[0] for v in want_ends.values()):
        fail("duckdb: no IPv6 flow among the captures, so the FiveTuple split was not tried on one")
    if ok:
        print(f"duckdb: the README's SQL gives sqlite's join ({packets} rows) and the FiveTuple of {len(got_ends)} flows")
if ok:
    print(f"join: {packets} packet rows of {captures} captures each meet one flow row on (capture, FlowId)")
sys.exit(0 if ok else 1)
EOF

[ $fail -eq 0 ] && echo "many captures: the README's commands give the outputs of plain runs"
exit $fail
