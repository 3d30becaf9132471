#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for a number of seconds each, over
# a scratch copy of its seed corpus (the checked-in corpus stays as it is).
# A crash stops the run with the target's status and leaves the crashing
# input in build/fuzz/findings/<target>/: add it to fuzz/corpus/<target>/ as
# a regression input once the fault is fixed.
#   scripts/fuzz.sh SECONDS [target...]
set -euo pipefail

seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/fuzz/fuzz
work=$root/build/fuzz/work
findings=$root/build/fuzz/findings

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in "$root"/fuzz/targets/*.cmake; do targets+=("$(basename "$f" .cmake)"); done
fi

status=0
passed=0
failed=0
for t in "${targets[@]}"; do
  rm -rf "$work/$t"
  mkdir -p "$work/$t" "$findings/$t"
  cp -r "$root/fuzz/corpus/$t/." "$work/$t/" 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$bin/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$t/" "$work/$t" \
       >"$work/$t.log" 2>&1; then
    echo "fuzz: $t FAILED; last lines of $work/$t.log:" >&2
    tail -n 40 "$work/$t.log" >&2
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units' "$work/$t.log" | sed "s/^/fuzz: $t /" >&2 || true
  fi
done
echo "fuzz: $passed passed, $failed failed" >&2
exit $status
