# Applied (sed -f) to the machine copy's sistema.txt by ethercat-user's setup.sh, which the
# ethercat-kolvane variant sources too: both masters' images have the same layout (Kolvane's
# stand-in runs the same engine; its input image is the received one less the status word,
# 16 bytes), so both lines take the same points and remaps.
# The line's points on the field-bus image (board kind 5, bit n of word a is bit n-1 of byte
# 2a), past the machine's analog outputs (kind 5 words 0-2): word 4 the terminal's first
# byte (straight logic: FALSETRUE_LOGIC 0), bytes 12-13 the drive's control and status
# words. On both lines the process data start 10 bytes into the EtherCAT images: the terminal at bit 80,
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
e=}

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
