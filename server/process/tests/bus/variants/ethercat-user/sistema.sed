# The ethercat-user variant: the user-mode master (EtherCAT 3) on ecm0 (the first port's
# address 02:00:00:00:00:01) with ethercat_user.xml.
s/^EtherCAT=0/EtherCAT=3\
EtherCAT_File=C:\\ethercat_user.xml/
s/^MAC_ADDRESS=0/MAC_ADDRESS=020000000001/
# The line's points on the field-bus image (board kind 5, bit n of word a is bit n-1 of byte
# 2a), past the machine's analog outputs (kind 5 words 0-2): word 4 the terminal's first
# byte (straight logic: FALSETRUE_LOGIC 0), bytes 12-13 the drive's control and status
# words. The process data start 10 bytes into the EtherCAT images: the terminal at bit 80,
# the drive at bit 104.
s/^NumeroByteReadFieldBus=8/NumeroByteReadFieldBus=16/
s/^NumeroByteWriteFieldBus=8/NumeroByteWriteFieldBus=16/
/^\[X\]/i\
[IN_IO]\
i=IO_NAME(40,"IN_IO")\
b={\
DESCRIPTION="Ingresso terminale EtherCAT"\
KIND_SENSOR="DIGITAL_INPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=5\
ADDRESS_PORT=4\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=0\
DISABLED=0\
e=}\
\
[OUT_IO]\
i=IO_NAME(41,"OUT_IO")\
b={\
DESCRIPTION="Uscita terminale EtherCAT"\
KIND_SENSOR="DIGITAL_OUTPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=5\
ADDRESS_PORT=4\
PHYSICAL_NUMBER=1\
FALSETRUE_LOGIC=0\
DISABLED=0\
e=}\
\
[OUT_IO2]\
i=IO_NAME(42,"OUT_IO2")\
b={\
DESCRIPTION="Uscita terminale EtherCAT 2"\
KIND_SENSOR="DIGITAL_OUTPUT"\
DATA_TYPE="BIT"\
KIND_BOARD=5\
ADDRESS_PORT=4\
PHYSICAL_NUMBER=2\
FALSETRUE_LOGIC=0\
DISABLED=0\
e=}\
\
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

$a\
\
[EtherCAT_RemapInput]\
BitSize_1=24\
BitOffsEtherCAT_1=80\
ByteOffsFieldBus_1=8\
BitSize_2=16\
BitOffsEtherCAT_2=104\
ByteOffsFieldBus_2=12\
\
[EtherCAT_RemapOutput]\
BitSize_1=24\
BitOffsEtherCAT_1=80\
ByteOffsFieldBus_1=8\
BitSize_2=16\
BitOffsEtherCAT_2=104\
ByteOffsFieldBus_2=12
