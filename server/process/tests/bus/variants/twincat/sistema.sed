# The twincat variant: the TwinCAT module on (Brissel, board kind 23) with the TwinCAT I/O
# library's stand-in in the module folder. X is the stand-in's drive 0 (AxisDrive_1 of
# offsetTwinCat.txt); the images are large enough for its block at byte 256.
s/^ModuloTwinCAT=0/ModuloTwinCAT=1/
s/^NumeroByteReadFieldBus=8/NumeroByteReadFieldBus=512/
s/^NumeroByteWriteFieldBus=8/NumeroByteWriteFieldBus=512/
/^\[X\]/,/^e=}/{
s/^KIND_BOARD_TRANSDUCERPOSITION=0/KIND_BOARD_TRANSDUCERPOSITION=23\
PHYSICAL_NUMBER_TRANSDUCERPOSITION=1/
s/^STEP=0.001/STEP=0.001\
KS=0.001/
}
