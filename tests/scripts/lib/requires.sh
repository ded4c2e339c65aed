# Sourced by the shell checks: a check whose independent reference or captures are missing skips
# itself with status 77, which CTest reports as skipped.

# Skips unless every command named is installed.
requires_commands() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || { echo "$c not installed: skipped"; exit 77; }
  done
}

# Skips unless the captures folder exists.
requires_captures() {
  [ -d "$1" ] || { echo "no captures folder at $1: skipped"; exit 77; }
}
