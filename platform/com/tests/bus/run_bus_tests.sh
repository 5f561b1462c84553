#!/bin/sh
# Runs a bus test program on a private session bus of its own, with a private
# XDG_DATA_HOME (where registration puts its service file), removed afterwards.
set -eu
data_home=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_bus_XXXXXX")
trap 'rm -rf "$data_home"' EXIT
mkdir -p "$data_home/dbus-1/services"
export XDG_DATA_HOME="$data_home"
dbus-run-session -- "$@"
