#!/usr/bin/env bash
# VelomarchSRV on a copy of the sample machine, as run.sh runs it: it must find the
# configuration and the driver device of its device list, say what it found, end with 0,
# and leave sistema.txt as it is on a second run. Without its registry it must stop with 1
# and say what is missing.
#   run_sample_machine.sh <VelomarchSRV> <machine folder>
set -euo pipefail
server="$1"
machine="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Copy the folder's contents (through a link, never the link itself), so that what the
# server writes back lands in the copy only.
mkdir "$work/machine"
cp -R "$machine"/. "$work/machine"
snapshot() { (cd "$machine"/. && find . -type f -exec sha256sum {} + | sort); }
before="$(snapshot)"
export VELOMARCH_REGISTRY="$work/machine/registry.reg"

fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

"$server" > "$work/out" 2>&1 || fail "first run ended with $?"
grep -Eq '^  axes +8$' "$work/out" || fail "not 8 axes"
grep -Eq '^  spindles +3$' "$work/out" || fail "not 3 spindles"
grep -Eq '^  virtual axes +1$' "$work/out" || fail "not 1 pair of virtual axes"
grep -Eq '^  analog outputs +3 ' "$work/out" || fail "not 3 analog outputs"
# The in-process driver host brings up the machine's device list: discovery reaches the
# periodic-timer device.
grep -Eq '^  driver device +.*VelomarchTimerDevice0$' "$work/out" || fail "the timer device was not reached"
# One CNC and one drilling head; the lathe's two processes, TORNIO and TORNIOB.
for kind in CNC:1 lathe:2 drilling:1; do
  grep -Eq "^  ${kind%:*} heads +${kind#*:}\$" "$work/out" || fail "not ${kind#*:} ${kind%:*} heads"
done
[ ! -s "$work/machine/VosError.txt" ] || fail "the event log is not empty: $(cat "$work/machine/VosError.txt")"

cp "$work/machine/sistema.txt" "$work/sistema.first"
"$server" > "$work/out" 2>&1 || fail "second run ended with $?"
cmp -s "$work/machine/sistema.txt" "$work/sistema.first" || fail "the second run changed sistema.txt"

VELOMARCH_REGISTRY="$work/none.reg" "$server" > "$work/out" 2>&1 && fail "ran without a registry"
grep -q "registry file $work/none.reg (VELOMARCH_REGISTRY) is missing" "$work/out" ||
  fail "the missing registry file is not named"
: > "$work/empty.reg"
VELOMARCH_REGISTRY="$work/empty.reg" "$server" > "$work/out" 2>&1 && fail "ran with an empty registry"
grep -q 'SOFTWARE\\Orvo\\VelomarchSRV\\PathRegistry' "$work/out" || fail "the missing key is not named"
[ "$before" = "$(snapshot)" ] || fail "the machine folder itself was changed"
echo "sample machine: ok"
