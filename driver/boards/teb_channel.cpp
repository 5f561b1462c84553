/*
 * Passes commands to the TEB board through its memory window and does the per-axis work before and
 * after each core tick. A command goes into a slot, is announced by a doorbell bit and is copied
 * into DriverState, where the copy keeps its class and channel occupied until TakeTebAnswer
 * collects the result. The pre-tick hook brings status and feedback into the axis records; the
 * post-tick hook writes command values and moves axes through their enable and disable sequences.
 * A step whose answer has not come is tried again on a later tick. Window, copies and transport
 * lock are shared by all boards.
 */
#include "driver/boards/teb_channel.h"

#include "driver/boards/teb_device.h"
#include "driver/driver_state.h"
#include "platform/wdm/io_memory.h"

namespace teb {

namespace {

// The values index kDoorbells, kSlots and the class dimension of TebCommands, so the order must
// stay the same in all of them.
enum ClassIndex { k32 = 0, k18 = 1, k24 = 2 };

constexpr uint32_t kDoorbells[] = {kDoorbell32, kDoorbell18, kDoorbell24};
constexpr uint32_t kSlots[] = {kSlot32, kSlot18, kSlot24};

constexpr uint32_t kOpcode116 = 116;
constexpr uint32_t kOpcode124 = 124;

// The offset counts bytes and is not checked here. The hooks, QueueTebCommand and TakeTebAnswer
// test the address for null first, and a board's start refuses a window shorter than kWindowBytes.
volatile uint32_t* Cell(const DriverState& s, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(s.TebWindowAddress + offset);
}

uint32_t Read(const DriverState& s, uint32_t offset) {
  return wdm::READ_REGISTER_ULONG(Cell(s, offset));
}

void Write(const DriverState& s, uint32_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(Cell(s, offset), value);
}

// The class of a command word 0, or -1.
int ClassOf(uint32_t word0) {
  // Only the low six bits name the class, so the opcode byte in bits 16-23 does not disturb the
  // match.
  const uint32_t value = word0 & 63;
  if (value >= 32 && value <= 39) return k32;
  if (value >= 24 && value <= 27) return k24;
  if (value == 18) return k18;
  return -1;
}

// No accepted class value is zero in its low six bits, so zero there can stand for a free place.
bool Pending(const DriverState& s, uint32_t channel, int cls) {
  return (s.TebCommands.words[channel][cls][0] & 63) != 0;
}

bool DoorbellClear(const DriverState& s, uint32_t channel, int cls) {
  return (Read(s, kDoorbells[cls]) & (1u << channel)) == 0;
}

// Clearing the copy is what frees the class on this channel; until then QueueTebCommand answers
// kPending.
void Take(DriverState& s, uint32_t channel, int cls, Command* finished) {
  uint32_t(&copy)[3] = s.TebCommands.words[channel][cls];
  finished->words[0] = copy[0] | kAnswerTaken;
  finished->words[1] = copy[1];
  finished->words[2] = copy[2];
  finished->tag = s.TebCommands.tags[channel][cls];
  copy[0] = copy[1] = copy[2] = 0;
  s.TebCommands.tags[channel][cls] = 0;
}

// Axis 6 works on channel 2 with tag 0x40, and shares that channel with axis 2, whose tag is 0x04.
uint32_t ChannelOf(uint32_t axis) { return axis & 3; }
uint32_t TagOf(uint32_t axis) { return 1u << axis; }

// States in which an axis has no sequence under way: 0 before its first one, and the two end
// states.
bool Idle(uint32_t sequence) {
  return sequence == kSeqRunning || sequence == 0 || sequence == kSeqOff;
}

using Holder = win32::BoardTransportLock::Holder;

// The lock may still be held from an earlier tick whose command is unanswered, so an existing hold
// counts as success before a new take is tried.
bool HoldChannels(DriverState& s) {
  return s.TebTransport.HeldBy() == Holder::kDriverInterrupt ||
         s.TebTransport.TryTake(Holder::kDriverInterrupt);
}

// Given back once none of the hooks' commands waits for its answer.
void ReleaseChannelsWhenIdle(DriverState& s) {
  for (uint32_t c = 0; c < TebCommandCopies::kChannels; ++c) {
    for (int cls = 0; cls < TebCommandCopies::kClasses; ++cls) {
      if (Pending(s, c, cls)) return;
    }
  }
  s.TebTransport.Give(Holder::kDriverInterrupt);
}

template <class Step>
void ForEachTebBoard(DriverState& s, Step step) {
  // A board removed from the middle leaves its slot empty: the boards after it go on.
  for (DXTebDevice* board : s.TebDevices) {
    if (board != nullptr) step(board->Cells());
  }
}

}  // namespace

// All checks come before the first write, so a refused command leaves the window and the copies
// untouched.
int QueueTebCommand(DriverState& s, uint32_t channel, const uint32_t (&words)[3], uint32_t tag) {
  const int cls = ClassOf(words[0]);
  if (cls < 0 || channel >= TebCommandCopies::kChannels) return kNoClass;
  if (s.TebWindowAddress == nullptr) return kDoorbell;  // no board to take it
  if (Pending(s, channel, cls)) return kPending;
  if (!DoorbellClear(s, channel, cls)) return kDoorbell;
  const uint32_t slot = kSlots[cls] + 16 * channel;
  // Tag and words go in before the doorbell, because the bit tells the board that the slot is
  // complete. For class 32 on channel 2 the tag lands at 0x2020 and the words at 0x2024, 0x2028
  // and 0x202C.
  Write(s, slot, tag);
  for (uint32_t n = 0; n < 3; ++n) Write(s, slot + 4 + 4 * n, words[n]);
  Write(s, kDoorbells[cls], 1u << channel);
  for (uint32_t n = 0; n < 3; ++n) s.TebCommands.words[channel][cls][n] = words[n];
  s.TebCommands.tags[channel][cls] = tag;
  return kQueued;
}

void BuildTebCommand(DriverState& s, uint32_t channel, uint32_t tag, int32_t opcode,
                     uint32_t parameter1, uint32_t parameter2, bool flag) {
  const int32_t base = flag ? 24 : 32;
  // Opcode 116 without the flag gives class 32 and word 0 = 0x00740020; opcode 300 gives class 33
  // with low byte 44.
  const auto cls = static_cast<uint32_t>(opcode / 256 + base) & 63;
  const uint32_t words[3] = {cls | ((static_cast<uint32_t>(opcode) & 0xFF) << 16), parameter1,
                             parameter2};
  QueueTebCommand(s, channel & 3, words, tag);  // a refused command is dropped
}

// Hands out at most one finished command per call, looking at class 24, then 18, then 32. A
// command is finished when its doorbell bit is clear and, for classes 24 and 32, the busy mask
// shows no bit of its tag.
int TakeTebAnswer(DriverState& s, uint32_t channel, Command* finished) {
  if (channel >= TebCommandCopies::kChannels || s.TebWindowAddress == nullptr) return 1;
  if (Pending(s, channel, k24) && DoorbellClear(s, channel, k24) &&
      (s.TebCommands.tags[channel][k24] & Read(s, kBusy24)) == 0) {
    Take(s, channel, k24, finished);
    return 0;
  }
  if (Pending(s, channel, k18) && DoorbellClear(s, channel, k18)) {
    // Take goes first because it fills words 1 and 2 from the copy; the board's answer then
    // replaces them.
    Take(s, channel, k18, finished);
    finished->words[1] = Read(s, kAnswer18 + 8 * channel);
    finished->words[2] = Read(s, kAnswer18 + 8 * channel + 4);
    return 0;
  }
  if (Pending(s, channel, k32) && DoorbellClear(s, channel, k32) &&
      (s.TebCommands.tags[channel][k32] & Read(s, kBusy32)) == 0) {
    Take(s, channel, k32, finished);
    return 0;
  }
  return 1;
}

void WriteTebAxisCommand(DriverState& s, uint32_t axis, uint32_t word0, uint32_t word1) {
  Write(s, kAxisCommand + 16 * axis, word0);
  Write(s, kAxisCommand + 16 * axis + 4, word1);
}

void ReadTebAxisFeedback(DriverState& s, uint32_t axis, uint32_t* word0, uint32_t* word1) {
  *word0 = Read(s, kFeedback + 8 * axis);
  *word1 = Read(s, kFeedback + 8 * axis + 4);
}

void TebCommand116On(DriverState& s, uint32_t axis) {
  WriteTebAxisCommand(s, axis, 0, 0);
  BuildTebCommand(s, ChannelOf(axis), TagOf(axis), kOpcode116, 1, 0, false);
}

void TebCommand116Off(DriverState& s, uint32_t axis) {
  BuildTebCommand(s, ChannelOf(axis), TagOf(axis), kOpcode116, 0, 0, false);
}

void TebCommand124On(DriverState& s, uint32_t axis) {
  s.BoardRequestWord = 1;
  BuildTebCommand(s, ChannelOf(axis), TagOf(axis), kOpcode124, 1, 0, false);
}

void TebCommand124Off(DriverState& s, uint32_t axis) {
  s.BoardRequestWord = 1;
  BuildTebCommand(s, ChannelOf(axis), TagOf(axis), kOpcode124, 0, 0, false);
}

// Takes whatever finishes on the channel without comparing tag or opcode. The post-tick hook
// therefore lets an axis step only while its partner on the channel is idle.
bool TebAnswerArrived(DriverState& s, uint32_t axis) {
  Command finished;
  return TakeTebAnswer(s, ChannelOf(axis), &finished) == 0;
}

void TebPreTickHook(DriverState& s, TebBoardCells& cells) {
  if (cells.axisCount == 0 || s.TebWindowAddress == nullptr) return;
  // Kept in the cells because the post-tick hook and HandleBoardStatus rely on this reading and do
  // not read the register again.
  cells.boardStatus = Read(s, kBoardStatus) & 0xFFFF;
  if (cells.boardStatus != 0) return;  // a board fault freezes every axis
  const uint32_t axes =
      cells.axisCount < TebBoardCells::kAxes ? cells.axisCount : TebBoardCells::kAxes;
  for (uint32_t k = 0; k < axes; ++k) {
    uint8_t& link = cells.linkState[k];
    if (link == TebBoardCells::kLinkNone) continue;
    const uint32_t status = Read(s, kAxisStatus + 4 * k);
    // A starting link is decided in one tick: running when the axis is present and active,
    // otherwise none. Feedback is first read on the tick after.
    if (link == TebBoardCells::kLinkStarting) {
      const bool present = (Read(s, kPresentMask) & (1u << k)) != 0;
      link = present && (status & kStatusActive) != 0 ? TebBoardCells::kLinkRunning
                                                      : TebBoardCells::kLinkNone;
      continue;
    }
    // Records count from 1, so axis 0 uses records[1].
    TebAxisRecord& record = cells.records[k + 1];
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    ReadTebAxisFeedback(s, k, &word0, &word1);
    // A zero flag asks for a new start position, taken once: feedback words 1000 and 24 give 1024.
    // The end of the enable sequence and HandleRequestWord clear the flag again.
    if (cells.startFlag[k] == 0) {
      cells.startFlag[k] = 1;
      record.startPosition = word0 + word1;
      record.flags |= TebAxisRecord::kStartTaken;
    }
    // Until the enable sequence has ended the drive is not on: the core keeps following (bit 3
    // restarts its hand-over), so servo on does not end on a drive that is still off.
    if ((record.flags & TebAxisRecord::kEnableRequest) != 0 && cells.sequence[k] != kSeqRunning) {
      record.flags |= TebAxisRecord::kStartTaken;
    }
    record.feedback1 = word1;
    record.feedback0 = word0;
    if ((status & kStatusMirrored) == 0) {
      record.status |= TebAxisRecord::kStatusBitClear;
    } else {
      record.status &= static_cast<uint16_t>(~TebAxisRecord::kStatusBitClear);
    }
    // The request is withdrawn together with the capture, so a status bit that stays set does not
    // overwrite the captured value before a new request.
    if ((record.flags & TebAxisRecord::kCaptureRequest) != 0 && (status & kStatusCapture) != 0) {
      record.flags &= ~TebAxisRecord::kCaptureRequest;
      record.captured = word1;
      record.captureFlags |= TebAxisRecord::kCaptureArrived;
    }
  }
}

// Each axis takes at most one step per call. Enabling runs through states 13, 3, 4 and 14 to 5,
// disabling through 7 and 17 to 9.
void TebPostTickHook(DriverState& s, TebBoardCells& cells) {
  if (cells.axisCount == 0 || cells.boardStatus != 0 || s.TebWindowAddress == nullptr) return;
  const uint32_t axes =
      cells.axisCount < TebBoardCells::kAxes ? cells.axisCount : TebBoardCells::kAxes;
  // The request channels are the server's too: the sequences step only while the hooks hold
  // them, and try again on a later tick when the server does.
  const bool channelsHeld = HoldChannels(s);
  for (uint32_t k = 0; k < axes; ++k) {
    if (cells.linkState[k] == TebBoardCells::kLinkNone) continue;
    TebAxisRecord& record = cells.records[k + 1];
    uint32_t& state = cells.sequence[k];
    // With more than four axes, k and k ^ 4 share a channel, such as 1 and 5. One waits while the
    // other is in mid-sequence, since TebAnswerArrived could otherwise take the partner's answer.
    const bool mayAdvance = channelsHeld && (cells.axisCount <= 4 || Idle(cells.sequence[k ^ 4]));
    if ((record.flags & TebAxisRecord::kEnableRequest) != 0) {
      if (state == kSeqRunning || !mayAdvance) {
        WriteTebAxisCommand(s, k, 0, record.command);
        continue;
      }
      switch (state) {
        case kSeqAwaitAnswer:
          if (TebAnswerArrived(s, k)) state = kSeqAwaitReady;
          break;
        case kSeqAwaitReady:
          if ((Read(s, kAxisStatus + 4 * k) & kStatusReady) != 0) {
            WriteTebAxisCommand(s, k, 0, record.command);
            TebCommand116On(s, k);
            state = kSeq116On;
          }
          break;
        case kSeq116OffForOn:
          if (TebAnswerArrived(s, k)) {
            TebCommand124On(s, k);
            state = kSeqAwaitAnswer;
          }
          break;
        case kSeq116On:
          if (TebAnswerArrived(s, k)) {
            // Makes the next pre-tick hook take the start position afresh, now that the last
            // enable command is answered.
            cells.startFlag[k] = 0;
            state = kSeqRunning;
          }
          break;
        // Reached from 0, from kSeqOff and from a disable sequence cut short by a new enable
        // request.
        default:
          TebCommand116Off(s, k);
          state = kSeq116OffForOn;
          break;
      }
      continue;
    }
    if (state == kSeqOff || !mayAdvance) continue;
    switch (state) {
      case kSeq116OffForOff:
        if (TebAnswerArrived(s, k)) {
          TebCommand124Off(s, k);
          state = kSeq124Off;
        }
        break;
      case kSeq124Off:
        if (TebAnswerArrived(s, k)) state = kSeqOff;
        break;
      // A running axis starts here, and so does a fresh one in state 0, which passes through the
      // switch-off commands once before it rests in kSeqOff.
      default:
        TebCommand116Off(s, k);
        state = kSeq116OffForOff;
        break;
    }
  }
  // Tested after all axes have stepped, so a command queued in this tick keeps the lock into the
  // next one.
  if (channelsHeld) ReleaseChannelsWhenIdle(s);
}

void RunTebPreTickHooks(DriverState& s) {
  ForEachTebBoard(s, [&](TebBoardCells& cells) { TebPreTickHook(s, cells); });
}

void RunTebPostTickHooks(DriverState& s) {
  ForEachTebBoard(s, [&](TebBoardCells& cells) { TebPostTickHook(s, cells); });
}

}  // namespace teb
