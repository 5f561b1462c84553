#pragma once
// Virtual-axis pairs as the levels and the queries see them: the pair's forward transform
// from its joints' positions, and the geometry query of -23 (the arm's five points).
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_kinematics.h"

// Kind bits of a pair (the composite's kind word).
inline constexpr uint32_t kRtPairTwoRotary = 0x1;
inline constexpr uint32_t kRtPairCoupled = 0x2;  // the second joint carries ratio x j1
inline constexpr uint32_t kRtPairRotaryLinear = 0x4;
inline constexpr uint32_t kRtPairOnCarriage = 0x8;
inline constexpr uint32_t kRtPairCrank = 0x10;
// Composite flags of a virtual axis.
inline constexpr uint32_t kRtCompositeAbscissa = 0x2;
inline constexpr uint32_t kRtCompositeOrdinate = 0x4;
inline constexpr uint32_t kRtCompositeFourthOnX = 0x10;  // the fourth joint is not added to y

// The arm kind and lengths of the pair of virtual axis v.
RtPairArms RtPairArmsOf(const RtCoreDescriptor& core, const RtAxis& v);

// The pair's position (abscissa, ordinate; counts, before the virtual axes' offsets) from
// positions of its physical axes by slot (raw counts; slots without an axis are not read).
// Each joint is taken less its kinematic offset (the third offset float).
RtPairPosition RtVirtualAxisPosition(const RtCoreDescriptor& core, const RtAxis& v,
                                     const int64_t (&positions)[4]);

// The orientation of the pair's arm at joints j1 and j2 (counts, less their shifts).
double RtPairOrientation(const RtAxis& v, double j1, double j2);

// -23: the five points of the arm of the pair the two named virtual axes form.
void RtCommandVirtualAxesPositions(RtCommand& command);
