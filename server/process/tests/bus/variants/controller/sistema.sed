# The controller variant: the controller module on (Dovrin, board kind 528). X is the stepper
# controller's axis 0 (ADDRESS_PORT 99), with the KS the module needs and a homing fast enough
# for the rows. Points on the module: an input and an output on bit 1 of the serial I/O unit
# (ADDRESS_PORT 0), an input on bit 1 of Dii board 1 (ADDRESS_PORT 1, BOARD_NUMBER 0).
s/^ModuloController=0/ModuloController=1/
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=528\
ADDRESS_PORT_TRANSDUCERPOSITION=99/
s/^VEL_OMO=3000/VEL_OMO=30000/
s/^STEP=0.001/STEP=0.001\
KS=1/
}
/^\[X\]/i\
[IN_UNIT]\
i=IO_NAME(30,"IN_UNIT")\
b={\
DESCRIPTION="Ingresso unita seriale"\
KIND_SENSOR="DIGITAL_INPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=528\
ADDRESS_PORT=0\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=1\
DISABLED=0\
e=}\
\
[OUT_UNIT]\
i=IO_NAME(30,"OUT_UNIT")\
b={\
DESCRIPTION="Uscita unita seriale"\
KIND_SENSOR="DIGITAL_OUTPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=528\
ADDRESS_PORT=0\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=1\
DISABLED=0\
e=}\
\
[IN_DII]\
i=IO_NAME(31,"IN_DII")\
b={\
DESCRIPTION="Ingresso scheda Dii 1"\
KIND_SENSOR="DIGITAL_INPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=528\
BOARD_NUMBER=0\
ADDRESS_PORT=1\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=1\
DISABLED=0\
e=}\

