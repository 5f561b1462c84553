# Sourced by run_server_bus_tests.sh for the controller variant, with $work the run's folder:
# the serial I/O unit (VELOMARCH_SERIAL_UNIT) at the far ends of two pty pairs, whose near
# ends become COM3 and COM4 of the copy's registry; its panel folder and the Dii boards'
# panel file are named to the tests.
unit_panel="$work/unit"
mkdir -p "$unit_panel"
"$VELOMARCH_SERIAL_UNIT" "$unit_panel" &
unit_pid=$!
trap 'kill "$unit_pid" 2>/dev/null; wait "$unit_pid" 2>/dev/null; remove_work' EXIT
tries=0
until [ -s "$unit_panel/ports" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "setup.sh: the serial unit wrote no ports"; exit 1; }
  sleep 0.1
done
com3=$(sed -n 1p "$unit_panel/ports")
com4=$(sed -n 2p "$unit_panel/ports")
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\SerialPorts]\n"COM3"="%s"\n"COM4"="%s"\n' "$com3" "$com4" \
  >>"$work/machine/registry.reg"
export VELOMARCH_SERIAL_UNIT_PANEL="$unit_panel"
export VELOMARCH_DII_PANEL="$work/dii_inputs"
