#!/usr/bin/env bash
# Removes an installation made by scripts/install.sh, with the same roots:
#   scripts/uninstall.sh [--keep-data] [--keep-user]
# 1. the machine-wide objects that stay after processes end: the trace lock
#    semaphore set and trace control segment (keyed on <data root>/errors)
#    and the subpools lock (keyed on the data root directory);
# 2. the installation root and, unless --keep-data, the data root;
# 3. unless --keep-user, the system user and group vkm.
set -euo pipefail
prefix=${VKM_INSTALL_ROOT:-/opt/vkm}
data=${VKM_DATA_ROOT:-/var/vkm}
keep_data=0 keep_user=0
for a in "$@"; do
  case $a in
    --keep-data) keep_data=1 ;;
    --keep-user) keep_user=1 ;;
    *) echo "usage: scripts/uninstall.sh [--keep-data] [--keep-user]" >&2; exit 2 ;;
  esac
done
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

# The key the library makes for a file (lib/cs/unix/ktlxftok.cpp).
key() {
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$1")
  local k=$(((dev & 0x7F) << 24 | (dev & 0x100) << 15 | (ino & 0x7FFFFF)))
  [[ $2 == M ]] && k=$((k | 0x80000000))
  printf '0x%08x' "$k"
}
if [[ -d "$data/errors" ]]; then
  "${as_root[@]}" ipcrm -S "$(key "$data/errors" S)" 2>/dev/null || true
  "${as_root[@]}" ipcrm -M "$(key "$data/errors" M)" 2>/dev/null || true
fi
if [[ -d "$data" ]]; then
  "${as_root[@]}" ipcrm -S "$(key "$data" S)" 2>/dev/null || true
fi

# Only what looks like an installation is removed.
if [[ -x "$prefix/bin/vkmcheck" ]]; then
  "${as_root[@]}" rm -rf "$prefix"
else
  echo "uninstall.sh: no installation under $prefix" >&2
fi
if ((!keep_data)) && [[ -d "$data/errors" && -d "$data/conv" ]]; then
  "${as_root[@]}" rm -rf "$data"
fi
if ((!keep_user)); then
  if getent passwd vkm >/dev/null; then "${as_root[@]}" userdel vkm; fi
  if getent group vkm >/dev/null; then "${as_root[@]}" groupdel vkm; fi
fi
