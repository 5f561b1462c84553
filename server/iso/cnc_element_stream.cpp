/*
 * Supplies the default element stream of a CNC channel, drawing elements from the channel's own
 * ring and marking each block as streamed without looking at the element, and hands callers either
 * that static default or the stream installed in its place.
 */
#include "server/iso/cnc_element_stream.h"

#include "server/executive/channel_records.h"
#include "server/records/command_record.h"

namespace {
constexpr int32_t kEngageEventCode = -2;
CncElementStream g_default;
CncElementStream* g_stream = nullptr;
}  // namespace

int16_t CncElementStream::NextIsoElement(CommandRecord* channel, IsoElement& element) {
  // A channel without the stream flag gives 0, which callers can tell from an empty ring,
  // kNoElementYet.
  if (channel == nullptr || channel->cncChannel == nullptr ||
      channel->cncChannel->streamFlag == 0) {
    return 0;
  }
  return TakeIsoElement(channel->cncChannel, &element) ? int16_t{1} : kNoElementYet;
}

int16_t CncElementStream::ConvertIsoElement(const IsoElement& /*element*/, IsoBlock& block,
                                            int16_t /*head*/, CommandRecord* /*channel*/) {
  block.streamFlag = 1;
  return 1;
}

void CncElementStream::InitBlockPrepRecord(IsoBlock& block, CommandRecord* /*channel*/) {
  block.words.mB1Flag = 1;
  block.words.mB1 = kEngageEventCode;
}

void CncElementStream::PostElementFailed(CommandRecord* /*channel*/) {}

void CncElementStream::PostElementCompleted(CommandRecord* /*channel*/) {}

CncElementStream& ElementStreamCnc() { return g_stream != nullptr ? *g_stream : g_default; }

// Only the pointer is kept, so an installed stream must stay alive until it is replaced or null is
// set.
void SetElementStreamCnc(CncElementStream* stream) { g_stream = stream; }
