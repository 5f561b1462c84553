#!/usr/bin/env bash
# Installs what is missing, builds every test with ASan and UBSan and runs them, and builds the
# release executables, modules and benchmarks.
set -euo pipefail
cd "$(dirname "$0")"

bash ./setup.sh
source ./build_env.sh

jobs="$velomarch_jobs"
werror=OFF
ccache=ON
debug_info=()
# CI builds on a fresh machine: warnings fail the build, and ccache's empty cache only costs.
# Its test tree keeps line tables alone (-g1), all a sanitizer report needs for its file:line
# frames, at a tenth less compile time than full debug information.
if [ "${CI:-}" = "true" ]; then
  werror=ON
  ccache=OFF
  debug_info=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
fi

# The test tree compiles with clang, which builds unoptimised sanitizer code in little more than
# half of g++'s time; the release tree stays on g++, so both compilers check every source. A tree
# that exists keeps the compiler it was made with.
test_compilers=()
if [ ! -f build/debug/CMakeCache.txt ] && command -v clang++ >/dev/null 2>&1; then
  test_compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B build/debug "${test_compilers[@]}" "${debug_info[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DVELOMARCH_SANITIZE=ON -DVELOMARCH_WERROR="$werror" -DVELOMARCH_CCACHE="$ccache" \
  -DVELOMARCH_TESTS=ON -DVELOMARCH_BENCHMARKS=OFF
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_WERROR="$werror" \
  -DVELOMARCH_CCACHE="$ccache" -DVELOMARCH_TESTS=OFF -DVELOMARCH_BENCHMARKS=ON

# The release tree builds at low priority beside the test tree and its tests: it fills the
# cores they leave idle (links, the tests' waits) instead of running after them. setsid makes
# it a session of its own, which the scheduler weighs as a group (autogroup) equal to this
# script's whatever its processes' nice: the group's own nice is lowered too.
release_log=build/release/build.log
setsid sh -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 "$@"' release \
  cmake --build build/release -j "$jobs" >"$release_log" 2>&1 &
release_pid=$!
scratch=""
cleanup() {
  kill -- "-$release_pid" 2>/dev/null || true
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
cmake --build build/debug -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The tests write thousands of settings files, each write with two fsyncs: on a loaded disk
# those are most of the tests' time, on a tmpfs they cost nothing. Their scratch folders go
# to /dev/shm when it is a tmpfs with room (TMPDIR set by the caller is kept), in a folder
# open to every user as /tmp is (a test reads its files as another user).
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2097152 ]; then
  scratch=$(mktemp -d /dev/shm/velomarch-tests.XXXXXX)
  chmod 1777 "$scratch"
  export TMPDIR="$scratch"
fi
test_status=0
ctest --test-dir build/debug --output-on-failure -j "$jobs" || test_status=$?

release_status=0
wait "$release_pid" || release_status=$?
if [ "$release_status" -ne 0 ]; then
  cat "$release_log"
  echo "test.sh: the release build failed ($release_status)"
else
  # The resident memory after a burst of large calls shows only on the C library's allocator
  # (a sanitizer's quarantine keeps what is freed): that row runs on the release server.
  sh server/process/tests/bus/run_server_bus_tests.sh build/release/server/VelomarchSRV \
    build/debug/server/server_bus_tests machine build/debug/server/VelomarchSRV_test \
    'faults:ServerUnderFaults.ABurstOfLargeCallsLeavesTheResidentMemoryAsItWas' || test_status=$?
fi
# The operator's run under Xvfb once more, on the release build: the programs run.sh runs.
operator_status=0
if [ "$release_status" -eq 0 ]; then
  /usr/bin/python3 station/tests/xvfb/operator_xvfb.py "$PWD/build/release/server/VelomarchSRV" \
    "$PWD/build/release/station/VelomarchStation" "$PWD/machine" "$PWD/build/release/screens" ||
    operator_status=$?
  if [ "$operator_status" -eq 77 ]; then operator_status=0; fi
  if [ "$operator_status" -ne 0 ]; then echo "test.sh: the operator's run on the release build failed"; fi
fi
if [ "$test_status" -ne 0 ] || [ "$release_status" -ne 0 ] || [ "$operator_status" -ne 0 ]; then
  exit 1
fi
tail -n 1 "$release_log"
