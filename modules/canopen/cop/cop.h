#pragma once
// Our small CANopen master in place of the vendor's COP API: the calls the CANopen module
// makes, with the vendor's 16-bit results (0 done, 9 nothing left). A board runs on a
// CanPort: the in-process hub registered under its number, or SocketCAN where the kernel
// has AF_CAN. It serves NMT on COB-ID 0, an SDO client on 0x600/0x580 + node (expedited and
// segmented, with abort codes), PDOs on the COB-IDs they are created with, a SYNC producer
// on 0x080 at its period in ms, emergency objects on 0x080 + node and board events; the
// PDO, emergency and event callbacks run on one callback thread of the board, as the
// vendor calls back from its own.
//
// Every SDO transfer waits at most 100 ms for its answer. Arguments the vendor's API takes
// as plain numbers (AddNode's 0, 500, 3, the SYNC calls' flags) are recorded, not
// interpreted; a test reads them with CallsOf.
#include <cstdint>
#include <string>
#include <vector>

namespace cop {

using Board = uint16_t;
using Callback = void (*)();

enum Result : uint16_t {
  kDone = 0,
  kBadBoard = 1,    // no such board, or an argument out of range
  kNoPort = 2,      // COP_InitBoard: no line for the board type and number
  kTimeout = 3,     // a node did not answer in time
  kSdoAborted = 5,  // the node aborted the transfer (abort code given)
  kNoPdo = 6,       // no PDO of that node and number was created
  kSendFailed = 7,
  kNothingLeft = 9,  // the read loops end here
};

constexpr uint32_t kSdoTimeoutMs = 100;

// The board type identifiers the module passes (16 bytes, four little-endian words).
inline constexpr uint32_t kBoardTypes[3][4] = {
    {0x853857b3, 0x454c0b08, 0x162dfb93, 0xaaa5726b},
    {0x789ce2b8, 0x48a9814b, 0xe7c26a81, 0x31d7e7c1},
    {0x78b139e9, 0x47a8503a, 0xfcb271b6, 0x17474429},
};

// Board number of the index words: 0 -> 1, 1 -> 2, ...
uint16_t COP_InitBoard(Board* board, const uint32_t type[4], const int32_t index[4], int32_t flags);
uint16_t COP_DefineCallbacks(Board board, Callback pdo, Callback emergency, Callback event,
                             int32_t flags);
uint16_t COP_InitInterface(Board board, int32_t a, int32_t bitTiming, int32_t b, int32_t c,
                           int32_t d);
uint16_t COP_AddNode(Board board, uint8_t node, int32_t a, int32_t b, int32_t c);
uint16_t COP_SearchNode(Board board, uint8_t node);
// direction 0: a PDO the node transmits (the master receives), 1: one the master sends.
uint16_t COP_CreatePDO(Board board, uint8_t node, uint8_t pdo, uint8_t direction, int32_t mode,
                       uint8_t bytes, uint32_t cobId);
uint16_t COP_DefSyncObj(Board board, uint32_t periodMs, int32_t flags);
uint16_t COP_EnableSync(Board board, int32_t a, int32_t b);
uint16_t COP_StartNode(Board board, uint8_t node);  // node 0: every node
uint16_t COP_EnterPreOperational(Board board, uint8_t node);
uint16_t COP_ResetNode(Board board, uint8_t node);
uint16_t COP_ReleaseBoard(Board board);
// length: in, the buffer's bytes; out, the bytes read.
uint16_t COP_ReadSDO(Board board, uint8_t node, int32_t a, int32_t b, uint16_t index,
                     uint8_t subindex, uint16_t* length, uint8_t* data, uint32_t* abortCode);
uint16_t COP_WriteSDO(Board board, uint8_t node, int32_t a, int32_t b, uint16_t index,
                      uint8_t subindex, uint16_t size, const uint8_t* data, uint32_t* abortCode);
uint16_t COP_ReadPDO(Board board, uint8_t* node, uint8_t* pdo, uint16_t* length, uint8_t* data);
uint16_t COP_WritePDO(Board board, uint8_t node, uint8_t pdo, uint16_t length, const uint8_t* data);
uint16_t COP_GetEmergencyObj(Board board, uint8_t* node, uint16_t* errorCode,
                             uint8_t* errorRegister, uint8_t* data);
// Board events, four bytes: 1 node, node, 0, 0 for a node's boot-up; 2, dropped frames
// (low, high), 0 for a broken frame received.
uint16_t COP_GetEvent(Board board, uint8_t* event);

// What a test reads back: each call made on a board with its arguments ("AddNode 1 0 500 3").
std::vector<std::string> CallsOf(Board board);
// Broken frames (length above 8) the board dropped.
int DroppedFrames(Board board);

}  // namespace cop
