#!/usr/bin/env bash
# Fails, naming each file, when a C++ source of the project does not match
# .clang-format (Debian's clang-format). `scripts/check-format.sh --fix`
# formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format || command -v clang-format-14 || true)
if [[ -z $format ]]; then
  echo "check-format: clang-format not found (Debian: clang-format)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  "$format" -i "${sources[@]}"
  exit 0
fi
unformatted=0
for file in "${sources[@]}"; do
  if ! "$format" "$file" | cmp -s - "$file"; then
    echo "check-format: $file does not match .clang-format (scripts/check-format.sh --fix)" >&2
    unformatted=1
  fi
done
exit $unformatted
