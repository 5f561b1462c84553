# Sourced by run_server_bus_tests.sh for the sercos variant: the file where the simulated
# SERCOS board writes its state (phase, control words, following distances, resets, last
# command word) for the test's rows.
export VELOMARCH_SERCOS_STATE="$work/sercos_state"
