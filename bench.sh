#!/usr/bin/env bash
# Builds the release benchmarks and runs the one named: bench.sh NAME
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -ne 1 ]; then echo "usage: bench.sh NAME" >&2; exit 2; fi
bash ./setup.sh >/dev/null
source ./build_env.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_TESTS=OFF -DVELOMARCH_BENCHMARKS=ON >/dev/null
# The build's progress goes to stderr (the first build takes minutes); stdout is the benchmark's.
cmake --build build/release -j "$velomarch_jobs" >&2
exe="build/release/bench/bench_$1"
if [ ! -x "$exe" ]; then
  echo "bench.sh: no benchmark named '$1'" >&2
  ls build/release/bench 2>/dev/null | sed -n 's/^bench_/  /p' >&2 || true
  exit 2
fi
"$exe"
