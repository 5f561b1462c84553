#!/usr/bin/env bash
# Installs what is missing, builds every test with ASan and UBSan, runs them, then builds the
# release benchmarks.
set -euo pipefail
cd "$(dirname "$0")"

bash ./setup.sh

jobs=$(nproc)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DVELOMARCH_SANITIZE=ON \
  -DVELOMARCH_WERROR="$werror" -DVELOMARCH_TESTS=ON -DVELOMARCH_BENCHMARKS=OFF
cmake --build build/debug -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/debug --output-on-failure -j "$jobs"

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_WERROR="$werror" \
  -DVELOMARCH_TESTS=OFF -DVELOMARCH_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
