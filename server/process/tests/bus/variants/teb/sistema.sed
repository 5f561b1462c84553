# X's position and drive on node 1 of the TEB board (board kind 220). The drive's enable is
# the axis record's (the servo switch's default binding), not an output.
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=220/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=220/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=1\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1\
BOARD_NUMBER_TRANSDUCERPOSITION=0\
BOARD_NUMBER_DAC=0/
/^NUMBER_SERVO_SWITCH_PORT=/d
}
