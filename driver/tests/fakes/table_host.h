#pragma once
// Point tables on the driver host: the sample machine's X and Y on their axis models (20000
// mm/s² each), the driver's shared area of points in place, and a table request sent as the
// automation language sends it, run to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/testing/point_table_records.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/motion_host.h"
#include "platform/wdm/locks.h"

namespace driver_testing {

class TableOnTheDriverHost : public ::testing::Test {
 protected:
  static constexpr int16_t kId = 7;
  // The shared area holds points of two values.
  explicit TableOnTheDriverHost(int points) : area_(static_cast<size_t>(points) * 2, 0.0) {}
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    const std::string up = host_.BringUp({{"X", {{"ACC_MAX", "20000"}, {"DEC_MAX", "20000"}}},
                                          {"Y", {{"ACC_MAX", "20000"}, {"DEC_MAX", "20000"}}}});
    ASSERT_TRUE(up.empty()) << up;
    wdm::SpinLockGuard lock(CoreRequestLock);
    SetDriverSharedArea(reinterpret_cast<uint8_t*>(area_.data()),
                        static_cast<uint32_t>(area_.size() * sizeof(double)));
  }
  void TearDown() override {
    wdm::SpinLockGuard lock(CoreRequestLock);
    SetDriverSharedArea(nullptr, 0);
  }
  int16_t Send(const core_testing::TableRequest& t) {
    core_testing::CommandRecord r = core_testing::TableRecord(t, kId);
    host_.RunToEnd(r, 5);
    return r.Status();
  }

  MotionHost host_;
  std::vector<double> area_;
};

}  // namespace driver_testing
