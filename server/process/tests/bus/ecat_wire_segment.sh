# Sourced by the setup.sh of an EtherCAT variant, inside the namespace the part runs in: the
# veth pair (ecm0 the master's side at 02:00:00:00:00:01, ecs0 the slaves' side), the
# simulated slaves on ecs0 (VELOMARCH_ECAT_WIRE_SIM) dumping both directions to
# VELOMARCH_ECAT_DUMP, their state in VELOMARCH_ECAT_STATE, and their end with the part's.
# ecat_line "position" (set before) runs the position drive's line with its panel
# VELOMARCH_ECAT_PANEL ("0" switches the slaves off, "1" on again); "modules" the I/O terminal
# and the mailbox drive with the raw-Ethernet axis modules beside them, emitting the pulses of
# an ecat_module_cycle_us cycle for each frame; else the I/O terminal and the mailbox drive.
# On either line the drive drops its ready while "$VELOMARCH_ECAT_STATE.ready" reads "0".
ip link add ecm0 type veth peer name ecs0 &&
  ip link set ecm0 address 02:00:00:00:00:01 &&
  ip link set ecs0 address 02:00:00:00:00:02 || { echo "$variant: no veth pair"; exit 1; }
for side in ecm0 ecs0; do
  echo 1 >"/proc/sys/net/ipv6/conf/$side/disable_ipv6" 2>/dev/null || true
  ip link set "$side" up
done
export VELOMARCH_ECAT_DUMP="$work/ethercat.pcap"
export VELOMARCH_ECAT_STATE="$work/ethercat_state"
: "${VELOMARCH_ECAT_WIRE_SIM:?the simulated slaves' program}"
if [ "${ecat_line:-}" = position ]; then
  export VELOMARCH_ECAT_PANEL="$work/ethercat_panel"
  echo 1 >"$VELOMARCH_ECAT_PANEL"
  "$VELOMARCH_ECAT_WIRE_SIM" "$VELOMARCH_ECAT_DUMP" "$VELOMARCH_ECAT_STATE" position \
    "$VELOMARCH_ECAT_PANEL" &
elif [ "${ecat_line:-}" = modules ]; then
  "$VELOMARCH_ECAT_WIRE_SIM" "$VELOMARCH_ECAT_DUMP" "$VELOMARCH_ECAT_STATE" modules \
    "${ecat_module_cycle_us:?the master's cycle}" &
else
  "$VELOMARCH_ECAT_WIRE_SIM" "$VELOMARCH_ECAT_DUMP" "$VELOMARCH_ECAT_STATE" &
fi
export VELOMARCH_ECAT_SIM_PID=$!
end_wire_sim() {
  kill "$VELOMARCH_ECAT_SIM_PID" 2>/dev/null || true
  wait "$VELOMARCH_ECAT_SIM_PID" 2>/dev/null || true
  remove_work
}
trap end_wire_sim EXIT
# The slaves answer once their first state is written (at most 10 s).
tries=0
until [ -f "$VELOMARCH_ECAT_STATE" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || { echo "$variant: the simulated slaves did not start"; exit 1; }
  sleep 0.05
done
