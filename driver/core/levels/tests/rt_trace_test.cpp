// The oscilloscope trace on the ticking core: code 14's sub-codes 0x32-0x34, the sampler of
// level 16 and the read of -19, on type-0 X, Y and Z at R = 1000 and P = 1 ms.
#include "driver/core/levels/rt_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;
using Entries = std::vector<std::pair<std::string, double>>;

constexpr int16_t kId = 9;

core_testing::CoreShape Shape() {
  core_testing::CoreShape s;
  s.resolution = 1000.0;
  s.periodUs = 1000;
  return s;
}

class Trace : public core_testing::SystemCoreTest {
 protected:
  Trace() : SystemCoreTest(3, Shape()) {}

  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    ASSERT_NE(RtTraceOf(Core()), nullptr) << "the test core has a spare area";
    savedBytes_ = Core().spare.bytes;
  }
  void TearDown() override {
    Core().spare.bytes = savedBytes_;
    SystemCoreTest::TearDown();
  }
  // The area's size word is the whole area: its own 4 bytes and the data after it.
  void AreaSize(uint32_t size) {
    ASSERT_LE(size - 4, savedBytes_);
    Core().spare.bytes = size - 4;
  }
  int16_t Send(uint8_t sub, const Entries& entries) {
    CommandRecord r(14, kId, 15 + 16 * static_cast<uint32_t>(entries.size()));
    r.Set<uint16_t>(12, static_cast<uint16_t>(entries.size())).Set<uint8_t>(14, sub);
    for (size_t i = 0; i < entries.size(); ++i) {
      r.Entry(static_cast<int>(i), entries[i].first, entries[i].second);
    }
    r.Send();
    return r.Status();
  }
  // -19 with room bytes after its 32-byte head and the wanted count.
  CommandRecord ReadBuffer(uint32_t room, int32_t wanted) {
    CommandRecord r(-19, 0, 32 + room);
    r.Set<int32_t>(20, wanted);
    r.Send();
    return r;
  }
  RtTrace& T() { return *RtTraceOf(Core()); }
  float Sample(int index, int channel) {
    const RtTrace& t = T();
    float v = 0;
    std::memcpy(&v, Core().spare.data + t.bufferStart + 4 * (index * t.channelCount + channel),
                sizeof v);
    return v;
  }

  uint32_t savedBytes_ = 0;
};

TEST_F(Trace, ChannelsTakeTheRestOfTheAreaAndAReadDeliversWholeSamples) {
  AreaSize(16384);
  ASSERT_EQ(Send(0x32, {{"X", 1}, {"Y", 2}, {"Z", 14}}), 0);
  EXPECT_EQ(T().capacity, 1351) << "(16384 - 164) / 12";
  EXPECT_EQ(T().samplesLeft, 1351);
  ticks_.TickN(20);
  EXPECT_TRUE(OnLevel(RtLevel::kTrace, &T()));
  const int32_t taken = T().samplesTaken;
  ASSERT_GE(taken, 10);

  CommandRecord r = ReadBuffer(100, 30);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Get<uint16_t>(14), 3) << "channels";
  EXPECT_EQ(r.Get<int32_t>(20), 8) << "100 bytes hold 8 samples of 12";
  EXPECT_EQ(r.Get<int32_t>(24), T().samplesStored);

  // A wanted count of 0 reads the descriptors: name and signal code.
  CommandRecord d = ReadBuffer(80, 0);
  EXPECT_EQ(d.Get<char>(32), 'X');
  EXPECT_EQ(d.Get<char>(33), 0);
  EXPECT_EQ(d.Get<uint16_t>(32 + 8), 1);
  EXPECT_EQ(d.Get<uint16_t>(32 + 10 + 8), 2);
  EXPECT_EQ(d.Get<uint16_t>(32 + 70 + 8), 0) << "an unused channel is zero";
}

TEST_F(Trace, TheRingWrapsOnlyAfterAWholeSample) {
  AreaSize(164 + 30);  // room for two samples of 12 bytes and 6 bytes more
  ASSERT_EQ(Send(0x32, {{"X", 1}, {"Y", 1}, {"Z", 1}}), 0);
  EXPECT_EQ(T().bufferEnd - T().bufferStart, 24u);
  ticks_.TickN(1);
  EXPECT_EQ(T().writeOffset, T().bufferStart + 12);
  ticks_.TickN(1);
  EXPECT_EQ(T().writeOffset, T().bufferStart) << "the 6 spare bytes are never written";
  EXPECT_EQ(T().samplesTaken, 2);
}

TEST_F(Trace, NothingIsStoredInAPassThatCannotTakeEveryChannel) {
  ASSERT_EQ(Send(0x32, {{"X", 1}, {"X", 92}}), 0);  // 92: X follows no block
  ticks_.TickN(3);
  EXPECT_EQ(T().samplesTaken, 0);
  EXPECT_EQ(T().writeOffset, T().bufferStart);
  EXPECT_TRUE(OnLevel(RtLevel::kTrace, &T()));

  // No samples left: the first pass finishes and leaves level 16.
  ASSERT_EQ(Send(0x32, {{"X", 1}}), 0);
  T().samplesLeft = 0;
  ticks_.TickN(2);
  EXPECT_EQ(T().samplesTaken, 0);
  EXPECT_EQ(T().flags, 0);
  EXPECT_FALSE(OnLevel(RtLevel::kTrace, &T()));
  EXPECT_EQ(ReadBuffer(40, 10).Status(), 54) << "no trace and no samples";
}

