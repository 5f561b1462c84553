#!/bin/sh
# Makes docs/operator.png, the screenshot of docs/operator.md: the operator's run of DEMO.PRG
# on a copy of machine/ as it ships (ctest station_operator_bus_tests, offscreen), its grab
# of the running page copied into docs/.
#   station/tests/bus/operator_screenshot.sh [build tree, default build/debug]
set -eu
cd "$(dirname "$0")/../../.."
tree="${1:-build/debug}"
cmake --build "$tree" -j 4 --target station_bus_tests
QT_QPA_PLATFORM=offscreen ctest --test-dir "$tree" -R '^station_operator_bus_tests$' --output-on-failure
cp "$tree/station/tests/screens/operator_run.png" docs/operator.png
echo "operator_screenshot.sh: docs/operator.png"
