#!/usr/bin/env bash
# The tests' local Slurm cluster for real: it starts, runs a program of ours as a job, starts a job
# only after the one it depends on succeeded, removes a job whose dependency failed instead of leaving
# it pending, cancels pending and running jobs with every process they started, and stops leaving no
# process behind, also after a start that failed. Prints how long a job takes from sbatch to its start.
# Usage: slurm_cluster_test.sh CAPTURE_FILES_WRITER
set -euo pipefail

writer=$1
cluster_script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/slurm_cluster.sh"

# shellcheck source-path=SCRIPTDIR source=checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

tmp=$(mktemp -d /tmp/tessaline-slurm-XXXXXX)
cluster=$tmp/cluster
cleanup() {
  bash "$cluster_script" stop "$cluster" || true
  bash "$cluster_script" stop "$tmp/broken" || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# A zombie counts as gone: a container's init may reap the daemons late.
alive() {
  case "$(ps -o stat= -p "$1" 2>/dev/null)" in
    "" | Z*) return 1 ;;
  esac
}

started=$(now)
status=0
bash "$cluster_script" start "$cluster" $$ >"$tmp/start.log" 2>&1 || status=$?
if [ $status = 77 ]; then
  cat "$tmp/start.log"
  exit 77
fi
if [ $status != 0 ]; then
  cat "$tmp/start.log" >&2
  echo "FAIL: the cluster did not start" >&2
  exit 1
fi
echo "cluster started in $(seconds_between "$started" "$(now)") s"
set -a
# shellcheck disable=SC1091
. "$cluster/env"
set +a

# The clients reach this cluster: its name and its only partition, with the node idle.
check_eq "cluster the clients reach" "$(sed -n 's/^ClusterName=//p' "$cluster/slurm.conf")" \
  "$(scontrol show config | sed -n 's/^ClusterName *= *//p')"
check_eq "partition and node" "tessaline* idle localhost" "$(sinfo -h -o '%P %t %N')"

# The job's state as the completion log has it once the job ended (empty until then), waiting at most
# SECONDS for it.
job_end() {  # JOB SECONDS
  local deadline=$(($(date +%s) + $2)) line
  while :; do
    line=$(grep "^JobId=$1 " "$cluster/log/jobcomp.txt" 2>/dev/null || true)
    if [ -n "$line" ]; then
      sed 's/.* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\).*/\1 \2/' <<<"$line"
      return
    fi
    [ "$(date +%s)" -lt $deadline ] || return 0
    sleep 0.05
  done
}
submit() { sbatch --parsable -D "$tmp" -o "$tmp/%j.out" "$@"; }

# Writes its start time, then runs the rest of its arguments.
cat >"$tmp/timed.sh" <<'EOF'
#!/bin/sh
date +%s.%N >"$1"
shift
exec "$@"
EOF

# How long from sbatch to the job's first line: the controller schedules once a second, so the jobs
# are submitted at different points of that second.
latencies=()
for i in 1 2 3 4 5; do
  sleep "0.$((RANDOM % 10))"
  submitted=$(now)
  job=$(submit "$tmp/timed.sh" "$tmp/latency$i" true)
  check_eq "trivial job $i" "COMPLETED 0:0" "$(job_end "$job" 30)"
  [ -s "$tmp/latency$i" ] && latencies+=("$(seconds_between "$submitted" "$(cat "$tmp/latency$i")")")
done
echo "from sbatch to the job's start: ${latencies[*]} s"

# A program of ours as a job (under the sanitizers in their run: the job gets the submitter's
# environment), then a job that may start only after it succeeded.
mkdir "$tmp/out"
cat >"$tmp/first.sh" <<EOF
#!/bin/sh
env >"$tmp/first.env"
"$writer" "$tmp/out/take" "$tmp/out/photo.pcp" || exit 1
sleep 1
date +%s.%N >"$tmp/first.end"
EOF
first=$(submit "$tmp/first.sh")
second=$(submit --dependency="afterok:$first" --kill-on-invalid-dep=yes "$tmp/timed.sh" "$tmp/second.start" true)
check_eq "program of ours as a job" "COMPLETED 0:0" "$(job_end "$first" 60)"
check_eq "job after it" "COMPLETED 0:0" "$(job_end "$second" 30)"
for file in take.pcv take_1.pcv photo.pcp; do check_that "job wrote $file" test -s "$tmp/out/$file"; done
if [ -s "$tmp/first.end" ] && [ -s "$tmp/second.start" ]; then
  check_that "the dependent job started after the first ended" \
    awk -v a="$(cat "$tmp/first.end")" -v b="$(cat "$tmp/second.start")" 'BEGIN { exit !(b >= a) }'
else
  fail "a job did not record its time"
fi
for var in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS LD_PRELOAD; do
  check_eq "$var in the job" "${!var-}" "$(sed -n "s/^$var=//p" "$tmp/first.env" 2>/dev/null)"
done

