#pragma once
// The elements an ISO channel fed by a stream has received and not yet taken: 32 doubles
// each, 128 at most per channel. A stand-in of the channel record's element ring, kept
// beside the record by its address and forgotten when the record goes. Caller holds
// ExecutiveLock.
#include <array>

struct IsoChannelRecord;

constexpr int kIsoElementDoubles = 32;
using IsoElement = std::array<double, kIsoElementDoubles>;

constexpr int kIsoElementRingSlots = 128;
bool QueueIsoElement(IsoChannelRecord* channel, const IsoElement& element);  // false: full
int IsoElementsQueued(const IsoChannelRecord* channel);
bool TakeIsoElement(IsoChannelRecord* channel, IsoElement* element);  // false: empty
void ForgetIsoElementRing(const IsoChannelRecord* channel);
