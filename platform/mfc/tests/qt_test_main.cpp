// The main of the Qt test programs: one QApplication for the run, on the offscreen platform
// unless the caller chose another, in timer test mode (the tests fire timers themselves).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/mfc/timers.h"

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  mfc::SetTimerTestMode(true);
  return RUN_ALL_TESTS();
}
