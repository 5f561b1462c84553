#pragma once
// The fixture of the tests that bring the machine up and down through the interpreter's
// system codes: a core at R = 10^6 and a 1 ms cycle with type-0 axes X, Y and Z on command
// channels 1-3 (no brake, no time limits), the operations sent as the server sends them
// (one record per operation, sent again while pending) and read back through the slot, the
// motion-event word and the system status word (-9).
#include <cstdint>
#include <string>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/system_operations.h"

namespace core_testing {

class SystemCoreTest : public AxisCoreTest {
 protected:
  explicit SystemCoreTest(int axes = 3, CoreShape shape = {});
  void SetUp() override;

  // Declares X, Y and Z (channels 1-3) in the given machine groups (0: none).
  void DeclareXyz(const uint16_t (&groups)[3] = {0, 0, 0});
  RtAxis& X() { return AxisNamed(Core(), "X"); }
  RtAxis& Y() { return AxisNamed(Core(), "Y"); }
  RtAxis& Z() { return AxisNamed(Core(), "Z"); }

  // A 20-byte record of a system code (-1 to -5, -7) with its timeout at offset 12.
  static CommandRecord Operation(int16_t code, double timeoutSeconds,
                                 int16_t identifier = kOperationIdentifier);
  // Sends r and, while it stays pending, ticks once and sends it again, at most ticks times;
  // the ticks it took. The record is left as the last send answered it.
  int RunToEnd(CommandRecord& r, int ticks);
  // -1 then -2, each run to its end (the test fails when either does not end with 0).
  void BringUp();

  // The system status word (-9).
  uint16_t SystemStatus();
  // The motion-event bits raised since the last call (the word is cleared).
  uint32_t TakeEvents();
  // The slot of the identifier (null when none has it).
  RtAxisHandleSlot* Slot(int16_t identifier = kOperationIdentifier);
  bool OnLevel(RtLevel level, const void* context) const;
  RtConfigRecord& Config() { return *Core().config; }
};

// X, Y and Z (no machine groups) declared and switched on (-1, -2) before each test.
class SwitchedOnXyzTest : public SystemCoreTest {
 protected:
  void SetUp() override;
};

}  // namespace core_testing
