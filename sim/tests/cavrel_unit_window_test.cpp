/*
 * Checks a simulated board window in two parts: bounds-checked word access with an interrupt
 * register, and drive units that answer requests. The drive tests write requests into the output
 * image, mark it as sent and run one Cycle, then read position and ready state back from the input
 * image. Nothing reaches the input image until that Cycle, so requests must be in place before
 * Send.
 */
#include "sim/cavrel_unit_window.h"

#include <gtest/gtest.h>

#include <cstring>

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
  // A four-byte word starting at Size() - 2 would run two bytes past the end; reading there gives
  // 0.
  window.WriteWord(window.Size() - 2, 1);  // would cross the end: ignored
  EXPECT_EQ(window.ReadWord(window.Size() - 2), 0u);
}

using Window = sim::CavrelUnitWindow;

// Copied with memcpy because a byte offset into the image need not be aligned for a float or a
// uint32_t.
void PutRequest(Window& window, size_t unit, uint32_t control, float target) {
  uint8_t* request = window.OutputImage() + Window::kDriveUnitBytes * unit;
  std::memcpy(request + 20, &control, 4);
  std::memcpy(request + 8, &target, 4);
}

float UnitPosition(Window& window, size_t unit) {
  float position;
  std::memcpy(&position, window.InputImage() + Window::kDriveUnitBytes * unit + 24, 4);
  return position;
}

bool UnitReady(Window& window, size_t unit) {
  return (window.InputImage()[Window::kDriveUnitBytes * unit + 44] & 1) != 0;
}

// One packet taken: the host's image marked as sent, then a phase of the board.
void Send(Window& window, uint8_t command) {
  // Command and phase byte must both be set before Cycle, which acts on the image as it then
  // stands.
  window.OutputImage()[576] = command;
  window.OutputImage()[Window::kPhaseByte] = 203;
  window.Cycle();
}

TEST(CavrelUnitWindow, DriveUnitsFollowOnlyEnabledRequestsOfRunningImages) {
  Window window;
  window.FollowDrives(true);
  PutRequest(window, 0, 1, 1234.0f);
  PutRequest(window, 11, 1, -500.0f);
  PutRequest(window, 3, 0, 777.0f);  // not enabled: stands

  Send(window, 247);  // a configuration packet carries no requests
  EXPECT_FALSE(UnitReady(window, 0));
  EXPECT_EQ(UnitPosition(window, 0), 0.0f);

  // The requests are still in the output image, so changing only the command from 247 to 250 puts
  // them into effect.
  Send(window, 250);
  EXPECT_TRUE(UnitReady(window, 0));
  EXPECT_EQ(UnitPosition(window, 0), 1234.0f);
  EXPECT_TRUE(UnitReady(window, 11));
  EXPECT_EQ(UnitPosition(window, 11), -500.0f);
  EXPECT_FALSE(UnitReady(window, 3));
  EXPECT_EQ(UnitPosition(window, 3), 0.0f);
  EXPECT_EQ(window.InputImage()[Window::kPhaseByte], 0) << "the busy byte is the board's own";

  PutRequest(window, 0, 0, 99.0f);  // the enable taken away: not ready, where it was
  Send(window, 250);
  EXPECT_FALSE(UnitReady(window, 0));
  EXPECT_EQ(UnitPosition(window, 0), 1234.0f);
}

TEST(CavrelUnitWindow, DriveUnitsStandUnlessAskedToFollow) {
  Window window;
  PutRequest(window, 0, 1, 1234.0f);
  Send(window, 250);
  EXPECT_FALSE(UnitReady(window, 0));
  EXPECT_EQ(UnitPosition(window, 0), 0.0f);
  // The packet is still recorded even though no unit moved.
  EXPECT_EQ(window.Packets().size(), 1u);
}

}  // namespace
