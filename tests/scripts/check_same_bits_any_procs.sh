#!/usr/bin/env bash
# Runs one mpicg-solve command at several process counts and requires one
# answer from all of them: the solution file byte for byte, and the facts of
# the JSON report that belong to the system and not to the run (iterations,
# converged, reason, residual_norm2, rhs_norm, true_residual,
# known_solution_error). With --reference, a sequential program's solution
# file, iteration count and reason must be the same as well. With --judge,
# the first run's verdict is held to the true residual NumPy recomputes
# (true_residual.py with the system's arguments: --drawn N SEED or
# --matrix A.npy [--rhs b.npy]).
#
#   check_same_bits_any_procs.sh --python PYTHON --procs "1 2 3 ..."
#       [--setup "COMMAND"] [--reference "COMMAND"] [--judge "ARGUMENTS"] -- COMMAND...
#
# The setup command runs once first (to write input files); in it, in the
# reference and in COMMAND, @WORK@ becomes the check's scratch folder.
# In COMMAND, @PROCS@ becomes the process count, @SOLUTION@ and @JSON@ the
# run's solution and report files. A count written P:plain runs with
# MPICG_KERNELS=plain (the plain kernels instead of AVX2 and FMA). The
# reference command gets @SOLUTION@ and prints "iterations K" and "reason R".
# Every run must exit with status 0 or 3 (not converged: the cap or a
# breakdown, which must then be the same everywhere) and leave no process
# running.
set -u

python=
procs=
reference=
setup=
judge=
while (($# > 0)) && [[ $1 != -- ]]; do
  case $1 in
    --python) python=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --reference) reference=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --judge) judge=$2; shift 2 ;;
    *) echo "check_same_bits_any_procs: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z $python || -z $procs || $# -lt 2 ]]; then
  echo "usage: check_same_bits_any_procs.sh --python PYTHON --procs \"1 2 ...\" [--reference CMD] -- COMMAND..." >&2
  exit 2
fi
shift
command=("$@")

source "$(dirname "$0")/leftover_processes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command=("${command[@]//@WORK@/$work}")
reference=${reference//@WORK@/$work}
judge=${judge//@WORK@/$work}
if [[ -n $setup ]] && ! ${setup//@WORK@/$work} >"$work/out_setup" 2>&1; then
  echo "check_same_bits_any_procs: the setup failed:" >&2
  cat "$work/out_setup" >&2
  exit 1
fi

# The report's facts that must not depend on the process count, one a line.
facts() {
  "$python" -c '
import json, sys
report = json.load(open(sys.argv[1]))
for key in ("n", "iterations", "converged", "reason", "residual_norm2", "rhs_norm", "true_residual",
            "known_solution_error"):
    print(key, json.dumps(report.get(key, "<missing>")))
' "$1"
}

verdict=0
first=
for p in $procs; do
  count=${p%:plain}
  kernels=
  [[ $p == *:plain ]] && kernels=plain
  p=${p/:/_}
  run=("${command[@]//@PROCS@/$count}")
  run=("${run[@]//@SOLUTION@/$work/x_np$p.npy}")
  run=("${run[@]//@JSON@/$work/report_np$p.json}")
  mark=$(new_job_mark)
  if [[ -n $kernels ]]; then
    MPICG_KERNELS=$kernels MPICG_JOB_MARK=$mark "${run[@]}" >"$work/out_np$p" 2>&1
  else
    MPICG_JOB_MARK=$mark "${run[@]}" >"$work/out_np$p" 2>&1
  fi
  status=$?
  report_leftover_processes check_same_bits_any_procs "$mark" || verdict=1
  if ((status != 0 && status != 3)); then
    echo "check_same_bits_any_procs: at $p processes the command exited with status $status:" >&2
    cat "$work/out_np$p" >&2
    verdict=1
    continue
  fi
  facts "$work/report_np$p.json" >"$work/facts_np$p" || verdict=1
  if [[ -z $first ]]; then
    first=$p
    echo "check_same_bits_any_procs: at $p processes:"
    sed 's/^/  /' "$work/facts_np$p"
    # shellcheck disable=SC2086 # the system's arguments, word by word
    if [[ -n $judge ]] && ! "$python" "$(dirname "$0")/true_residual.py" --report "$work/report_np$p.json" \
      --solution "$work/x_np$p.npy" $judge; then
      verdict=1
    fi
    continue
  fi
  if ! cmp "$work/x_np$first.npy" "$work/x_np$p.npy" >&2; then
    echo "check_same_bits_any_procs: x at $p processes differs from x at $first" >&2
    verdict=1
  fi
  if ! diff -u --label "np$first" --label "np$p" "$work/facts_np$first" "$work/facts_np$p" >&2; then
    echo "check_same_bits_any_procs: the report at $p processes differs from the one at $first" >&2
    verdict=1
  fi
done

if [[ -n $reference && -n $first ]]; then
  ref=${reference//@SOLUTION@/$work/x_reference.npy}
  if ! $ref >"$work/out_reference" 2>&1; then
    echo "check_same_bits_any_procs: the reference failed:" >&2
    cat "$work/out_reference" >&2
    verdict=1
  else
    for key in iterations reason; do
      expected=$(sed -n "s/^$key //p" "$work/out_reference")
      got=$(sed -n "s/^$key //p" "$work/facts_np$first" | tr -d '"')
      if [[ $expected != "$got" ]]; then
        echo "check_same_bits_any_procs: $key $got, the reference's $expected" >&2
        verdict=1
      fi
    done
    if ! cmp "$work/x_reference.npy" "$work/x_np$first.npy" >&2; then
      echo "check_same_bits_any_procs: x differs from the sequential reference's" >&2
      verdict=1
    fi
  fi
fi

((verdict == 0)) && echo "check_same_bits_any_procs: the same bits at $procs processes${reference:+ and in the reference}"
exit $verdict
