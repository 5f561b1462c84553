# The ethercat-kolvane variant: the external module Kolvane (EtherCAT 2) on ecm0 (the first
# port's address 02:00:00:00:00:01) with ethercat_kolvane.xml, the same network as the
# ethercat-user variant's.
s/^EtherCAT=0/EtherCAT=2\
EtherCAT_File=C:\\ethercat_kolvane.xml/
s/^MAC_ADDRESS=0/MAC_ADDRESS=020000000001/
