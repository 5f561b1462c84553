#!/bin/sh
# The README's bus recipe (machine/bus_recipe.py, run from the repository as it is) as a
# user runs it: the server registered with -RegServer on a copy of the sample machine, then
# the recipe on a session bus of its own (dbus-run-session) whose daemon is given no
# VELOMARCH_* setting: activation finds the machine through the service file alone.
# The README must hold the recipe as it is in the repository.
#   run_bus_recipe.sh <VelomarchSRV> <machine folder> <README.md>
set -eu
server="$1"
machine="$2"
readme="$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_recipe_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

awk '/^<!-- machine\/bus_recipe.py, verbatim -->$/ { at = 1; next }
     at == 1 && /^```python$/ { at = 2; next }
     at == 2 && /^```$/ { exit }
     at == 2 { print }' "$readme" > "$work/out"
cmp -s "$work/out" "$machine/bus_recipe.py" || fail "the README's recipe is not machine/bus_recipe.py"

VELOMARCH_REGISTRY="$work/machine/registry.reg" "$server" -RegServer > "$work/out" 2>&1 ||
  fail "-RegServer ended with $?"
for name in $(env | sed -n 's/^\(VELOMARCH_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
dbus-run-session -- "$machine/bus_recipe.py" > "$work/out" 2>&1 || fail "the recipe ended with $?"
grep -q '^X from .* jogged to ' "$work/out" || fail "no jog"
grep -q '^X at 50\.000$' "$work/out" || fail "X did not reach 50"
grep -q '^X homed, at ' "$work/out" || fail "no homing"
grep -q '^introspection names every argument of the 69 methods$' "$work/out" ||
  fail "no introspection check"
cat "$work/out"
