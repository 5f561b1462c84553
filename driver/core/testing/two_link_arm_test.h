#pragma once
// The fixture of tests on a virtual pair: AT and OT, a two-link arm of 100 and 100 over the
// rotary joints XT (j1) and ZT (j2) of type 0, with a linear X beside them, brought up by -1
// and -2 and standing at j1 = 0, j2 = 90 degrees, that is at (100, 100).
#include <cstdint>
#include <vector>

#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"

namespace core_testing {

class TwoLinkArmTest : public SystemCoreTest {
 public:
  static constexpr int16_t kId = 9;  // the handle of Move
  static constexpr double R = 1e6;

 protected:
  TwoLinkArmTest() : SystemCoreTest(6) {}
  void SetUp() override;

  RtAxis& Axis(const char* name) { return AxisNamed(Core(), name); }
  // A motion command of the handle kId sent and ticked to its end; its status.
  int16_t Move(const std::vector<MotionEntry>& entries, double feed = 6000, int16_t code = 5,
               uint16_t options = 0);
};

}  // namespace core_testing
