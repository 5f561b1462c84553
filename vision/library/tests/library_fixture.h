#pragma once
// Every test starts and ends with the library closed.
#include <gtest/gtest.h>

#include "vision/library/pixora.h"

namespace pixora::testing {

inline void CloseAll() {
  while (CloseCPixora(-1) == 1) {
  }
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { CloseAll(); }
  void TearDown() override { CloseAll(); }
};

}  // namespace pixora::testing
