#!/usr/bin/env bash
# `make test`: the release tests, the same under the address and
# undefined-behaviour sanitizers, each fuzz target briefly, and the tests under
# the thread sanitizer. Every stage runs even when one before it failed, so one
# run shows every fault; the status is non-zero when any stage failed. The last
# line sums up all of them, each fuzz target counting as one test:
#   N passed, M failed[, K skipped]
# A stage that ends before it reports any count (a build that fails, say)
# counts as one failed test.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
make=${MAKE:-make}
logs=$root/build/test-logs
mkdir -p "$logs"

stages=(test-release test-asan test-fuzz test-tsan)
passed=0
failed=0
skipped=0
status=0

# Counts of one stage's log, as "passed failed skipped", or nothing when the
# log holds no summary: the fuzz script's closing line, or the sum over every
# ctest run in the stage. ctest counts a skipped test among those that passed
# and lists it under "The following tests did not run" as "(Skipped)".
counts() {
  awk '
    /^fuzz: [0-9]+ passed, [0-9]+ failed$/ { fuzz = 1; p += $2; f += $4 }
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ { ctest = 1; t += $NF; f += $4 }
    /^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$/ { s++ }
    END {
      if (ctest) print t - f - s, f, s + 0
      else if (fuzz) print p, f, 0
    }' "$1"
}

for stage in "${stages[@]}"; do
  log=$logs/$stage.log
  echo "== make $stage"
  "$make" --no-print-directory -C "$root" "$stage" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  read -r p f s <<<"$(counts "$log")"
  if [[ -z ${p:-} ]]; then
    p=0 f=1 s=0
  elif [[ $rc -ne 0 && $f -eq 0 ]]; then
    # The tests passed but the stage failed all the same (a leak report at
    # exit, say): the stage itself is the failure.
    f=1
  fi
  echo "== make $stage: exit status $rc; $p passed, $f failed, $s skipped"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  [[ $rc -eq 0 ]] || status=1
done

summary="$passed passed, $failed failed"
[[ $skipped -eq 0 ]] || summary+=", $skipped skipped"
echo "$summary"
exit $status
