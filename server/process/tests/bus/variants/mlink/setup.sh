# Sourced by run_server_bus_tests.sh for the mlink variant: the DSP's program and data
# memory in C:\QUILO\ (TI-Tagged texts of the low and high halves of each word, as srec_cat
# writes them), which the server loads into the board before its start.
mkdir -p "$work/machine/QUILO"
printf '%s\n:\n' 'K000AQUILO90000B0010B0000B0020B5678B0030BABCDB0000B00007F3B0F' \
  >"$work/machine/QUILO/PGM.LSB"
printf '%s\n:\n' 'K000AQUILO90000B0C00B11E0B0F00B1234B0C00B0000B6000B00007F3B7F' \
  >"$work/machine/QUILO/PGM.MSB"
printf '%s\n:\n' 'K000AQUILO90080B61A8B03E8B8000B00007F7D2F' >"$work/machine/QUILO/DATAMEM.LSB"
printf '%s\n:\n' 'K000AQUILO90080B0000B0000B0000B00007F81AF' >"$work/machine/QUILO/DATAMEM.MSB"
