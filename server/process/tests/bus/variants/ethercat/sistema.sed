# The ethercat variant: the kernel master (EtherCAT 1) on ecm0 (the first port's address
# 02:00:00:00:00:01) with ethercat.xml. X is a type-300 axis on drive 1 of the drive table,
# position form: the drive's own loop follows the target, its enable is the drive record's
# flag (the axis's own servo switch would take it over, so X has none here).
s/^EtherCAT=0/EtherCAT=1\
EtherCAT_File=C:\\ethercat.xml/
s/^MAC_ADDRESS=0/MAC_ADDRESS=020000000001/
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=300\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
s/^KIND_BOARD_DAC=0/KIND_BOARD_DAC=300/
/^NUMBER_SERVO_SWITCH_PORT=/d
/^FALSETRUE_LOGIC_SERVO_SWITCH=/d
}
