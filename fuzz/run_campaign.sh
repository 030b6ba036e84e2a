#!/usr/bin/env bash
# A bounded fuzz campaign of kolt_fuzz_call (argument checks and the core under
# AddressSanitizer and UndefinedBehaviorSanitizer).
#
#   fuzz/run_campaign.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR is a build configured with KOLT_BUILD_FUZZERS and clang++ (the
# `sanitize` preset: build/sanitize, configured here when it does not exist);
# SECONDS defaults to 60.  The committed seeds in fuzz/corpus are copied into a
# scratch corpus, so the campaign never changes the repository.  Prints the
# executions and the findings; exits non-zero when the fuzzer found anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/sanitize}"
# The fuzzer runs from a scratch folder: the build folder must not be relative.
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
seconds="${2:-60}"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset sanitize > /dev/null)
fi
cmake --build "$build" --target kolt_fuzz_call -j "$jobs"
fuzzer="$build/fuzz/kolt_fuzz_call"

work="$(mktemp -d "${TMPDIR:-/tmp}/kolt-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/findings"
cp "$root"/fuzz/corpus/* "$work/corpus/"

echo "kolt fuzz campaign: $seconds s, $jobs processes, seeds: $(ls "$root/fuzz/corpus" | wc -l)"
status=0
(cd "$work" && "$fuzzer" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/findings/" -print_final_stats=1 corpus) > "$work/log" 2>&1 || status=$?

# Fork mode reports its totals on the last status line ("#N ... DONE").
grep -E '^#[0-9]+.*(DONE|pulse)' "$work/log" | tail -1 || true
runs="$(grep -Eo '^#[0-9]+' "$work/log" | tail -1 | tr -d '#' || true)"
findings=("$work"/findings/*)
[ -e "${findings[0]}" ] || findings=()
echo "kolt fuzz campaign: ${runs:-0} executions, $(ls "$work/corpus" | wc -l) corpus inputs, ${#findings[@]} findings"
if [ ${#findings[@]} -gt 0 ] || [ "$status" -ne 0 ]; then
  grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$work/log" | head -40 || true
  mkdir -p "$build/fuzz-findings"
  for f in "${findings[@]}"; do
    cp "$f" "$build/fuzz-findings/"
    echo "finding kept: $build/fuzz-findings/$(basename "$f") (replay: $fuzzer <that file>)"
  done
  echo "kolt fuzz campaign: FAILED (fuzzer exit status $status)"
  exit 1
fi
echo "kolt fuzz campaign: passed"
