#pragma once
// The server's side of the EtherCAT line (setting EtherCAT of ParametriGenerali): in mode 1
// (5 and 10 become 1) the kernel master of the driver runs the line. The server loads the
// configuration through the configuration and execution modules (VelomarchEtherCATConfig,
// VelomarchEtherCATExecute), then hands the driver, in this order, the remap tables of
// sistema.txt (0x224CCC), the configuration area with the first port's MAC address (0x224CD0;
// the MAC address alone when EtherCAT_File is "0"), the adapter names (0x224CD4) and the bus
// start (0x224CC0). With the RTL8139 card present the card carries the line: the packet
// driver is not installed and the names request goes without a list. A failed step warns
// (caption "EtherCAT_Driver") and ends the set-up; the server runs on without the line.
//
// Mode 10 starts the high-precision timer's service "VelomarchHPET" (installing it in the
// registry when missing) and gives its device the interrupt setting and the cycle
// (0x224850): the kernel master is then paced by the timer (selector 2). A service that does
// not start warns "HPET NOT INSTALLED", a device that does not open or refuses the set-up
// "HPET NOT CREATED"; either runs as mode 1 with selector 0. Other modes but 2 run the
// execution module's user-mode master: opened on the first port's address, then driven by
// ExchangeEtherCatOnce every millisecond (on the field-bus tick when it runs on the
// multimedia timer, else on a 1 ms timer of its own): PREOP asked for on the first tick, OP
// on the 11th, the cyclic exchange with both remaps from the 22nd. Mode 2 runs the external
// module Kolvane: opened with EtherCAT_File and the first port's address, then its input
// exchange, the input remap, the output remap and its output exchange on the same tick (its
// 8192-byte images; the room given on every call is theirs). When the second port has an
// address (or the RTL8139 card is present) mode 2 also sets up the kernel master on it: the
// configuration and execution modules loaded, then the driver given the second port's address
// alone (0x224CD0; "KO_TRASFERISCI_MAC_ADDRESS_2" when the request fails), the adapter names
// and the bus start, as mode 1 without a description.
#include <cstdint>
#include <string>

// Start-up step 11 (mode not 0).
void StartEtherCat();
// Shutdown (mode not 0); safe in every state. It closes the timer's device.
void CloseEtherCat();
// Shutdown, after CloseEtherCat: the timer's service stopped; 1 when the service opened.
int StopHpetService();
// One exchange of the user-mode master.
void ExchangeEtherCatOnce();

struct EtherCatLineState {
  bool moduleLoaded = false;  // both modules loaded and opened
  bool configurationLoaded = false;
  uint8_t busInitSelector = 0;
  bool lineStarted = false;  // the bus start was sent
};
const EtherCatLineState& EtherCatLine();
