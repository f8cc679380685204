#!/usr/bin/env bash
# Signals one process of a running job, or its launcher, and checks that the
# job ends promptly, with a failure status (or the status given), and
# leaves no process behind.
#
#   check_kill.sh SIGNAL RANK|launcher SECONDS [--status N] [--setup "COMMAND"]
#       [--wait-for LINE] [--tries K] -- mpiexec -n P program ...
#
# The job says "solving" (rank 0 of endless_solve on standard output, or
# mpicg-solve --progress's "mpicg-solve: solving" on standard error) once
# every process is in its solve loop, or the LINE given; then the process of
# rank RANK, or the launcher, gets SIGNAL, and the launcher must return
# within SECONDS.
#
# --status N: the launcher must return N. --setup: the command runs first in
# a fresh folder (@WORK@ in it and in the job's command), the folder then
# gets x.npy holding an earlier run's result, and after the job the folder
# must hold what the setup wrote and that x.npy unchanged: no temporary
# output, complete or not, and the earlier result not removed. --tries K:
# K runs, each checked, and the statuses tallied.
#
# The job runs with job control on, in a process group of its own, so that
# SIGINT is not ignored by it (a shell starts its background commands with
# SIGINT ignored otherwise).
set -u

if (($# < 5)); then
  echo "usage: check_kill.sh SIGNAL RANK|launcher SECONDS [options] -- command..." >&2
  exit 2
fi
signal=$1
target=$2
seconds=$3
shift 3
expected_status=
setup=
tries=1
wait_for='(mpicg-solve: )?solving'
while (($# > 0)) && [[ $1 != -- ]]; do
  case $1 in
    --status) expected_status=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --tries) tries=$2; shift 2 ;;
    --wait-for) wait_for=$2; shift 2 ;;
    *) echo "check_kill: unknown option $1" >&2; exit 2 ;;
  esac
done
if (($# < 2)); then
  echo "check_kill: no command after --" >&2
  exit 2
fi
shift
command=("$@")

source "$(dirname "$0")/leftover_processes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command=("${command[@]//@WORK@/$work/job}")
earlier="an earlier run's solution"
if [[ -n $setup ]]; then
  mkdir "$work/job"
  read -ra setup_command <<<"${setup//@WORK@/$work/job}"
  if ! "${setup_command[@]}" >"$work/setup.out" 2>&1; then
    echo "check_kill: the setup failed:" >&2
    cat "$work/setup.out" >&2
    exit 1
  fi
  written=$(ls -A "$work/job" | sort)
fi
set -m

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

# One run; 0 when every check holds. Sets $status.
one_try() {
  mark=$(new_job_mark)
  local output_file=$work/output
  [[ -n $setup ]] && printf '%s' "$earlier" >"$work/job/x.npy"
  MPICG_JOB_MARK=$mark "${command[@]}" >"$output_file" 2>&1 &
  launcher=$!

  # Wait for the job to be solving.
  local started
  started=$(now)
  until grep -qxE "$wait_for" "$output_file"; do
    if ! kill -0 "$launcher" 2>/dev/null; then
      echo "check_kill: the job ended before it said \"$wait_for\"" >&2
      cat "$output_file" >&2
      return 1
    fi
    if past "$started" 60; then
      echo "check_kill: the job has not said \"$wait_for\" after 60 s" >&2
      end_job
      return 1
    fi
    sleep 0.05
  done

  local victim=$launcher what="the launcher"
  if [[ $target != launcher ]]; then
    victim=$(process_of_rank "$target")
    what="rank $target"
    if [[ -z $victim ]]; then
      echo "check_kill: no process of rank $target found" >&2
      end_job
      return 1
    fi
  fi
  local killed_at
  killed_at=$(now)
  kill "-$signal" "$victim"

  # The launcher must end on its own within the bound; a hang fails here
  # instead of waiting for the test's timeout.
  local verdict=0
  while kill -0 "$launcher" 2>/dev/null; do
    if past "$killed_at" "$seconds"; then
      echo "check_kill: the job still runs $seconds s after SIG$signal to $what" >&2
      end_job
      verdict=1
      break
    fi
    sleep 0.05
  done
  wait "$launcher"
  status=$?
  local took
  took=$(elapsed "$killed_at" "$(now)")
  if [[ -n $expected_status ]] && ((status != expected_status)); then
    echo "check_kill: the launcher returned $status after SIG$signal to $what, not $expected_status" >&2
    verdict=1
  elif ((status == 0)); then
    echo "check_kill: the launcher returned 0 after SIG$signal to $what" >&2
    verdict=1
  fi

  report_leftover_processes check_kill "$mark" || verdict=1
  if [[ -n $setup ]]; then
    local now_there
    now_there=$(ls -A "$work/job" | sort)
    # shellcheck disable=SC2086 # the names are words
    if [[ $now_there != "$(printf '%s\n' $written x.npy | sort)" ]]; then
      echo "check_kill: the folder holds $(echo $now_there) after SIG$signal to $what" >&2
      verdict=1
    elif [[ $(cat "$work/job/x.npy") != "$earlier" ]]; then
      echo "check_kill: the earlier x.npy was changed after SIG$signal to $what" >&2
      verdict=1
    fi
  fi
  if ((verdict != 0)); then
    sed 's/^/    /' "$output_file" | head -20 >&2
  else
    echo "check_kill: SIG$signal to $what (pid $victim): status $status after $took s, no process left"
  fi
  return $verdict
}

failed=0
statuses=()
for ((try = 1; try <= tries; ++try)); do
  status=-
  one_try || failed=$((failed + 1))
  statuses+=("$status")
done
if ((tries > 1)); then
  echo "check_kill: $tries tries, $failed failed; statuses: $(printf '%s\n' "${statuses[@]}" | sort | uniq -c | awk '{ printf "%s%d x %s", (NR > 1 ? ", " : ""), $1, $2 }')"
fi
((failed == 0))
