#pragma once
// The element ring of a stream-fed ISO channel: the elements a client has sent and the
// block reader has not yet taken, 128 at most, in one allocation hung on the channel record
// (IsoChannelRecord::elementRing, freed with the record). Its header is the motion rings'
// (motion_ring.h): the same indices, InitMotionRing and PopMotionBlock.
//
// No locking of its own: SendIsoInstruction queues and the block reader takes under
// ExecutiveLock.
#include <array>
#include <cstddef>
#include <cstdint>

#include "server/iso/channel/motion_ring.h"

struct IsoBlock;

// One element as the client sends it (tagELEMENTS): 0 code, 1 the client's element number,
// 2-30 the code's values, 31 the completion count.
inline constexpr int kIsoElementDoubles = 32;
using IsoElement = std::array<double, kIsoElementDoubles>;
static_assert(sizeof(IsoElement) == 256);

inline constexpr int kIsoElementRingSlots = kMotionRingCapacity;
inline constexpr int kIsoElementCode = 0;
inline constexpr int kIsoElementNumber = 1;
inline constexpr int kIsoElementCompletionCount = 31;

// Element codes.
enum IsoElementCode : int32_t {
  kElementCompOff = 6217,
  kElementCompLeft = 6218,
  kElementCompRight = 6219,
  kElementCwMove = 6401,
  kElementCcwMove = 6402,
  kElementCircleCw = 6403,
  kElementCircleCcw = 6404,
  kElementFeedRate = 6405,
  kElementRoutStraight = 6406,
  kElementArcG2 = 6407,
  kElementArcG3 = 6408,
  kElementZUp = 6409,
  kElementHoleG45 = 6410,
  kElementHoleG46 = 6411,
  kElementCardG47 = 6412,
  kElementCardG48 = 6413,
  kElementHoleG49 = 6414,
  kElementHoleG50 = 6415,
  kElementRoutingList = 6416,
  kElementG11 = 6417,
  kElementG83 = 6418,
  kElementG82 = 6419,
  kElementEndProfile = 6450,
  kElementStreamEnd = 9999,
  kElementEndRequest = 999999,  // the code the end element's request is posted under
};

struct IsoElementRing : MotionRingHeader {
  IsoElement slots[kIsoElementRingSlots];
};

// An empty ring (under AllocatorLock); freed with ReleaseBlock.
IsoElementRing* AllocIsoElementRing();
// 1 queued; 0 the ring is full (or null), nothing changed.
int16_t QueueIsoElement(const IsoElement& element, IsoElementRing* ring);
// 1 the element at read index + offset copied into out; 0 none there.
int16_t PeekIsoElement(int16_t offset, IsoElement* out, const IsoElementRing* ring);

// The element's name into text (at least 16 characters): 0 for a motion code, 1 otherwise.
inline constexpr size_t kIsoElementNameChars = 16;
int16_t GetIsoElementName(int32_t code, char* text, size_t size);
// The same name into the block's element-name text; "G11", "G83", "G82" and the end
// request's name give "??????".
void SetBlockElementName(int32_t code, IsoBlock& block);
