#!/usr/bin/env bash
# A problem too large for this machine: the smallest size whose n x n matrix
# of floats needs more than the machine's memory, run with the address space
# of every process bounded by that memory. The root's matrix rows are then
# refused before any of them is touched, and the run must end with status
# 232 (1000 through the launcher) and the size line alone, promptly and
# leaving no process (see check_failed_job.sh).
#
#   check_too_large.sh CHECK_FAILURE -- mpiexec -n P ... mpicg
set -u

if (($# < 3)) || [[ $2 != -- ]]; then
  echo "usage: check_too_large.sh CHECK_FAILURE -- command..." >&2
  exit 2
fi
check_failed_job=$1
shift 2

memory_kb=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
# n^2 * 4 bytes > MemTotal: n = floor(sqrt(MemTotal / 4)) + 1.
size=$(awk -v kb="$memory_kb" 'BEGIN { printf "%d", int(sqrt(kb * 1024 / 4)) + 1 }')
echo "check_too_large: memory $memory_kb kB, size $size"
exec "$check_failed_job" 232 "$memory_kb" "You have defined a $size sized problem.\\n" -- "$@" "$size"
