/*
 * Keeps a first-in, first-out ring of elements for each channel, in a map keyed by the record's
 * address. Queueing creates the ring on first use; counting and taking only look it up. A ring
 * outlives its last element until it is forgotten, which must happen before another record can
 * reuse the address and inherit what was queued.
 */
#include "server/iso/iso_element_ring.h"

#include <unordered_map>

namespace {

struct ElementRing {
  IsoElement slots[kIsoElementRingSlots] = {};
  int first = 0;
  int count = 0;
};
std::unordered_map<const IsoChannelRecord*, ElementRing> g_rings;

}  // namespace

bool QueueIsoElement(IsoChannelRecord* channel, const IsoElement& element) {
  if (channel == nullptr) return false;
  ElementRing& ring = g_rings[channel];
  if (ring.count >= kIsoElementRingSlots) return false;
  // The write position wraps: first 127 and count 3 give slot 130 % 128 = 2.
  ring.slots[(ring.first + ring.count) % kIsoElementRingSlots] = element;
  ++ring.count;
  return true;
}

int IsoElementsQueued(const IsoChannelRecord* channel) {
  const auto found = g_rings.find(channel);
  return found == g_rings.end() ? 0 : found->second.count;
}

bool TakeIsoElement(IsoChannelRecord* channel, IsoElement* element) {
  const auto found = g_rings.find(channel);
  if (found == g_rings.end() || found->second.count == 0) return false;
  ElementRing& ring = found->second;
  // A null element drops the oldest entry without copying it.
  if (element != nullptr) *element = ring.slots[ring.first];
  ring.first = (ring.first + 1) % kIsoElementRingSlots;
  --ring.count;
  return true;
}

void ForgetIsoElementRing(const IsoChannelRecord* channel) { g_rings.erase(channel); }
