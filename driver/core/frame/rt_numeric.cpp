/*
 * Computes powers and ramp rates in double arithmetic and answers questions about interface kinds
 * from constant tables; nothing here keeps state, so the functions can be called in any order.
 */
#include "driver/core/frame/rt_numeric.h"

#include <cstring>
#include <numbers>

namespace {

struct FullScaleEntry {
  uint16_t key;    // interface type or board kind; 0 ends the table
  uint16_t value;  // full-scale count
};

constexpr FullScaleEntry kCommandFullScale[] = {
    {1, 32768},  {2, 32768},  {10, 32768},  {11, 32768},  {20, 32768},  {30, 32768},  {50, 32768},
    {60, 32768}, {61, 32768}, {102, 32768}, {103, 32768}, {210, 32768}, {220, 32768}, {40, 8192},
    {100, 8192}, {101, 8192}, {200, 10},    {201, 10},    {202, 10},    {0, 0}};

constexpr FullScaleEntry kAnalogFullScale[] = {
    {2, 32768},  {3, 32768},  {4, 32768},  {5, 32768},  {6, 32768},  {7, 32768},  {11, 32768},
    {13, 32768}, {15, 32768}, {16, 32768}, {17, 32768}, {19, 32768}, {25, 32768}, {27, 32768},
    {28, 32768}, {29, 32768}, {30, 32768}, {12, 8192},  {20, 8192},  {0, 0}};

uint16_t LookUpFullScale(const FullScaleEntry* table, uint16_t key, uint16_t missing) {
  // The first match wins; key 0 ends the table, so a search for 0 gives `missing`.
  for (const FullScaleEntry* entry = table; entry->key != 0; ++entry) {
    if (entry->key == key) return entry->value;
  }
  return missing;
}

// Ramp shape bits of the mode word.
constexpr uint32_t kShapeMask = 0xF;
constexpr uint32_t kFixedRatioMask = 0x30;
constexpr uint32_t kSineRatioMask = 0xC;

}  // namespace

double RtSignedPower(double x, double y) {
  // log2(0) is minus infinity, and with y = 0 the product would be NaN.
  if (x == 0.0) return 0.0;
  // Working on |x| allows a fractional y for a negative x: -4 to the power 0.5 gives log2 = 2,
  // halved to 1, so 2, returned as -2.
  const double magnitude = std::exp2(y * std::log2(std::fabs(x)));
  return x < 0.0 ? -magnitude : magnitude;
}

double RtRampAcceleration(double a, double j, double v, uint32_t mode) {
  // Tested first: the fixed-ratio bits without a shape bit still give the plain limit.
  if ((mode & kShapeMask) == 0) return a;
  if ((mode & kFixedRatioMask) != 0) {
    return (mode & kSineRatioMask) != 0 ? a * 2.0 / std::numbers::pi : a * 0.5;
  }
  // Without a positive jerk limit or with a negative change the shaped rate has no
  // meaning (0 or NaN); the plain limit stands.
  if (!(j > 0.0) || !(v >= 0.0)) return a;
  if (a * a / j > v) return 0.5 * std::sqrt(j * v);  // the rate never reaches A
  // Both formulas meet at a * a / j = v: a = 10, j = 100, v = 1 gives 5 either way; v = 4 gives
  // 4000 / 500 = 8.
  const double denominator = a * a + j * v;
  if (!(denominator > 0.0)) return a;
  return j * a * v / denominator;
}

uint16_t RtCommandFullScale(uint16_t interfaceType) {
  return LookUpFullScale(kCommandFullScale, interfaceType, 32768);
}

uint16_t RtAnalogFullScale(uint16_t boardKind) {
  return LookUpFullScale(kAnalogFullScale, boardKind, 0);
}

bool RtIsUnitImageDrive(uint16_t feedbackInterfaceType, const uint8_t* flagBlock) {
  if (feedbackInterfaceType < 100 || feedbackInterfaceType > 102) return false;
  if (flagBlock == nullptr) return true;
  uint16_t firstWord = 0;
  // Copied, since a byte block need not be aligned for a 16-bit read.
  std::memcpy(&firstWord, flagBlock, sizeof firstWord);
  return firstWord != 1;
}
