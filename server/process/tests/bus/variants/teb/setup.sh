# Sourced by run_server_bus_tests.sh for the teb variant: the FPGA's bitstream (the machine's
# XilinxFileETHEL, dsteb3.bin in the system folder), which the server clocks into the board at
# its start. The simulated FPGA takes any bytes; a small file of a known pattern.
printf '\125\252\001\200\377\000\017\360' >"$work/machine/dsteb3.bin"
