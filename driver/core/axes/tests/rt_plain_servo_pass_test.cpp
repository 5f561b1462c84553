// The plain pass of the position loop against the full one: from the same state, every
// record the loop touches (axis, position record, block, handle, output image) and the
// outcome must come out byte for byte the same, over seeded random states of plain axes and
// of axes the plain pass leaves to the full one.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_points.h"
#include "driver/tests/fakes/kernel_scope.h"

namespace {

// Runs the same axis state through the servo code twice, with the plain pass switched on and then
// off, and compares the records as raw bytes. Randomise fills the fixture's records, the test
// copies them, runs once, puts the copies back and runs again. The first test calls the position
// loop directly; the second goes through the level's servo task, after RandomiseServoWords, and
// also has to restore the configuration and state flags that live in the core.
template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// The axis, position, block, handle and image records belong to the fixture and point at one
// another. They are restored in place, so pointer fields hold the same addresses in both runs and
// can be compared as bytes.
class PlainServoPass : public ::testing::Test {
 protected:
  PlainServoPass() {
    RtCreateParams params;
    params.imageSize = 1;
    params.periodUs = 1000;
    params.tscMhz = 2000;
    params.digitalModules = 2;
    params.digitalInputs = 4;
    params.digitalOutputs = 4;
    // A gtest constructor cannot use ASSERT, so the result is kept in created_ and each test
    // checks it first. The callback moves the fake clock on by 2 ms whenever it is called.
    created_ = RtCreateCore(params, [this] { kernel_.Clock().AdvanceMs(2); }).status ==
               RtCreateStatus::kOk;
    if (created_) RtCoreRoot()->state->flags |= kRtFullCycle;
    for (uint8_t& byte : inputs_) targets_.push_back(RtBitByteTarget(&byte));
  }
  ~PlainServoPass() override {
    // The switch is not part of the fixture and the tests end with it off, so it is turned on
    // again for whatever runs next.
    RtPlainServoPass(true);
    RtDestroyCore();
  }

