#!/usr/bin/env bash
# Builds and runs every test twice: a Release build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer (any finding fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTRIVOX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The Python package, built by pip from this checkout (scikit-build-core keeps
# its build under build/python), and its tests against the Release program.
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/python -m pip install -q --disable-pip-version-check ".[test]"
TRIVOX_BINARY="$PWD/build/release/trivox" MPLBACKEND=Agg build/venv/bin/python -m pytest -q python/tests

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DTRIVOX_SANITIZE=ON \
  -DTRIVOX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The clang build, instrumented for libFuzzer: each harness for a short fixed time.
scripts/fuzz.sh
