#!/usr/bin/env bash
# Builds everything with clang, instrumented for libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs every harness of tests/fuzz at once
# (one process each) for FUZZ_SECONDS seconds (default 30).
#
# The committed seeds (tests/fuzz/corpus/<harness>/) are read, never written:
# new inputs go to build/fuzz/generated/<harness>/, each harness's log to
# build/fuzz/logs/, and an input that fails to build/fuzz/findings/, which
# fails the run. To keep a finding, copy it into the harness's corpus folder
# as regression-<what> with the mend and its test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=build/fuzz

CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DTRIVOX_SANITIZE=ON -DTRIVOX_FUZZ=ON \
  -DTRIVOX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}"

mkdir -p "$build/logs" "$build/findings"
names=()
pids=()
for source in tests/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" _fuzzer.cpp)
  mkdir -p "$build/generated/$name"
  LSAN_OPTIONS=suppressions=tests/fuzz/lsan_suppressions.txt \
    "$build/tests/fuzz/fuzz_$name" "$build/generated/$name" "tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
    >"$build/logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/${names[$i]}.log" | grep -o '[0-9]*$' || true)
    echo "fuzz ${names[$i]}: ${seconds} s, ${runs:-?} inputs, no finding"
  else
    echo "fuzz ${names[$i]}: FAILED (log: $build/logs/${names[$i]}.log)"
    tail -n 40 "$build/logs/${names[$i]}.log"
    failed=1
  fi
done
exit "$failed"
