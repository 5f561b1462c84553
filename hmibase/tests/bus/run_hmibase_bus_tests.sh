#!/bin/sh
# The TestPage host on the real server of the sample machine: a fresh copy of machine/, the
# server registered with -RegServer into a private XDG_DATA_HOME, the tests on a private
# session bus (the bus starts the server for the first client).
#   run_hmibase_bus_tests.sh <VelomarchSRV> <hmibase_bus_tests> <machine folder>
set -eu
server="$1"
tests="$2"
machine="$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_hmibase_bus_XXXXXX")
# The bus-activated server leaves after the bus and may still write into the copy while it
# goes: the removal is tried again until it has (at most 30 s), and the tests' status stands.
remove_work() {
  tries=0
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "run_hmibase_bus_tests.sh: $work left behind"; return 0; }
    sleep 0.1
  done
}
trap remove_work EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
export VELOMARCH_REGISTRY="$work/machine/registry.reg"
export QT_QPA_PLATFORM=offscreen
"$server" -RegServer || { echo "FAIL: -RegServer ended with $?"; exit 1; }
dbus-run-session -- "$tests"