# A job whose dependency failed is removed, asked for or by the cluster's default, never left pending.
failing=$(submit --wrap 'sleep 1; exit 1')
asked=$(submit --dependency="afterok:$failing" --kill-on-invalid-dep=yes --wrap "touch $tmp/asked.ran")
by_default=$(submit --dependency="afterok:$failing" --wrap "touch $tmp/default.ran")
check_eq "failing job" "FAILED 1:0" "$(job_end "$failing" 30)"
failed=$(now)
check_eq "dependent job, removal asked for" "CANCELLED 0:0" "$(job_end "$asked" 20)"
check_eq "dependent job, cluster's default" "CANCELLED 0:0" "$(job_end "$by_default" 20)"
echo "a job whose dependency failed is removed $(seconds_between "$failed" "$(now)") s after the failure"
check_eq "removed jobs left in the queue" "" "$(squeue -h -t PD,R -j "$asked,$by_default" -o %i 2>/dev/null)"
check_that "removed jobs never ran" test ! -e "$tmp/asked.ran" -a ! -e "$tmp/default.ran"

# Cancelled: a pending job, and a running one with a child in a process group of its own, as the
# export's encoders are.
cat >"$tmp/running.sh" <<EOF
#!/bin/sh
setsid sleep 300 &
echo "\$\$ \$!" >"$tmp/running.pids"
wait
EOF
running=$(submit "$tmp/running.sh")
pending=$(submit --dependency="afterok:$running" --wrap "touch $tmp/pending.ran")
deadline=$(($(date +%s) + 20))
while [ ! -s "$tmp/running.pids" ] && [ "$(date +%s)" -lt $deadline ]; do sleep 0.05; done
check_eq "pending job" "PENDING" "$(squeue -h -j "$pending" -o %T)"
scancel "$pending"
check_eq "pending job cancelled" "CANCELLED 0:0" "$(job_end "$pending" 20)"
read -r script_pid child_pid <"$tmp/running.pids" || true
scancel "$running"
ended=$(job_end "$running" 20)
check_eq "running job cancelled" CANCELLED "${ended%% *}"
deadline=$(($(date +%s) + 10))
while { alive "${script_pid:-0}" || alive "${child_pid:-0}"; } && [ "$(date +%s)" -lt $deadline ]; do sleep 0.05; done
check_eq "the cancelled job's processes left" "" \
  "$(for pid in "${script_pid:-0}" "${child_pid:-0}"; do if alive "$pid"; then echo "$pid"; fi; done)"
check_that "the pending job never ran" test ! -e "$tmp/pending.ran"

# Stopped while a job runs: no daemon, helper, step daemon or job process is left, and a second stop
# does nothing.
rm -f "$tmp/running.pids"
submit "$tmp/running.sh" >/dev/null
deadline=$(($(date +%s) + 20))
while [ ! -s "$tmp/running.pids" ] && [ "$(date +%s)" -lt $deadline ]; do sleep 0.05; done
read -r script_pid child_pid <"$tmp/running.pids" || true
step_pid=$(awk '{ print $4 }' "/proc/${script_pid:-0}/stat" 2>/dev/null || true)
check_eq "the job's parent" slurmstepd "$(ps -o comm= -p "${step_pid:-0}" || true)"
cluster_pids=("${script_pid:-0}" "${child_pid:-0}" "${step_pid:-0}")
for daemon in munged slurmctld slurmd; do cluster_pids+=("$(cat "$cluster/run/$daemon.pid")"); done
# The controller's script helper.
mapfile -t -O ${#cluster_pids[@]} cluster_pids < <(pgrep -P "$(cat "$cluster/run/slurmctld.pid")")
stopping=$(now)
check_that "stop" bash "$cluster_script" stop "$cluster"
echo "cluster stopped in $(seconds_between "$stopping" "$(now)") s"
left=()
for pid in "${cluster_pids[@]}"; do if alive "$pid"; then left+=("$pid $(ps -o args= -p "$pid")"); fi; done
check_eq "processes left" "" "${left[*]}"
check_that "second stop" bash "$cluster_script" stop "$cluster"

# A start that fails (here slurmd cannot start) stops what it had started.
mkdir "$tmp/bin"
cat >"$tmp/bin/slurmd" <<EOF
#!/bin/sh
[ "\$1" = -C ] && exec "$(command -v slurmd)" -C
exit 1
EOF
chmod +x "$tmp/bin/slurmd"
broken=$tmp/broken
status=0
PATH="$tmp/bin:$PATH" bash "$cluster_script" start "$broken" >"$tmp/broken.log" 2>&1 || status=$?
check_eq "start without a working slurmd" 1 "$status"
left=()
for pid in $(pgrep -x munged; pgrep -x slurmctld); do
  if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$broken/"; then left+=("$pid"); fi
done
check_eq "processes left by the failed start" "" "${left[*]}"
check_that "stop after the failed start" bash "$cluster_script" stop "$broken"

checks_done
