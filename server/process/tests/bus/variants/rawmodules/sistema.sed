# The rawmodules variant: the kernel master (EtherCAT 1) on ecm0 with only its MAC address
# (EtherCAT_File 0: no slaves are driven), serving the raw-Ethernet axis modules. X is a
# type-50 axis on family-A module 0 channel 1 (address 1: a counting channel), Y a type-61
# axis on family-B module 0 bank 2 channel 1. Both command a frequency in pulses per second:
# 1200 mm/min is 20000 pulses/s at 10 V of 2000 units. Their servo output is the channel's
# output enable (their own servo switch would take it over, so they have none here).
s/^EtherCAT=0/EtherCAT=1\
EtherCAT_File=0/
s/^MAC_ADDRESS=0/MAC_ADDRESS=020000000001/
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=50\
BOARD_NUMBER_TRANSDUCERPOSITION=0\
ADDRESS_PORT_TRANSDUCERPOSITION=1\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=50\
BOARD_NUMBER_DAC=0\
ADDRESS_PORT_DAC=1/
}
/^\[Y\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=61\
BOARD_NUMBER_TRANSDUCERPOSITION=0\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=61\
BOARD_NUMBER_DAC=0/
}
/^\[[XY]\]/,/^e=}/{
s/^K_DAC_1VOLT=.*/K_DAC_1VOLT=2000/
s/^VEL_MAX=.*/VEL_MAX=1200/
/^NUMBER_SERVO_SWITCH_PORT=/d
/^FALSETRUE_LOGIC_SERVO_SWITCH=/d
}
