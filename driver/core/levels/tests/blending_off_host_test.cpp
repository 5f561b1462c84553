// A handle with blending off on the driver host: the sample machine's X on its axis model,
// three moves queued at once behind option 5 with its first value 0, each to run to rest.
// Whether they name targets (code 6) or distances (code -8), each starts where the one before
// it ends, and each is counted done as it ends, so that the handle's counters meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::MotionHost;

constexpr int16_t kId = 7;
constexpr int64_t kCountsPerMm = 1000;
constexpr int64_t kStepAtFeed = 100;  // counts a tick at 6000 mm/min and 1 ms
constexpr int kMostTicks = 20000;

struct QueuedCase {
  const char* name;
  int16_t code;
  double values[3];  // mm: targets for code 6, distances for code -8
};

class BlendingOffOnTheDriverHost : public ::testing::TestWithParam<QueuedCase> {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    const std::string up = host_.BringUp({{"X", {{"ACC_MAX", "20000"}, {"DEC_MAX", "20000"}}}});
    ASSERT_TRUE(up.empty()) << up;
  }
  // -21: the handle's target and done counters.
  std::pair<uint32_t, uint32_t> Counters() {
    CommandRecord state(-21, kId, 30);
    host_.Send(state);
    return {state.Get<uint32_t>(14), state.Get<uint32_t>(18)};
  }

  MotionHost host_;
};

TEST_P(BlendingOffOnTheDriverHost, QueuedMovesRunOnFromEachOthersEndsAndAreEachCountedDone) {
  const QueuedCase& c = GetParam();
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 5);
  define.Set<double>(62, 0).Set<double>(70, -1).Set<double>(78, -1).Set<double>(86, -1);
  ASSERT_TRUE(host_.Send(define));
  ASSERT_EQ(define.Status(), 0);
  for (double v : c.values) {
    CommandRecord move = core_testing::MotionRecord(c.code, kId, 6000, {{"X", v}});
    ASSERT_TRUE(host_.Send(move));
    ASSERT_EQ(move.Status(), 0);
    ASSERT_EQ(move.Pending(), 0) << "queued behind the handle";
  }
  const RtAxis* x = host_.Axis("X");
  ASSERT_TRUE(x != nullptr && x->position != nullptr);
  std::vector<uint32_t> done{Counters().second};
  int64_t largestStep = 0;
  int64_t last = x->position->setPoint;
  for (int i = 0; i < kMostTicks && done.back() < 3; ++i) {
    host_.Tick();
    largestStep = std::max<int64_t>(largestStep, std::llabs(x->position->setPoint - last));
    last = x->position->setPoint;
    const uint32_t now = Counters().second;
    if (now != done.back()) done.push_back(now);
  }
  EXPECT_EQ(done, (std::vector<uint32_t>{0, 1, 2, 3})) << "each move counted done as it ends";
  EXPECT_EQ(Counters().first, 3u);
  EXPECT_EQ(x->commandedPosition, 30 * kCountsPerMm);
  EXPECT_LE(largestStep, kStepAtFeed) << "a move started away from where X stood";
  CommandRecord end(4, kId, 12);
  host_.RunToEnd(end, 100);
  EXPECT_EQ(end.Pending(), 0) << "the handle's counters met: nothing left to wait for";
  host_.TickN(2);  // the servo level takes the last step a cycle after the path's end
  EXPECT_EQ(x->position->setPoint, 30 * kCountsPerMm);
}

INSTANTIATE_TEST_SUITE_P(TargetsOrDistances, BlendingOffOnTheDriverHost,
                         ::testing::Values(QueuedCase{"Lines", 6, {10, 20, 30}},
                                           QueuedCase{"Distances", -8, {10, 10, 10}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
