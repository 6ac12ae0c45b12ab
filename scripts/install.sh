#!/usr/bin/env bash
# Build, install and check the system:
#   scripts/install.sh                      (as root, or as a user with sudo)
#   VKM_INSTALL_ROOT=/opt/vkm VKM_DATA_ROOT=/var/vkm scripts/install.sh
#
# 1. installs the Debian packages that the build and the tests need and the
#    machine lacks (apt-get update first when the package lists are empty);
# 2. builds as the calling user in build-install/ (a folder of its own);
# 3. creates the system group and user vkm when they are absent;
# 4. installs under the installation root and lays out the data root, with
#    explicit owners and modes, whatever the caller's umask; running it again
#    repairs both;
# 5. runs the installed vkmcheck, with the life of a queue manager as vkm.
# Whatever needs root goes through sudo when the caller is not root.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
prefix=${VKM_INSTALL_ROOT:-/opt/vkm}
data=${VKM_DATA_ROOT:-/var/vkm}
for root in "$prefix" "$data"; do
  if [[ "$root" != /* ]]; then
    echo "install.sh: the roots must be absolute paths: $root" >&2
    exit 2
  fi
done

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install.sh: run this as root (su -c scripts/install.sh), or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

scripts/packages.sh "${as_root[@]}"

build=build-install
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKM_INSTALL_ROOT="$prefix" \
  -DVKM_DATA_ROOT="$data" -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

# The system group and user that own the data root and the queue managers.
if ! getent group vkm >/dev/null; then
  "${as_root[@]}" groupadd --system vkm
fi
if ! getent passwd vkm >/dev/null; then
  "${as_root[@]}" useradd --system --gid vkm --home-dir "$data" --no-create-home \
    --shell /usr/sbin/nologin vkm
fi

"${as_root[@]}" bash -c "umask 022 && cmake --install '$build' >/dev/null"

# Modes and owners, explicitly: what the installation wrote is readable by
# everyone (directories searchable), whatever umask an earlier install ran
# under.
"${as_root[@]}" bash -s -- "$build/install_manifest.txt" "$prefix" "$data" <<'EOF'
set -euo pipefail
manifest=$1 prefix=$2 data=$3
while IFS= read -r f; do
  [[ -e "$f" ]] || continue
  chmod go+r,go-w "$f"
  [[ -x "$f" ]] && chmod go+x "$f"
  d=$(dirname "$f")
  while [[ "$d" == "$prefix"* || "$d" == "$data"* ]] && [[ "$d" != / ]]; do
    chmod go+rx,go-w "$d"
    d=$(dirname "$d")
  done
done <"$manifest"
install -d -m 0775 -o vkm -g vkm "$data" "$data/qmgrs"
install -d -m 1777 -o vkm -g vkm "$data/errors" "$data/trace"
install -d -m 0755 -o vkm -g vkm "$data/conv" "$data/conv/table" "$data/log"
# The machine's ini file, which qmbuild and qmremove keep; never replaced.
[[ -e "$data/vks.ini" ]] || install -m 0644 -o vkm -g vkm /dev/null "$data/vks.ini"
chown vkm:vkm "$data/conv/table/ccsid.tbl"
chmod 0644 "$data/conv/table/ccsid.tbl"
EOF

"${as_root[@]}" "$prefix/bin/vkmcheck" -l
