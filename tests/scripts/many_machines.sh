#!/usr/bin/env bash
# Runs the commands of the README's "Many machines" section on 20 shared captures (one named
# with a blank): the Slurm array, on a one-node Slurm started here on localhost (munged,
# slurmctld and slurmd, run as root from a folder of their own and stopped again at the end),
# then the GNU parallel form, with the local machine (":") as its one ssh login. The path of the
# installed array script is replaced by the repository's; the rest runs as the README writes it.
# Every result folder must hold what a plain run of flowsift with the same options writes.
# Usage: many_machines.sh FLOWSIFT_BINARY CAPTURES_DIR   (exit 77: skipped: not root, or no
# shared captures)
set -u
bin=$1
caps=$2
. "$(dirname "$0")/lib/readme_recipes.sh"
installed_script=/usr/local/share/flowsift/slurm_array.sh

[ -d "$caps" ] || { echo "skip: no captures folder $caps"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skip: the one-node Slurm needs root to start its daemons"; exit 77; }
[ -x "$bin" ] || { echo "FAIL: no binary $bin"; exit 1; }
for c in munged slurmctld slurmd sbatch squeue scancel sinfo parallel; do
  command -v "$c" >/dev/null || { echo "FAIL: no $c command: make test installs munge, slurm-wlm and parallel"; exit 1; }
done

work=$(mktemp -d)
chmod 700 "$work"
pids=()
stop_all() {
  # Jobs first, so that no slurmstepd outlives its slurmd; then the daemons, newest first.
  if [ -n "${SLURM_CONF:-}" ] && [ ${#pids[@]} -gt 0 ]; then
    scancel --full --quiet --partition=flowsift 2>/dev/null
    for _ in $(seq 50); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM HUP

readme_blocks "$readme" "Many machines" "$work"
for b in sh1 sh2; do
  [ -s "$work/block.$b" ] || { echo "FAIL: the README's Many machines section has no $b block"; exit 1; }
done
grep -qF "$installed_script" "$work/block.sh1" || { echo "FAIL: the README's sbatch block does not name $installed_script"; exit 1; }
sed -i "s|$installed_script|$repo/scripts/slurm_array.sh|g" "$work/block.sh1"

# 20 small captures, one of them under a name with a blank.
mkdir -p "$work/run/captures" "$work/bin" "$work/expected"
n=0
while read -r name; do
  target=$name
  [ $n -eq 0 ] && target="first ${name}"
  ln -s "$caps/$name" "$work/run/captures/$target"
  n=$((n + 1))
done < <(cd "$caps" && ls -S -r | grep -E '\.(pcap|pcapng|pcap\.gz)$' | sed -n '101,120p')
[ $n -eq 20 ] || { echo "skip: fewer than 120 captures in $caps"; exit 77; }
ln -s "$(readlink -f "$bin")" "$work/bin/flowsift"
export PATH="$work/bin:$PATH"

fail=0
plain_runs "$bin" "$work/run/captures" "$work/expected" "${readme_options[@]}" || fail=1

# A port pair that nothing on this machine listens on.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || (exec 3<>"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null || {
      echo "$p"
      return
    }
  done
  echo 0
}

s="$work/slurm"
mkdir -p "$s/state" "$s/spool"
head -c 1024 /dev/urandom >"$s/munge.key"
chmod 400 "$s/munge.key"
munged --foreground --force --key-file="$s/munge.key" --socket="$s/munge.sock" --pid-file="$s/munged.pid" \
  --log-file="$s/munged.log" --seed-file="$s/munged.seed" 2>>"$s/munged.log" &
pids+=($!)

port=$(free_port)
[ "$port" -ne 0 ] || { echo "FAIL: no free port for slurmctld"; exit 1; }
host=$(hostname -s)
cat >"$s/slurm.conf" <<EOF
ClusterName=flowsift
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$s/munge.sock
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool/%n
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1,sched_min_interval=100000
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmdTimeout=60
NodeName=flowsift1 NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=flowsift Nodes=flowsift1 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$s/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" >>"$s/slurmctld.log" 2>&1 &
pids+=($!)
slurmd -D -N flowsift1 -f "$SLURM_CONF" >>"$s/slurmd.log" 2>&1 &
pids+=($!)

daemon_logs() {
  local l
  for l in munged slurmctld slurmd; do echo "--- $l.log (last lines)"; tail -n 15 "$s/$l.log" 2>/dev/null; done
}
state=
for _ in $(seq 150); do
  state=$(sinfo -h -n flowsift1 -o %T 2>/dev/null)
  [ "$state" = idle ] && break
  sleep 0.2
done
if [ "$state" != idle ]; then
  echo "FAIL: the one-node Slurm did not come up within 30 s (node state '$state')"
  daemon_logs
  exit 1
fi

# The README's sbatch commands, waited for (SBATCH_WAIT), in a bounded time.
start=$SECONDS
(cd "$work/run" && SBATCH_WAIT=1 timeout 90 sh "$work/block.sh1" >"$work/sbatch.out" 2>&1)
rc=$?
echo "slurm: the array of 20 tasks ran in $((SECONDS - start)) s"
if [ $rc -ne 0 ]; then
  echo "FAIL slurm: the README's sbatch commands ended with status $rc: $(head -c 600 "$work/sbatch.out")"
  daemon_logs
  fail=1
fi
same_as_plain slurm "$work/expected" "$work/run/results" || fail=1

mv "$work/run/results" "$work/results.slurm"
echo ":" >"$work/run/hosts"
(cd "$work/run" && sh "$work/block.sh2" >"$work/parallel.out" 2>&1)
rc=$?
[ $rc -eq 0 ] || { echo "FAIL parallel: the README's command ended with status $rc: $(head -c 600 "$work/parallel.out")"; fail=1; }
same_as_plain "parallel --sshloginfile" "$work/expected" "$work/run/results" || fail=1

[ $fail -eq 0 ] && echo "many machines: the Slurm array and parallel over ssh logins give the outputs of plain runs"
exit $fail
