# Sourced by run_server_bus_tests.sh for the rtl8139 variant: the ethercat variant's line (its
# description, its sistema.txt edits, its remap and the position drive's line on the veth
# pair), the master carried by the card instead of the timer device.
cp "$layer/../ethercat/ethercat.xml" "$work/machine/"
sed -i -f "$layer/../ethercat/sistema.sed" "$work/machine/sistema.txt"
. "$layer/../ethercat/setup.sh"
