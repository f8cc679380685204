#!/usr/bin/env bash
# A report that cannot be written is a failure: runs the programs with their
# standard output on a full device, closed, on a full file system and into a
# pipe whose reader has gone (SIGPIPE ignored), alone and under the launcher,
# and checks each run: status 239 (1007, standard output could not be
# written), the line "<program>: cannot write the report: <cause>" on
# standard error, and no process of the job left.
#
#   check_lost_report.sh MPICG MPICG_SELFTEST PYTHON [MPICG_SOLVE] -- mpiexec -n P [flags...]
#
# With MPICG_SOLVE, its outputs whose names cannot be written (a name whose
# temporary is longer than the folder takes) must be refused before the
# solve, with status 1 and one line naming the file: not found after the
# solve, with the report lost.
#
# The full file system is a 64 KiB tmpfs mounted in a mount namespace of
# this script's own; where that is refused (not root), those cases are
# skipped, saying so.
set -u

solve=
if (($# >= 6)) && [[ $5 == -- ]]; then
  solve=$4
  set -- "$1" "$2" "$3" "${@:5}"
fi
if (($# < 5)) || [[ $4 != -- ]]; then
  echo "usage: check_lost_report.sh MPICG MPICG_SELFTEST PYTHON [MPICG_SOLVE] -- launcher..." >&2
  exit 2
fi
mpicg=$1
selftest=$2
python=$3
shift 4
launch=("$@")

source "$(dirname "$0")/leftover_processes.sh"

# The full file system: this script runs again in a mount namespace of its
# own, where a small tmpfs is mounted that nothing outside sees.
if [[ -z ${MPICG_OWN_MOUNTS:-} ]] && unshare --mount --propagation private -- true 2>/dev/null; then
  MPICG_OWN_MOUNTS=1 exec unshare --mount --propagation private -- "$0" "$mpicg" "$selftest" \
    "$python" ${solve:+"$solve"} -- "${launch[@]}"
fi
work=$(mktemp -d)
small_fs=none
mkdir "$work/small"
if [[ -n ${MPICG_OWN_MOUNTS:-} ]] && mount -t tmpfs -o size=64k tmpfs "$work/small" 2>/dev/null; then
  small_fs=$work/small
fi
trap '[[ $small_fs != none ]] && umount "$small_fs"; rm -rf "$work"' EXIT
export MPICG_SMALL_FS=$small_fs

# Standard output of the command after the first word: into a full device,
# closed, into a file of the small file system, into a pipe with no reader.
into_full=(bash -c 'exec "$@" >/dev/full' into_full)
into_closed=(bash -c 'exec "$@" >&-' into_closed)
into_small_fs=(bash -c 'exec "$@" >"$(mktemp -p "$MPICG_SMALL_FS")"' into_small_fs)
into_gone_reader=("$python" -c '
import os, signal, sys
read_end, write_end = os.pipe()
os.close(read_end)
os.dup2(write_end, 1)
signal.signal(signal.SIGPIPE, signal.SIG_IGN)
os.execvp(sys.argv[1], sys.argv[1:])')

failed=()
# case NAME CAUSE COMMAND...: the command must end with 239 and say CAUSE.
case_() {
  local name=$1 cause=$2
  shift 2
  local mark status errors started=$SECONDS
  mark=$(new_job_mark)
  errors=$(MPICG_JOB_MARK=$mark timeout -k 5 60 "$@" 2>&1 >/dev/null)
  status=$?
  local program=${name%% *}
  local problems=()
  ((status == 239)) || problems+=("status $status, not 239")
  grep -qxF "$program: cannot write the report: $cause" <<<"$errors" ||
    problems+=("no line \"$program: cannot write the report: $cause\" on standard error")
  report_leftover_processes "$name" "$mark" || problems+=("processes left")
  if ((${#problems[@]} == 0)); then
    echo "ok   $name ($((SECONDS - started)) s)"
  else
    echo "FAIL $name: ${problems[*]}"
    printf '%s\n' "$errors" | head -10
    failed+=("$name")
  fi
}

for program in mpicg mpicg-selftest; do
  if [[ $program == mpicg ]]; then run=("$mpicg" 300); else run=("$selftest" 42); fi
  case_ "$program alone, full device" "No space left on device" "${into_full[@]}" "${run[@]}"
  case_ "$program alone, closed" "Bad file descriptor" "${into_closed[@]}" "${run[@]}"
  case_ "$program alone, reader gone" "Broken pipe" "${into_gone_reader[@]}" "${run[@]}"
  if [[ $small_fs != none ]]; then
    # mpicg's 1.6 MB fill the 64 KiB in mid-line; the self-test's 2 KB find
    # the file system already full.
    rm -f "$small_fs"/*
    [[ $program == mpicg-selftest ]] && cat /dev/zero >"$small_fs/filler" 2>/dev/null
    case_ "$program alone, full file system" "No space left on device" \
      "${into_small_fs[@]}" "${run[@]}"
  fi
done
# Under the launcher every process's standard output fails; at least one says
# so before the job ends with its status.
case_ "mpicg under the launcher, full device" "No space left on device" \
  "${launch[@]}" "${into_full[@]}" "$mpicg" 300
case_ "mpicg under the launcher, closed" "Bad file descriptor" \
  "${launch[@]}" "${into_closed[@]}" "$mpicg" 300
case_ "mpicg under the launcher, reader gone" "Broken pipe" \
  "${launch[@]}" "${into_gone_reader[@]}" "$mpicg" 300
if [[ $small_fs != none ]]; then
  rm -f "$small_fs"/*
  case_ "mpicg under the launcher, full file system" "No space left on device" \
    "${launch[@]}" "${into_small_fs[@]}" "$mpicg" 300
else
  echo "skip the full file system: no tmpfs could be mounted here (needs root)"
fi

# mpicg-solve's outputs that cannot be written are found before the solve:
# status 1, one line naming the file, and no "solving" (--progress).
# early_case NAME CAUSE ARGUMENTS...
early_case() {
  local name=$1 cause=$2
  shift 2
  local mark status errors problems=()
  mark=$(new_job_mark)
  errors=$(MPICG_JOB_MARK=$mark timeout -k 5 60 "${launch[@]}" "$solve" --size 300 --seed 1 \
    --progress "$@" 2>&1 >/dev/null)
  status=$?
  ((status == 1)) || problems+=("status $status, not 1")
  local ours
  ours=$(grep '^mpicg-solve' <<<"$errors")
  [[ $(wc -l <<<"$ours") == 1 && $ours == *"$cause"* ]] ||
    problems+=("not the one line \"...$cause...\" on standard error")
  report_leftover_processes "$name" "$mark" || problems+=("processes left")
  if ((${#problems[@]} == 0)); then
    echo "ok   $name"
  else
    echo "FAIL $name: ${problems[*]}"
    printf '%s\n' "$errors" | head -10
    failed+=("$name")
  fi
}
if [[ -n $solve ]]; then
  name250=$(printf 'r%.0s' {1..245}).json # 250 bytes: legal, its temporary (258) is not
  early_case "mpicg-solve, --json name too long for its temporary" \
    "a name of 250 bytes: the temporary it is written under first" --json "$work/$name250"
  early_case "mpicg-solve, --solution name too long for its temporary" \
    "a name of 250 bytes: the temporary it is written under first" --solution "$work/$name250"
  [[ -e $work/$name250 ]] && { echo "FAIL a file was made under the long name"; failed+=(long); }
fi

# The launcher's own standard output on a full device is the launcher's to
# report (MPICH's ends with 255, Open MPI 4.1's with 0): only what it
# returns is shown, and that nothing of the job is left.
mark=$(new_job_mark)
MPICG_JOB_MARK=$mark timeout -k 5 60 "${launch[@]}" "$mpicg" 300 >/dev/full 2>/dev/null
status=$?
if report_leftover_processes "launcher's own output full" "$mark"; then
  echo "ok   launcher's own output full: nothing left (the launcher returned $status)"
else
  echo "FAIL launcher's own output full: processes left"
  failed+=("launcher's own output full")
fi

if ((${#failed[@]} > 0)); then
  echo "check_lost_report: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "check_lost_report: all passed"
