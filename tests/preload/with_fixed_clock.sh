#!/bin/sh
# Runs a command with time() fixed at SECONDS by the fixed_clock library (see
# fixed_clock.cpp), so that mpicg draws the system of seed SECONDS.
#
#   with_fixed_clock.sh LIBRARY SECONDS command...
#
# Put between the launcher and the program, it fixes the clock of the job's
# processes alone, with MPICH and Open MPI alike. Under AddressSanitizer the
# preloaded library comes before the sanitizer's runtime, which it must be
# told to accept.
if [ $# -lt 3 ]; then
  echo "usage: with_fixed_clock.sh LIBRARY SECONDS command..." >&2
  exit 2
fi
library=$1
FIXED_CLOCK_SECONDS=$2
shift 2
LD_PRELOAD="$library${LD_PRELOAD:+:$LD_PRELOAD}"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export FIXED_CLOCK_SECONDS LD_PRELOAD ASAN_OPTIONS
exec "$@"
