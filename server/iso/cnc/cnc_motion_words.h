#pragma once
// What the CNC motion executor keeps of a head beside the head area, and the words its callers
// share with it: the step results, the registers it writes per node. The macros, the stream
// channel, the program load and the channel end read and reset these words without running a
// motion. Callers hold ExecutiveLock.
#include <cstdint>

inline constexpr uint8_t kAxisPresentRegister = 99;
inline constexpr uint8_t kAxisOffsetRegister = 9;
inline constexpr uint8_t kVirtualToolRegister = 110;
inline constexpr uint8_t kVirtualArmRegister = 111;  // 111-113: arm 1-3

inline constexpr int16_t kStepDone = 0;
inline constexpr int16_t kStepWait = -999;
inline constexpr int16_t kStepError = -112;

// What the executor keeps of a head that the head area does not hold yet: the path mode and
// register words, the offsets written as register 9, the virtual pair and the path lengths of
// the head's channel. Index = head number 0-31; cleared by ClearCncMotionWords.
struct CncMotionWords {
  int16_t registersSent;
  int16_t pathModeActive;
  int16_t rapidPending;
  int16_t pathModeInhibit;  // the head's AbbinaNonContinuo
  int16_t planeCoupling;    // both plane axes go out with every plane move
  int16_t virtualPair;
  int16_t lengthCompensation;
  int16_t pathSpeedSet;
  int16_t pathFactorSet;
  double pathParameter;
  double pathSpeed;
  double pathFactor;
  double originOffset[9];
  double originShift[9];
  double axisOffset[9];
  double toolLength;
  double armLength[3];
  double totalPathLength;
  // The tangential axis (switched on by the head area's tangentialAxisEnabled).
  int16_t tangentialArmed;
  int16_t tangentialAxis;  // axis number 1-9
  int16_t previousAngleValid;
  double tangentialOffset;  // degrees
  double previousAngle;     // degrees
  // The client's process parameters of a stream-fed channel, and its end approach.
  double speedCap;         // mm/min, 0 none
  double speedPercentage;  // 0: unchanged
  int16_t capInhibit;
  double endApproachDistance;  // mm
  double endApproachSpeed;     // program units per minute
  int16_t endApproachRequested;
  int16_t endApproachPhase;  // 0, then 1 between the two moves
  int16_t endApproachSent;
  double savedElementLength;
  double blockPathLength;        // of the channel
  double accumulatedPathLength;  // of the channel
};
CncMotionWords* GetCncMotionWords(int16_t head);  // null outside 0-31
void ClearCncMotionWords(int16_t head);
// The path mode and the tangential axis a killed or broken-off program left: a new program
// starts without them (its offsets stay, as the head's origin state does).
void ClearCncMotionModes(int16_t head);
