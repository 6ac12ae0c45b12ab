#!/bin/sh
# Runs a test program in an IPC namespace of its own when the system allows
# it (root, or user namespaces), so that test programs running side by side
# never meet each other's semaphore sets and segments, whose keys come from
# file identities that the file system reuses.  Anything a test leaves
# behind goes with the namespace.  Without the permission the program runs
# as it is.
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc -- "$@"
fi
exec "$@"
