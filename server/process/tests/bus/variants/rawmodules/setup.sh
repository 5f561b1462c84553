# Sourced by run_server_bus_tests.sh for the rawmodules variant: the veth pair and the axis
# modules of both families on its far end (ecat_wire_segment.sh, line "modules"). The sample
# machine's core cycles every 10 ms (the driver's default period, which its server keeps), and
# the master sends one frame per family and cycle: each frame is 10 ms of a module's pulses.
ecat_line=modules
ecat_module_cycle_us=10000
. "$layer/../../ecat_wire_segment.sh"
