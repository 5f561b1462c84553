#!/bin/sh
# The server on a private session bus: registration switches, then a client that the bus
# starts the server for.
#   run_server_bus_tests.sh <VelomarchSRV> <server_bus_tests> <machine folder>
set -eu
server="$1"
tests="$2"
machine="$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_srv_bus_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
export VELOMARCH_REGISTRY="$work/machine/registry.reg"
service="$XDG_DATA_HOME/dbus-1/services/VelomarchSRV.Velomarch.service"

fail() { echo "FAIL: $*"; exit 1; }

"$server" -RegServer || fail "-RegServer ended with $?"
grep -q "^Exec=$server\$" "$service" || fail "the service file does not name the server: $(cat "$service")"
"$server" -UnregServer || fail "-UnregServer ended with $?"
[ ! -e "$service" ] || fail "-UnregServer left the service file"
"$server" /regserver || fail "/regserver ended with $?"
[ -e "$service" ] || fail "/regserver wrote no service file"

dbus-run-session -- "$tests"
