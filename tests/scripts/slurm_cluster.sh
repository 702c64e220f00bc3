#!/usr/bin/env bash
# A throw-away single-node Slurm cluster for the tests, everything in one folder: its own munge key and
# socket, configuration, free ports, state, spool and logs, so that it neither uses nor disturbs a
# cluster or munged of the machine.
#
#   slurm_cluster.sh start DIR [OWNER_PID]  start it and wait until its node is idle, then print the
#                                           clients' environment (also written to DIR/env); with
#                                           OWNER_PID it stops by itself once that process has gone
#   slurm_cluster.sh stop DIR               cancel its jobs, stop its daemons and wait until no process
#                                           of it is left; safe to call twice and after a failed start
#
# start exits 77 when a Slurm or munge program is missing (scripts/test-packages.txt installs them).
set -euo pipefail

script=$(realpath -- "${BASH_SOURCE[0]}")
partition=tessaline

usage() {
  echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2
  exit 2
}

die() {
  echo "slurm_cluster: $*" >&2
  exit 1
}

# The daemons see only these variables: the sanitizer settings or preloads of the test that starts the
# cluster are not theirs, and the marker tells stop which processes are this cluster's.
daemon() {
  env -i PATH="$PATH" LANG=C TESSALINE_SLURM_CLUSTER="$dir" "$@" </dev/null >/dev/null 2>&1
}

client() {
  SLURM_CONF="$dir/slurm.conf" "$@"
}

