#pragma once
// The bits of a motion block's six flag words (RtMotionBlock::flags[0..5]), its flag dword and
// its axis entries' flags, one name per bit, shared by the motion command, the planner and the
// motion levels. Where two routines give one bit two meanings, each meaning has its name and
// both say so. The first word's bits named in RtBlockFlag1 (rt_records.h) keep those names.
#include <cstdint>

// ---- flags[0]: first flag word ----
// Bit 0 kRtBlockProfileValid, 2 kRtBlockStopRequested, 5 kRtBlockStoppedByHandle,
// 6 kRtBlockStopCondition, 8 kRtBlockAtEnd, 10 kRtBlockLast, 14 kRtBlockPlanned,
// 15 kRtBlockStarted: see RtBlockFlag1.
inline constexpr uint16_t kRtBlock1QueuedWithOptions = 1u << 1;
inline constexpr uint16_t kRtBlock1Distances = 1u << 3;  // the entries' values are distances
inline constexpr uint16_t kRtBlock1Homing = 1u << 4;     // a homing search
// Bit 5 is kRtBlockStoppedByHandle; the servo level calls it kRtBlockHeld. Completion counts a
// block that ends with it set and no end outputs as nothing.
inline constexpr uint16_t kRtBlockHeld = 1u << 5;
inline constexpr uint16_t kRtBlock1CountsNothing = 1u << 5;
inline constexpr uint16_t kRtBlock1NotAutomatic = 1u << 6;  // the command's meaning of
                                                            // kRtBlockStopCondition's bit
inline constexpr uint16_t kRtBlock1StartSync = 1u << 7;     // the start waits for its partners
                                                            // (also a moved end-output request)
inline constexpr uint16_t kRtBlockNotInPosition = 1u << 9;  // set by the servo level
inline constexpr uint16_t kRtBlockSettling = 1u << 11;
inline constexpr uint16_t kRtBlock1JunctionComputed = 1u << 12;
inline constexpr uint16_t kRtBlock1BlendsIntoNext = 1u << 13;  // hands over to the next block
                                                               // within a cycle

// ---- flags[1]: second flag word ----
inline constexpr uint16_t kRtBlock2InterpolatedVirtual = 1u << 0;
inline constexpr uint16_t kRtBlock2Anticollision = 1u << 1;  // an axis has a collision partner
inline constexpr uint16_t kRtBlock2BrakingToEnd = 1u << 2;   // level 11: braking toward the end
// Bit 3: cleared, the planner plans the speed again.
inline constexpr uint16_t kRtBlock2Replan = 1u << 3;
inline constexpr uint16_t kRtBlock2SettlingBegun = 1u << 4;
inline constexpr uint16_t kRtBlock2Pulse = 1u << 5;            // a pulse axis moves in the block
inline constexpr uint16_t kRtBlock2TableSpeed = 1u << 6;       // speed limited by a point table
inline constexpr uint16_t kRtBlock2ConstantToBrake = 1u << 7;  // constant speed up to braking
// Bit 8 is level 11's "margin in force"; a block that waits (nothing may be queued behind it)
// has kRtPlanWaiting in its planState instead.
inline constexpr uint16_t kRtBlock2MarginInForce = 1u << 8;
inline constexpr uint16_t kRtBlock2LevelWaiting = 1u << 9;       // waits for its task level
inline constexpr uint16_t kRtBlock2LevelFinished = 1u << 10;     // its task level is done
inline constexpr uint16_t kRtBlock2HeldAtMargin = 1u << 11;      // level 11: creeping at its margin
inline constexpr uint16_t kRtBlock2PastBrakingPoint = 1u << 12;  // not planned again
// Bit 13: cleared when a condition block is planned; block services read it as the
// deceleration fixed by a point table.
inline constexpr uint16_t kRtBlock2ConditionPlan = 1u << 13;
inline constexpr uint16_t kRtBlock2DecelerationFixed = 1u << 13;
// The block's completion is already posted (level 10 or 6 ended it): level 11 posts none.
inline constexpr uint16_t kRtBlock2CompletionPosted = 1u << 14;
inline constexpr uint16_t kRtBlock2PlannedAtHandOver = 1u << 15;

