/*
 * Scans DummyCell for non-zero bytes and turns the result into a test assertion.
 */
#include "driver/core/testing/dummy_cell_check.h"

#include <cstdio>
#include <string>

#include "driver/driver_cells.h"

namespace core_testing {

std::vector<size_t> DummyCellWrites(size_t limit) {
  std::vector<size_t> offsets;
  // The scan stops once limit offsets are found, so a widely overwritten cell still gives a short
  // message. A zero written over a zero cannot be seen.
  for (size_t i = 0; i < kDummyCellBytes && offsets.size() < limit; ++i) {
    if (DummyCell[i] != 0) offsets.push_back(i);
  }
  return offsets;
}

::testing::AssertionResult DummyCellIsClear() {
  const std::vector<size_t> offsets = DummyCellWrites();
  if (offsets.empty()) return ::testing::AssertionSuccess();
  std::string text = "DummyCell written at";
  for (size_t offset : offsets) {
    char item[32];
    std::snprintf(item, sizeof item, " +0x%zX=0x%02X", offset, unsigned{DummyCell[offset]});
    text += item;
  }
  return ::testing::AssertionFailure() << text;
}

}  // namespace core_testing
