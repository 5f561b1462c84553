#include "driver/core/frame/rt_fpu.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "driver/core/frame/rt_numeric.h"

namespace {

// Restores the test process's environment whatever a test leaves behind.
class RtFpuTest : public ::testing::Test {
 protected:
  void SetUp() override { std::fegetenv(&original_); }
  void TearDown() override { std::fesetenv(&original_); }
  std::fenv_t original_;
};

// Runtime values, so the compiler cannot fold the rounding under the default mode.
volatile double kHalfs[] = {2.5, 3.5, -2.5};

TEST_F(RtFpuTest, CallersUpwardModeAndFlagsSurviveAnEntry) {
  std::fesetround(FE_UPWARD);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);

  RtFpuState saved;
  RtFpuEnter(&saved);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
  // The hardware rounding inside follows the core's mode, not the caller's.
  EXPECT_EQ(std::nearbyint(kHalfs[0]), 2.0);
  EXPECT_EQ(std::nearbyint(kHalfs[1]), 4.0);
  EXPECT_EQ(std::nearbyint(kHalfs[2]), -2.0);
  EXPECT_EQ(RtRoundToInteger<int32_t>(kHalfs[0]), 2);
  EXPECT_EQ(RtRoundToInteger<int32_t>(kHalfs[1]), 4);
  EXPECT_EQ(RtRoundToInteger<int32_t>(kHalfs[2]), -2);
  volatile double zero = 0.0;
  volatile double inf = 1.0 / zero;  // raises a flag inside the core
  (void)inf;
  RtFpuLeave(&saved);

  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_DIVBYZERO);
}

// The common caller: default modes, with a flag the caller raised earlier.
TEST_F(RtFpuTest, DefaultCallersFlagsSurviveAndTheCoresStayInside) {
  std::fesetenv(FE_DFL_ENV);
  volatile double one = 1.0, three = 3.0;
  volatile double third = one / three;  // inexact, raised by the SSE unit as the core's code does
  (void)third;
  ASSERT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);

  RtFpuState saved;
  RtFpuEnter(&saved);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
  volatile double zero = 0.0;
  volatile double inf = 1.0 / zero;
  (void)inf;
  std::fesetround(FE_DOWNWARD);  // a core routine that changed the mode
  RtFpuLeave(&saved);

  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);
}

TEST_F(RtFpuTest, LevelResetClearsFlagsRaisedInTheDefaultMode) {
  RtFpuGuard guard;
  volatile double zero = 0.0;
  volatile double inf = 1.0 / zero;
  (void)inf;
  ASSERT_NE(std::fetestexcept(FE_DIVBYZERO), 0);
  RtFpuResetForLevel();
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

TEST_F(RtFpuTest, LevelResetRestoresNearestAndClearsFlags) {
  RtFpuGuard guard;
  std::fesetround(FE_TOWARDZERO);
  std::feraiseexcept(FE_INEXACT);
  RtFpuResetForLevel();
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

// Between contexts: a routine that changed the modes leaves none of it to the next one.
TEST_F(RtFpuTest, ModesRestoredBetweenContextsWhateverTheRoutineLeft) {
  RtFpuGuard guard;
  for (const int mode : {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD, FE_TONEAREST}) {
    std::fesetround(mode);
    RtFpuRestoreModesForLevel();
    EXPECT_EQ(std::fegetround(), FE_TONEAREST) << mode;
    // The hardware rounding follows the mode: 2.5 catches upward, 3.5 down and toward zero.
    EXPECT_EQ(std::nearbyint(kHalfs[0]), 2.0) << mode;
    EXPECT_EQ(std::nearbyint(kHalfs[1]), 4.0) << mode;
  }
}

TEST_F(RtFpuTest, NonFiniteAndHugeValuesConvertWithoutUndefinedCasts) {
  RtFpuGuard guard;
  volatile double nan = std::numeric_limits<double>::quiet_NaN();
  volatile double huge = 1e300;
  EXPECT_EQ(RtRoundToInteger<int32_t>(nan), 0);
  EXPECT_EQ(RtRoundToInteger<int64_t>(nan), 0);
  EXPECT_EQ(RtRoundToInteger<int32_t>(huge), INT32_MAX);
  EXPECT_EQ(RtRoundToInteger<int64_t>(huge), INT64_MAX);
  EXPECT_EQ(RtRoundToInteger<int16_t>(-huge), INT16_MIN);
  EXPECT_EQ(RtRoundToInteger<uint16_t>(-huge), 0);
}

}  // namespace
