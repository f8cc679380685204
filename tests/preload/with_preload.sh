#!/bin/sh
# Runs a command with a library preloaded before the others, such as the
# message_log layer: put between the launcher and the program, it reaches
# the job's processes alone. Under AddressSanitizer the preloaded library
# comes before the sanitizer's runtime, which it must be told to accept.
#
#   with_preload.sh LIBRARY command...
if [ $# -lt 2 ]; then
  echo "usage: with_preload.sh LIBRARY command..." >&2
  exit 2
fi
LD_PRELOAD="$1${LD_PRELOAD:+:$LD_PRELOAD}"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LD_PRELOAD ASAN_OPTIONS
shift
exec "$@"
