// A streamed point table starved of points on the driver host: the sample machine's X leads
// a table of Y on their axis models, a line of X of 100 mm at 6000 mm/min under a table that
// holds its first 30 points only, one a millimetre. The line brakes onto the last written
// point: it reaches it within X's positioning window and never passes it by more than that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/table_host.h"

namespace {

using core_testing::CommandRecord;

constexpr int kWindow = 100;  // the table's points
constexpr int kWritten = 30;  // 0 to 29 mm
constexpr int64_t kLastPoint = (kWritten - 1) * 1000;
constexpr int64_t kWindow001 = 10;  // X's POSITION_ERROR of 0.01 mm, counts

class StarvedTableOnTheDriverHost : public driver_testing::TableOnTheDriverHost {
 protected:
  StarvedTableOnTheDriverHost() : TableOnTheDriverHost(kWindow) {}
};

TEST_F(StarvedTableOnTheDriverHost, TheLineBrakesOntoTheLastWrittenPointWithoutPassingIt) {
  ASSERT_EQ(Send({1, 1, kWindow, 0x40, {{"X", 0}, {"Y", 0}}}), 0);
  for (int i = 0; i < kWritten; ++i) {
    area_[2 * i] = i;
    area_[2 * i + 1] = 0.5 * i;
  }
  CommandRecord append =
      core_testing::TableBlockRecord(1, 2, 0, static_cast<uint32_t>(16 * kWritten), kId);
  ASSERT_TRUE(host_.Send(append));
  ASSERT_EQ(append.Status(), 0);
  ASSERT_EQ(Send({4, 1, 0, 0, {{"X", 1}}, 0}), 0);
  const RtAxis* x = host_.Axis("X");
  ASSERT_TRUE(x != nullptr && x->position != nullptr);
  CommandRecord move = core_testing::MotionRecord(5, kId, 6000, {{"X", 100}});
  ASSERT_TRUE(host_.Send(move));
  int64_t farthest = 0;
  for (int i = 0; i < 3000; ++i) {
    host_.Tick();
    farthest = std::max(farthest, x->position->setPoint);
  }
  EXPECT_EQ(move.Get<uint16_t>(6), 1) << "the line waits for the points";
  EXPECT_LE(farthest - kLastPoint, kWindow001) << "passed the last point";
  EXPECT_LE(std::llabs(x->position->setPoint - kLastPoint), kWindow001)
      << "short of the last point";
}

}  // namespace
