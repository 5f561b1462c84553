/*
 * Sizes a core shape for the test's axes, ticks a harness at its period, creates the core by a
 * command record in SetUp and then defines axes on it by further records.
 */
#include "driver/core/testing/axis_core_test.h"

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"

namespace core_testing {

namespace {

CoreShape WithAxes(CoreShape shape, int axes) {
  shape.axes = axes;
  shape.positionRecords = axes;
  return shape;
}

// A shape with subCycles 0 ticks as one sub-cycle.
TickCoreOptions HarnessOf(const CoreShape& shape) {
  TickCoreOptions options;
  options.periodUs = shape.periodUs;
  options.subCycles = shape.subCycles != 0 ? shape.subCycles : 1;
  return options;
}

}  // namespace

// The harness reads shape_, so shape_ must stay declared before ticks_.
AxisCoreTest::AxisCoreTest(int axes, CoreShape shape)
    : shape_(WithAxes(shape, axes)), ticks_(HarnessOf(shape_)) {}

void AxisCoreTest::SetUp() {
  CommandRecord create = CreationRecord(shape_);
  ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
  ASSERT_EQ(create.Status(), 0);
  TickSourceFlags[0] = 1;
}

void AxisCoreTest::TearDown() {
  DriverStateCell = nullptr;
  RtResetAxisHandleTable(nullptr);
}

// ASSERT needs a void function, so a refusal is only recorded here and the lookup by name still
// runs.
RtAxis& AxisCoreTest::DeclareAxis(CommandRecord& r, const std::string& name) {
  EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered) << name;
  EXPECT_EQ(r.Status(), 0) << name;
  return AxisNamed(Core(), name);
}

RtAxis& AxisCoreTest::DeclareAxis(const AxisValues& v) {
  CommandRecord r = AxisRecord(v);
  return DeclareAxis(r, v.name);
}

}  // namespace core_testing
