# Sourced by run_server_bus_tests.sh for the canopen variant: the simulated CAN line's panel
# file, where the tests inject a drive's fault.
export VELOMARCH_CANBUS_PANEL="$work/canbus_panel"