  // A random state; plain says whether it may take the plain pass at all.
  void Randomise(std::mt19937& random, bool plain) {
    // The helpers draw from one seeded generator, so one more draw anywhere shifts the states that
    // follow and the counts checked at the end of the tests. value(2) gives -2 to 2, both ends
    // included.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto chance = [&](int percent) { return pick(100) < percent; };
    const auto value = [&](int range) { return pick(2 * range + 1) - range; };
    // Start from default records: many flag words below are only ORed into, and would otherwise
    // gather bits from earlier rounds.
    axis_ = RtAxis{};
    p_ = RtAxisPosition{};
    block_ = RtMotionBlock{};
    handle_ = RtMotionHandle{};
    image_.fill(0);
    for (uint8_t& byte : inputs_) byte = static_cast<uint8_t>(random());
    timing_ = RtTimingRecord{};
    timing_.subCycles = 1;
    timing_.subCycleIndex = 1;

    axis_.position = &p_;
    p_.axis = &axis_;
    // An axis may have no timing record at all, so a fifth of the states go without one.
    axis_.timing = chance(20) ? nullptr : &timing_;
    static constexpr uint16_t kTypes[] = {0, 10, 20, 30, 61};
    axis_.command.type = kTypes[pick(5)];
    axis_.command.channel = 1;
    axis_.command.block1 = image_.data();
    axis_.scale = 1.0;
    axis_.stateFlags = static_cast<uint16_t>((1u << 3) | (chance(80) ? kRtStateMotion : 0) |
                                             (chance(50) ? 0x2 : 0));
    axis_.modeA = chance(30) ? kRtModeANoIntegralLag : 0;
    axis_.modeB =
        (chance(70) ? kRtModeBSoftLimits : 0) | (chance(30) ? kRtModeBLimitHoldsBlock : 0);
    axis_.markerFlags = chance(5) ? kRtMarkerSpacingError : 0;
    axis_.handshakeFlags = chance(5) ? kRtHandshakeDriveFault : 0;
    axis_.backlash = value(2) * 5;
    axis_.offsets[0] = static_cast<float>(value(50));
    axis_.offsets[1] = static_cast<float>(value(50));
    // The upper limit falls in 1000 to 9000 and the lower in -9000 to -1000, so they never cross,
    // while set-points reach 100000 either way and land on both sides of them.
    axis_.upperLimit = 5000 + value(4000);
    axis_.lowerLimit = -5000 + value(4000);
    axis_.driveOkTimeout = pick(3);
    axis_.outputOffset = value(20);
    // Picks one bit of one of the four random input bytes. The early return leaves the switch as
    // the caller set it, which is why the loop below marks it unused first.
    const auto bind = [&](RtSwitch& s) {
      if (chance(20)) return;
      s = RtSwitch{targets_[pick(static_cast<int>(targets_.size()))],
                   static_cast<uint8_t>(1u << pick(8)), static_cast<uint8_t>(pick(2))};
    };
    for (RtSwitch* s :
         {&axis_.positiveOvertravel, &axis_.negativeOvertravel, &axis_.driveOkSwitch}) {
      *s = RtSwitch{0, 0, kRtSwitchUnused};
      bind(*s);
    }
    // A fifth of the axes have no block, and a fifth of the blocks have no handle, so both null
    // pointers are met.
    if (chance(80)) {
      axis_.interpolationBlock = &block_;
      block_.flags[0] = static_cast<uint16_t>((chance(30) ? kRtBlockSettling : 0) |
                                              (chance(10) ? kRtBlockHeld : 0));
      block_.flags[2] = chance(20) ? kRtBlockFlyingStart : 0;
      block_.flags[5] = chance(20) ? kRtBlockStopOnLimit : 0;
      block_.positioningCountdown = static_cast<uint16_t>(pick(3));
      block_.handle = chance(80) ? &handle_ : nullptr;
      handle_.flagsA = chance(50) ? (1u << 7) : 0;
      handle_.cycleSpeedFactor = static_cast<float>(pick(11)) / 10.0f;
    }

    // Zero is forced in a fifth of the states; drawn from -2000 to 2000 alone it would come up
    // about once in 4001.
    p_.step = chance(20) ? 0 : value(2000);
    p_.lastStep = chance(20) ? 0 : value(2000);
    p_.setPoint = value(100000);
    // Each older position is drawn around the next newer one, so the differences between
    // neighbours stay within 2000 although the set-point ranges over 100000 either way.
    p_.actualCopy = p_.setPoint + value(3000);
    p_.history1 = p_.actualCopy + value(2000);
    p_.history2 = p_.history1 + value(2000);
    axis_.commandedPosition = p_.setPoint + value(3000);
    for (int h = 0; h < 5; ++h) p_.followingErrors[h] = value(3000);
    static constexpr uint16_t kOptions[] = {kRtLoopDerivative, kRtLoopHistoryDerivative,
                                            kRtLoopIntegral, kRtLoopIntegrateMoving,
                                            kRtLoopFixedOutput};
    for (uint16_t bit : kOptions) {
      if (chance(bit == kRtLoopFixedOutput ? 10 : 50)) p_.optionFlags |= bit;
    }
    static constexpr uint32_t kSupervision[] = {kRtSuperviseDriveReady, kRtSuperviseSpeedWindow,
                                                kRtSuperviseFollowing, kRtSuperviseGroupWindow,
                                                kRtSuperviseSaturation};
    // Five independent bits give 32 combinations, each met about 125 times in 4000 rounds.
    for (uint32_t bit : kSupervision) {
      if (chance(50)) p_.modeWord |= bit;
    }
    p_.positionFlags = chance(50) ? kRtPositionSlow : 0;
    p_.fixedOutput = value(500);
    p_.proportionalGain = static_cast<float>(pick(40)) / 8.0f;
    p_.kd = static_cast<float>(value(20)) / 4.0f;
    p_.kd2 = static_cast<float>(value(20)) / 8.0f;
    p_.ki = static_cast<float>(pick(10)) / 64.0f;
    // A factor with no exact binary form makes rounding visible: since the bytes are compared, the
    // two passes must agree to the last bit of each stored floating-point value.
    p_.integrator = value(3000) * 0.37;
    p_.integralLimit = static_cast<float>(pick(5000));
    p_.integralBias = static_cast<float>(value(4)) * 0.25f;
    p_.velocityFeedForward = static_cast<float>(pick(9)) / 8.0f;
    p_.accelerationFeedForward = static_cast<float>(pick(9)) / 16.0f;
    p_.ks = static_cast<float>(pick(30));
    p_.delayCompensation = static_cast<float>(pick(4)) * 0.4f;
    p_.errorDeadBand = static_cast<float>(pick(4));
    // The added 1 keeps the scale between 0.1 and 4.0, never 0.
    p_.outputScale = static_cast<float>(pick(40) + 1) / 10.0f;
    p_.maximumOutput = 20000 + pick(40000);
    p_.outputLimit = static_cast<uint16_t>(pick(30000));
    p_.saturationCycles = static_cast<uint16_t>(pick(3));
    // Drawn from the same 0 to 2 as the cycle count above, so the counter starts below, at and
    // beyond it.
    p_.saturationCounter = static_cast<uint16_t>(pick(3));
    for (int w = 0; w < 3; ++w) p_.errorWindows[w] = pick(4);
    p_.lagFactor = static_cast<float>(pick(4)) / 1000.0f;
    // Zero stands for no group window, so it gets its own share; the other values run from 1 to
    // 3000.
    p_.groupErrorWindow = chance(30) ? 0.0f : static_cast<float>(pick(3000) + 1);
    p_.faultDebounce = pick(60);
    p_.previousError = static_cast<float>(value(300));
    p_.previousDerivative = static_cast<float>(value(300));

    // One feature outside the plain pass is added to the state. The results must still match,
    // which shows that the plain pass hands such an axis over instead of running it wrongly.
    if (!plain) {
      switch (pick(5)) {
        case 0:
          axis_.stateFlags |= 1u << 13;  // homing
          break;
        case 1:
          timing_.subCycles = 4;
          // Attached again because the draw above may have left the pointer null, and the four
          // sub-cycles would then go unseen.
          axis_.timing = &timing_;
          break;
        case 2:
          p_.optionFlags |= kRtLoopOpenLimit;
          break;
        case 3:
          p_.optionFlags |= kRtLoopShapeError;
          break;
        default:
          axis_.startFlags |= kRtStartResync;
          break;
      }
    }
  }

