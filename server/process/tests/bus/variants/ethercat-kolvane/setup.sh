# Sourced by run_server_bus_tests.sh for the ethercat-kolvane variant: the same wire, simulated
# slaves, points and remaps as the ethercat-user variant's.
. "$(dirname "$0")/variants/ethercat-user/setup.sh"
