# Sourced by run_server_bus_tests.sh for the ethercat variant (and the variants that stand on
# its line): the drive's 6 bytes at bytes 13-18 of both EtherCAT images go to and come from
# the first drive slot, byte 800 of the core's images; then the veth pair and the position
# drive's line on its far end (ecat_wire_segment.sh), its panel in VELOMARCH_ECAT_PANEL.
printf '[EtherCAT_RemapInput]\r\nBitSize_1=48\r\nBitOffsEtherCAT_1=104\r\nByteOffsFieldBus_1=800\r\n[EtherCAT_RemapOutput]\r\nBitSize_1=48\r\nBitOffsEtherCAT_1=104\r\nByteOffsFieldBus_1=800\r\n' \
  >>"$work/machine/sistema.txt"
ecat_line=position
. "$layer/../../ecat_wire_segment.sh"