  // Run fills outcome and leaves config empty; RunLevel fills config and leaves outcome at its
  // default. Compare only what the chosen runner fills.
  struct Result {
    RtLoopOutcome outcome;
    std::vector<uint8_t> axis, position, block, handle, image, config;
  };
  Result Run(bool plainPass) {
    RtPlainServoPass(plainPass);
    Result r;
    r.outcome = RtAxisPositionLoop(*RtCoreRoot(), axis_, 0);
    r.axis = Bytes(axis_);
    r.position = Bytes(p_);
    r.block = Bytes(block_);
    r.handle = Bytes(handle_);
    r.image = Bytes(image_);
    return r;
  }

  // The words the level's own plain check reads, each set now and then (plain servo or not).
  void RandomiseServoWords(std::mt19937& random) {
    // Call after Randomise, which resets the axis; the bits here are added to what it drew. The
    // odds are low because the bits are many: fifteen at 4 percent leave about 54 percent of the
    // draws (0.96 to the 15th) with none of them set.
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    const auto some = [&](uint16_t& word, std::initializer_list<uint16_t> bits) {
      for (uint16_t bit : bits) {
        if (chance(4)) word = static_cast<uint16_t>(word | bit);
      }
    };
    // Here the odds are turned round: the bit is normally present, and 5 percent of the draws
    // leave it out.
    axis_.handshakeFlags |= chance(95) ? kRtHandshakeReported : 0;
    axis_.latchFlags = chance(30) ? kRtLatchReenable : 0;
    some(axis_.groupFlags,
         {kRtGroupRefreshHold, kRtGroupServoOffAck, kRtGroupPowerDownMode, kRtGroupResetRequested});
    axis_.groupFlags |= chance(30) ? kRtGroupBrakeAfterDisable : 0;
    some(axis_.startFlags, {kRtStartBrakeEngaging, kRtStartBrakeReleasing, kRtStartBrakeEngaged,
                            kRtStartResync, kRtStartVelocityMode});
    some(axis_.markerFlags, {kRtMarkerPowerDownAtRest, kRtMarkerStoredSetPoint});
    some(axis_.stateFlags, {kRtStateEnablePending, kRtStateHoming});
    if (chance(4)) axis_.modeB |= kRtModeBServoOff;
    if (chance(4)) axis_.modeB |= kRtModeBPulseOutput;
    if (chance(50)) axis_.brakeSwitch = RtSwitch{targets_[0], 1, 1};
    if (chance(3)) axis_.feedback.type = 101;
    if (chance(3)) axis_.errorCode = static_cast<uint8_t>(RtAxisError::kPhasingFailed);
    if (chance(3)) axis_.masterAxis = 1;
    RtConfigRecord& config = *RtCoreRoot()->config;
    // Assigned, not ORed: this record belongs to the core and outlives the round, so a bit set
    // once has to be cleared again.
    config.flags1 = chance(3) ? kRtConfig1Shutdown : 0;
    config.flags2 = chance(3) ? kRtConfig2GeneralEmergency : 0;
    config.partialEmergencyMask = chance(3) ? 1 : 0;
    axis_.machineGroup = 1;
  }

  // One pass of the level for the axis; the core's records as the pass left them.
  Result RunLevel(bool plainPass) {
    RtPlainServoPass(plainPass);
    RtAxisServoTask(*RtCoreRoot(), axis_);
    Result r;
    r.axis = Bytes(axis_);
    r.position = Bytes(p_);
    r.block = Bytes(block_);
    r.handle = Bytes(handle_);
    r.image = Bytes(image_);
    r.config = Bytes(*RtCoreRoot()->config);
    return r;
  }

