// Code 15 on type-0 X, Y and Z switched on through -1 and -2: the special phases, the phase
// output and every refusal, sent as the automation language's CPL sends it (mode at 12, the
// axis name at 14, the wait at 22).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;

constexpr int16_t kId = 7;

class AxisMode : public core_testing::SwitchedOnXyzTest {
 protected:
  static CommandRecord ModeRecord(int16_t mode, const std::string& axis = "X", double wait = 20) {
    CommandRecord r(15, kId, 30);
    r.Set<int16_t>(12, mode).Name(14, axis).Set<double>(22, wait);
    return r;
  }
  // Sends the mode once; the record as the first call answered it.
  CommandRecord First(int16_t mode, const std::string& axis = "X") {
    CommandRecord r = ModeRecord(mode, axis);
    r.Send();
    return r;
  }
};

// The servo level carries a special phase out on an axis that powers down at rest.
TEST_F(AxisMode, ModeZeroLeavesServoAndEndsWhenTheServoLevelEndsIt) {
  X().markerFlags |= kRtMarkerPowerDownAtRest;
  ASSERT_NE(X().stateFlags & kRtStateServoOn, 0);
  CommandRecord r = First(0);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_EQ(X().stateFlags & kRtStateServoOn, 0);
  EXPECT_NE(X().stateFlags & 0x200, 0);
  EXPECT_NE(X().handshakeFlags & 0x800, 0);
  EXPECT_NE(X().handshakeFlags & 0x2000, 0);
  RunToEnd(r, 50);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(X().requestWord, nullptr) << "the completion took the word";
  // Level 9 has powered the axis down (group flag 0x20): only modes -2 and 1 are taken now,
  // and modes 0 and -1, which would leave the axis as it is, are done at once.
  EXPECT_NE(X().groupFlags & 0x20, 0);
  const CommandRecord again = First(0);
  EXPECT_EQ(again.Status(), 0);
  EXPECT_EQ(again.Pending(), 0);
  EXPECT_EQ(First(1).Pending(), 1) << "back into servo";
}

TEST_F(AxisMode, ModeZeroOnAnAxisAlreadyInItIsDoneAtOnce) {
  X().stateFlags = static_cast<uint16_t>((X().stateFlags & ~kRtStateServoOn) | 0x200);
  const uint16_t handshake = X().handshakeFlags;
  CommandRecord r = First(0);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(X().handshakeFlags, handshake);
}

TEST_F(AxisMode, ModeThreeSetsThePhaseOutputAndThePositionRecordsFlag) {
  X().modeA |= 1u << 24;
  CommandRecord r = First(3);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_NE(X().stateFlags & 0x4000, 0);
  EXPECT_NE(X().position->optionFlags & 0x100, 0);
  EXPECT_NE(X().handshakeFlags & 0x1000, 0);
  EXPECT_EQ(X().stateFlags & kRtStateServoOn, 0);
}

TEST_F(AxisMode, ModeMinusTwoUnderTheBrakeRuleRestartsAndTheNextSendStartsAnew) {
  X().groupFlags |= 0x80;
  CommandRecord r = First(-2);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_NE(r.Get<uint16_t>(4) & kRtCommandRestart, 0);
  EXPECT_EQ(r.Get<uint16_t>(4) & kRtCommandStarted, 0);
  EXPECT_NE(X().groupFlags & 0x800, 0);
  EXPECT_NE(X().stateFlags & kRtStateServoOn, 0) << "nothing switched yet";

  X().groupFlags &= static_cast<uint16_t>(~0x80);
  r.Send();
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_NE(X().stateFlags & 0x80, 0) << "started anew";
  EXPECT_EQ(X().groupFlags & 0x800, 0);
}

struct Refusal {
  const char* what;
  int16_t mode;
  void (*prepare)(RtCoreDescriptor& core, RtAxis& x, RtAxis& y);
  int16_t status;
};

// Each leaves the axis as it was.
const Refusal kRefusals[] = {
    {"a bound brake", 0,
     [](RtCoreDescriptor&, RtAxis& x, RtAxis&) {
       x.brakeSwitch = {5, 0, 1};
     },
     27},
    {"a bound brake, mode -1", -1,
     [](RtCoreDescriptor&, RtAxis& x, RtAxis&) {
       x.brakeSwitch = {5, 0, 0};
     },
     27},
    {"moving", 0, [](RtCoreDescriptor&, RtAxis& x, RtAxis&) { x.stateFlags |= kRtStateMotion; },
     24},
    {"mode -3 on type 0", -3, [](RtCoreDescriptor&, RtAxis&, RtAxis&) {}, 5},
    {"mode 2 without a phase output", 2, [](RtCoreDescriptor&, RtAxis&, RtAxis&) {}, 5},
    {"group flag 0x8", 0, [](RtCoreDescriptor&, RtAxis& x, RtAxis&) { x.groupFlags |= 0x8; }, 5},
    {"group flag 0x20, mode 0", 0,
     [](RtCoreDescriptor&, RtAxis& x, RtAxis&) { x.groupFlags |= 0x20; }, 5},
    {"overrun counting off", 0,
     [](RtCoreDescriptor& core, RtAxis&, RtAxis&) { core.config->flags1 &= ~uint16_t{0x2}; }, 32},
    {"an error peer being stopped", 0,
     [](RtCoreDescriptor&, RtAxis& x, RtAxis& y) {
       x.errorPeerAxis = y.header.index;
       y.modeB |= 0x2;
     },
     50},
    {"mode 7", 7, [](RtCoreDescriptor&, RtAxis&, RtAxis&) {}, 43},
    {"mode -4", -4, [](RtCoreDescriptor&, RtAxis&, RtAxis&) {}, 43},
};

TEST_F(AxisMode, RefusalsLeaveTheAxisAsItWas) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.what);
    const RtAxis saved = X();
    const uint16_t flags1 = Config().flags1;
    c.prepare(Core(), X(), Y());
    const uint16_t state = X().stateFlags, handshake = X().handshakeFlags;
    CommandRecord r = First(c.mode);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(X().stateFlags, state);
    EXPECT_EQ(X().handshakeFlags, handshake);
    EXPECT_EQ(X().requestWord, nullptr);
    X() = saved;
    Y().modeB &= ~uint32_t{0x2};
    Config().flags1 = flags1;
  }
  EXPECT_EQ(First(0, "Q").Status(), 2) << "not an axis";
}

TEST_F(AxisMode, AWaitThatIsNotANumberIsMalformed) {
  CommandRecord r = ModeRecord(0, "X", std::nan(""));
  EXPECT_EQ(r.Send(), CoreCommandAnswer::Malformed);
  EXPECT_NE(X().stateFlags & kRtStateServoOn, 0);
}

}  // namespace
