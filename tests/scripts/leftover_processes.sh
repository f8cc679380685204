# Sourced by the checks that run a job: finds the processes a job left.
#
# A check starts the job with MPICG_JOB_MARK=<mark> in its environment (a
# new mark per run, from new_job_mark); every process of the job inherits it
# through the launcher, so once the launcher has returned,
# report_leftover_processes <what> <mark> finds any of them still running,
# names them on standard error, ends them, and returns 1.

new_job_mark() { echo "mpicg-job-$$-$RANDOM-$(date +%s%N)"; }

# The processes whose environment holds the mark, one id a line.
job_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    if grep -qzx "MPICG_JOB_MARK=$1" "$environ" 2>/dev/null; then
      pid=${environ#/proc/}
      echo "${pid%/environ}"
    fi
  done
}

# Processes the launcher ended may take a moment to disappear: 5 s of grace.
report_leftover_processes() {
  local what=$1 mark=$2 attempt left=()
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t left < <(job_processes "$mark")
    ((${#left[@]} == 0)) && return 0
    sleep 0.5
  done
  echo "$what: processes left running: ${left[*]}" >&2
  ps -o pid,ppid,stat,etime,args -p "$(IFS=,; echo "${left[*]}")" >&2
  local pid
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  return 1
}
