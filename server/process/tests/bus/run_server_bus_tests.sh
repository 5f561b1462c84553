#!/bin/sh
# The server on a private session bus with a private XDG_DATA_HOME: registered there with
# -RegServer so that the bus starts it for the first client, its test hooks open.
#   run_server_bus_tests.sh <VelomarchSRV> <server_bus_tests> <machine folder> [<VelomarchSRV_test>]
# Then the end-to-end run, on a bus and XDG_DATA_HOME of its own and a fresh copy of the
# machine, without the test hooks: the server as a user runs it. The server's stderr (its
# message boxes) is kept for the test.
# Last, with the test server given, the manual-axis rows: the test server (the same program
# with the language fake) registered on a bus of its own, on a fresh machine copy named in
# VELOMARCH_MANUAL_AXIS_MACHINE.
set -eu
server="$1"
tests="$2"
machine="$3"
test_server="${4:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_srv_bus_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
export VELOMARCH_REGISTRY="$work/machine/registry.reg"
export VELOMARCH_SERVER="$server"
export VELOMARCH_BUS_TEST_HOOKS=1
# The server's life tests make their own copies of the machine, and a bus of their own.
export VELOMARCH_MACHINE_SOURCE="$machine"

"$server" -RegServer || { echo "FAIL: -RegServer ended with $?"; exit 1; }
dbus-run-session -- "$tests" --gtest_filter='-SampleMachineEndToEnd.*:ManualAxis*'

unset VELOMARCH_BUS_TEST_HOOKS
mkdir -p "$work/e2e/data/dbus-1/services" "$work/e2e/machine"
cp -R "$machine"/. "$work/e2e/machine"
export XDG_DATA_HOME="$work/e2e/data"
export VELOMARCH_REGISTRY="$work/e2e/machine/registry.reg"
export VELOMARCH_E2E_MACHINE="$work/e2e/machine"
export VELOMARCH_E2E_SERVER_STDERR="$work/e2e/stderr"
"$server" -RegServer || { echo "FAIL: -RegServer (end to end) ended with $?"; exit 1; }
status=0
dbus-run-session -- "$tests" --gtest_filter='SampleMachineEndToEnd.*' 2>"$VELOMARCH_E2E_SERVER_STDERR" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- stderr of the end-to-end run:"
  cat "$VELOMARCH_E2E_SERVER_STDERR"
  exit "$status"
fi
unset VELOMARCH_E2E_MACHINE VELOMARCH_E2E_SERVER_STDERR
if [ -z "$test_server" ]; then
  echo "run_server_bus_tests.sh: no test server given, the manual-axis rows are not run"
  exit 0
fi
mkdir -p "$work/manual/data/dbus-1/services" "$work/manual/machine"
cp -R "$machine"/. "$work/manual/machine"
export XDG_DATA_HOME="$work/manual/data"
export VELOMARCH_REGISTRY="$work/manual/machine/registry.reg"
export VELOMARCH_MANUAL_AXIS_MACHINE="$work/manual/machine"
export VELOMARCH_SERVER="$test_server"
"$test_server" -RegServer || { echo "FAIL: -RegServer (test server) ended with $?"; exit 1; }
dbus-run-session -- "$tests" --gtest_filter='ManualAxisOnTheBus.*' 2>"$work/manual/stderr" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- stderr of the manual-axis run:"
  cat "$work/manual/stderr"
fi
exit "$status"
