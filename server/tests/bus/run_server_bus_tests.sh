#!/bin/sh
# The server on a private session bus with a private XDG_DATA_HOME: registered there with
# -RegServer so that the bus starts it for the first client, its test hooks open.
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
export VELOMARCH_SERVER="$server"
export VELOMARCH_BUS_TEST_HOOKS=1

"$server" -RegServer || { echo "FAIL: -RegServer ended with $?"; exit 1; }
dbus-run-session -- "$tests"
