/*
 * Writes two bytes of the shared DummyCell and checks that the dummy-cell check reports their
 * offsets, then passes once they are zero again.
 */
#include "driver/core/testing/dummy_cell_check.h"

#include <gtest/gtest.h>

#include "driver/driver_cells.h"

namespace {

TEST(DummyCellCheck, NamesTheBytesWrittenAndPassesOnceTheyAreClear) {
  ASSERT_TRUE(core_testing::DummyCellIsClear());
  DummyCell[0x1234] = 0x5A;
  DummyCell[kDummyCellBytes - 1] = 0x01;
  const ::testing::AssertionResult written = core_testing::DummyCellIsClear();
  const std::vector<size_t> offsets = core_testing::DummyCellWrites();
  // Both results are already stored, so the shared cell is cleared even if an expectation below
  // fails.
  DummyCell[0x1234] = 0;
  DummyCell[kDummyCellBytes - 1] = 0;
  EXPECT_FALSE(written);
  EXPECT_NE(std::string(written.message()).find("+0x1234=0x5A"), std::string::npos)
      << written.message();
  EXPECT_EQ(offsets, (std::vector<size_t>{0x1234, kDummyCellBytes - 1}));
  EXPECT_TRUE(core_testing::DummyCellIsClear());
}

}  // namespace