  // Declared first so that it exists before the constructor creates the core and is destroyed
  // after the destructor has taken the core down.
  driver_testing::KernelScope kernel_;
  bool created_ = false;
  std::array<uint8_t, 4> inputs_{};
  std::vector<uint32_t> targets_;
  RtTimingRecord timing_{};
  RtAxis axis_{};
  RtAxisPosition p_{};
  RtMotionBlock block_{};
  RtMotionHandle handle_{};
  std::array<uint8_t, 64> image_{};
};

TEST_F(PlainServoPass, LeavesEveryRecordAsTheFullPassDoes) {
  ASSERT_TRUE(created_);
  std::mt19937 random(12);
  int errors = 0;
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    // Three rounds in four may take the plain pass, the fourth may not: 3000 against 1000.
    Randomise(random, i % 4 != 3);
    // The first run changes these records, so they are copied beforehand. The inputs and the
    // timing record are not copied: the comparison counts on the loop only reading them.
    const RtAxis axis = axis_;
    const RtAxisPosition p = p_;
    const RtMotionBlock block = block_;
    const RtMotionHandle handle = handle_;
    const auto image = image_;
    const Result plain = Run(true);
    axis_ = axis;
    p_ = p;
    block_ = block;
    handle_ = handle;
    image_ = image;
    const Result full = Run(false);
    ASSERT_EQ(plain.outcome.errorBits, full.outcome.errorBits);
    ASSERT_EQ(plain.outcome.ranOutput, full.outcome.ranOutput);
    ASSERT_EQ(plain.axis, full.axis);
    ASSERT_EQ(plain.position, full.position);
    ASSERT_EQ(plain.block, full.block);
    ASSERT_EQ(plain.handle, full.handle);
    ASSERT_EQ(plain.image, full.image);
    if (full.outcome.errorBits != 0) ++errors;
  }
  // The states reach both ends of the pass: supervision errors and the output.
  EXPECT_GT(errors, 200);
  EXPECT_LT(errors, 3800);
}

// The level's pass (plain servo and plain loop tested together, each flag word once) against
// the same pass with the plain loop off (plain servo's own test, then the full loop, or the
// full sequences): every record the pass touches comes out the same, the core's configuration
// record included, over states on both sides of every word the plain test reads.
TEST_F(PlainServoPass, LevelPassLeavesEveryRecordAsWithThePlainLoopOff) {
  ASSERT_TRUE(created_);
  // The record is compared through memcpy, which is only defined for such types.
  static_assert(std::is_trivially_copyable_v<RtConfigRecord>);
  RtConfigRecord& config = *RtCoreRoot()->config;
  RtStateBlock& state = *RtCoreRoot()->state;
  std::mt19937 random(29);
  int plainShaped = 0;
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    Randomise(random, i % 4 != 3);
    RandomiseServoWords(random);
    const RtAxis axis = axis_;
    const RtAxisPosition p = p_;
    const RtMotionBlock block = block_;
    const RtMotionHandle handle = handle_;
    const auto image = image_;
    const RtConfigRecord savedConfig = config;
    const uint16_t stateFlags = state.flags;
    // Has to be worked out before the first run, which may change the flags it reads. It serves
    // the count at the end and does not choose what is run.
    const bool plainServo = rt_axis_servo_internal::PlainServoState(*RtCoreRoot(), axis_) &&
                            (axis_.markerFlags & kRtMarkerStoredSetPoint) == 0;
    const Result plain = RunLevel(true);
    axis_ = axis;
    p_ = p;
    block_ = block;
    handle_ = handle;
    image_ = image;
    // These two live in the core, outside the fixture's records, so the second run needs them put
    // back separately.
    config = savedConfig;
    state.flags = stateFlags;
    const Result full = RunLevel(false);
    // Restored once more so that changes made by the pass do not build up over the rounds;
    // RandomiseServoWords rewrites only three fields of the configuration.
    config = savedConfig;
    state.flags = stateFlags;
    ASSERT_EQ(plain.axis, full.axis);
    ASSERT_EQ(plain.position, full.position);
    ASSERT_EQ(plain.block, full.block);
    ASSERT_EQ(plain.handle, full.handle);
    ASSERT_EQ(plain.image, full.image);
    ASSERT_EQ(plain.config, full.config);
    if (plainServo) ++plainShaped;
  }
  // Both kinds of state are common: plain servo and the full sequences.
  EXPECT_GT(plainShaped, 800);
  EXPECT_LT(plainShaped, 3200);
}

}  // namespace