# Alive and not a zombie: the init of a container may reap late, and a zombie is gone for our purposes.
alive() {
  local state
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# This cluster's processes: the daemons, by our marker; their helpers and step daemons, whose titles
# overwrite the environment, by working in our log folder; and the jobs' processes, by the cluster's
# name that Slurm gives them.
our_processes() {
  local pid
  # Both fail on the processes that went meanwhile or that are not ours to read.
  {
    grep -lsxzF -e "TESSALINE_SLURM_CLUSTER=$dir" ${cluster:+-e "SLURM_CLUSTER_NAME=$cluster"} /proc/[0-9]*/environ |
      cut -d/ -f3 || true
    find /proc/[0-9]*/cwd -maxdepth 0 -printf '%l\t%p\n' 2>/dev/null |
      awk -F'\t' -v folder="$dir/log" '$1 == folder { split($2, part, "/"); print part[3] }' || true
  } | sort -un | while read -r pid; do
    if alive "$pid"; then echo "$pid"; fi
  done
}

# Waits until none of PIDS is alive, at most SECONDS; fails when one is left.
wait_gone() {
  local deadline=$((SECONDS + $1)) pid
  shift
  for pid in "$@"; do
    while alive "$pid"; do
      [ $SECONDS -lt $deadline ] || return 1
      sleep 0.05
    done
  done
}

# Ports taken on this machine, from the kernel's tables (hexadecimal after the local address).
ports_in_use() {
  local hex
  awk 'FNR > 1 { sub(/.*:/, "", $2); print $2 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r hex; do
    echo $((16#$hex))
  done
}

# Two free ports below the kernel's range for outgoing connections, so that none of those takes one.
pick_ports() {
  local used port first=
  used=$(ports_in_use)
  while :; do
    port=$((10000 + RANDOM % 22000))
    if grep -qx "$port" <<<"$used" || [ "$port" = "$first" ]; then continue; fi
    if [ -n "$first" ]; then
      echo "$first $port"
      return
    fi
    first=$port
  done
}

write_conf() {
  local node
  # The machine's CPUs and memory as slurmd sees them; the node is localhost whatever the host's name.
  node=$(slurmd -C 2>/dev/null | sed -n 's/^NodeName=[^ ]* /NodeName=localhost NodeAddr=127.0.0.1 /p') || true
  [ -n "$node" ] || fail_start "slurmd -C printed no node line"
  cat >"$dir/slurm.conf" <<EOF
ClusterName=$cluster
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.txt
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
# No cgroups nor systemd in a container. Jobs are tracked by their process tree, which also holds the
# children that start process groups of their own.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MailProg=/bin/true
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
DependencyParameters=kill_invalid_depend
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmctldTimeout=5
# Short, yet long enough that a slurmd slowed down by a busy machine is not taken for dead with its jobs.
SlurmdTimeout=30
InactiveLimit=0
KillWait=1
MinJobAge=2
$node State=UNKNOWN
PartitionName=$partition Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

# A start that failed stops what it had started, then says why with the ends of the logs.
fail_start() {
  print_logs
  stop_cluster
  die "$*"
}

print_logs() {
  local log
  for log in "$dir"/log/*.log; do
    [ -s "$log" ] || continue
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}

pid_in() {
  local pid
  pid=$(cat "$dir/run/$1.pid" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] && echo "$pid"
}

# Whether the daemon of pid file NAME.pid has gone; one that has not written it yet has not.
gone() {
  local pid
  pid=$(pid_in "$1") && ! alive "$pid"
}

start_slurm() {
  daemon slurmctld -f "$dir/slurm.conf" || return 1
  daemon slurmd -f "$dir/slurm.conf" -N localhost || return 1
  local deadline=$((SECONDS + 30)) probe=
  while [ $SECONDS -lt $deadline ]; do
    if gone slurmctld || gone slurmd; then return 1; fi
    if [ -z "$probe" ]; then
      if [ "$(client sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; then
        # The controller's scheduler first runs some seconds after it started: until a job has run,
        # the cluster is not ready.
        probe=$(client sbatch --parsable --export=NONE -D "$dir" -o /dev/null -J ready --wrap true) || return 1
      fi
    else
      case "$(client squeue -h -t all -j "$probe" -o %T 2>/dev/null)" in
        COMPLETED) return 0 ;;
        PENDING | CONFIGURING | RUNNING | COMPLETING) ;;
        *) return 1 ;;
      esac
    fi
    sleep 0.05
  done
  return 1
}

start_cluster() {
  local program
  for program in munged munge unmunge slurmctld slurmd sbatch squeue scancel sinfo; do
    if ! command -v "$program" >/dev/null 2>&1; then
      echo "slurm_cluster: $program is missing (Debian's munge, slurmctld, slurmd and slurm-client)" >&2
      exit 77
    fi
  done
  [ -z "$(our_processes)" ] || die "a cluster is already running in $dir"
  local socket=$dir/munge/munge.socket
  # A Unix socket's address holds 108 bytes; Slurm's own sockets in the spool folder are longer still.
  [ ${#socket} -lt 90 ] || die "the folder's path is too long for the cluster's sockets: $dir"

  rm -rf -- "$dir/munge" "$dir/run" "$dir/log" "$dir/state" "$dir/spool" "$dir/slurm.conf" "$dir/env"
  mkdir -p "$dir/run" "$dir/log" "$dir/state" "$dir/spool"
  # munged refuses a socket folder that others may write to, and clients must be able to reach into it.
  mkdir -m 755 "$dir/munge"
  (umask 077 && head -c 1024 /dev/urandom >"$dir/munge/munge.key")

  # --force: munged would refuse a socket under a private temporary folder, which root reaches anyway.
  daemon munged --force --socket="$socket" --key-file="$dir/munge/munge.key" --pid-file="$dir/run/munged.pid" \
    --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed" || fail_start "munged did not start"
  munge -n -S "$socket" | unmunge -S "$socket" >/dev/null 2>&1 || fail_start "munged does not answer"

  # Another program may take a port between our look and the daemons' bind: then other ports are tried.
  local attempt log
  for attempt in 1 2 3; do
    # shellcheck disable=SC2046
    write_conf $(pick_ports)
    if start_slurm; then
      printf 'SLURM_CONF=%s\n' "$dir/slurm.conf" | tee "$dir/env"
      return 0
    fi
    stop_daemon slurmd
    stop_daemon slurmctld
    grep -qi 'address already in use' "$dir"/log/slurm*.log 2>/dev/null || break
    for log in slurmctld slurmd; do
      if [ -f "$dir/log/$log.log" ]; then mv "$dir/log/$log.log" "$dir/log/$log.log.$attempt"; fi
    done
    rm -rf -- "$dir/state" "$dir/spool"
    mkdir "$dir/state" "$dir/spool"
  done
  fail_start "the cluster in $dir did not start"
}

# TERM to the daemon of pid file NAME.pid, then KILL if it is still there after a while.
stop_daemon() {
  local pid
  if pid=$(pid_in "$1") && our_processes | grep -x "$pid" >/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_gone 10 "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone 5 "$pid" || true
    fi
  fi
  rm -f -- "$dir/run/$1.pid"
}

stop_cluster() {
  cluster=$(sed -n 's/^ClusterName=//p' "$dir/slurm.conf" 2>/dev/null || true)
  local watcher
  if watcher=$(pid_in watch) && [ "$watcher" != $$ ]; then
    case "$(tr '\0' ' ' 2>/dev/null <"/proc/$watcher/cmdline")" in
      "bash $script watch $dir "*) kill -TERM "$watcher" 2>/dev/null || true ;;
    esac
  fi
  rm -f -- "$dir/run/watch.pid"

  # Jobs first, while the daemons that end them are there.
  local ctld jobs deadline
  if ctld=$(pid_in slurmctld) && alive "$ctld" && jobs=$(client timeout 5 squeue -h -o %i 2>/dev/null) &&
    [ -n "$jobs" ]; then
    # shellcheck disable=SC2086
    client timeout 5 scancel $jobs 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ] && [ -n "$(client timeout 5 squeue -h -o %i 2>/dev/null)" ]; do
      sleep 0.1
    done
  fi
  stop_daemon slurmd
  stop_daemon slurmctld
  stop_daemon munged

  # Whatever is left: steps whose slurmd went first, or a daemon that never wrote its pid file.
  local left
  left=$(our_processes)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    # shellcheck disable=SC2086
    wait_gone 5 $left || die "processes of the cluster in $dir are left: ${left//$'\n'/ }"
  fi
}

[ $# -ge 2 ] || usage
action=$1
case "$action" in
  start) [ $# = 2 ] || [[ $# = 3 && $3 =~ ^[0-9]+$ ]] || usage ;;
  stop) [ $# = 2 ] || usage ;;
  watch) [ $# = 3 ] || usage ;;
  *) usage ;;
esac
if [ "$action" = start ]; then mkdir -p -- "$2"; fi
[ "$action" = start ] || [ -d "$2" ] || exit 0
dir=$(realpath -- "$2")

case "$action" in
  start)
    cluster=tl$(printf '%04x%04x' $RANDOM $RANDOM)
    start_cluster
    if [ -n "${3:-}" ]; then
      setsid bash "$script" watch "$dir" "$3" </dev/null >/dev/null 2>&1 &
      echo $! >"$dir/run/watch.pid"
    fi
    ;;
  stop) stop_cluster ;;
  # Detached: stops the cluster once the owner has gone, so that a test that crashed leaves nothing behind.
  watch)
    while alive "$3"; do sleep 1; done
    stop_cluster
    ;;
esac
