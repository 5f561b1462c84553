/*
 * Hands a CNC channel the next element of its client's stream and passes the conversion and the
 * notifications on. NextIsoElement peeks at the ring first, then pops the element and posts a
 * request with its number; an end element instead leaves its closing values on the channel record.
 * The other methods forward to free functions, so an installed substitute can replace each step.
 */
#include "server/iso/cnc/cnc_element_stream.h"

#include <cmath>

#include "server/config/expression_evaluator.h"
#include "server/executive/channel_records.h"
#include "server/iso/channel/iso_element_notifications.h"
#include "server/iso/cnc/iso_element_conversion.h"
#include "server/iso/cnc/iso_stream_events.h"
#include "server/records/command_record.h"

namespace {
CncElementStream g_default;
CncElementStream* g_stream = nullptr;

}  // namespace

int16_t CncElementStream::NextIsoElement(CommandRecord* channel, IsoElement& element) {
  IsoChannelRecord* record = channel != nullptr ? channel->cncChannel : nullptr;
  IsoElementRing* ring = record != nullptr ? record->elementRing : nullptr;
  if (ring == nullptr) return 0;
  IsoStreamChannel* stream = record->streamChannel;
  // An element still being converted comes back before any new one.
  if (stream != nullptr && stream->pendingPhase != 0) {
    // The ring stays untouched and no request is posted, so reading the same element again does
    // not announce it twice.
    element = stream->pendingElement;
    return 1;
  }
  if (PeekIsoElement(0, &element, ring) == 0) return kNoElementYet;
  // The end element while a block is held: handed over as an element, so that its conversion
  // releases the held move; it stays on the ring and is taken at a later read.
  if (element[kIsoElementCode] == static_cast<double>(kElementStreamEnd) && stream != nullptr &&
      (stream->continuation == 1 || stream->continuation == 2)) {
    return 1;
  }
  PopMotionBlock(ring);
  // From here the caller's copy is read, since the ring entry is already popped.
  const int32_t number = DoubleToInt32(element[kIsoElementNumber]);
  if (element[kIsoElementCode] != static_cast<double>(kElementStreamEnd)) {
    PostElementRequest(DoubleToInt32(element[kIsoElementCode]), number);
    return 1;
  }
  PostElementRequest(kElementEndRequest, number);
  // A channel without a ring also answers 0; this flag tells a finished stream from that case.
  record->streamEndFlag = 1;
  record->endElementNumber = element[kIsoElementNumber];
  record->endCompletionCount = DoubleToInt32(element[kIsoElementCompletionCount]);
  return 0;
}

int16_t CncElementStream::ConvertIsoElement(const IsoElement& element, IsoBlock& block,
                                            int16_t head, CommandRecord* channel) {
  // The leading :: picks the free function; without it the method would call itself without end.
  return ::ConvertIsoElement(element, block, head, channel);
}

void CncElementStream::InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel) {
  ::InitBlockPrepRecord(block, channel);
}

void CncElementStream::PostElementFailed(CommandRecord* channel) { ::PostElementFailed(channel); }

void CncElementStream::PostElementCompleted(CommandRecord* channel) {
  ::PostElementCompleted(channel);
}

CncElementStream& ElementStreamCnc() { return g_stream != nullptr ? *g_stream : g_default; }

// Keeps the bare pointer and takes no ownership, so the object must outlive its installation.
void SetElementStreamCnc(CncElementStream* stream) { g_stream = stream; }
