# Sourced by run_server_bus_tests.sh for the twincat variant: the stand-in's panel file, where
# the tests inject a drive's fault and abort bits.
export VELOMARCH_TWINCAT_PANEL="$work/twincat_panel"
