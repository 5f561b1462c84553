#!/bin/sh
# One part of the bus tests, each on a private session bus, a private XDG_DATA_HOME and a fresh
# copy of the machine, so that the parts run side by side:
#   run_server_bus_tests.sh <VelomarchSRV> <server_bus_tests> <machine folder> <VelomarchSRV_test> <part>
# <part> is
#   hooks:<gtest filter>  the server registered with -RegServer so that the bus starts it for
#                         the first client, its test hooks open;
#   e2e                   the end-to-end run without the test hooks: the server as a user runs
#                         it; its stderr (its message boxes) is kept for the test;
#   manual                the manual-axis rows on the test server (the same program with the
#                         language fake), its machine copy named in VELOMARCH_MANUAL_AXIS_MACHINE;
#                         then the register rows on a second boot of the same copy, the servers'
#                         stderr (their message boxes) named in VELOMARCH_MANUAL_AXIS_SERVER_STDERR.
#   iso-cnc, iso-cncpaths, iso-heads
#                         the ISO rows on the test server, its machine copy (with the part
#                         programs PROG.PRG and LONG.PRG in CNC/, C:\CNC\, the drilling
#                         programs LOOP.F, PART.F and REFUSED.F in DRILL/ beside the sample's
#                         PLATE.F, PathModuli naming
#                         the fake-module folder) named in VELOMARCH_ISO_MACHINE: iso-cnc the
#                         CNC head's program rows, iso-cncpaths its tool, origin, cycle,
#                         look-ahead and stream rows, iso-heads the lathe and drilling heads'
#                         rows (the lathe rows run the sample machine's TORNIO/SHAFT.PRG and
#                         ROUGH.PRG),
#                         then DEMO.PRG (iso-cnc), or the plate, the lathe contour and the two
#                         lathe processes' row (iso-heads), once more on the server program.
#                         Three parts, so that they run side by side.
#   channels              the automation language's TCP channel on the server program (the
#                         real language), its machine copy (C:\GP\ = GP/) named in
#                         VELOMARCH_CHANNEL_MACHINE; needs socat.
#   demo                  the sample machine's demo programs (GP/DEMO.PP, AWL/DEMO.AWL) on the
#                         server program (the real language and core), its machine copy named
#                         in VELOMARCH_DEMO_MACHINE; then TORNIO/SHAFT.PRG on the lathe head.
#   debug                 the debugger's rows on the test server, its machine copy (with the
#                         automation programs LOOP.PP and SZP.PP in GP/, C:\GP\) named in
#                         VELOMARCH_DEBUG_MACHINE.
#   watchdog              PLC and automation programs without end on the server program,
#                         which the test starts, ends with SIGTERM and starts again itself, its
#                         machine copy named in VELOMARCH_WATCHDOG_MACHINE.
#   faults, faults:<gtest filter>
#                         the server under faults: each test starts the server program on a
#                         machine copy of its own (from VELOMARCH_MACHINE_SOURCE) and ends it;
#                         with a filter, only its rows.
#   comm                  a program's e-mail and SMS on the server program (GSM_GPRS&EMail on),
#                         the peers laid in by the test, its machine copy named in
#                         VELOMARCH_COMM_MACHINE.
#   variant:<name>        the machine copy with variants/<name>/ laid over it (its files
#                         replace the copy's; its sistema.sed, when there is one, edits the
#                         copy's sistema.txt; its setup.sh, when there is one, is sourced
#                         before the server runs), the board rows of BoardVariantOnTheBus on the
#                         server program, the copy named in VELOMARCH_VARIANT_MACHINE, the
#                         variant in VELOMARCH_VARIANT and the server's stderr in
#                         VELOMARCH_VARIANT_SERVER_STDERR; a variant with a file netns runs in a
#                         network namespace of its own.
#   language              automation, PLC and CNC programs on the test server (the real
#                         language and core), which the tests write into GP/, AWL/ and CNC/
#                         of its machine copy,
#                         named in VELOMARCH_LANGUAGE_MACHINE.
set -eu
server="$1"
tests="$2"
machine="$3"
test_server="$4"
part="$5"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_srv_bus_XXXXXX")
# The bus-activated server leaves after the bus has ended, and may still write its files into
# the copy while it goes: the removal is tried again until it has (at most 30 s).
remove_work() {
  tries=0
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "run_server_bus_tests.sh: $work left behind"; return 0; }
    sleep 0.1
  done
}
trap remove_work EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
export VELOMARCH_REGISTRY="$work/machine/registry.reg"
export VELOMARCH_SERVER="$server"
status=0
# register <program>, then run the tests of <filter> on a bus of their own; stderr to <file>
# when given (the server's message boxes, shown when the tests fail).
run_on_bus() {
  "$1" -RegServer || { echo "FAIL: -RegServer of $1 ended with $?"; exit 1; }
  if [ -n "${3:-}" ]; then
    dbus-run-session -- "$tests" --gtest_filter="$2" 2>"$3" || status=$?
  else
    dbus-run-session -- "$tests" --gtest_filter="$2" || status=$?
  fi
}
case "$part" in
  hooks:*)
    export VELOMARCH_BUS_TEST_HOOKS=1
    # The server's life tests make their own copies of the machine, and a bus of their own.
    export VELOMARCH_MACHINE_SOURCE="$machine"
    run_on_bus "$server" "${part#hooks:}"
    ;;
  e2e)
    export VELOMARCH_E2E_MACHINE="$work/machine"
    export VELOMARCH_E2E_SERVER_STDERR="$work/stderr"
    run_on_bus "$server" 'SampleMachineEndToEnd.*' "$work/stderr"
    ;;
  manual)
    export VELOMARCH_MANUAL_AXIS_MACHINE="$work/machine"
    export VELOMARCH_MANUAL_AXIS_SERVER_STDERR="$work/stderr"
    export VELOMARCH_SERVER="$test_server"
    run_on_bus "$test_server" 'ManualAxisOnTheBus.*:AxisRegistersOnTheBus.*' "$work/stderr"
    ;;
  iso-cnc | iso-cncpaths | iso-heads)
    mkdir -p "$work/machine/CNC" "$work/machine/DRILL"
    printf 'N10 G1 X10 F1000\r\nM30\r\n' >"$work/machine/CNC/PROG.PRG"
    printf 'N10 G1 X150 F3000\r\nM30\r\n' >"$work/machine/CNC/LONG.PRG"
    # The drilling rows: the Gorvel fake from the fake-module folder (PathModuli), its endless
    # program and one it refuses; the fake notes its list calls in gorvel_calls.txt.
    : >"$work/machine/DRILL/LOOP.F"
    : >"$work/machine/DRILL/PART.F"
    # The drilling head's settings are the sample machine's (File_DB, C:\foratrice.txt): each
    # hole a NORM operation of ZF1 inside its travel (0 .. -100), approach -5, depth -20.
    : >"$work/machine/DRILL/REFUSED.F"
    modules="$(cd "$(dirname "$test_server")/.." && pwd)/test_modules"
    sed -i "/^\[ParametriGenerali\]/a PathModuli=$modules" "$work/machine/sistema.txt"
    export VELOMARCH_GORVEL_CALLS="$work/machine/gorvel_calls.txt"
    export VELOMARCH_ISO_MACHINE="$work/machine"
    export VELOMARCH_SERVER="$test_server"
    if [ "$part" != iso-heads ]; then
      # A hold inside G81-G83 waits for the cycle's end (the cycle row).
      sed -i 's/^FlagHoldG8183=1/FlagHoldG8183=0/' "$work/machine/sistema.txt"
      # The CNC head's lines go through the look-ahead (the collinear row merges them).
      sed -i -e 's/^FlagFreccia=0/FlagFreccia=1/' -e 's/^ValoreFreccia=0\(\r*\)$/ValoreFreccia=0.01\1/' \
        "$work/machine/sistema.txt"
      if [ "$part" = iso-cncpaths ]; then
        run_on_bus "$test_server" 'CncPathsOnTheBus.*' "$work/stderr"
      else
        run_on_bus "$test_server" 'IsoOnTheBus.*' "$work/stderr"
        # The sample's DEMO.PRG once more on the server program itself, no test code in it.
        export VELOMARCH_SERVER="$server"
        run_on_bus "$server" 'IsoOnTheBus.DemoWaitsForTheRunBitThenRunsToItsEndAndReportsToItsSink' \
          "$work/stderr"
      fi
    else
      run_on_bus "$test_server" 'LatheOnTheBus.*:DrillingOnTheBus.*' "$work/stderr"
      # The plate, the lathe's compensated contour and the two lathe processes once more on the
      # server program itself, no test code in it.
      export VELOMARCH_SERVER="$server"
      run_on_bus "$server" \
        'DrillingOnTheBus.APlateIsMeasuredPlacedAndDrilledHoleByHole:LatheOnTheBus.ALatheContourIsCompensatedByTheNoseRadiusAfterItsMacro:LatheOnTheBus.ALatheProgramStartsAnotherLatheProcessAndWaitsForItAndForItsCycle' \
        "$work/stderr"
    fi
    ;;
  channels)
    mkdir -p "$work/machine/GP"
    export VELOMARCH_CHANNEL_MACHINE="$work/machine"
    run_on_bus "$server" 'ChannelsOnTheBus.*' "$work/stderr"
    ;;
  comm)
    # The GSM and mail service on; the test lays its peers into the copy before its first
    # call starts the server.
    sed -i 's/^GSM_GPRS&EMail=0/GSM_GPRS\&EMail=1/' "$work/machine/sistema.txt"
    export VELOMARCH_COMM_MACHINE="$work/machine"
    run_on_bus "$server" 'CommOnTheBus.*' "$work/stderr"
    ;;
  demo)
    export VELOMARCH_DEMO_MACHINE="$work/machine"
    run_on_bus "$server" 'DemoProgramsOnTheBus.*' "$work/stderr"
    ;;
  debug)
    mkdir -p "$work/machine/GP"
    printf 'LOOP -NET/1\r\n-LDN/IN.7\r\n-TON/1,60000\r\n-JMP/LOOP\r\n' >"$work/machine/GP/LOOP.PP"
    printf -- '-SZP/3: X,10,Y,20\r\n-END\r\n' >"$work/machine/GP/SZP.PP"
    export VELOMARCH_DEBUG_MACHINE="$work/machine"
    export VELOMARCH_SERVER="$test_server"
    run_on_bus "$test_server" 'DebugOnTheBus.*' "$work/stderr"
    ;;
  variant:*)
    variant="${part#variant:}"
    layer="$(dirname "$0")/variants/$variant"
    [ -d "$layer" ] || { echo "run_server_bus_tests.sh: no variant '$variant'"; exit 2; }
    # A variant on a wire of its own (a file netns in its folder): the part runs again inside a
    # user and network namespace of its own, bus and server included, where its setup.sh makes
    # the wire. Where no namespace can be made it is skipped (77), or fails under
    # VELOMARCH_REQUIRE_NETNS=1.
    if [ -f "$layer/netns" ] && [ -z "${VELOMARCH_VARIANT_NETNS:-}" ]; then
      if ! unshare --map-root-user --net true 2>/dev/null; then
        echo "run_server_bus_tests.sh: no network namespace can be made here"
        [ "${VELOMARCH_REQUIRE_NETNS:-0}" = 1 ] && exit 1
        exit 77
      fi
      remove_work
      trap - EXIT
      VELOMARCH_VARIANT_NETNS=1 exec unshare --map-root-user --net sh "$0" "$server" "$tests" \
        "$machine" "$test_server" "$part"
    fi
    find "$layer" -type f ! -name sistema.sed ! -name setup.sh ! -name netns \
      -exec cp {} "$work/machine/" \;
    if [ -f "$layer/sistema.sed" ]; then
      sed -i -f "$layer/sistema.sed" "$work/machine/sistema.txt"
    fi
    # A variant's own preparation: the peers it starts, the registry keys it adds.
    if [ -f "$layer/setup.sh" ]; then
      . "$layer/setup.sh"
    fi
    export VELOMARCH_VARIANT_MACHINE="$work/machine"
    export VELOMARCH_VARIANT="$variant"
    export VELOMARCH_VARIANT_SERVER_STDERR="$work/stderr"
    run_on_bus "$server" 'BoardVariantOnTheBus.*' "$work/stderr"
    ;;
  language)
    mkdir -p "$work/machine/GP" "$work/machine/AWL"
    export VELOMARCH_LANGUAGE_MACHINE="$work/machine"
    export VELOMARCH_SERVER="$test_server"
    run_on_bus "$test_server" 'LanguageOnTheBus.*' "$work/stderr"
    ;;
  watchdog)
    mkdir -p "$work/machine/GP" "$work/machine/AWL"
    export VELOMARCH_WATCHDOG_MACHINE="$work/machine"
    dbus-run-session -- "$tests" --gtest_filter='PlcWatchdogOnTheBus.*' || status=$?
    [ -f "$work/machine/server.err" ] && cp "$work/machine/server.err" "$work/stderr"
    ;;
  faults | faults:*)
    # The tests start the server themselves, on copies of their own, and end it.
    export VELOMARCH_MACHINE_SOURCE="$machine"
    filter='ServerUnderFaults.*:Rounds/ServerUnderSigterm.*'
    [ "$part" = faults ] || filter="${part#faults:}"
    dbus-run-session -- "$tests" --gtest_filter="$filter" || status=$?
    ;;
  *)
    echo "run_server_bus_tests.sh: unknown part '$part'"
    exit 2
    ;;
esac
if [ "$status" -ne 0 ] && [ -f "$work/stderr" ]; then
  echo "--- stderr of the server's run:"
  cat "$work/stderr"
fi
exit "$status"
