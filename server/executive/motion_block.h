#pragma once
// One entry of a channel's motion ring: the notification data of a motion element sent to
// the driver (32 doubles in the tagELEMENTS layout) and its bookkeeping. The channel record
// keeps the block in execution as its current motion block; the status queries and the
// block notifications read it. Plain data: the ring that queues and takes them is built
// with the motion ring.
#include <cstdint>

inline constexpr int kMotionBlockElements = 32;
inline constexpr int kMotionBlockLabelChars = 66;  // as a block's label text

// Element indices of the notification block.
enum MotionBlockElement : int {
  kElementHead = 0,         // configured head number
  kElementSource = 1,       // 1 file program, 0 streamed
  kElementType = 2,         // 2.0 line or marker, 3.0 clockwise, 4.0 counter-clockwise
  kElementOne = 3,          // 1.0
  kElementBlockNumber = 4,  // N
  kElementToolRadius = 5,
  kElementToolOrientation = 6,  // lathe heads
  kElementFeedCommand = 9,
  kElementSpeed = 10,
  kElementEnd1 = 11,  // end in the first, second and third mapped slots
  kElementEnd2 = 12,
  kElementEnd3 = 13,
  kElementCentre1 = 20,
  kElementCentre2 = 21,
  kElementStart1 = 23,
  kElementStart2 = 24,
  kElementStart3 = 25,
  kElementLineIndex = 30,  // line number - 1
};

// Motion codes of a motion block.
inline constexpr int32_t kMotionCodeMarker = 78;
inline constexpr int32_t kMotionCodeNoPosition = 999;

struct MotionBlock {
  int32_t sequence;      // the channel's queued-element count when queued
  int32_t elementCount;  // 2 line or marker, 4 arc
  int32_t elementType;   // 2 line or marker, 3 clockwise, 4 counter-clockwise
  int32_t eventCode;     // 195122 CNC, 195123 drilling and lathe
  double elements[kMotionBlockElements];
  int32_t lineOffset;  // file offset of the block's line
  int32_t lineIndex;   // line number - 1
  int32_t streamFlag;
  int32_t streamBlockNumber;
  int32_t streamCode;
  int32_t streamKey;
  int32_t blockNumber;  // N, truncated
  int32_t lastMCode;
  int32_t lastGCode;
  int32_t motionCode;  // feed-command flag for a line, 2, 3 arcs, 78 marker, 0 not announced
  char programName[128];
  char streamName[16];
  double elementLength;
  int16_t streamValue;  // CNC form only
  // CNC replay notices: the label the block defines (flag 1), with the block's N.
  int32_t labelFlag;
  int32_t labelNumber;
  char labelText[kMotionBlockLabelChars];
};
