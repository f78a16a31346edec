#!/usr/bin/env bash
# Runs a command in a network namespace of its own with its loopback up, so that the fixed ports
# it listens on (the mini coordinator's 7300-7400, UDP from 7400, a coordinator's default port)
# are its alone and such commands can run side by side. Where no namespace can be had (no root, no
# user namespaces), the commands run one at a time under a machine-wide lock instead.
#
#   in_private_net.sh COMMAND [ARG...]
#
# The command keeps this process's pid (every step execs), so a test runner's timeout reaches it.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: in_private_net.sh COMMAND [ARG...]" >&2; exit 2; }

if command -v ip >/dev/null; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec unshare "$flags" -- bash -c 'ip link set lo up && exec "$@"' in_private_net "$@"
    fi
  done
fi
exec flock "${TMPDIR:-/tmp}/zyk-fixed-ports.lock" "$@"
