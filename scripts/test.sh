#!/usr/bin/env bash
# Installs what is needed, checks the layering rule (scripts/check-layering.sh),
# builds with address and undefined-behaviour
# sanitizers and runs every test; then builds with the thread sanitizer and
# runs the concurrency tests; then runs the browser tests against the
# address-sanitized server. Ends with one summary line over the three runs;
# exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Many tests wait on child processes and loopback servers rather than
# compute, so twice as many run at once as there are cores.
test_jobs=$((jobs * 2))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Sanitizer builds carry line tables only (-g1): enough for the reports'
# stack traces, and much less to write, load and link than full debug info.
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)

status=0
# Nothing below the server includes server/ or agent/; the check first shows
# that it still catches such an include.
{ bash scripts/check-layering.sh --self-test && bash scripts/check-layering.sh; } || status=1

bash scripts/build.sh build/asan "${sanitized[@]}" -DKELVOX_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$test_jobs" --timeout 300 \
  | tee "$logs/asan.log" || status=1

# The thread sanitizer checks the concurrency tests only: it builds the
# library and their executable (and what those tests start), nothing else.
bash scripts/build.sh build/tsan "${sanitized[@]}" -DKELVOX_SANITIZE=thread -- test_concurrency
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure --parallel "$test_jobs" --timeout 300 -L '^concurrency$' \
  | tee "$logs/tsan.log" || status=1

# The browser tests: headless Chromium against the sanitized server binary.
# Screenshots of each view land in build/ui-artifacts.
(cd tests/ui && KELVOX_BIN="$PWD/../../build/asan/kelvox" KELVOX_UI_ARTIFACTS="$PWD/../../build/ui-artifacts" \
  ASAN_OPTIONS=detect_leaks=0 node --test --test-reporter=tap ./*.test.mjs) \
  | tee "$logs/ui.log" || status=1

# "NN% tests passed, F tests failed out of T" from each CTest run and
# "# pass P" / "# fail F" from the browser tests, added up.
passed=0 failed=0
for log in "$logs"/asan.log "$logs"/tsan.log; do
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then status=1; continue; fi
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
done
ui_pass=$(grep -E '^# pass [0-9]+$' "$logs/ui.log" | tail -n 1 | awk '{print $3}' || true)
ui_fail=$(grep -E '^# fail [0-9]+$' "$logs/ui.log" | tail -n 1 | awk '{print $3}' || true)
if [ -z "$ui_pass" ] || [ -z "$ui_fail" ]; then
  status=1
else
  passed=$((passed + ui_pass)); failed=$((failed + ui_fail))
fi
[ "$failed" -eq 0 ] || status=1
echo
echo "total: $passed passed, $failed failed"
exit $status
