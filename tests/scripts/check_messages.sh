#!/usr/bin/env bash
# Runs one job with the message_log layer in its processes and compares what
# each process exchanged, call by call, with an expected file.
#
#   check_messages.sh EXPECTED -- mpiexec -n P with_preload.sh libmessage_log.so program ...
#
# The expected file holds, for each rank in turn, a line "rank R" and then
# the process's calls in order (see message_log.cpp). The job must exit with
# status 0.
set -u

if (($# < 3)) || [[ $2 != -- ]]; then
  echo "usage: check_messages.sh EXPECTED -- command..." >&2
  exit 2
fi
expected=$1
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/log"

MPICG_MESSAGE_LOG=$work/log "$@" >"$work/output"
status=$?

verdict=0
if ((status != 0)); then
  echo "check_messages: the job exited with status $status" >&2
  verdict=1
fi
for file in $(ls "$work/log" | sort -t- -k2 -n); do
  echo "rank ${file#rank-}"
  cat "$work/log/$file"
done >"$work/messages"
if ! diff -u --label "expected $(basename "$expected")" --label "exchanged" \
  "$expected" "$work/messages" >&2; then
  echo "check_messages: the exchanges differ from $expected" >&2
  verdict=1
fi
((verdict == 0)) && echo "check_messages: exchanges as in $(basename "$expected")"
exit $verdict
