#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback of its own: its ports
# are its own, whatever else on this machine listens or connects (the real port 47890 among them,
# which lies in Linux's ephemeral range, so that any client connection of another lane could take
# it). Needs the right to make namespaces (root); tests/CMakeLists.txt uses it only where
# `own_network.sh true` succeeded when the tree was configured.
#   own_network.sh COMMAND [ARG...]
set -euo pipefail
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own_network "$@"
