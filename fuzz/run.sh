#!/bin/sh
# Builds the calibration reader's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) in its own tree and runs it
# for a bounded time from the committed seed corpus.
#
#   fuzz/run.sh [build-dir]      default build-fuzz; FUZZ_SECONDS (default 180),
#                                JOBS (default: all cores), KAVU_WERROR (ON in CI)
#
# The committed corpus is only read: new inputs go to a working corpus in the
# build tree.  A crash or contract breach leaves its input there as crash-*
# and the script fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-180}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
werror=${KAVU_WERROR:-OFF}

CC=clang CXX=clang++ sh "$root/scripts/quietly" "$build/configure.log" \
  cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_WERROR="$werror"
sh "$root/scripts/quietly" "$build/build.log" cmake --build "$build" -j "$jobs"

work="$build/corpus"
mkdir -p "$work" "$build/artifacts"
cp "$root"/fuzz/corpus/* "$work"/ 2>/dev/null || true

log="$build/fuzz.log"
cd "$build"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz_caltable" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" "$work" > "$log" 2>&1 || status=$?

execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
echo "fuzz_caltable: ${execs:-?} executions in ${seconds} s (${rate:-?}/s), corpus $(ls "$work" | wc -l) inputs"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  # What went wrong first, then each input in base64, so that a failure seen
  # only in a CI log can be replayed: base64 -d > crash; fuzz_caltable crash
  echo "fuzz_caltable failed:"
  grep -m 5 -E '^contract breach|ERROR: |SUMMARY: |runtime error' "$log" || true
  for f in "$build"/artifacts/*; do
    [ -f "$f" ] || continue
    echo "reproducer $(basename "$f") ($(wc -c < "$f") bytes), base64:"
    base64 -w 0 "$f"
    echo
  done
  exit "$status"
fi
