#!/usr/bin/env bash
# Installs what is missing, builds every test with ASan and UBSan, runs them, then builds the
# release benchmarks.
set -euo pipefail
cd "$(dirname "$0")"

bash ./setup.sh
source ./build_env.sh

jobs=$(nproc)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DVELOMARCH_SANITIZE=ON \
  -DVELOMARCH_WERROR="$werror" -DVELOMARCH_TESTS=ON -DVELOMARCH_BENCHMARKS=OFF
cmake --build build/debug -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The tests write thousands of settings files, each write with two fsyncs: on a loaded disk
# those are most of the tests' time, on a tmpfs they cost nothing. Their scratch folders go
# to /dev/shm when it is a tmpfs with room (TMPDIR set by the caller is kept), in a folder
# open to every user as /tmp is (a test reads its files as another user).
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2097152 ]; then
  TMPDIR=$(mktemp -d /dev/shm/velomarch-tests.XXXXXX)
  chmod 1777 "$TMPDIR"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
ctest --test-dir build/debug --output-on-failure -j "$jobs"

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_WERROR="$werror" \
  -DVELOMARCH_TESTS=OFF -DVELOMARCH_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
