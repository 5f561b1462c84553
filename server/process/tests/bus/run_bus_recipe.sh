#!/bin/sh
# One of the bus recipes of docs/bus-recipes.md (machine/bus_recipe.py, or the one named, run
# from the repository as it is) as a user runs it: the server registered with -RegServer on a
# copy of the sample machine, then the recipe on a session bus of its own (dbus-run-session)
# whose daemon is given no VELOMARCH_* setting: activation finds the machine through the
# service file alone. The page must hold the recipe as it is in the repository.
#   run_bus_recipe.sh <VelomarchSRV> <machine folder> <bus-recipes.md> [<recipe>.py]
set -eu
server="$1"
machine="$2"
page="$3"
recipe="${4:-bus_recipe.py}"
work=$(mktemp -d "${TMPDIR:-/tmp}/velomarch_recipe_XXXXXX")
# The bus-activated server ends after the bus has gone and may still write into the copy
# while it goes (a reset's stops take their time): the removal waits for it, at most 30 s.
remove_work() {
  for _ in $(seq 300); do rm -rf "$work" 2>/dev/null && return 0; sleep 0.1; done
  echo "run_bus_recipe.sh: $work left behind"
}
trap remove_work EXIT
mkdir -p "$work/data/dbus-1/services" "$work/machine"
cp -R "$machine"/. "$work/machine"
export XDG_DATA_HOME="$work/data"
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

awk -v marker="<!-- machine/$recipe, verbatim -->" '$0 == marker { at = 1; next }
     at == 1 && /^```python$/ { at = 2; next }
     at == 2 && /^```$/ { exit }
     at == 2 { print }' "$page" > "$work/out"
cmp -s "$work/out" "$machine/$recipe" || fail "the recipe in $page is not machine/$recipe"

VELOMARCH_REGISTRY="$work/machine/registry.reg" "$server" -RegServer > "$work/out" 2>&1 ||
  fail "-RegServer ended with $?"
for name in $(env | sed -n 's/^\(VELOMARCH_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
dbus-run-session -- "$machine/$recipe" > "$work/out" 2>&1 || fail "the recipe ended with $?"
case "$recipe" in
  stream_recipe.py)
    grep -q '^the stream ended with X at 40\.0, Y at 20\.0$' "$work/out" ||
      fail "the stream did not end at its Z_UP point"
    ;;
  cnc_recipe.py)
    grep -q '^running: C:\\CNC\\DEMO\.PRG$' "$work/out" || fail "DEMO.PRG was not listed"
    grep -q '^DEMO.PRG ended with X at 20\.0, Y at 20\.0, Z at -\{0,1\}0\.0$' "$work/out" ||
      fail "DEMO.PRG did not end at its last point"
    ;;
  kill_recipe.py)
    grep -q '^DEMO.PRG killed on its way$' "$work/out" || fail "DEMO.PRG was not killed"
    grep -q '^DEMO.PRG ended with X at 20\.0, Y at 20\.0, Z at -\{0,1\}0\.0$' "$work/out" ||
      fail "DEMO.PRG did not run to its end after the reset"
    ;;
  lathe_recipe.py)
    grep -q '^SHAFT.PRG ended with XT at 20\.0 (X40), ZT at -20\.0$' "$work/out" ||
      fail "SHAFT.PRG did not end at X40 Z-20"
    ;;
  drill_recipe.py)
    grep -q '^PLATE.F drilled 2 holes and ended with XF at 80\.0, YF at 20\.0$' "$work/out" ||
      fail "PLATE.F did not drill its two holes"
    ;;
  automation_recipe.py)
    grep -q '^DEMO.PP ended with G100 = 2, X at -\{0,1\}0\.0$' "$work/out" || fail "G100 is not 2"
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
