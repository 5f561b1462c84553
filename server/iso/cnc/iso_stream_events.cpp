/*
 * Carries out what the blocks of a client's element stream ask for while the channel runs.
 * ExecuteStreamMCode first stores the block's E and $ in the stream's second list and then starts
 * the head event, whose program receives one of the two lists as its locals. The order matters: an
 * event -2 program finds the block's own values there. The functions reach the stream's data
 * through StreamOf, and a channel without a stream starts no event and stores nothing.
 */
#include "server/iso/cnc/iso_stream_events.h"

#include <algorithm>

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/executive/language_runtime.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/server_globals.h"

namespace {

// The head's run state while one of its event programs runs.
constexpr int16_t kHeadEventRunState = 11;

}  // namespace

IsoStreamChannel* StreamOf(const CommandRecord* channel) {
  return channel != nullptr && channel->cncChannel != nullptr ? channel->cncChannel->streamChannel
                                                              : nullptr;
}

uint32_t IsoStreamHandle(const CommandRecord* channel) {
  if (channel == nullptr) return 0;
  const uint32_t count = channel->cncChannel != nullptr ? channel->cncChannel->openedCount : 0;
  // Opening count 3 and command handle 0x12 give 0x00030012. The cast to 16 bits keeps a negative
  // handle from filling the upper half with ones.
  return (count << 16) | static_cast<uint16_t>(channel->handle);
}

void RunCncHeadEventProgram(CommandRecord* channel, int16_t event) {
  IsoStreamChannel* s = StreamOf(channel);
  if (s == nullptr) return;
  IsoChannelRecord& record = *channel->cncChannel;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area != nullptr) area->runState[0] = kHeadEventRunState;
  int name = 0;
  switch (event) {
    case -1:
      name = kStreamNameEventA;
      StartChannelClockA(channel);
      s->processOn = 1.0;
      break;
    case -2:
      name = kStreamNameEventB;
      StartChannelClockB(channel);
      s->processOn = 0.0;
      break;
    case -3:
    case -5:
      name = kStreamNameEventC;
      break;
    case -4:
      name = kStreamNameEventD;
      break;
    default:
      return;
  }
  const char* program = s->names[name - 1];
  // The clock and processOn have been set by now, so events -1 and -2 take effect on the channel
  // even when no program is named for them.
  if (program[0] == '\0') return;
  win32::Guard guard(ExecutiveLock());
  ExecutionContext* context = OpenHeadProgram(Paths().PathPartProgramGP, program);
  if (context == nullptr) return;
  // 64 locals hold the longest list a client can send. If they cannot be had, the context is freed
  // here, as it has not been queued yet.
  if (context->localCount < kStreamEventLocals &&
      !Language().GrowLocals(context, kStreamEventLocals)) {
    Language().FreeExecutionContext(context);
    return;
  }
  // Events -3 and -5 run the same program but with different lists: -3 gets the second, -5 the
  // first.
  const bool second = event == -2 || event == -3;
  const double* list = second ? s->secondList : s->firstList;
  const int count = std::min<int>(second ? s->secondCount : s->firstCount, context->localCount);
  std::copy_n(list, count, context->locals);
  if (second) {
    // A block's E and $ count for one event only. If the opening gave 5 and the block E8, the
    // program gets 8 in local 3 and the list returns to 5.
    s->secondList[kEngageValueE] = s->savedEngage[0];
    s->secondList[kEngageValueDollar] = s->savedEngage[1];
  }
  // Overwrites list values 15 and 16 with the client's head, counted from 1, and the axis number
  // of the plane's third axis. In G17 the map entry is 3, so slot 2 is read; a slot out of range
  // gives 0.
  if (record.headList != nullptr && area != nullptr && context->localCount >= 16) {
    context->locals[14] = s->clientHead + 1;
    const int slot = area->axisIndexMap[2] - 1;
    context->locals[15] =
        slot >= 0 && slot < kHeadNodeSlots ? HeadSlotAxisNumber(record.headList->slots[slot]) : 0;
  }
  // Queued before the event is set, so the woken thread finds the task.
  QueueHeadTask(channel, context);
  WorkerThreadEvents().processStep.Set();
}

void InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel) {
  block.words.mB1Flag = 1;
  block.words.mB1 = -2;
  const IsoStreamChannel* s = StreamOf(channel);
  if (s == nullptr) return;
  // Both words are flagged as written with the stream's present values, so storing them again for
  // code -2 leaves the engage values as they are.
  block.eFlag = 1;
  block.eValue = s->secondList[kEngageValueE];
  block.dollarFlag = 1;
  block.dollarValue = s->secondList[kEngageValueDollar];
}

void StoreStreamMCodeValues(CommandRecord* channel, const IsoBlock& block, int32_t code) {
  IsoStreamChannel* s = StreamOf(channel);
  if (s == nullptr) return;
  switch (code) {
    case -2:
    case -7:
      // A word the block does not carry leaves the value stored before in place.
      if (block.eFlag != 0) s->secondList[kEngageValueE] = block.eValue;
      if (block.dollarFlag != 0) s->secondList[kEngageValueDollar] = block.dollarValue;
      return;
    case -3:
    case -4:
      if (block.eFlag != 0) s->secondList[code == -3 ? kG83ValueA : kG83ValueB] = block.eValue;
      return;
    default:
      return;
  }
}

void ExecuteStreamMCode(CommandRecord* channel, const IsoBlock& block, int32_t code) {
  IsoStreamChannel* s = StreamOf(channel);
  if (s == nullptr) return;
  StoreStreamMCodeValues(channel, block, code);
  switch (code) {
    case -2:
    case -7:
      if (code == -7) {
        if (CncStreamTracking* tracking = GetCncStreamTracking(channel->cncChannel->headNumber)) {
          // Set before the event starts. Code -7 has no event of its own and otherwise acts as -2.
          tracking->requested = 1;
        }
      }
      RunCncHeadEventProgram(channel, -2);
      return;
    case -3:
    case -4:
      RunCncHeadEventProgram(channel, static_cast<int16_t>(code));
      return;
    case -1:
    case -5:
      RunCncHeadEventProgram(channel, static_cast<int16_t>(code));
      return;
    default:
      return;
  }
}
