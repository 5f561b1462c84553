# Sourced by run_server_bus_tests.sh for the mechatrolink2-ethercat variant: Y on station 1 of
# the MECHATROLINK-II board, as the mechatrolink2 variant has X (an axis of the board's kind
# makes the server open the board as its main device, so the kernel master's requests go to
# it); then the ethercat variant's line (its description, its sistema.txt edits, its remap and
# the position drive's line on the veth pair), the master carried by the board.
sed 's/X\\]/Y\\]/' "$layer/../mechatrolink2/sistema.sed" >"$work/station_y.sed"
sed -i -f "$work/station_y.sed" "$work/machine/sistema.txt"
cp "$layer/../ethercat/ethercat.xml" "$work/machine/"
sed -i -f "$layer/../ethercat/sistema.sed" "$work/machine/sistema.txt"
. "$layer/../ethercat/setup.sh"
