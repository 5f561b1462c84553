#pragma once
// The fixture of the tests that run axes on a real core of the tick harness: -11 creates a
// core with room for N axes and their position records, the tick source counts as running,
// and the test leaves no driver state or axis-handle table behind.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace core_testing {

class AxisCoreTest : public ::testing::Test {
 protected:
  // The core has room for axes axes and position records; the harness ticks at the shape's
  // period over its sub-cycles.
  explicit AxisCoreTest(int axes = 8, CoreShape shape = {});
  void SetUp() override;
  void TearDown() override;

  RtCoreDescriptor& Core() { return *RtCoreRoot(); }
  // Sends r (a -12 record) and gives the axis it defined; the test fails on a refusal.
  RtAxis& DeclareAxis(CommandRecord& r, const std::string& name);
  // A plain axis of the values.
  RtAxis& DeclareAxis(const AxisValues& v);

  CoreShape shape_;
  TickHarness ticks_;
};

}  // namespace core_testing
