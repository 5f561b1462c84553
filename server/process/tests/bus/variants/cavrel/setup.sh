# Sourced by run_server_bus_tests.sh for the cavrel variant: the configuration files and
# calibration texts of both units in the system folder, which the server sends down at
# start-up (the server's own test data: a sample configuration and calibration).
data="$(dirname "$0")/../../../testing/data"
cp "$data/stdconf.cfg" "$work/machine/stdconf.cfg"
cp "$data/cnccalib.txt" "$work/machine/cnccalib.txt"
cp "$data/stdconf.cfg" "$work/machine/conf_slv.cfg"
cp "$data/cnccalib.txt" "$work/machine/calib_slv.txt"
