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
# Z is interpolated by the driver (KIND_TYPE_TRANSDUCERPOSITION 1) on the DS402 drive of node 2
# (AxisDrive_2): the driver binds it to drive-table entry 2, whose slot in the exchange area
# (byte 805, behind Y's 5-byte slot) the module fills with the drive's position and reads the
# position command from, one driver cycle per SYNC (KS, a divisor, must not be 0 for the
# module to take the axis). The images reach past that slot.
s/^NumeroByteReadFieldBus=8/NumeroByteReadFieldBus=1024/
s/^NumeroByteWriteFieldBus=8/NumeroByteWriteFieldBus=1024/
/^\[Z\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=129\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=2/
s/^KIND_TYPE_TRANSDUCERPOSITION=0/KIND_TYPE_TRANSDUCERPOSITION=1/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=2/
s/^STEP=0.001/STEP=0.001\
KS=0.001/
}