// ---- flags[2]: third flag word ----
inline constexpr uint16_t kRtBlock3ReferenceCondition = 1u << 0;  // with bit 13: the reference test
inline constexpr uint16_t kRtBlock3FirstOfGroup = 1u << 1;  // the first block of a curve group
inline constexpr uint16_t kRtBlock3CurveClosing = 1u << 2;  // the curve request closes the group
inline constexpr uint16_t kRtBlock3WaitLookAhead = 1u << 3;
inline constexpr uint16_t kRtBlock3CurveWanted = 1u << 4;
inline constexpr uint16_t kRtBlock3CurveBlock = 1u << 5;     // a curve was already requested
inline constexpr uint16_t kRtBlock3ConditionPlan = 1u << 6;  // planned as a condition block
// Bit 7: driven by a point table; a zero-override hold's mark, cleared when the hold ends;
// for level 10, a probe stop that set the handle's deceleration override.
inline constexpr uint16_t kRtBlock3TableDriven = 1u << 7;
inline constexpr uint16_t kRtBlock3OverrideHeld = 1u << 7;
inline constexpr uint16_t kRtBlock3DecelerationOverride = 1u << 7;
inline constexpr uint16_t kRtBlock3ParameterOverlap = 1u << 10;
inline constexpr uint16_t kRtBlock3CornerOverlap = 1u << 11;
inline constexpr uint16_t kRtBlock3ConditionMove = 1u << 12;  // the block waits for a condition
// Bit 13: the planner's "counted on its reference axis" (also the second reference-condition
// bit); level 11 reads it as waiting for the start trigger.
inline constexpr uint16_t kRtBlock3ReferenceSeen = 1u << 13;
inline constexpr uint16_t kRtBlock3WaitTrigger = 1u << 13;
// Bit 14: level 10 gave a flying start its length; the distribution rebases the axes at the
// start and clears it.
inline constexpr uint16_t kRtBlock3Rebase = 1u << 14;
inline constexpr uint16_t kRtBlockFlyingStart = 1u << 15;  // the servo level's flying start
inline constexpr uint16_t kRtBlock3ReferenceConditions =
    kRtBlock3ReferenceCondition | kRtBlock3ReferenceSeen;
inline constexpr uint16_t kRtBlock3OverlapKind = kRtBlock3ParameterOverlap | kRtBlock3CornerOverlap;
inline constexpr uint16_t kRtBlock3CurveBits = kRtBlock3WaitLookAhead | kRtBlock3CurveWanted;

// ---- flags[3]: fourth flag word ----
inline constexpr uint16_t kRtBlock4ConditionOption0 = 1u << 0;  // level 10: a probe start
inline constexpr uint16_t kRtBlock4ConditionOption1 = 1u << 1;  // level 10: a start input
inline constexpr uint16_t kRtBlock4ConditionOption2 = 1u << 2;
inline constexpr uint16_t kRtBlock4EndsWithPrevious = 1u << 3;  // freed with the block before it
inline constexpr uint16_t kRtBlock4WaitBeforeStart = 1u << 4;
inline constexpr uint16_t kRtBlock4ClosesHandle = 1u << 5;  // its end closes the handle
inline constexpr uint16_t kRtBlock4Transparent = 1u << 6;   // moves nothing (output-only)
// Bit 7: with bit 6 a jog-like block, which ends as done when stopped; for the block end an
// output-only block whose written output ends it as stopped.
inline constexpr uint16_t kRtBlock4JogLike = 1u << 7;
inline constexpr uint16_t kRtBlock4OutputStops = 1u << 7;
inline constexpr uint16_t kRtBlock4NoOutput = 1u << 8;  // no command output (level 6)
// Bit 9: a reference block for the command and the planner; the output of an output-only block
// waits for the trigger for block services.
inline constexpr uint16_t kRtBlock4Reference = 1u << 9;
inline constexpr uint16_t kRtBlock4OutputWaitsTrigger = 1u << 9;
// Bit 10: the output of an output-only block is written; level 10's "jog condition met".
inline constexpr uint16_t kRtBlock4OutputWritten = 1u << 10;
inline constexpr uint16_t kRtBlock4JogMet = 1u << 10;
// Bit 11: the planner's pending end-output request; a stopped block's wait at its end for
// level 11 and completion.
inline constexpr uint16_t kRtBlock4EndOutputRequest = 1u << 11;
inline constexpr uint16_t kRtBlock4StopWaitAtEnd = 1u << 11;
inline constexpr uint16_t kRtBlock4PlannedAtStart = 1u << 12;
inline constexpr uint16_t kRtBlock4NoProbe = 1u << 13;  // level 10: no axis of it has a probe
// Bit 14: set by the command on a block of the direct entry; the planner and the block end read
// it as a persistent block (never last, does not end at rest); completion frees it as cycle
// start's return move.
inline constexpr uint16_t kRtBlock4DirectEntry = 1u << 14;
inline constexpr uint16_t kRtBlock4Persistent = 1u << 14;
inline constexpr uint16_t kRtBlock4FixedOutputSet = 1u << 15;  // level 10: the fixed output is on

