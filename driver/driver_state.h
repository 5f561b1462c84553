#pragma once
// DriverState: the driver-wide state that the device classes and the core's services share.
// One per driver load, held by the VelomarchDriver object and zeroed by DriverEntry; the
// driver-wide cell DriverStateCell points at it while the driver is loaded.
//
// Unit counters only grow while the driver stays loaded. The board tables hold one record
// per unit, registered by the board classes; a unit at or above a table's size is absent.
#include <cstdint>

#include "driver/board_records.h"
#include "driver/user_events.h"
#include "platform/wdm/mdl.h"
#include "platform/win32/board_transport.h"
#include "platform/win32/exchange_access.h"

class AxisModuleFamilies;
class PublishedCard;
class PortBoardDevice;
class VemoCavrelDevice;
class TarvikDevice;
class ZelmirDevice;
class DXTebDevice;
class SercosDevice;
class SercosIIIDevice;
class M_LINKDevice;
class YaskawaIIDevice;
class BroddaDevice;

struct DriverState {
  // Unit counters.
  uint32_t VelomarchUnits = 0;   // shared: VelomarchDevice, VelomarchTimerDevice, TimerHWDevice
  uint32_t CavrelUnitCount = 0;  // VemoCavrelDevice
  uint32_t MLinkUnits = 0;
  uint32_t Orv2000Units = 0;  // shared: QuenbyDevice and DigitalIODevice
  uint32_t SercosUnits = 0;
  uint32_t SercosIIIUnits = 0;
  uint32_t DXTebUnits = 0;
  uint32_t ZelmirUnits = 0;
  uint32_t TarvikUnits = 0;
  uint32_t YaskawaUnits = 0;
  uint32_t Rtl8139Units = 0;
  uint32_t BroddaUnits = 0;
  uint32_t QuenbyBoards = 0;  // counted beside the ORV2000 counter
  uint32_t DigitalIOBoards = 0;

  int32_t QuenbyCyclePeriod = 0;  // us, the motion board's cycle period (500 after its start)

  uint16_t SercosKind = 0;  // 0 Sercos, 1 Sercos III: the class chosen last

  PublishedCard* FieldBusCard = nullptr;   // the started Hilscher CIF card, or none
  PortBoardDevice* PortBoardPci[2] = {};   // TimerPCIDevice boards
  PortBoardDevice* PortBoard8255[2] = {};  // Timer8255Device boards
  VemoCavrelDevice* CavrelUnits[2] = {};   // started Cavrel units 0 and 1
  // The Tarvik and Zelmir boards by unit, for unit 0's cycle over all of them; each board's
  // cells are in the tables below.
  TarvikDevice* TarvikDevices[8] = {};
  ZelmirDevice* ZelmirDevices[8] = {};
  // The TEB boards by table slot, walked by every tick source (a removed board's slot stays
  // empty and is skipped); the mailbox window of the latest started one (all of them use
  // it); the word requests 0x224804 and the TEB commands 124 store; the command channel's
  // pending copies.
  DXTebDevice* TebDevices[9] = {};
  uint8_t* TebWindowAddress = nullptr;
  uint32_t TebStarts = 0;                  // starts so far, to find the latest started board
  win32::BoardTransportLock TebTransport;  // the request channels, shared with the server
  uint16_t BoardRequestWord = 0;
  TebCommandCopies TebCommands;
  SercosDevice* SercosDevices[8] = {};        // in board order, up to the first empty slot
  SercosIIIDevice* SercosIIIDevices[8] = {};  // in board order, up to the first empty slot
  M_LINKDevice* MLinkDevices[9] = {};         // by unit; unit 0's interrupt serves them all
  YaskawaIIDevice* YaskawaDevices[4] = {};    // in arrival order, up to the first empty slot

  // Per-type board tables (the resolvers' view).
  MlinkBoardCells* MLinkBoards[9] = {};
  ZelmirBoardCells* ZelmirBoards[8] = {};  // walked in order up to the first empty slot
  TarvikBoardCells* TarvikBoards[8] = {};
  SercosBoardCells* SercosBoards[8] = {};
  SercosBoardCells* SercosIIIBoards[8] = {};
  BoardRecord* QuenbyBoardRecords[8] = {};
  BoardRecord* DigitalIOBoardRecords[8] = {};
  TebBoardCells* DXTebBoards[8] = {};
  BoardRecord* EcatProcessImage = nullptr;
  Mlink2BoardCells* YaskawaBoards[4] = {};
  int32_t EcatIoModuleCount = 0;
  BoardRecord* EcatIoModules[16] = {};
  int32_t EcatAxisModuleCount = 0;
  BoardRecord* EcatAxisModules[10] = {};
  // The raw-Ethernet axis modules of families A and B, while a timer device lives (point
  // kinds 25, 35 and 36 then bind their channel records).
  AxisModuleFamilies* AxisModules = nullptr;
  uint32_t DriveTableFlag = 0;
  BoardRecord* DriveTable = nullptr;
  // Set by a board whose own interrupt runs the EtherCAT cycle: the master's steps then leave
  // the core's cycle and the tables around it to that interrupt.
  uint32_t BoardCycleFlag = 0;
  // The Brodda boards by unit (walked up to the first empty entry) and their cells; the window
  // of the latest started one, the tick's interrupt mask (0 until a period is set), the
  // present-node mask read at open, the lock over the node rings.
  BroddaDevice* BroddaDevices[8] = {};
  BroddaBoardCells* BroddaBoards[8] = {};
  uint8_t* BroddaWindowAddress = nullptr;
  uint32_t BroddaInterruptMask = 0;
  uint64_t BroddaPresentNodes = 0;
  win32::BoardTransportLock BroddaTransport;

  // The exchange area shared with the server's field-bus modules (exchange_access.h): its
  // pool block and descriptor while allocated, and the caller's mapping (0 when none).
  EcatExchangeArea* ExchangeArea = nullptr;
  wdm::Mdl* ExchangeAreaMdl = nullptr;
  uint32_t ExchangeAreaUser = 0;

  // DriverSharedArea (shared_area.h): its pool block, descriptor, mapping and size while it
  // lives.
  uint8_t* SharedArea = nullptr;
  wdm::Mdl* SharedAreaMdl = nullptr;
  uint32_t SharedAreaUser = 0;
  uint32_t SharedAreaSize = 0;

  // The timer cycle devices keep the user events of kinds 1, 2 and 4 here.
  UserEventSlots TimerEvents;
};

// The loaded driver's state, or none before DriverEntry and after unload.
extern DriverState* DriverStateCell;
