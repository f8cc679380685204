#!/usr/bin/env bash
# Runs one solver command line that must fail, under a bound on virtual
# memory, and checks what the user sees through the launcher.
#
#   check_failure.sh STATUS MEMORY_KB EXPECTED_STDOUT -- mpiexec -n P mpicg N
#
# STATUS is the exit status mpiexec must give (the program's status modulo
# 256), EXPECTED_STDOUT the whole standard output (printf %b escapes), and no
# process of the job may be left once mpiexec has returned.
set -u

if (($# < 5)) || [[ $4 != -- ]]; then
  echo "usage: check_failure.sh STATUS MEMORY_KB EXPECTED_STDOUT -- command..." >&2
  exit 2
fi
expected_status=$1
memory_kb=$2
expected_stdout=$(printf '%b' "$3")
shift 4

# The job's processes inherit this mark through the launcher's environment.
mark="mpicg-fault-$$-$RANDOM-$(date +%s%N)"
output_file=$(mktemp)
trap 'rm -f "$output_file"' EXIT

(ulimit -v "$memory_kb" && MPICG_FAULT_MARK=$mark exec "$@") >"$output_file"
status=$?
stdout=$(cat "$output_file")

verdict=0
if [[ $status != "$expected_status" ]]; then
  echo "check_failure: status $status, expected $expected_status" >&2
  verdict=1
fi
if [[ $stdout != "$expected_stdout" ]]; then
  echo "check_failure: standard output differs; it was:" >&2
  cat "$output_file" >&2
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
  echo "check_failure: processes left running: ${left[*]}" >&2
  ps -o pid,ppid,stat,etime,args -p "$(IFS=,; echo "${left[*]}")" >&2
  verdict=1
fi

((verdict == 0)) && echo "check_failure: status $status, output as expected, no process left"
exit $verdict
