#!/bin/sh
# One flowsift run per Slurm array task: task N reads the capture on line N of LIST and writes
# RESULTS/<capture's file name>/ with flows.csv, packets.csv, dns.csv, diagnostics.json and log
# (flowsift's messages), the layout of the README's "Many captures" recipes. Any further
# arguments are flowsift options, passed on before the file names.
#
#   sbatch --array=1-"$(wc -l <captures.list)" slurm_array.sh captures.list results [options]
#
# The task ends with flowsift's exit status, so sacct shows which captures failed; their log
# says why. FLOWSIFT names the program when it is not `flowsift` on PATH.
#SBATCH --job-name=flowsift
set -u

usage() {
  echo "usage: sbatch --array=1-<lines> slurm_array.sh <captures.list> <results folder> [flowsift options]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
list=$1
results=$2
shift 2
case ${SLURM_ARRAY_TASK_ID:-} in
  '' | *[!0-9]*)
    echo "slurm_array.sh: SLURM_ARRAY_TASK_ID is '${SLURM_ARRAY_TASK_ID:-}', not a line number: submit it with sbatch --array" >&2
    exit 2
    ;;
esac
[ -r "$list" ] || {
  echo "slurm_array.sh: cannot read the capture list $list" >&2
  exit 2
}

# Line N as it stands: a path may hold blanks, but no line feed.
capture=$(sed -n "${SLURM_ARRAY_TASK_ID}{p;q;}" "$list")
[ -n "$capture" ] || {
  echo "slurm_array.sh: $list has no line $SLURM_ARRAY_TASK_ID" >&2
  exit 2
}

d="$results/$(basename "$capture")"
mkdir -p "$d" || exit 1
exec "${FLOWSIFT:-flowsift}" "$@" "$capture" "$d/flows.csv" "$d/packets.csv" "$d/dns.csv" "$d/diagnostics.json" 2>"$d/log"
