#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own tree and runs each for a bounded
# time from its committed seed corpus: the calibration reader
# (fuzz_caltable, seeds in fuzz/corpus) and the Level-1A granule reader
# (fuzz_granule, seeds in fuzz/corpus-granule).
#
#   fuzz/run.sh [build-dir]      default build-fuzz; FUZZ_SECONDS (default 180,
#                                shared evenly by the targets), JOBS (default:
#                                all cores), KAVU_WERROR (ON in CI)
#
# The committed corpora are only read: new inputs go to working corpora in
# the build tree.  A crash or contract breach leaves its input there as
# crash-* and the script fails.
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

targets="fuzz_caltable:corpus fuzz_granule:corpus-granule"
share=$((seconds / 2))
[ "$share" -ge 1 ] || share=1

# run TARGET SEEDS: fuzzes TARGET for $share seconds from fuzz/SEEDS.
run() {
  target=$1
  work="$build/$2"
  artifacts="$build/artifacts-$target"
  mkdir -p "$work" "$artifacts"
  cp "$root/fuzz/$2"/* "$work"/ 2>/dev/null || true
  log="$build/$target.log"
  status=0
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$target" -max_total_time="$share" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" "$work" > "$log" 2>&1) || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "$target: ${execs:-?} executions in ${share} s (${rate:-?}/s), corpus $(ls "$work" | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    # What went wrong first, then each input in base64, so that a failure
    # seen only in a CI log can be replayed: base64 -d > crash; TARGET crash
    echo "$target failed:"
    grep -m 5 -E '^contract breach|ERROR: |SUMMARY: |runtime error' "$log" || true
    for f in "$artifacts"/*; do
      [ -f "$f" ] || continue
      echo "reproducer $(basename "$f") ($(wc -c < "$f") bytes), base64:"
      base64 -w 0 "$f"
      echo
    done
    return "$status"
  fi
}

failed=0
for t in $targets; do
  run "${t%%:*}" "${t#*:}" || failed=1
done
exit "$failed"
