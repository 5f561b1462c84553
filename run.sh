#!/usr/bin/env bash
# Builds the release system and runs it on the sample machine in machine/.
set -euo pipefail
cd "$(dirname "$0")"
bash ./setup.sh >/dev/null
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELOMARCH_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
export VELOMARCH_REGISTRY="${VELOMARCH_REGISTRY:-$PWD/machine/registry.reg}"
if [ -x build/release/server/VelomarchSRV ]; then
  exec build/release/server/VelomarchSRV "$@"
fi
echo "run.sh: the platform layer and the server's executive core are built; no program runs yet (VelomarchSRV comes with the server process)."