// ---- flags[4]: fifth flag word ----
// The homing mode: bits 0, 1, 2 and 5. Level 10 reads bit 0 of a homing block as "pressed
// against its stop" and bit 5 of a probe block as "the probe latches on the first input".
inline constexpr uint16_t kRtBlock5HomingMode1 = 1u << 0;
inline constexpr uint16_t kRtBlock5PressMet = 1u << 0;
inline constexpr uint16_t kRtBlock5HomingMode2 = 1u << 1;
inline constexpr uint16_t kRtBlock5HomingPreset = 1u << 2;  // mode 4: preset, no marker
// Bit 3: accelerating for the planner; the output writer's pulse enable.
inline constexpr uint16_t kRtBlock5Accelerating = 1u << 3;
inline constexpr uint16_t kRtBlockFlag5PulseEnable = 1u << 3;
inline constexpr uint16_t kRtBlock5Decelerating = 1u << 4;
// Bit 5: homing mode bit 5, no reversal at the switch (a probe latch for the homing level).
inline constexpr uint16_t kRtBlock5NoReversal = 1u << 5;
inline constexpr uint16_t kRtBlock5ProbeFirstInput = 1u << 5;
inline constexpr uint16_t kRtBlock5Rejected = 1u << 6;  // the speed plan was refused
inline constexpr uint16_t kRtBlock5NoShape = 1u << 7;   // no transition shape this cycle
inline constexpr uint16_t kRtBlock5FirstPlanMade = 1u << 8;
inline constexpr uint16_t kRtBlock5Replanned = 1u << 9;
inline constexpr uint16_t kRtBlock5PlannedInPass = 1u << 10;
inline constexpr uint16_t kRtBlock5Codes26And27 = 1u << 11;
// Bits 12-14: level 10's retarget of a probe move (codes 26 and 27); the block end reports bit
// 12 as the first probe outcome and bit 14 as the second.
inline constexpr uint16_t kRtBlock5Retargeted = 1u << 12;
inline constexpr uint16_t kRtBlock5RetargetRunning = 1u << 13;
inline constexpr uint16_t kRtBlock5NoRoom = 1u << 14;  // the stop distance did not fit
inline constexpr uint16_t kRtBlock5HomingMode =
    kRtBlock5HomingMode1 | kRtBlock5HomingMode2 | kRtBlock5HomingPreset | kRtBlock5NoReversal;

