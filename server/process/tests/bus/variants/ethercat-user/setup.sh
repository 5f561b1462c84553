# Sourced by run_server_bus_tests.sh for the ethercat-user variant: the veth pair and the I/O
# terminal with the mailbox drive on its far end (ecat_wire_segment.sh), the terminal's
# points and remaps (ecat_terminal_points.sed) and X's drive enable and ready
# (ecat_drive_points.sed), shared with the ethercat-kolvane variant.
sed -i -f "$layer/../../ecat_terminal_points.sed" "$work/machine/sistema.txt"
sed -i -f "$layer/../../ecat_drive_points.sed" "$work/machine/sistema.txt"
. "$layer/../../ecat_wire_segment.sh"
