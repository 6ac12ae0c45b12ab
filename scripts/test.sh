#!/usr/bin/env bash
# Configure, build and run every test: scripts/test.sh [build-dir] [sanitizers]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
cmake -S . -B "$dir" -G Ninja -DVKM_SANITIZE="$san" -DVKM_FAULT_INJECTION=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [[ -n "$san" ]]; then
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
