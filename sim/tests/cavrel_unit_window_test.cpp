#include "sim/cavrel_unit_window.h"

#include <gtest/gtest.h>

namespace {

TEST(CavrelUnitWindow, InterruptRegisterIsSetByTheBoardAndClearedByAWrite) {
  sim::CavrelUnitWindow window;
  EXPECT_FALSE(window.InterruptPending());
  window.RaiseInterrupt();
  EXPECT_TRUE(window.InterruptPending());
  window.WriteWord(sim::CavrelUnitWindow::kInterruptRegister, 0);
  EXPECT_FALSE(window.InterruptPending());
}

TEST(CavrelUnitWindow, WordAccessStaysInsideTheWindow) {
  sim::CavrelUnitWindow window;
  window.WriteWord(0x100, 0xDEADBEEF);
  EXPECT_EQ(window.Base()[0x100], 0xEF);
  EXPECT_EQ(window.ReadWord(0x100), 0xDEADBEEFu);
  window.WriteWord(window.Size() - 2, 1);  // would cross the end: ignored
  EXPECT_EQ(window.ReadWord(window.Size() - 2), 0u);
}

}  // namespace
