# Sourced by run_server_bus_tests.sh for the ethercat-user variant: the veth pair and the I/O
# terminal with the mailbox drive on its far end (ecat_wire_segment.sh).
. "$layer/../../ecat_wire_segment.sh"
