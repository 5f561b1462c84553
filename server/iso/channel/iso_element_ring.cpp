/*
 * Holds the queue through which client elements reach the block reader, plus the table that turns
 * element codes into names. Elements are copied in at the write index and looked at relative to
 * the read index, which this code never moves. Both indices count on past the capacity and are
 * folded only when a slot is addressed.
 */
#include "server/iso/channel/iso_element_ring.h"

#include <cstring>

#include "platform/win32/text.h"
#include "server/iso/block/iso_block.h"
#include "server/records/record_pools.h"

namespace {

struct ElementName {
  int32_t code;
  const char* name;
  bool motion;
  bool blockName;  // written into a block made from the element
};

// The stream end code 9999 has no row, so it reads as the unknown name and as no motion.
constexpr ElementName kNames[] = {
    {kElementCompOff, "COMP_OFF", false, true},
    {kElementCompLeft, "COMP_LEFT", false, true},
    {kElementCompRight, "COMP_RIGHT", false, true},
    {kElementCwMove, "CW_MOVE", true, true},
    {kElementCcwMove, "CCW_MOVE", true, true},
    {kElementCircleCw, "CIRCLE_CW", true, true},
    {kElementCircleCcw, "CIRCLE_CCW", true, true},
    {kElementFeedRate, "FEED_RATE", false, true},
    {kElementRoutStraight, "ROUT_STRAIGHT", true, true},
    {kElementArcG2, "ARC_G2", true, true},
    {kElementArcG3, "ARC_G3", true, true},
    {kElementZUp, "Z_UP", false, true},
    {kElementHoleG45, "HOLE_G45", true, true},
    {kElementHoleG46, "HOLE_G46", true, true},
    {kElementCardG47, "CARD_G47", true, true},
    {kElementCardG48, "CARD_G48", true, true},
    {kElementHoleG49, "HOLE_G49", true, true},
    {kElementHoleG50, "HOLE_G50", true, true},
    {kElementRoutingList, "ROUTING_LIST", false, true},
    {kElementG11, "G11", false, false},
    {kElementG83, "G83", false, false},
    {kElementG82, "G82", false, false},
    {kElementEndProfile, "END_PROFILE", false, true},
    {kElementEndRequest, "Finito CNC", false, false},
};
constexpr const char* kUnknownName = "??????";

const ElementName* Find(int32_t code) {
  for (const ElementName& entry : kNames) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

IsoElementRing* AllocIsoElementRing() {
  auto* ring = static_cast<IsoElementRing*>(AllocateBlock(sizeof(IsoElementRing)));
  InitMotionRing(ring);
  return ring;
}

int16_t QueueIsoElement(const IsoElement& element, IsoElementRing* ring) {
  // Full when the write index is a whole capacity ahead: with capacity 128 and read index 5, write
  // index 133 refuses the element.
  if (ring == nullptr || ring->writeIndex - ring->capacity >= ring->readIndex) return 0;
  const int16_t index = ring->writeIndex;
  // One subtraction folds the index, which therefore has to stay below twice the capacity; 130 of
  // 128 lands in slot 2.
  ring->slots[index < ring->capacity ? index : index - ring->capacity] = element;
  ++ring->writeIndex;
  ++ring->count;
  return 1;
}

int16_t PeekIsoElement(int16_t offset, IsoElement* out, const IsoElementRing* ring) {
  if (ring == nullptr || out == nullptr || offset < 0) return 0;
  const int index = ring->readIndex + offset;
  // Compared before folding, since a folded index could no longer be ordered against the write
  // index. With read 126 and write 130, offset 3 gives 129, slot 1; offset 4 is refused.
  if (index >= ring->writeIndex) return 0;
  *out = ring->slots[index < ring->capacity ? index : index - ring->capacity];
  return 1;
}

int16_t GetIsoElementName(int32_t code, char* text, size_t size) {
  const ElementName* entry = Find(code);
  if (text != nullptr) win32::CopyText(text, size, entry != nullptr ? entry->name : kUnknownName);
  // An unknown code answers 1, the same as a known code without motion.
  return entry != nullptr && entry->motion ? int16_t{0} : int16_t{1};
}

void SetBlockElementName(int32_t code, IsoBlock& block) {
  const ElementName* entry = Find(code);
  win32::CopyText(block.stream.name, sizeof block.stream.name,
                  entry != nullptr && entry->blockName ? entry->name : kUnknownName);
}
