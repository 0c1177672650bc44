#!/usr/bin/env bash
# Configures and builds one build folder:
#   scripts/build.sh <dir> [cmake options...] [-- targets...]
# Without targets it builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
options=() targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$(nproc)"
fi
