#!/bin/sh
# Runs a test in a network namespace of its own that has only loopback: the shells' start-up calls
# (catalogue, update manifest), the browser and the window can then reach nothing but this machine's test
# servers. Page tests, the window tests under Xvfb and the package tests run through it.
# Usage: isolated.sh <command> [args…]
set -eu
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
if unshare --map-root-user --net true 2>/dev/null; then
  exec unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
echo "isolated.sh: cannot create a network namespace (needs root or user namespaces)" >&2
exit 1
