# The canopen variant: the CANopen module on (Quarnel, board kind 129). Y is the DS402 drive
# on node 1 of the simulated CAN line of devices.txt (AxisDrive_1 of CanOpenConfig.txt), its
# homing speed (in the drive's counts per second) fast enough for the rows.
s/^ModuloCanOpenDS=0/ModuloCanOpenDS=1/
/^\[Y\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=129\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
s/^STEP=0.001/STEP=0.001\
KS=0.001\
VEL_OMO=300000/
}