// ---- flags[5]: sixth flag word ----
inline constexpr uint16_t kRtBlock6AccelerationJerk = 1u << 0;  // the jerk-limited shape
inline constexpr uint16_t kRtBlock6DecelerationJerk = 1u << 1;
inline constexpr uint16_t kRtBlock6AccelerationSine = 1u << 2;
inline constexpr uint16_t kRtBlock6DecelerationSine = 1u << 3;
inline constexpr uint16_t kRtBlock6AccelerationAuto = 1u << 4;  // a jerk ramp with automatic rates
inline constexpr uint16_t kRtBlock6DecelerationAuto = 1u << 5;
inline constexpr uint16_t kRtBlock6RampBits = 0xF;            // the shape bits (0-3)
inline constexpr uint16_t kRtBlock6AllRampBits = 0x3F;        // with the automatic bits (4, 5)
inline constexpr uint16_t kRtBlock6AccelerationShape = 0x15;  // bits 0, 2, 4
inline constexpr uint16_t kRtBlock6DecelerationShape = 0x2A;  // bits 1, 3, 5
// Bit 6: the command's incremental option; for the servo level a limit switch holds the block.
inline constexpr uint16_t kRtBlock6Incremental = 1u << 6;
inline constexpr uint16_t kRtBlockStopOnLimit = 1u << 6;
inline constexpr uint16_t kRtBlock6Held = 1u << 7;
// Bit 8: the command's "a drive runs with boost"; level 11's axis claim pending (the claim
// clears it).
inline constexpr uint16_t kRtBlock6Boost = 1u << 8;
inline constexpr uint16_t kRtBlock6ClaimPending = 1u << 8;
inline constexpr uint16_t kRtBlock6MovementReadyPending = 1u << 10;
inline constexpr uint16_t kRtBlock6MovementReady = 1u << 11;
inline constexpr uint16_t kRtBlock6ErrorStop = 1u << 12;  // rest within one cycle
// Bit 14: the command's code 28; level 11's stop-distance watch.
inline constexpr uint16_t kRtBlock6Code28 = 1u << 14;
inline constexpr uint16_t kRtBlock6StopDistanceWatch = 1u << 14;
inline constexpr uint16_t kRtBlock6StopDistanceReached = 1u << 15;

// ---- blockKind ----
inline constexpr uint8_t kRtBlockKindVirtualMove = 1u << 7;  // an interpolated virtual move

// ---- conditionFlags (level 10 names the other bits of its own conditions) ----
inline constexpr uint16_t kRtConditionPress = 1u << 7;  // axis pressed against a stop

// ---- optionWord ----
inline constexpr uint16_t kRtBlockLagMarker = 1u << 2;  // a step residue is left

// ---- flagDword ----
inline constexpr uint32_t kRtBlockDwordMachineFrame = 1u << 0;  // reference in the machine frame

// ---- RtBlockAxisEntry::flags ----
inline constexpr uint32_t kRtEntryVirtualPhysical = 1u << 0;  // the physical axis of a virtual axis
inline constexpr uint32_t kRtEntryThirdJoint = 1u << 12;      // third joint of a virtual move
// An interpolated virtual move's joint entries (bit 0 marks a coordinate of its pair).
inline constexpr uint32_t kRtEntryPairHasThird = 1u << 1;  // the pair's third joint moves too
inline constexpr uint32_t kRtEntryElbow = 1u << 2;         // the elbow option of the pair
inline constexpr uint32_t kRtEntryFirstPair = 1u << 4;
inline constexpr uint32_t kRtEntrySecondPair = 1u << 5;
inline constexpr uint32_t kRtEntryArmLinear = 1u << 6;       // kind bit 2: linear second link
inline constexpr uint32_t kRtEntryArmCarriage = 1u << 7;     // kind bit 3: on a carriage
inline constexpr uint32_t kRtEntrySecondNegative = 1u << 8;  // j2 was negative at the start
inline constexpr uint32_t kRtEntryArmCrank = 1u << 9;        // kind bit 4: the crank
inline constexpr uint32_t kRtEntryTransformed = 1u << 10;    // its first transform has run
inline constexpr uint32_t kRtEntryThirdAppended = 1u << 13;  // the third joint keeps the tool
inline constexpr uint32_t kRtEntryCrankReverse = 1u << 14;
inline constexpr uint32_t kRtEntryCommitted = 1u << 20;  // block services took the entry once
