# The sercos variant: X's position and command on the SERCOS drive at address 1 (board kind
# 200, position control; the core binds SERCOS drives 1-6). The drive's enable is the drive
# record's (the servo switch's default binding: control word 0xE001), not an output.
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=200/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=200/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=1\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
/^NUMBER_SERVO_SWITCH_PORT=/d
}
