#pragma once
// The two fixed-size records that methods and events pass by pointer, in and out.
#include <cstddef>

namespace com {

// One ISO element or block of values: 32 doubles.
struct tagELEMENTS {
  double dElements[32] = {};
  bool operator==(const tagELEMENTS&) const = default;
};
static_assert(sizeof(tagELEMENTS) == 256);
static_assert(offsetof(tagELEMENTS, dElements) == 0);

// The local values of a sequence: 64 doubles.
struct tagLOCALI {
  double dLocali[64] = {};
  bool operator==(const tagLOCALI&) const = default;
};
static_assert(sizeof(tagLOCALI) == 512);
static_assert(offsetof(tagLOCALI, dLocali) == 0);

inline constexpr size_t kElementsCount = sizeof(tagELEMENTS::dElements) / sizeof(double);
inline constexpr size_t kLocaliCount = sizeof(tagLOCALI::dLocali) / sizeof(double);

}  // namespace com
