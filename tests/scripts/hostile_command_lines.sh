#!/usr/bin/env bash
# Runs the solver end to end on a table of hostile command lines and checks
# that each gives the size the atoi-like reading with saturation gives: the
# default 3 without the size line when the one argument is not positive (or
# there is not exactly one), the parsed size with the size line otherwise,
# and for a saturated 2147483647 the failed allocation: status 232 (1000
# through the launcher) with the size line alone, or nothing when another
# process failed before the root printed (see check_failed_job.sh).
#
#   hostile_command_lines.sh CHECK_REPORT CHECK_FAILED_JOB PROCS -- mpiexec -n PROCS ... mpicg
#
# The arguments of each row are appended to the command.
set -u

if (($# < 5)) || [[ $4 != -- ]]; then
  echo "usage: hostile_command_lines.sh CHECK_REPORT CHECK_FAILED_JOB PROCS -- command..." >&2
  exit 2
fi
check_report=$1
check_failed_job=$2
procs=$3
shift 4
command=("$@")

failed=()
# row NAME SIZE SIZE_LINE ARGUMENT...: the run must print the report of a
# SIZE-sized system, with the size line when SIZE_LINE is 1. SIZE 2147483647
# means the run must fail its allocations instead.
row() {
  local name=$1 size=$2 size_line=$3
  shift 3
  local log
  if ((size == 2147483647)); then
    log=$(timeout -k 5 120 "$check_failed_job" 232 unlimited \
          "You have defined a 2147483647 sized problem.\\n" "\\c" -- "${command[@]}" "$@" 2>&1)
  else
    log=$(timeout -k 5 120 "$check_report" --procs "$procs" --size "$size" --size-line "$size_line" \
          -- "${command[@]}" "$@" 2>&1)
  fi
  local status=$?
  if ((status == 0)); then
    echo "ok   $name"
  else
    echo "FAIL $name (status $status)"
    printf '%s\n' "$log" | head -20
    failed+=("$name")
  fi
}

long_zeros=$(printf '%099999d8' 0)            # 100 000 characters, value 8
long_nines=$(printf '9%.0s' $(seq 100000))    # 100 000 nines
long_letters=$(printf 'a%.0s' $(seq 100000))
long_blanks="$(printf ' %.0s' $(seq 99999))4" # 100 000 characters, value 4

#   name                  size       line  arguments
row empty                 3          0     ""
row blanks                3          0     "   "
row every_c_space         3          0     $' \t\n\v\f\r'
row plus_only             3          0     "+"
row minus_only            3          0     "-"
row sign_then_blank       3          0     "+ 5"
row two_signs             3          0     "+-5"
row minus_zero            3          0     "-0"
row zeros_only            3          0     "0000"
row leading_zeros         12         1     "0000012"
row spaces_sign_tail      7          1     $'\t\n +7xyz'
row digit_then_bytes      7          1     $'7\xff\xfe'
row letter_e_acute_first  3          0     $'\xc3\xa97'
row no_break_space_first  3          0     $'\xc2\xa05'
row arabic_indic_five     3          0     $'\xd9\xa5'
row fullwidth_five        3          0     $'\xef\xbc\x95'
row int_max_plus_one      2147483647 1     "2147483648"
row eleven_nines          2147483647 1     "99999999999"
row eleven_nines_negative 3          0     "-99999999999"
row int_min               3          0     "-2147483648"
row long_zeros            8          1     "$long_zeros"
row long_blanks           4          1     "$long_blanks"
row long_nines            2147483647 1     "$long_nines"
row long_letters          3          0     "$long_letters"
row many_arguments        3          0     $(seq 500)
row size_and_empty        3          0     5 ""

if ((${#failed[@]} > 0)); then
  echo "hostile_command_lines: ${#failed[@]} rows failed: ${failed[*]}"
  exit 1
fi
echo "hostile_command_lines: every row as expected"