// Each setting of the channels, also while sampling, names the axes the next pass reads.
TEST_F(Trace, ChannelsSetAgainWhileSamplingReadTheirNewAxes) {
  const double savedX = X().offset, savedY = Y().offset;
  X().offset = 1000.0;  // -1 and -2 user units at rest
  Y().offset = 2000.0;
  const auto position = [](const RtAxis& a) {
    return static_cast<float>((static_cast<double>(a.actualPosition) - a.offset) / 1000.0);
  };
  ASSERT_EQ(Send(0x32, {{"X", 1}}), 0);
  ticks_.TickN(1);
  ASSERT_EQ(T().samplesTaken, 1);
  EXPECT_EQ(Sample(0, 0), position(X()));
  ASSERT_EQ(Send(0x32, {{"Y", 1}, {"X", 1}}), 0);
  ticks_.TickN(1);
  EXPECT_EQ(T().samplesTaken, 1);
  EXPECT_EQ(Sample(0, 0), position(Y()));
  EXPECT_EQ(Sample(0, 1), position(X()));
  EXPECT_NE(Sample(0, 0), Sample(0, 1));
  X().offset = savedX;
  Y().offset = savedY;
}

// Kind 17 of a type-100 drive is the speed the drive reports, 0 while it does not run.
TEST_F(Trace, TheOutputOfATypeHundredDriveIsItsOwnSpeed) {
  RtAxis& x = X();
  const RtAxisInterface saved = x.command;
  alignas(4) uint8_t image[48] = {};
  const float speed = 1500.0f;
  std::memcpy(image + kRtDrive100Speed, &speed, sizeof speed);
  x.command.type = 100;
  x.command.block1 = image;
  ASSERT_NE(x.outputPerVolt, 0.0f);
  ASSERT_EQ(Send(0x32, {{"X", 17}}), 0);
  ticks_.TickN(1);
  const uint32_t run = 1;
  std::memcpy(image + kRtDrive100Control, &run, sizeof run);
  ticks_.TickN(1);
  x.command = saved;
  ASSERT_EQ(T().samplesTaken, 2);
  EXPECT_EQ(Sample(0, 0), 0.0f) << "not running";
  EXPECT_FLOAT_EQ(Sample(1, 0), static_cast<float>(1500.0 / x.outputPerVolt));
}

TEST_F(Trace, ARisingTriggerStartsSamplingInTheCycleAfterItFires) {
  BringUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Send(0x32, {{"X", 2}}), 0);
  ASSERT_EQ(Send(0x34, {{"X", 2}, {"X", 10.0}}), 0);
  EXPECT_EQ(Send(0x32, {{"X", 2}}), 1) << "a trace waits for its trigger";
  CommandRecord line = core_testing::MotionRecord(5, kId, 6000, {{"X", 50.0}});
  line.Send();
  ASSERT_EQ(line.Status(), 0);
  int ticks = 0;
  while (T().triggerKind != 0 && ticks < 5000) {
    ticks_.TickN(1);
    ++ticks;
  }
  ASSERT_EQ(T().triggerKind, 0) << "the trigger fired";
  const double atFire = static_cast<double>(X().setPointCopy - X().offset) / 1000.0;
  EXPECT_GE(atFire, 10.0);
  EXPECT_EQ(T().samplesTaken, 0) << "nothing in the cycle that fired";
  ticks_.TickN(1);
  ASSERT_EQ(T().samplesTaken, 1);
  const double next = static_cast<double>(X().setPointCopy - X().offset) / 1000.0;
  EXPECT_NEAR(Sample(0, 0), next, 1e-3);
  EXPECT_GT(Sample(0, 0), atFire) << "the first sample is the next cycle's";

  // 0x33 with 0 finishes it at the next full cycle; the samples stay for -19.
  ASSERT_EQ(Send(0x33, {{"X", 0}}), 0);
  ticks_.TickN(2);
  EXPECT_FALSE(OnLevel(RtLevel::kTrace, &T()));
  CommandRecord r = ReadBuffer(400, 100);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_GE(r.Get<int32_t>(20), 1);
}

TEST_F(Trace, RefusalsAndTheFullStop) {
  struct Case {
    const char* what;
    uint8_t sub;
    Entries entries;
    int16_t status;
  } cases[] = {
      {"9 channels", 0x32, Entries(9, {"X", 1}), 22},
      {"a name that is no axis", 0x32, {{"Q", 1}}, 2},
      {"signal 90 on a type-0 axis", 0x32, {{"X", 90}}, 43},
      {"a signal outside the list", 0x32, {{"X", 3}}, 43},
      {"a negative signal", 0x32, {{"X", -1}}, 43},
      {"a trigger of one entry", 0x34, {{"X", 1}}, 22},
      {"trigger kind 48", 0x34, {{"X", 48}, {"X", 0}}, 43},
      {"a trigger axis that is none", 0x34, {{"X", 1}, {"Q", 0}}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.sub, c.entries), c.status) << c.what;

  ASSERT_EQ(Send(0x32, {{"X", 1}}), 0);
  ticks_.TickN(2);
  ASSERT_TRUE(OnLevel(RtLevel::kTrace, &T()));
  CommandRecord stop = Operation(-7, 5.0);
  RunToEnd(stop, 2000);
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(T().flags, 0) << "the full stop clears the flags word";
  EXPECT_FALSE(OnLevel(RtLevel::kTrace, &T()));

  // A negative 0x33 without a running trace clears the area at once.
  ASSERT_EQ(Send(0x33, {{"X", -1}}), 0);
  EXPECT_EQ(T().channelCount, 0);
  EXPECT_EQ(T().samplesStored, 0);
}

}  // namespace
