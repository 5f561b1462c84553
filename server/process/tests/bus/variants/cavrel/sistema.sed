# X's position and drive on drive unit 1 of Cavrel unit 0 (board kind 100). Its servo switch
# is the unit's enable in its request block (the core's default for the kind), not an output.
# The units take their calibration and configuration (some 90 board cycles) before any image
# reaches a drive, so a servo on right after start-up gives the drive 3 s to report ready,
# and a move taken meanwhile runs its set-point ahead of a drive that stands: the following
# error is allowed the whole move until the drive catches up.
/^\[X\]/,/^e=}/{
/^NUMBER_SERVO_SWITCH_PORT=/d
/^FALSETRUE_LOGIC_SERVO_SWITCH=/d
s/^SERVOERROR_STANDBY=1/SERVOERROR_STANDBY=50/
s/^SERVOERROR_MOTION=5/SERVOERROR_MOTION=50/
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=100/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=100/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=1\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1\
BOARD_NUMBER_TRANSDUCERPOSITION=0\
BOARD_NUMBER_DAC=0\
TIMEOUTDRIVEROK=3/
}
