#!/usr/bin/env bash
# Build, install under the installation root (default /opt/vkm) and check
# that the installed library starts and ends the common services.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${VKM_INSTALL_ROOT:-/opt/vkm}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKM_INSTALL_ROOT="$prefix" \
  -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
cmake --install build-release >/dev/null
"$prefix/bin/vkmcheck"
