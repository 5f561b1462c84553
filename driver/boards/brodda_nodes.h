#pragma once
// The Brodda board's node protocol: typed messages on the board's command ring, answers from
// its answer ring, the parameter, enable and reset requests, the cyclic data, and the channel
// polling around each tick.
//
// Board window (32-bit little-endian cells, byte offsets):
//   0x0004 / 0x0008 / 0x000C  command ring write index, read index (words, 0-511), 512 words
//   0x080C / 0x0810 / 0x0814  answer ring write index, read index, 512 words
//   0x1C00, 0x1C04            cleared at start and open
//   0x40D4                    bit 0: the current cyclic input buffer is A (set) or B
//   0x6000, 0x6C00            cyclic output areas 1 and 2: word s is slot s
//   0x8000, 0x8800            cyclic input buffers A and B: word 0 a sequence word, word s slot s
//   0xF024 tick divider (period / 100)   0xF028 0 while running   0xF100, 0xF104 0xF running
//   0xF204, 0xF304, 0xF404 0   0xF500 interrupt status   0xF504 interrupt enable (bit 0 tick)
//
// A message: header (bits 24-31 opcode, 16-23 code, 0-7 length in words), then one type byte
// per value word (four a word), the value words, the raw words. A ring entry is the node mask
// (low, high) and the message; an answer's header has bit 15 set for success. One side holds
// the transport lock for a whole transaction and drops the answers it finds at its start.
// Every access goes through READ_/WRITE_REGISTER_ULONG; each index is published last.
#include <cstdint>
#include <span>

#include "driver/board_records.h"
#include "platform/win32/board_transport.h"

namespace brodda {

inline constexpr uint32_t kCommandWrite = 0x0004;
inline constexpr uint32_t kCommandRead = 0x0008;
inline constexpr uint32_t kCommandRing = 0x000C;
inline constexpr uint32_t kAnswerWrite = 0x080C;
inline constexpr uint32_t kAnswerRead = 0x0810;
inline constexpr uint32_t kAnswerRing = 0x0814;
inline constexpr uint32_t kRingWords = 512;
inline constexpr uint32_t kCleared0 = 0x1C00;
inline constexpr uint32_t kCleared1 = 0x1C04;
inline constexpr uint32_t kInputSelect = 0x40D4;
inline constexpr uint32_t kOutput1 = 0x6000;
inline constexpr uint32_t kOutput2 = 0x6C00;
inline constexpr uint32_t kInputA = 0x8000;
inline constexpr uint32_t kInputB = 0x8800;
inline constexpr uint32_t kSlots = 0x200;  // words of a cyclic area after word 0
inline constexpr uint32_t kDivider = 0xF024;
inline constexpr uint32_t kRunning = 0xF028;
inline constexpr uint32_t kTickEnable0 = 0xF100;
inline constexpr uint32_t kTickEnable1 = 0xF104;
inline constexpr uint32_t kInterruptEnables[] = {0xF104, 0xF204, 0xF304, 0xF404, 0xF504};
inline constexpr uint32_t kInterruptStatus = 0xF500;
inline constexpr uint32_t kInterruptEnable = 0xF504;
inline constexpr uint32_t kWindowBytes = 0x10000;

inline constexpr int kBoardNode = 63;
inline constexpr uint32_t kAnswerOk = 1u << 15;
inline constexpr uint32_t kMessageWords = 1020;  // a request's and an answer's buffer
inline constexpr uint32_t kRequestMs = 2000;     // every request the driver makes

enum Result : int32_t {
  kOk = 0,
  kRefused = -2,       // the node answered without the success bit
  kNoSlot = -5,        // the board has no free cyclic slot
  kBadArgument = -10,  // argument or format
  kTimeOut = -11,
  kTorn = -16,  // the cyclic input buffer changed while it was read
};

inline constexpr uint64_t NodeBit(int node) { return uint64_t{1} << node; }

// One argument of a message item: "%i" a type and a value, "%l" a type and two words, "%s"
// and "%r" a byte count and its words.
struct NodeArg {
  uint8_t type = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  const uint32_t* words = nullptr;
  uint32_t bytes = 0;
};
inline NodeArg Item(uint8_t type, uint32_t value) { return {type, value, 0, nullptr, 0}; }
inline NodeArg Long(uint8_t type, uint32_t low, uint32_t high) { return {type, low, high}; }
inline NodeArg Words(const uint32_t* words, uint32_t bytes) { return {0, 0, 0, words, bytes}; }

// opcode = base + the code's high byte, code byte = its low byte. 0 or kBadArgument (an
// unknown item, too few arguments, a message past size words or 255 words).
int32_t BuildNodeMessage(uint32_t* buffer, uint32_t sizeWords, uint32_t opcodeBase, uint16_t code,
                         const char* format, std::span<const NodeArg> args);

// The rings of one board window. timeoutMs < 0 waits without a limit (no caller does).
int32_t SendNodeMessage(uint8_t* window, const uint32_t* message, uint64_t mask, int32_t timeoutMs,
                        uint32_t* elapsedMs);
int32_t ReceiveNodeAnswer(uint8_t* window, uint32_t* buffer, uint32_t sizeWords, uint64_t* mask,
                          int32_t timeoutMs, uint32_t* elapsedMs);
// Without waiting: posts when the ring has room (kTimeOut otherwise); takes one whole answer
// when there is one (true).
int32_t TryPostNodeMessage(uint8_t* window, const uint32_t* message, uint64_t mask);
bool TryTakeNodeAnswer(uint8_t* window, uint32_t* buffer, uint32_t sizeWords, uint64_t* mask);
// The answers in the ring are dropped: read index = write index.
void DropNodeAnswers(uint8_t* window);

// Sends, then takes answers until the one of the same opcode, code and mask arrives (the
// others are dropped; each wait gets what is left of the time-out). answer, when given, gets
// the answer message (kMessageWords).
int32_t NodeExchange(uint8_t* window, uint64_t mask, uint32_t opcodeBase, uint16_t code,
                     int32_t timeoutMs, const char* format, std::span<const NodeArg> args,
                     uint32_t* answer = nullptr);
int32_t NodeRequest(uint8_t* window, uint64_t mask, uint16_t code, bool alternateBase,
                    int32_t timeoutMs, const char* format, std::span<const NodeArg> args);
int32_t WriteNodeParameter(uint8_t* window, uint64_t mask, uint8_t type, uint16_t index,
                           uint16_t subindex, uint32_t value, int32_t timeoutMs);
int32_t ReadNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index,
                          uint16_t subindex, uint32_t (&out)[2], int32_t timeoutMs);
