#!/usr/bin/env bash
# The README's Slurm job array on a one-node cluster started here, loopback
# only, on private ports: every result must equal the tool's batch run's.
# Needs root (munged and slurmd); stops every daemon it started.
set -euo pipefail
tool=$(realpath "$1")
work=$(mktemp -d)
pids=()
# The daemons fork into the background; their pid files name them.
started() {
  for _ in $(seq 50); do [ -s "$1" ] && pids+=("$(cat "$1")") && return; sleep 0.2; done
  echo "slurm recipe: $1 never appeared" >&2
  return 1
}
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
cd "$work"
mkdir -p state spool exposures results batch
host=$(hostname -s)
cat > slurm.conf <<CONF
ClusterName=ci
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmctldPort=16817
SlurmdPort=16818
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=1000 State=UNKNOWN
PartitionName=ci Nodes=$host Default=YES MaxTime=10 State=UP
CONF
export SLURM_CONF=$work/slurm.conf
if ! pgrep -x munged > /dev/null; then
  [ -f /etc/munge/munge.key ] || /usr/sbin/mungekey -c
  mkdir -p /run/munge && chown munge: /run/munge
  rm -f /run/munge/munged.pid
  runuser -u munge -- /usr/sbin/munged
  started /run/munge/munged.pid
fi
slurmctld -L "$work/slurmctld.log" && started slurmctld.pid
slurmd -L "$work/slurmd.log" && started slurmd.pid
for _ in $(seq 30); do sinfo -h -o %t | grep -q idle && break; sleep 1; done

for seed in 1 2 3; do "$tool" simulate "exposures/exp$seed.fits" --reads 6 --size 32x32 --seed "$seed"; done
ls exposures/*.fits > exposures.txt
sbatch --wait --array=1-$(wc -l < exposures.txt)%200 <<JOB
#!/bin/bash
#SBATCH --ntasks=1 --cpus-per-task=1 --mem=200M --time=00:10:00
in=\$(sed -n "\${SLURM_ARRAY_TASK_ID}p" exposures.txt)
exec "$tool" run "\$in" "results/\$(basename "\$in")"
JOB
"$tool" run exposures/*.fits --out-dir batch --quiet
/usr/bin/python3 - <<'PY'
import glob, os
from astropy.io import fits
paths = sorted(glob.glob("batch/*.fits"))
assert len(paths) == 3
for path in paths:
    with fits.open(path) as a, fits.open("results/" + os.path.basename(path)) as b:
        assert all(x.data.tobytes() == y.data.tobytes() for x, y in zip(a[1:], b[1:])), path
PY
echo "slurm recipe: the job array's 3 results equal the batch run's"
