#pragma once
// The TEB command channel and the axis cycle hooks: what every tick source does with every
// TEB board around the core's tick.
//
// The board's mailbox and status memory (TebWindowAddress, 32-bit little-endian cells;
// k = axis 0-7, c = channel 0-3, byte offsets):
//   0x0400 / 0x0408 / 0x0438  class-32 / class-18 / class-24 doorbell: bit c set by the host
//                             when a command is queued on channel c, cleared by the board
//   0x2000 / 0x2100 / 0x2700 + 16c  the class's command slot of channel c: tag (axis mask),
//                             command words 0-2 (word 0: class in bits 0-5, the opcode's
//                             low byte in bits 16-23)
//   0x0C00  board status: low 16 bits non-zero = board fault (no axis work)
//   0x1000 / 0x1004  class-32 / class-24 busy mask (bit k)   0x100C  axes-present mask
//   0x2208 + 16k, 0x220C + 16k  axis k's command slot: word 0 (0) and the command value
//   0x3080 + 8c  class-18 answer of channel c (two words)
//   0x3100 + 8k, 0x3104 + 8k  axis k's feedback words 0 and 1
//   0x3180 + 4k  axis k's status: bit 16 drive ready, bit 19 active, bit 26 mirrored, bit 30
//                a capture arrived
//
// One command per class and channel may be pending; only TakeTebAnswer frees it. Axis k
// works on channel k AND 3 with tag 1 << k; the partner on its channel is k XOR 4. Every
// access goes through READ_/WRITE_REGISTER_ULONG; nothing here waits. The hooks run inside
// the core mutex (the resolver starts an axis's link there too).
#include <cstdint>

#include "driver/board_records.h"

struct DriverState;

namespace teb {

inline constexpr uint32_t kDoorbell32 = 0x0400;
inline constexpr uint32_t kDoorbell18 = 0x0408;
inline constexpr uint32_t kDoorbell24 = 0x0438;
inline constexpr uint32_t kSlot32 = 0x2000;
inline constexpr uint32_t kSlot18 = 0x2100;
inline constexpr uint32_t kSlot24 = 0x2700;
inline constexpr uint32_t kBoardStatus = 0x0C00;
inline constexpr uint32_t kBusy32 = 0x1000;
inline constexpr uint32_t kBusy24 = 0x1004;
inline constexpr uint32_t kPresentMask = 0x100C;
inline constexpr uint32_t kAxisCommand = 0x2208;
inline constexpr uint32_t kAnswer18 = 0x3080;
inline constexpr uint32_t kFeedback = 0x3100;
inline constexpr uint32_t kAxisStatus = 0x3180;
inline constexpr uint32_t kWindowBytes = 0x4000;

inline constexpr uint32_t kStatusReady = 1u << 16;
inline constexpr uint32_t kStatusActive = 1u << 19;
inline constexpr uint32_t kStatusMirrored = 1u << 26;
inline constexpr uint32_t kStatusCapture = 1u << 30;
inline constexpr uint32_t kAnswerTaken = 1u << 15;  // in word 0 of a taken command

// The enable and disable sequences' states.
enum Sequence : uint32_t {
  kSeqRunning = 5,
  kSeqAwaitAnswer = 3,
  kSeqAwaitReady = 4,
  kSeqOff = 9,
  kSeq116OffForOn = 13,
  kSeq116On = 14,
  kSeq116OffForOff = 7,
  kSeq124Off = 17,
};

inline constexpr int kQueued = 0;
inline constexpr int kPending = -9;   // a command of that class is pending on the channel
inline constexpr int kDoorbell = -8;  // the board has not cleared the class's doorbell bit
inline constexpr int kNoClass = -10;  // the opcode class is none of the three

struct Command {
  uint32_t words[3] = {};
  uint32_t tag = 0;
};

int QueueTebCommand(DriverState& s, uint32_t channel, const uint32_t (&words)[3], uint32_t tag);
void BuildTebCommand(DriverState& s, uint32_t channel, uint32_t tag, int32_t opcode,
                     uint32_t parameter1, uint32_t parameter2, bool flag);
// 0 and the finished command (word 0 with bit 15 set), or 1 when nothing is finished.
int TakeTebAnswer(DriverState& s, uint32_t channel, Command* finished);

void WriteTebAxisCommand(DriverState& s, uint32_t axis, uint32_t word0, uint32_t word1);
void ReadTebAxisFeedback(DriverState& s, uint32_t axis, uint32_t* word0, uint32_t* word1);

void TebCommand116On(DriverState& s, uint32_t axis);
void TebCommand116Off(DriverState& s, uint32_t axis);
void TebCommand124On(DriverState& s, uint32_t axis);
void TebCommand124Off(DriverState& s, uint32_t axis);
bool TebAnswerArrived(DriverState& s, uint32_t axis);

// One board's hooks around the tick (nothing without a window or resolved axes).
void TebPreTickHook(DriverState& s, TebBoardCells& cells);
void TebPostTickHook(DriverState& s, TebBoardCells& cells);

// Every board of the table, in slot order; empty slots are skipped.
void RunTebPreTickHooks(DriverState& s);
void RunTebPostTickHooks(DriverState& s);

}  // namespace teb
