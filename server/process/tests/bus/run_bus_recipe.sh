#!/bin/sh
# One of the README's bus recipes (machine/bus_recipe.py, or the one named, run from the
# repository as it is) as a
# user runs it: the server registered with -RegServer on a copy of the sample machine, then
# the recipe on a session bus of its own (dbus-run-session) whose daemon is given no
# VELOMARCH_* setting: activation finds the machine through the service file alone.
# The README must hold the recipe as it is in the repository.
#   run_bus_recipe.sh <VelomarchSRV> <machine folder> <README.md> [stream_recipe.py]
set -eu
server="$1"
machine="$2"
readme="$3"
recipe="${4:-bus_recipe.py}"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_recipe_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

awk -v marker="<!-- machine/$recipe, verbatim -->" '$0 == marker { at = 1; next }
     at == 1 && /^```python$/ { at = 2; next }
     at == 2 && /^```$/ { exit }
     at == 2 { print }' "$readme" > "$work/out"
cmp -s "$work/out" "$machine/$recipe" || fail "the README's recipe is not machine/$recipe"

VELOMARCH_REGISTRY="$work/machine/registry.reg" "$server" -RegServer > "$work/out" 2>&1 ||
  fail "-RegServer ended with $?"
for name in $(env | sed -n 's/^\(VELOMARCH_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
dbus-run-session -- "$machine/$recipe" > "$work/out" 2>&1 || fail "the recipe ended with $?"
case "$recipe" in
  stream_recipe.py)
    grep -q '^the stream ended with X at 40\.0, Y at 20\.0$' "$work/out" ||
      fail "the stream did not end at its Z_UP point"
    ;;
  *)
    grep -q '^X from .* jogged to ' "$work/out" || fail "no jog"
    grep -q '^X at 50\.000$' "$work/out" || fail "X did not reach 50"
    grep -q '^X homed, at ' "$work/out" || fail "no homing"
    grep -q '^introspection names every argument of the 69 methods$' "$work/out" ||
      fail "no introspection check"
    ;;
esac
cat "$work/out"
