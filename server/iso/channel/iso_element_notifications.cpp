/*
 * Posts a CNC channel's element events to all sinks: requests for further elements, completions,
 * failures and sequence requests. The channel record carries the state between calls: flags for a
 * pending completion and a reached stream end, the last number requested, and the length travelled
 * since the last completion. Functions that answer an event clear its flag first, so a repeated
 * call does not post it twice. Events without a measured value carry a zero variant.
 */
#include "server/iso/channel/iso_element_notifications.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_element_ring.h"
#include "server/iso/channel/motion_ring.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"

namespace {

constexpr uint32_t kSettingRequestDelayMs = 20;
constexpr int kSequenceLocals = 16;

void Post(const char* text, int32_t first, int32_t second, int32_t count, Variant* variant) {
  (void)PostOnCompleteCommand(text, first, second, count, variant, kAllSinks);
}

Variant* OneDouble(double value) {
  const double values[1] = {value};
  Variant* variant = AllocVariantDoubles(std::span<const double>(values, 1));
  // When the double variant cannot be allocated, an integer zero is tried in its place.
  return variant != nullptr ? variant : AllocVariantInt16(0);
}

IsoChannelRecord* RecordOf(CommandRecord* command) {
  return command != nullptr ? command->cncChannel : nullptr;
}

void PostCompletionOf(IsoChannelRecord& record) {
  Post("ElementISOCompleted", record.currentElementNumber, record.completionSecondParameter,
       record.completionCount, OneDouble(record.travelledLength));
  // Reset after posting, so the next completion reports only the length travelled since this one.
  record.travelledLength = 0.0;
}

// A stream that ends before its block reader took the end element (a kill, an error) still
// answers the end the client queued, once: the ring is emptied up to it and its number and
// count become the stream's end. A stream the client never closed has no end to answer.
bool TakeQueuedEnd(IsoChannelRecord& record) {
  IsoElementRing* ring = record.elementRing;
  if (ring == nullptr) return false;
  IsoElement element{};
  // Peeking leaves the ring intact, so a stream without an end element loses nothing.
  for (int16_t offset = 0; PeekIsoElement(offset, &element, ring) != 0; ++offset) {
    if (element[kIsoElementCode] != static_cast<double>(kElementStreamEnd)) continue;
    // Removes the end element together with everything ahead of it: an end at offset 2 takes three
    // pops. Later elements stay queued. The local copy keeps the end's values readable after the
    // pops.
    for (int16_t k = 0; k <= offset; ++k) PopMotionBlock(ring);
    record.endElementNumber = element[kIsoElementNumber];
    record.endCompletionCount = DoubleToInt32(element[kIsoElementCompletionCount]);
    return true;
  }
  return false;
}

}  // namespace

void PostElementRequest(int32_t code, int32_t elementNumber) {
  char name[kIsoElementNameChars];
  // The name serves only as a test and is not posted; a code that has one delays the request by 20
  // ms.
  if (GetIsoElementName(code, name, sizeof name) != 0) win32::SleepOnClock(kSettingRequestDelayMs);
  Post("ElementISOGet", elementNumber, 0, 0, AllocVariantInt16(0));
}

void PostElementRequestByDistance(int32_t number) {
  // The second parameter separates the kinds of request: 0 for the plain one, 1 here, 2 after
  // motion.
  Post("ElementISOGet", number, 1, 0, AllocVariantInt16(0));
}

void PostElementRequestAfterMotion(int32_t number) {
  Post("ElementISOGet", number, 2, 0, AllocVariantInt16(0));
}

void PostElementCompleted(CommandRecord* channel) {
  IsoChannelRecord* record = RecordOf(channel);
  if (record == nullptr) return;
  // The ring is searched only when the block reader has not set the flag, so an end it already
  // took keeps its number and count.
  if (record->streamEndFlag == 0 && !TakeQueuedEnd(*record)) return;
  record->streamEndFlag = 0;
  Post("ElementISOCompleted", DoubleToInt32(record->endElementNumber), 1,
       record->endCompletionCount, OneDouble(0.0));
}

void PostElementDone(CommandRecord* channel) {
  if (channel == nullptr) return;
  // Armed before the record is looked up, so it happens even when no completion is pending or no
  // CNC channel exists.
  if (channel->stepMode == 1) channel->stepArmed = 1;
  IsoChannelRecord* record = RecordOf(channel);
  if (record == nullptr || record->elementCompletionPending == 0) return;
  // Cleared before the suppression test: a suppressed completion is dropped, not held back for a
  // later call.
  record->elementCompletionPending = 0;
  if (record->completionSuppressed != 0) return;
  PostCompletionOf(*record);
  const int32_t number = DoubleToInt32(record->notificationNumber);
  // Each number is requested once in a row: if two completions both leave 12 as the notification
  // number, only the first asks for it.
  if (number != record->lastRequestedNumber) {
    record->lastRequestedNumber = number;
    PostElementRequestAfterMotion(number);
  }
}

// Posts at once, without looking at the pending or suppressed flags and without requesting another
// element.
void PostElementCompletion(CommandRecord* channel) {
  if (IsoChannelRecord* record = RecordOf(channel)) PostCompletionOf(*record);
}

void PostElementFailed(CommandRecord* channel) {
  const IsoChannelRecord* record = RecordOf(channel);
  int32_t number = 0;
  // The number comes from the block's N word; with no current block or no N word, 0 is posted.
  if (record != nullptr && record->currentBlock != nullptr &&
      record->currentBlock->cnc.nFlag != 0) {
    number = DoubleToInt32(record->currentBlock->cnc.nValue);
  }
  Post("ElementISOFail", number, 1, 1, AllocVariantInt16(0));
}

void PostChannelFailed(CommandRecord* channel) {
  const IsoChannelRecord* record = RecordOf(channel);
  // The second parameter -1 sets a channel failure apart from an element failure, which posts 1.
  // The number is the stream's block number, or 0 without a record.
  Post("ElementISOFail", record != nullptr ? record->streamBlockNumber : 0, -1, 1,
       AllocVariantInt16(0));
}

void PostSequenceRequest(CommandRecord* command) {
  const ExecutionContext* context = command != nullptr ? command->programContext : nullptr;
  if (context == nullptr || context->locals == nullptr) return;
  // A count beyond 16, or a negative one read as unsigned, gives 16.
  const auto count = static_cast<uint16_t>(context->localCount);
  // A count of -1 reads as 65535 and is cut to 16; a count of 5 stays 5.
  const int n = count > kSequenceLocals ? kSequenceLocals : count;
  // The first local doubles as the event's number, and with no locals it is 0.
  const int32_t first = n > 0 ? DoubleToInt32(context->locals[0]) : 0;
  Variant* variant = AllocVariantDoubles(std::span<const double>(context->locals, n));
  Post("SequenceGet", first, 0, n, variant);
}
