#!/usr/bin/env bash
# Builds the release system and runs it on the sample machine in machine/.
#
# The machine runs from a copy in build/release/machine, made on the first run: the server
# writes missing settings back into its files, and those writes never touch the repository.
# `./run.sh --fresh` copies machine/ again (the copy's changes are lost).
set -euo pipefail
cd "$(dirname "$0")"
fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
bash ./setup.sh >/dev/null
source ./build_env.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_TESTS=OFF >/dev/null
# The build's progress shows ([done/total], on one line on a terminal): the first build
# compiles the whole system and takes minutes, later ones only what changed.
if [ ! -x build/release/server/VelomarchSRV ]; then
  echo "run.sh: first build of the release system in build/release; this takes several minutes"
fi
cmake --build build/release -j "$velomarch_jobs"
machine_copy="$PWD/build/release/machine"
if [ "$fresh" = 1 ] || [ ! -d "$machine_copy" ]; then
  rm -rf "$machine_copy"
  mkdir -p "$machine_copy"
  cp -R machine/. "$machine_copy"
  echo "run.sh: sample machine copied to $machine_copy"
else
  # Files added to machine/ since the copy was made (e.g. its device list) join it; the
  # copy's own files stay as they are.
  cp -Rn machine/. "$machine_copy"
fi
# The vision page's camera test pictures (none is committed), made once in the user folder.
if [ ! -f "$machine_copy/UTENTE/TEST1.BMP" ]; then
  build/release/pages/BLOB/blob_test_pictures "$machine_copy/UTENTE"
fi
export VELOMARCH_REGISTRY="${VELOMARCH_REGISTRY:-$machine_copy/registry.reg}"
# Plain "./run.sh" (or "./run.sh station") registers the server for bus activation
# (-RegServer) and runs the operator station in the machine copy's folder, showing the CNC page
# of the sample machine; the station's first call starts the server. Without a session bus it
# runs inside its own (dbus-run-session); without a display, run it as "xvfb-run ./run.sh".
if [ $# -eq 0 ] || { [ "$1" = station ] && [ $# -eq 1 ]; }; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display; run it as: xvfb-run ./run.sh" >&2
    exit 1
  fi
  build/release/server/VelomarchSRV -RegServer
  station="$PWD/build/release/station/VelomarchStation"
  cd "$machine_copy"
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec dbus-run-session -- "$station"
  fi
  exec "$station"
fi
# "./run.sh show": the server shows the machine configuration it found, with the driver
# device that discovery reaches through the machine's device list (devices.txt: the
# periodic-timer device, "\\.\VelomarchTimerDevice0"), and ends. "./run.sh serve" runs it
# as the bus server (the server itself takes no argument for that); any other arguments go
# to the server as they are (e.g. -RegServer).
if [ "$1" = show ] && [ $# -eq 1 ]; then
  set -- -ShowConfiguration
elif [ "$1" = serve ] && [ $# -eq 1 ]; then
  set --
fi
exec build/release/server/VelomarchSRV "$@"
