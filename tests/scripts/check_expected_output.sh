#!/usr/bin/env bash
# Runs one command and compares its standard output with an expected file,
# the way example outputs are checked: line for line, with the elapsed times
# masked and nothing else.
#
#   check_expected_output.sh EXPECTED -- command...
#
# Masked: the figure of "time for proc R : T" and of "grad conj result : in K
# step and T s". The lines that every process prints ("time for proc R" of
# the other processes, "failed to converge") come between the root's lines
# in whatever order the launcher forwards them, so they are compared as a
# set after the root's lines, which are compared in order. The command must
# exit with status 0 and leave no process running.
#
# An expected file is the output of the command as it stands, checked by
# hand against the formats: command > EXPECTED.
set -u

if (($# < 3)) || [[ $2 != -- ]]; then
  echo "usage: check_expected_output.sh EXPECTED -- command..." >&2
  exit 2
fi
expected=$1
shift 2

source "$(dirname "$0")/leftover_processes.sh"
mark=$(new_job_mark)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

MPICG_JOB_MARK=$mark "$@" >"$work/output"
status=$?

# The root's lines in order, then every process's lines sorted.
normalise() {
  sed -E -e 's/^(time for proc [0-9]+ : )[0-9]+\.[0-9]{6}$/\1<elapsed>/' \
    -e 's/^(grad conj result : in [0-9]+ step and )[0-9]+\.[0-9]{6}( s)$/\1<elapsed>\2/' "$1" |
    awk '/^time for proc [1-9][0-9]* : / || /^failed to converge$/ { print > "/dev/stderr"; next }
         { print }' 2>"$1.every" >"$1.root"
  echo "-- lines of every process, sorted:" >>"$1.root"
  LC_ALL=C sort "$1.every" >>"$1.root"
  cat "$1.root"
}

verdict=0
if ((status != 0)); then
  echo "check_expected_output: the command exited with status $status" >&2
  verdict=1
fi
cp "$expected" "$work/expected"
if ! diff -u --label "expected $(basename "$expected")" --label "output" \
  <(normalise "$work/expected") <(normalise "$work/output") >&2; then
  echo "check_expected_output: the output differs from $expected (the elapsed times masked)" >&2
  verdict=1
fi
# A file without its last newline would pass the line comparison.
if [[ -s $work/output && $(tail -c 1 "$work/output" | od -An -c | tr -d ' ') != '\n' ]]; then
  echo "check_expected_output: the output does not end with a newline" >&2
  verdict=1
fi
report_leftover_processes check_expected_output "$mark" || verdict=1

((verdict == 0)) && echo "check_expected_output: output as in $(basename "$expected")"
exit $verdict
