#pragma once
// VARIANT: a VT code and the value it names. The value is always held here, also for a
// VT_BYREF code (the bit records that the caller passed a reference, which some methods
// accept alongside the direct form). An array variant owns its SAFEARRAY; the array keeps
// its lower bound.
#include <cstdint>
#include <memory>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/var_type.h"

namespace com {

class Variant {
 public:
  Variant() = default;  // VT_EMPTY
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&&) noexcept = default;
  Variant& operator=(Variant&&) noexcept = default;

  static Variant Int16(int16_t value, bool byRef = false);
  static Variant Int32(int32_t value, bool byRef = false);
  static Variant Byte(uint8_t value, bool byRef = false);
  static Variant Double(double value, bool byRef = false);
  static Variant Text(Bstr value, bool byRef = false);
  // An array variant: VT_ARRAY | the array's element type (null array: VT_EMPTY).
  static Variant Array(std::unique_ptr<SafeArray> array, bool byRef = false);

  uint16_t Vt() const { return vt_; }
  VarType BaseType() const { return static_cast<VarType>(vt_ & kVtTypeMask); }
  bool IsByRef() const { return (vt_ & VT_BYREF) != 0; }
  bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
  bool IsEmpty() const { return vt_ == Code(VarType::Empty); }

  int16_t AsInt16() const { return static_cast<int16_t>(integer_); }
  int32_t AsInt32() const { return integer_; }
  uint8_t AsByte() const { return static_cast<uint8_t>(integer_); }
  double AsDouble() const { return real_; }
  const Bstr& AsText() const { return text_; }
  SafeArray* ArrayValue() { return array_.get(); }
  const SafeArray* ArrayValue() const { return array_.get(); }
  // Hands the array to the caller and leaves the variant empty.
  std::unique_ptr<SafeArray> TakeArray();

  // VariantClear: back to VT_EMPTY, releasing what the variant owns.
  void Clear();

  bool operator==(const Variant& other) const;

 private:
  uint16_t vt_ = Code(VarType::Empty);
  int32_t integer_ = 0;               // VT_I2, VT_I4, VT_UI1
  double real_ = 0.0;                 // VT_R8
  Bstr text_;                         // VT_BSTR
  std::unique_ptr<SafeArray> array_;  // VT_ARRAY
};

using VARIANT = Variant;

}  // namespace com
