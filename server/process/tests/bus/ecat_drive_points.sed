# Applied (sed -f) to the machine copy's sistema.txt by ethercat-user's setup.sh, which the
# ethercat-kolvane variant sources too, after ecat_terminal_points.sed: both lines carry X's
# drive behind the terminal at the same image offsets.
# The drive's enable and ready on the field-bus image (the terminal's points and the remaps of
# both words are in ecat_terminal_points.sed): bytes 12-13 the drive's control and status words.
/^\[X\]/i\
[DRV_EN]\
i=IO_NAME(43,"DRV_EN")\
b={\
DESCRIPTION="Abilitazione azionamento EtherCAT"\
KIND_SENSOR="DIGITAL_OUTPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=5\
ADDRESS_PORT=6\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=0\
DISABLED=0\
e=}\
\
[DRV_RDY]\
i=IO_NAME(44,"DRV_RDY")\
b={\
DESCRIPTION="Azionamento EtherCAT pronto"\
KIND_SENSOR="DIGITAL_INPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=5\
ADDRESS_PORT=6\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=0\
DISABLED=0\
e=}
# X's servo switch is the drive's enable (bit 1 of its controlword, kind 5 word 6), its drive
# ready the drive's ready (bit 1 of its status word), supervised (KIND_AXIS_1 bit 20) while X
# is on: a drive that drops its ready stops X. The debounce (TIMEOUTDRIVEROK, s) rides out the
# line's zeroed inputs of a few lost cycles on a loaded machine.
/^\[X\]/,/^e=}/{
s/^KIND_AXIS_1=393216/KIND_AXIS_1=1441792/
s/^NUMBER_SERVO_SWITCH_PORT="OUT_SERVO"/NUMBER_SERVO_SWITCH_PORT="DRV_EN"/
/^FALSETRUE_LOGIC_SERVO_SWITCH=/a\
NUMBER_DRVOK_SWITCH_PORT="DRV_RDY"\
FALSETRUE_LOGIC_DRVOK_SWITCH=1\
TIMEOUTDRIVEROK=0.5
}
