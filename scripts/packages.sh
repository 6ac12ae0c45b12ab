#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need and the machine lacks: scripts/packages.sh [sudo]
# The argument, when given, is the command that runs apt-get as root.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
need=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
((${#need[@]})) || exit 0
echo "Installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
# A machine that has never fetched its package lists cannot install anything.
if ! compgen -G "/var/lib/apt/lists/*_Packages" >/dev/null ||
  ! apt-cache show "${need[@]}" >/dev/null 2>&1; then
  "$@" apt-get update -qq
fi
"$@" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
