#pragma once
// DummyCell stands in for every image, window and point that is not there; nothing may
// leave a trace in it. These read it back for tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace core_testing {

// Offsets of the non-zero bytes of DummyCell, the first limit of them.
std::vector<size_t> DummyCellWrites(size_t limit = 16);

// Success when every byte of DummyCell is zero; else names the first bytes written.
::testing::AssertionResult DummyCellIsClear();

}  // namespace core_testing
