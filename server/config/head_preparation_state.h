#pragma once
// What the block preparation of a head keeps from block to block: the tool radius and its
// wear correction, the coordinate transform, presets, scales, the distance, arc-centre and
// polar modes, the arc-centre reference and the remembered axis words. Part of HeadArea
// (zero at a clear); the CNC modal defaults reset it (cosine 1).
#include <cstdint>

inline constexpr int kPreparationAxes = 9;  // X Y Z A B C U V W

struct HeadPreparationState {
  double toolRadius;          // unsigned on CNC heads
  double compensationRadius;  // CNC: + tool radius at G41, - at G42
  int16_t pendingRadiusFlag;  // G49 given; the next G41/G42 takes pendingRadius
  double pendingRadius;
  // Wear correction of the running channel (the executive writes them from a client).
  int16_t wearSwitch;
  double wear;
  double wearPercent;    // K
  double wearReference;  // c, absolute value
  double wearCurrent;    // d, absolute value
  // G50/G51.
  int16_t transformFlag;
  double rotationAngle;  // degrees
  double rotationCos;
  double rotationSin;
  double translation[3];  // abscissa, ordinate, tool axis
  double preShift[2];     // from A and B
  // G52/G92.
  int16_t presetFlag;
  double presetOffset[kPreparationAxes];
  double presetZero[kPreparationAxes];  // where the positions G52/G92 set to 0 stood, summed
  // G60/G61.
  int16_t scaleEnable[kPreparationAxes];
  double scaleFactor[kPreparationAxes];
  int16_t arcCentreIncremental;  // G62 mode 2
  int16_t incremental;           // G91
  int16_t polar;                 // G76
  double polarRadius;
  double polarAngle;             // degrees
  double arcCentreReference[3];  // X, Y, Z
  // The last X..W words: value, given flag, incremental mark (an O word clears them).
  double rememberedValue[kPreparationAxes];
  int16_t rememberedFlag[kPreparationAxes];
  int16_t rememberedMark[kPreparationAxes];
  int16_t compensationStartPending;  // the first join after G41/G42 is still to come
  int16_t compensationReRead;        // an approach line was put before a read-ahead block
  int16_t compensationFailed;        // an element the tool cannot follow ended the run
  int16_t restartWriteFailed;        // a failed restart-block write logged once per run
  // A stream channel's start sets it: the element after an approach line carries the
  // channel's engage values (InitBlockPrepRecord).
  int16_t stampInsertedElement;
  // Drilling heads: per-axis G90/G91, the tool offsets in effect (two per axis) and the tool
  // length, and the workpiece placement the hole measurement fits.
  int16_t axisIncremental[kPreparationAxes];
  double toolOffset[kPreparationAxes][2];
  double toolLength;
  int16_t placementRotation;  // 1: rotate by placementAngle (degrees), then translate
  double placementAngle;
  double placementTranslation[2];
  int16_t placementScaling;  // 1: x' = percent x 0.01 x (x - reference)
  double placementReference[2];
  double placementPercent[2];
  double placementCentre[2];       // the fit's reference point
  double placementScaleCentre[2];  // the points the scale leaves in place
};
