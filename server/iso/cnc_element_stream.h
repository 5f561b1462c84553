#pragma once
// What the CNC block reader asks of a channel fed by a client's element stream: the next
// element, its conversion into a block and the stream's notifications. The default takes
// the elements from the channel's element ring and converts each into a streamed block
// that carries nothing to prepare, until the element conversion exists; tests install
// their own. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/iso_block.h"
#include "server/iso/iso_element_ring.h"

struct CommandRecord;

inline constexpr int16_t kNoElementYet = 6999;

class CncElementStream {
 public:
  virtual ~CncElementStream() = default;
  // 1 an element taken, kNoElementYet the ring is empty, 0 not a stream channel.
  virtual int16_t NextIsoElement(CommandRecord* channel, IsoElement& element);
  // 1 a block was made; 0 an error.
  virtual int16_t ConvertIsoElement(const IsoElement& element, IsoBlock& block, int16_t head,
                                    CommandRecord* channel);
  // Stamps a block the tool-radius compensation puts into the ring of a stream channel
  // with the channel's engage values: M group B slot 1 := -2, whose execution starts head
  // event -2. The values themselves wait for the channel's second value list.
  virtual void InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel);
  // "ElementISOFail" and "ElementISOCompleted" to the stream's client.
  virtual void PostElementFailed(CommandRecord* channel);
  virtual void PostElementCompleted(CommandRecord* channel);
};
CncElementStream& ElementStreamCnc();
// Tests install a fake; null restores the default.
void SetElementStreamCnc(CncElementStream* stream);
