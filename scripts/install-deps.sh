#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping the update and install when every package is already present.
set -euo pipefail
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libtbb-dev
  clang libclang-rt-14-dev libzip-dev python3-numpy)
# Audio files of every layout (libsndfile) and the subcommands' argument parser (CLI11).
packages+=(libsndfile1-dev libcli11-dev)
# The Python package: a virtual environment and the headers to build the module.
packages+=(python3 python3-venv python3-dev)
# The peer of bench/compare.py.
packages+=(praat)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" </dev/null
fi
