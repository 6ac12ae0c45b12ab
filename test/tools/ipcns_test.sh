#!/bin/sh
# test/ipcns.sh gives the program an IPC namespace of its own: as the
# calling user, and (when run as root, through setpriv) as an ordinary user,
# whose ids must look the same inside.  Argument: the launcher.
set -u
launcher=$1
own=$(readlink /proc/self/ns/ipc)
inside=$(sh "$launcher" readlink /proc/self/ns/ipc)
[ "$inside" != "$own" ] || { echo "FAILED: the program shares the caller's IPC namespace"; exit 1; }
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
  if ! $as_user unshare --map-current-user --ipc true 2>/dev/null; then
    echo "user namespaces are not allowed here: the ordinary user's case is not checked"
    exit 0
  fi
  got=$($as_user sh "$launcher" sh -c 'echo $(id -u) $(readlink /proc/self/ns/ipc)')
  [ "${got%% *}" = 65534 ] || { echo "FAILED: ids change inside: $got"; exit 1; }
  [ "${got#* }" != "$own" ] || { echo "FAILED: an ordinary user shares the IPC namespace"; exit 1; }
fi
echo "ipcns: all cases passed"