int32_t EnableNode(uint8_t* window, uint64_t mask, bool on);
int32_t ResetNode(uint8_t* window, uint64_t mask);
enum class Direction { kInput, kOutput };
int32_t MapNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index, uint16_t subindex,
                         uint32_t* slot, Direction direction, int32_t timeoutMs);
int32_t UnmapNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index,
                           uint16_t subindex, uint32_t slot, Direction direction,
                           int32_t timeoutMs);

// The value parameters' first word, as the requests build them (their type checks:
// platform/win32/board_transport.h).
inline uint32_t ParameterWord(uint16_t index, uint16_t subindex) {
  return (uint32_t{subindex} | 0x4000u) << 16 | index;
}

int32_t ReadCyclic(uint8_t* window, uint32_t slot, uint32_t* value);
void WriteCyclic(uint8_t* window, uint32_t slot, uint32_t value);

// ---- the channels around the tick ----

// The enable sequence's states.
enum Sequence : uint32_t {
  kSeqOff = 0,
  kSeqAwaitEnabled = 1,
  kSeqEnabled = 50,
  kSeqModeSet = 51,
  kSeqOn = 150,
  kSeqDisabling = 151,
};

// A node request the interrupt side has posted and looks for on later ticks: never a wait
// inside the interrupt. One per board (the transport lock is held meanwhile).
struct PendingNodeRequest {
  bool active = false;
  int channel = 0;      // whose sequence goes on with its answer
  uint32_t next = 0;    // the state it then takes
  uint32_t header = 0;  // opcode and code of the answer looked for
  uint64_t mask = 0;
  uint32_t ticksLeft = 0;
};

// The driver's side of a board's channels (channel c + 1 is node c), beside the records the
// core shares (BroddaBoardCells).
struct BoardChannels {
  static constexpr int kNodes = 63;
  uint32_t slotA[kNodes] = {};  // parameters 7, 2 and 60 in, 450 out, mapped at open
  uint32_t slotB[kNodes] = {};
  uint32_t slotC[kNodes] = {};
  uint32_t slotOut[kNodes] = {};
  uint8_t firstPass[BroddaBoardCells::kChannels + 1] = {};
  uint32_t sequence[BroddaBoardCells::kChannels + 1] = {};
  PendingNodeRequest pending;
  uint32_t ticksPerRequest = 0;  // 2000 ms of ticks at the cycle period
};

struct PollContext {
  uint8_t* window = nullptr;
  uint64_t presentNodes = 0;
  BroddaBoardCells* cells = nullptr;
  BoardChannels* channels = nullptr;
  win32::BoardTransportLock* transport = nullptr;
};

// Before the tick: the cyclic values into each declared channel's record (the start position
// on the first pass, the ready bit from parameter 60's bit 10); an absent node's ready bit
// cleared. After the tick: the commanded values out and the enable sequences, whose requests
// are posted here and answered on later ticks.
void PollMaskedChannels(const PollContext& board);
void PollMaskedChannelsEx(const PollContext& board);

}  // namespace brodda
