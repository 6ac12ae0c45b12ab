#!/bin/sh
# Runs a test program in an IPC namespace of its own when the system allows
# it, so that test programs running side by side never meet each other's
# semaphore sets and segments, whose keys come from file identities that the
# file system reuses.  Anything a test leaves behind goes with the namespace.
# Root gets a plain IPC namespace; any other user gets one inside a user
# namespace that maps the user to itself (ids, file owners and permissions
# look the same inside), where the system allows unprivileged user
# namespaces.  Without either the program runs as it is.
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc -- "$@"
fi
if unshare --map-current-user --ipc true 2>/dev/null; then
  exec unshare --map-current-user --ipc -- "$@"
fi
exec "$@"
