#!/bin/sh
# Runs a command in a network namespace of its own whose loopback carries multicast, so that a
# sender that names no outgoing interface (the relay) reaches a receiver on this machine whatever
# routes the machine has, or lacks. Where such a namespace cannot be made, runs the command as it
# is, on the machine's own routes.
setup='ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo'
if unshare --user --map-root-user --net sh -c "$setup" >/dev/null 2>&1; then
  exec unshare --user --map-root-user --net sh -c "$setup && exec \"\$@\"" multicast_loopback "$@"
fi
echo "multicast_loopback: no private network namespace; multicast follows this machine's routes" >&2
exec "$@"
