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

# The job's processes inherit this mark through the launcher's environment.
mark="mpicg-failed-job-$$-$RANDOM-$(date +%s%N)"
output_file=$(mktemp)
trap 'rm -f "$output_file"' EXIT

(ulimit -v "$memory_kb" && MPICG_FAULT_MARK=$mark exec "$@") >"$output_file"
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

# Processes the launcher ended may take a moment to disappear.
left=()
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  left=()
  for environ in /proc/[0-9]*/environ; do
    if grep -qzx "MPICG_FAULT_MARK=$mark" "$environ" 2>/dev/null; then
      pid=${environ#/proc/}
      left+=("${pid%/environ}")
    fi
  done
  ((${#left[@]} == 0)) && break
  sleep 0.5
done
if ((${#left[@]} > 0)); then
  echo "check_failed_job: processes left running: ${left[*]}" >&2
  ps -o pid,ppid,stat,etime,comm -p "$(IFS=,; echo "${left[*]}")" >&2
  verdict=1
fi

if ((verdict == 0)); then
  if [[ -n $stdout ]]; then shown=$(head -n 1 <<<"$stdout"); else shown="nothing"; fi
  echo "check_failed_job: status $status, standard output: $shown; no process left"
fi
exit $verdict
