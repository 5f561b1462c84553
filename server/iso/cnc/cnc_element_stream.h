#pragma once
// What the CNC block reader asks of a channel fed by a client's element stream: the next
// element, its conversion into a block and the stream's notifications. The default takes
// the elements from the channel's element ring (each take answered by "ElementISOGet") and
// converts them into blocks; tests install their own. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_element_ring.h"

struct CommandRecord;

inline constexpr int16_t kNoElementYet = 6999;

class CncElementStream {
 public:
  virtual ~CncElementStream() = default;
  // 1 an element taken, kNoElementYet the ring is empty, 0 the end element was taken (the
  // stream ends like a program) or the channel has no ring.
  virtual int16_t NextIsoElement(CommandRecord* channel, IsoElement& element);
  // 1 a block was made; 0 an error.
  virtual int16_t ConvertIsoElement(const IsoElement& element, IsoBlock& block, int16_t head,
                                    CommandRecord* channel);
  // Stamps a block the tool-radius compensation puts into the ring of a stream channel
  // with the channel's engage values (iso_stream_channel.h).
  virtual void InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel);
  // "ElementISOFail" and "ElementISOCompleted" to the stream's client.
  virtual void PostElementFailed(CommandRecord* channel);
  virtual void PostElementCompleted(CommandRecord* channel);
};
CncElementStream& ElementStreamCnc();
// Tests install a fake; null restores the default.
void SetElementStreamCnc(CncElementStream* stream);
