# The sercos3 variant: X's position and command on the SERCOS III drive at address 6 (board
# kind 200, position control; the core binds SERCOS drives 1-6).
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=200/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=200/
s/^PHYSICAL_NUMBER_DAC=1/PHYSICAL_NUMBER_DAC=6\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=6/
}
