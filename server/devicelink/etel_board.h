#pragma once
// The ETEL drives on the DSTEB3 interface board (DXTebDevice0, KIND_BOARD_DAC 220): the start
// that maps the board's two regions, clocks the FPGA bitstream in through the bridge's I/O
// register and checks every node; the four request channels of the FPGA (register reads and
// writes, ETEL commands; one pending request per kind and channel) and the node operations of
// the machine instructions and the real-time timer.
//
// FPGA memory (32-bit words, byte offsets): doorbells 0x400 (writes and commands), 0x408
// (reads), 0x438 (flagged commands); error masks 0x1000 and 0x1004; present mask 0x100C;
// request slots 0x2000, 0x2100 and 0x2700 + 16c (node mask, three words); read answers 0x3080
// + 8c; node status 0x3180 + 4n (bit 0x80000 present). Bridge: I/O register 0x54 (bit 17
// program, 20 ready, 23 data, 26 clock, 14 done), interrupt control 0x4C.
//
// Every access goes through the mapped-register calls. The bitstream's wait for the ready
// bit is bounded (10 s of the server's clock: -1, text 220). The driver's axis hooks post on
// the same channels: a request and its answer run while the server holds the lock the driver
// published with the FPGA region's mapping (at most 2000 ms waited for it, else -1). Node n works
// on channel n % 4 with mask 1 << n. The start runs on the main thread; the node operations do not
// wait for ExecutiveLock, and their callers do not hold it while they wait.
#include <cstdint>

struct AxisDefinition;

namespace etel {

inline constexpr uint32_t kDoorbellWrite = 0x400;
inline constexpr uint32_t kDoorbellRead = 0x408;
inline constexpr uint32_t kDoorbellFlagged = 0x438;
inline constexpr uint32_t kErrorWrite = 0x1000;
inline constexpr uint32_t kErrorFlagged = 0x1004;
inline constexpr uint32_t kPresentMask = 0x100C;
inline constexpr uint32_t kSlotWrite = 0x2000;
inline constexpr uint32_t kSlotRead = 0x2100;
inline constexpr uint32_t kSlotFlagged = 0x2700;
inline constexpr uint32_t kReadAnswers = 0x3080;
inline constexpr uint32_t kNodeStatus = 0x3180;
inline constexpr uint32_t kNodePresent = 0x80000;
inline constexpr uint32_t kCarriedOut = 0x8000;
inline constexpr uint32_t kGpio = 0x54;
inline constexpr uint32_t kIntCsr = 0x4C;
inline constexpr uint32_t kBitstreamMostBytes = 0x2C01C;
inline constexpr uint32_t kReadyWaitMs = 10000;

struct Request {
  uint32_t words[3] = {};
};

// 0 ready; -1 a region or the bitstream failed; -2 no board; -3 the board status is not good.
int16_t InitEtelBoard();
int16_t CloseEtelBoard();
int16_t LoadEtelXilinxDefault();
int16_t LoadEtelXilinxConfigured();
bool EtelBoardMapped();

// 0; -8 the doorbell is still set; -9 a request of that kind is pending; -10 no known kind.
int32_t PostEtelRequest(int channel, const Request& request, uint32_t mask);
// 0 and the finished request (bit 0x8000 set when carried out); -1 after 20 rounds of 10 ms.
int32_t WaitEtelAnswer(int channel, Request* answer, uint32_t* mask);
int32_t ReadEtelRegister(int channel, int kind, int index, int subindex, int32_t* value);
int32_t WriteEtelRegister(uint32_t mask, int kind, int index, int subindex, int32_t value,
                          int channel);
int32_t SendEtelCommand(uint32_t mask, int command, int32_t p1, int32_t p2, int channel);
int32_t InitEtelNode(int node);
void EtelCommand116Set(int node);
void EtelCommand116Clear(int node);

void SetEtelNodeValue(int node, int value, int32_t p1, int32_t p2);
void ReadEtelNodeRegister(int node, int kind, int index, int subindex, int32_t* value);
void WriteEtelNodeRegister(int node, int kind, int index, int subindex, int32_t value);
void GetEtelNodeStatus(int node, uint32_t* out);

// The board request word (0x224804): {0, 1} asks, {n + 1, 0} ends node n's request. Both
// ETEL boards take them.
void SignalBoardRequest();
void ClearBoardNodeRequest(int node);
// The board status (0x224C8C) of the board handle: its low 16 bits, or -1 when the request
// fails.
int32_t EtelBoardStatus();

// The axis of KIND_BOARD_DAC 220 whose PHYSICAL_NUMBER_DAC is node + 1, or null.
const AxisDefinition* EtelAxisOfNode(int node);

// The server's node flags of nodes 0-31 (set by -1, cleared by -99).
int16_t& NodeFlag(int node);
void ClearNodeFlags();

}  // namespace etel
