#pragma once
// VARTYPE codes of the values that cross the interface. A VARIANT's code is one base type,
// optionally with VT_ARRAY (a SAFEARRAY of that type) and VT_BYREF (the caller passed a
// reference; the value is carried all the same).
#include <cstdint>

namespace com {

enum class VarType : uint16_t {
  Empty = 0,  // VT_EMPTY
  I2 = 2,     // VT_I2
  I4 = 3,     // VT_I4
  R8 = 5,     // VT_R8
  Bstr = 8,   // VT_BSTR
  UI1 = 17,   // VT_UI1
};

inline constexpr uint16_t VT_ARRAY = 0x2000;
inline constexpr uint16_t VT_BYREF = 0x4000;
inline constexpr uint16_t kVtTypeMask = 0x0FFF;

constexpr uint16_t Code(VarType type) { return static_cast<uint16_t>(type); }

// True for the base types the interface carries.
constexpr bool IsKnownBaseType(uint16_t base) {
  switch (base) {
    case Code(VarType::Empty):
    case Code(VarType::I2):
    case Code(VarType::I4):
    case Code(VarType::R8):
    case Code(VarType::Bstr):
    case Code(VarType::UI1):
      return true;
    default:
      return false;
  }
}

// True for a whole VARIANT code the interface carries: a known base type, VT_ARRAY only
// over a non-empty base, VT_BYREF over anything but VT_EMPTY, no other bits.
constexpr bool IsKnownVariantCode(uint16_t vt) {
  if ((vt & ~(kVtTypeMask | VT_ARRAY | VT_BYREF)) != 0) return false;
  const uint16_t base = vt & kVtTypeMask;
  if (!IsKnownBaseType(base)) return false;
  if (base == Code(VarType::Empty) && (vt & (VT_ARRAY | VT_BYREF)) != 0) return false;
  return true;
}

}  // namespace com
