#pragma once
// The per-drive service records of the SERCOS board classes and the half of their service
// scheduler that does not touch the board: the default lists, the walk over the read, write
// and command lists, the marker and probe sequences, and the server's drive parameter
// request (0x224CA4). Each class issues the requests and checks the answers on its own
// board, then calls AdvanceServiceRequest.
//
// A list entry is due when its IDN is not 0 and its cyclic or request flag is set. A failed
// answer sets the request flag again, so the entry is retried on the next round.
#include <cstdint>

#include "driver/board_records.h"

struct SercosServiceList {
  static constexpr int kEntries = 8;
  int16_t count = 0;
  uint16_t idn[kEntries] = {};
  uint16_t control[kEntries] = {};
  uint16_t length[kEntries] = {};
  uint32_t value[kEntries] = {};
  uint16_t cyclic[kEntries] = {};
  uint16_t request[kEntries] = {};
  uint16_t flag[kEntries] = {};  // read: valid; write and command: done
  int16_t cursor = 0;
  uint16_t pending = 0;
  uint32_t second[kEntries] = {};  // command list: the second value

  bool Due(int j) const { return idn[j] != 0 && (cyclic[j] != 0 || request[j] != 0); }
  // The entry under the cursor, or -1 when the cursor names none.
  int Current() const;
};

struct SercosDriveRecord {
  static constexpr uint16_t kIdle = 0;
  static constexpr uint16_t kRead = 1;
  static constexpr uint16_t kWrite = 2;
  static constexpr uint16_t kCommand = 3;
  static constexpr uint16_t kRestart = 69;

  uint16_t state = kIdle;
  uint16_t mask = 0;
  uint16_t address = 0;
  SercosServiceList read;
  SercosServiceList write;
  SercosServiceList command;
};

// The board's view of a drive's sequences, kept per drive beside the records.
struct SercosDriveSequences {
  uint32_t markerFlag = 0;
  uint32_t probeState = 0;
};

void SetDefaultReadWriteLists(SercosDriveRecord& record);
void SetDefaultCommandLists(SercosDriveRecord& record);

// Moves the record to its next due entry; walks at most one round.
void AdvanceServiceRequest(SercosDriveRecord& record);

// The marker and probe sequences, once per cycle while the core asks for them.
void RunMarkerSequence(SercosDriveRecord& record, SercosAxisExchange& exchange,
                       SercosDriveSequences& sequences);
void RunProbeSequence(SercosDriveRecord& record, SercosAxisExchange& exchange,
                      SercosDriveSequences& sequences);

// The 520-byte drive parameter request on a class's records: the node picks record node - 1
// (node 0 record 0); a node outside the records, a length above the 4 value bytes or a
// buffer shorter than the record answers 0xF1 (write) or 0xF2 (read) in the status byte.
inline constexpr uint32_t kSlaveParameterRequestBytes = 520;
void HandleSlaveParameterRequest(SercosDriveRecord* records, int recordCount, uint8_t* request);
