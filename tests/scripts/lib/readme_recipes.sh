# Shared by the checks that run the README's recipes: sourced, not run.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
readme="$repo/README.md"
# The options the README's recipes pass on to flowsift.
readme_options=(--min-flow-packets 1)

# readme_blocks README SECTION DIR: writes each fenced block of the README's "## SECTION" to
# DIR/block.<language><n> (block.sh1, block.sh2, block.sql1, ...).
readme_blocks() {
  awk -v dir="$3" -v section="## $2" '
    /^## / { in_section = ($0 == section); next }
    !in_section { next }
    /^```/ {
      if (lang != "") { lang = ""; close(file); next }
      lang = substr($0, 4); n[lang]++; file = dir "/block." lang n[lang]; printf "" > file; next
    }
    lang != "" { print > file }
  ' "$1"
}

# A log's lines without their time stamps and the clock-bound ceiling of plausible times.
log_lines() { sed -E 's/^[0-9/]+ [0-9:.]+ //; s/ or after [0-9T:-]+Z;/ or after <ceiling>;/' "$1"; }

# same_as_plain FORM EXPECTED RESULTS: every folder of EXPECTED (one plain run per capture) has
# a folder of the same name in RESULTS with the same CSVs, the same diagnostics JSON but for when
# it was written, and a log with the same lines but for their clock-bound parts. Prints one FAIL
# line per difference; fails when there is any.
same_as_plain() {
  local form=$1 expected=$2 results=$3 ok=0 e name r f
  for e in "$expected"/*; do
    name=$(basename "$e")
    r="$results/$name"
    for f in flows.csv packets.csv dns.csv; do
      cmp -s "$e/$f" "$r/$f" || { echo "FAIL $form: results/$name/$f differs from a plain run's"; ok=1; }
    done
    diff -q <(grep -v generated_utc "$e/diagnostics.json") <(grep -v generated_utc "$r/diagnostics.json" 2>/dev/null) \
      >/dev/null 2>&1 || { echo "FAIL $form: results/$name/diagnostics.json differs from a plain run's"; ok=1; }
    [ -f "$r/log" ] && diff -q <(log_lines "$e/log") <(log_lines "$r/log") >/dev/null \
      || { echo "FAIL $form: results/$name/log is missing or holds other lines than a plain run's"; ok=1; }
  done
  return $ok
}

# plain_runs BINARY CAPTURES_DIR EXPECTED [options]: one plain run per capture into
# EXPECTED/<capture's name>/, laid out as the README's recipes lay out their results.
plain_runs() {
  local bin=$1 caps=$2 expected=$3 ok=0 c e
  shift 3
  for c in "$caps"/*; do
    e="$expected/$(basename "$c")"
    mkdir -p "$e"
    "$bin" "$@" "$c" "$e/flows.csv" "$e/packets.csv" "$e/dns.csv" "$e/diagnostics.json" 2>"$e/log" \
      || { echo "FAIL: plain run on $(basename "$c") ended with status $?"; ok=1; }
  done
  return $ok
}
