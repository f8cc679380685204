#!/usr/bin/env bash
# Kills one process of a running job with a signal and checks that the
# launcher ends the whole job promptly, with a failure status, and leaves no
# process behind.
#
#   check_kill.sh SIGNAL RANK SECONDS -- mpiexec -n P endless_solve ...
#
# The job's rank 0 prints "solving" once every process is in its solve loop;
# then the process of rank RANK gets SIGNAL, and the launcher must return a
# non-zero status within SECONDS.
set -u

if (($# < 5)) || [[ $4 != -- ]]; then
  echo "usage: check_kill.sh SIGNAL RANK SECONDS -- command..." >&2
  exit 2
fi
signal=$1
rank=$2
seconds=$3
shift 4

source "$(dirname "$0")/leftover_processes.sh"
mark=$(new_job_mark)
output_file=$(mktemp)
trap 'rm -f "$output_file"' EXIT

# The process of a given rank: MPICH's launcher gives each process PMI_RANK,
# Open MPI's OMPI_COMM_WORLD_RANK.
process_of_rank() {
  local pid
  for pid in $(job_processes "$mark"); do
    if grep -qzxE "(PMI_RANK|OMPI_COMM_WORLD_RANK)=$1" "/proc/$pid/environ" 2>/dev/null; then
      echo "$pid"
      return
    fi
  done
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# True once more than $2 seconds have passed since the time $1.
past() { awk -v a="$1" -v b="$(now)" -v s="$2" 'BEGIN { exit !(b - a > s) }'; }
# Ends what is left of the job when the check itself has to give up.
end_job() {
  kill -KILL "$launcher" 2>/dev/null
  local pid
  for pid in $(job_processes "$mark"); do kill -KILL "$pid" 2>/dev/null; done
}

MPICG_JOB_MARK=$mark "$@" >"$output_file" &
launcher=$!

# Wait for the job to be solving.
started=$(now)
until grep -qx solving "$output_file"; do
  if ! kill -0 "$launcher" 2>/dev/null; then
    echo "check_kill: the job ended before it was solving" >&2
    cat "$output_file" >&2
    exit 1
  fi
  if past "$started" 60; then
    echo "check_kill: the job is not solving after 60 s" >&2
    end_job
    exit 1
  fi
  sleep 0.05
done

victim=$(process_of_rank "$rank")
if [[ -z $victim ]]; then
  echo "check_kill: no process of rank $rank found" >&2
  end_job
  exit 1
fi
killed_at=$(now)
kill "-$signal" "$victim"

# The launcher must end on its own within the bound; a hang fails here
# instead of waiting for the test's timeout.
verdict=0
while kill -0 "$launcher" 2>/dev/null; do
  if past "$killed_at" "$seconds"; then
    echo "check_kill: the job still runs $seconds s after SIG$signal to rank $rank" >&2
    end_job
    verdict=1
    break
  fi
  sleep 0.05
done
wait "$launcher"
status=$?
took=$(elapsed "$killed_at" "$(now)")
if ((status == 0)); then
  echo "check_kill: the launcher returned 0 after SIG$signal to rank $rank" >&2
  verdict=1
fi

report_leftover_processes check_kill "$mark" || verdict=1

((verdict == 0)) &&
  echo "check_kill: SIG$signal to rank $rank (pid $victim): status $status after $took s, no process left"
exit $verdict
