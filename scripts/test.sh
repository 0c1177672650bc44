#!/usr/bin/env bash
# Installs what is needed, builds with address and undefined-behaviour
# sanitizers and runs every test; then builds with the thread sanitizer and
# runs the concurrency tests. Prints CTest's summaries; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DKELVOX_SANITIZE=address
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --timeout 300 || status=1

bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DKELVOX_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure --parallel "$jobs" --timeout 300 -R 'Concurrency' || status=1
exit $status
