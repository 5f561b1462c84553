# The ethercat-user variant: the user-mode master (EtherCAT 3) on ecm0 (the first port's
# address 02:00:00:00:00:01) with ethercat_user.xml.
s/^EtherCAT=0/EtherCAT=3\
EtherCAT_File=C:\\ethercat_user.xml/
s/^MAC_ADDRESS=0/MAC_ADDRESS=020000000001/
