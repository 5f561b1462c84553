#pragma once
// The lathe profile cycle's record: one roughing cycle of a head, from its G64 block (the
// finished profile named by two N numbers, the depth of cut, the allowances) over the stock
// blocks up to G80, which computes the roughing passes the head then runs element by element.
//
//   state 0 ── G64 finds its start label ──► 1 profile read
//   1 ── first stock block ──► 2 stock points ── G80 ──► 3 passes computed, run or skipped
//   3 ── last element run or skipped ──► 0          (any fault: buffer freed, state 0)
//
// The head area's profileBuffer owns the record (AllocateBlock, zeroed, freed under
// AllocatorLock by the cycle, a new G64 or the end of the head's run). Every array is fixed:
// nothing is written beyond a capacity, and the computation allocates nothing.
//
// Plane coordinates are (first, second) of the head's working plane as the snapshot took it
// at G64; program units, X as a radius.
#include <cstdint>

#include "server/config/head_preparation_state.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/block/plane_geometry.h"

struct LathePreparedBlockRing;

inline constexpr int kProfileStockPoints = 32;
inline constexpr int kProfileElements = 50;
inline constexpr int kProfileGeneratedElements = 2000;
inline constexpr int kProfileRingEntries = 2048;
inline constexpr int kProfileAxes = 9;

enum class ProfileCycleState : int16_t {
  None = 0,
  ProfileRead = 1,
  CollectingStock = 2,
  Computed = 3,
};

enum class ProfileMode : int16_t {
  P = 0,  // passes parallel to the first plane axis, stepping along the second
  R = 1,  // passes parallel to the second plane axis, stepping along the first
};

// What the head's geometry was at G64: the profile blocks are prepared against it, so that
// reading ahead leaves the head's own modal state and positions alone.
struct ProfileSnapshot {
  int16_t planeAxis[3];              // axis index 0-8 of the first, second, third plane place
  HeadPreparationState preparation;  // modes, scales, transform, arc-centre reference
  int16_t mirror[3];                 // axes X, Y, Z (G54-G59)
  int16_t inchMode;
  double current[kProfileAxes];   // value of each axis after the last profile block
  double previous[kProfileAxes];  // before it
};

// Subtypes of the graphics events of a cycle.
inline constexpr int16_t kProfileEventFirstElement = 21;
inline constexpr int16_t kProfileEventElement = 22;
inline constexpr int16_t kProfileEventFirstPoint = 31;
inline constexpr int16_t kProfileEventPoint = 32;

struct ProfileCycleBuffer {
  int16_t mode;            // ProfileMode (R wins when both are given)
  double firstAllowance;   // -I of the G64 block
  double secondAllowance;  // -K
  double offsetDistance;   // the profile moved by this, positive to the left of travel
  double firstShift;       // added to every programmed first-plane coordinate
  double secondShift;
  double depthP;  // current depths of cut
  double depthR;
  double pointDepthP[kProfileStockPoints];  // the depth in force at each stock point
  double pointDepthR[kProfileStockPoints];
  int16_t stockCount;
  PlanePoint stock[kProfileStockPoints];
  int16_t profileCount;
  MotionElement profile[kProfileElements];  // element 0 ends at the profile's start point
  int16_t generatedIndex;                   // next element to run
  int16_t generatedCount;
  MotionElement generated[kProfileGeneratedElements];
  LathePreparedBlockRing* ring;  // the profile ring while the profile is read
  double lastPlaneEnd[2];        // end of the last prepared profile block
  PlanePoint startPoint;         // the head's position in the plane at G64: the first rapid's start
  ProfileSnapshot snapshot;
  double lastValue[kProfileAxes];  // the profile elements' chain of start values
  double valueBefore[kProfileAxes];
  int16_t savedFlags[3];    // continuous path, its inhibit, rapid: when the first element ran
  int16_t runStarted;       // the first visit of the list set the path flags
  int16_t firstDirection;   // +1 or -1
  int16_t secondDirection;  // +1 or -1
  // The first depth of cut of the cycle's mode that was 0 or below, with its block's line:
  // such a cycle is refused at G80 before any element.
  int16_t badDepth;
  int32_t badDepthLine;
  char badDepthText[128];
  // A corner arc the full profile ring could not take (183): the profile is refused.
  int16_t ringFull;
};

// The head's buffer, or null (head outside 0-31, or no cycle).
ProfileCycleBuffer* ProfileBufferOf(int16_t head);
// A new zeroed buffer for the head, the previous one freed; state 1.
ProfileCycleBuffer* NewProfileCycleBuffer(int16_t head);
// Frees the head's buffer and its profile ring (when still held) and sets the state to 0.
void FreeProfileCycleTornio(int16_t head);
