#!/usr/bin/env bash
# Installs the built library into a fresh prefix, builds a program outside the
# tree against it with find_package(trivox) and checks what the program prints:
# 201 frames for one second at 16 kHz, most of them voiced, 16001 samples out.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/tests/install/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
read -r frames voiced samples < <("$work/build/consumer")
echo "frames=$frames voiced=$voiced samples=$samples"
[ "$frames" -eq 201 ] && [ "$voiced" -gt 150 ] && [ "$samples" -eq 16001 ]
