#!/usr/bin/env bash
# Runs one solver command line whose job must fail, and checks what the user
# sees through the launcher: the exit status, a standard output that is one
# of the given texts, and no process of the job left once the launcher has
# returned.
#
#   check_failed_job.sh STATUS MEMORY_KB TEXT... -- mpiexec -n P mpicg N
#
# Each TEXT is a whole standard output that is accepted (printf %b escapes;
# write no output as \c, since CMake drops empty arguments from lists).
# More than one is needed where a process other than the root fails: it can
# end the job before the root has printed the size line, when the processes
# share few cores. MEMORY_KB bounds the virtual memory of the whole job
# (ulimit -v), or is "unlimited".
set -u

texts=()
if (($# >= 2)); then
  expected_status=$1
  memory_kb=$2
  shift 2
  while (($# > 0)) && [[ $1 != -- ]]; do
    texts+=("$(printf '%b' "$1")")
    shift
  done
fi
if ((${#texts[@]} == 0)) || (($# < 2)) || [[ $1 != -- ]]; then
  echo "usage: check_failed_job.sh STATUS MEMORY_KB TEXT... -- command..." >&2
  exit 2
fi
shift

source "$(dirname "$0")/leftover_processes.sh"
mark=$(new_job_mark)
output_file=$(mktemp)
trap 'rm -f "$output_file"' EXIT

(ulimit -v "$memory_kb" && MPICG_JOB_MARK=$mark exec "$@") >"$output_file"
status=$?
stdout=$(cat "$output_file")

verdict=0
if [[ $status != "$expected_status" ]]; then
  echo "check_failed_job: status $status, expected $expected_status" >&2
  verdict=1
fi
matched=
for text in "${texts[@]}"; do
  [[ $stdout == "$text" ]] && matched=yes
done
if [[ -z $matched ]]; then
  echo "check_failed_job: standard output is none of the expected; it was:" >&2
  head -c 2000 "$output_file" >&2
  verdict=1
fi

report_leftover_processes check_failed_job "$mark" || verdict=1

if ((verdict == 0)); then
  if [[ -n $stdout ]]; then shown=$(head -n 1 <<<"$stdout"); else shown="nothing"; fi
  echo "check_failed_job: status $status, standard output: $shown; no process left"
fi
exit $verdict
