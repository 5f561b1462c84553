// The fieldbus benchmark's set-up: the tick and the plain loop it is measured against do the
// same work, so the ratio compares like with like.
#include "server/testing/fieldbus_bench_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/win32/tests/fakes/test_environment.h"

namespace {

using server_testing::FieldBusBenchRig;
namespace rig_state = server_testing::fieldbus_rig;

struct TickResult {
  std::array<uint8_t, server_testing::kRigImageBytes> inputs{};
  std::array<uint8_t, server_testing::kRigImageBytes> twinCatOutput{};
  uint16_t outputWordSeen = 0;
  uint32_t refreshCalls = 0;
  uint32_t exchangeCalls = 0;
};

template <class Run>
TickResult TwoTicks(Run run) {
  FieldBusBenchRig rig;
  run(rig);
  rig_state::inputWordDelivered = 0x4560;
  run(rig);
  rig_state::inputWordDelivered = 0x1230;
  TickResult result;
  std::memcpy(result.inputs.data(), rig.Area().inputs, result.inputs.size());
  result.twinCatOutput = rig_state::twinCatOutput;
  result.outputWordSeen = rig_state::outputWordSeen;
  result.refreshCalls = rig_state::refreshCalls;
  result.exchangeCalls = rig_state::exchangeCalls;
  return result;
}

TEST(FieldBusBenchRig, TheTickAndThePlainLoopDoTheSameWork) {
  win32::testing::ScopedManualClock clock;
  const TickResult tick = TwoTicks([](FieldBusBenchRig& rig) { rig.Tick(); });
  const TickResult plain = TwoTicks([](FieldBusBenchRig& rig) { rig.PlainTick(); });

  EXPECT_EQ(tick.refreshCalls, 2u);
  EXPECT_EQ(tick.exchangeCalls, 2u);
  EXPECT_EQ(tick.outputWordSeen, 0x9230);  // the first output 0x0123, scaled
  EXPECT_EQ(FieldBusBenchRig::Get(tick.inputs.data(), FieldBusBenchRig::InputOffset(0)), 0x0456);
  EXPECT_EQ(tick.inputs[200], 200);  // a plain byte from the TwinCAT input image

  EXPECT_EQ(plain.refreshCalls, tick.refreshCalls);
  EXPECT_EQ(plain.exchangeCalls, tick.exchangeCalls);
  EXPECT_EQ(plain.outputWordSeen, tick.outputWordSeen);
  EXPECT_EQ(plain.inputs, tick.inputs);
  EXPECT_EQ(plain.twinCatOutput, tick.twinCatOutput);
}

}  // namespace
