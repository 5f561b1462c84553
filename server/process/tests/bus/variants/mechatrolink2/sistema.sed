# X's position and drive on station 1 of MECHATROLINK-II board 0 (board kind 210). Its servo
# switch is the station's servo request (the core's default for the kind), not an output; its
# drive ready (the station's servo-on status) answers a cycle after SV_ON goes out, so the
# drive is given a second to report it.
/^\[X\]/,/^e=}/{
/^NUMBER_SERVO_SWITCH_PORT=/d
/^FALSETRUE_LOGIC_SERVO_SWITCH=/d
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=210/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=210/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=1\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1\
BOARD_NUMBER_TRANSDUCERPOSITION=0\
BOARD_NUMBER_DAC=0\
TIMEOUTDRIVEROK=1/
}
