/*
 * Builds, copies, compares and empties variants. Each factory starts from an empty variant and
 * sets the type code together with the one field that code names, leaving the others at their
 * defaults; comparison relies on this, as it looks at all fields. Copies clone the array, while
 * moves hand it over.
 */
#include "platform/com/variant.h"

#include <utility>

namespace com {

namespace {
uint16_t WithByRef(uint16_t vt, bool byRef) {
  return byRef ? static_cast<uint16_t>(vt | VT_BYREF) : vt;
}
}  // namespace

Variant::Variant(const Variant& other)
    : vt_(other.vt_),
      integer_(other.integer_),
      real_(other.real_),
      text_(other.text_),
      array_(other.array_ ? other.array_->Clone() : nullptr) {}

// Copies first and then moves, so an exception while cloning leaves the target unchanged.
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant Variant::Int16(int16_t value, bool byRef) {
  Variant v;
  v.vt_ = WithByRef(Code(VarType::I2), byRef);
  v.integer_ = value;
  return v;
}

Variant Variant::Int32(int32_t value, bool byRef) {
  Variant v;
  v.vt_ = WithByRef(Code(VarType::I4), byRef);
  v.integer_ = value;
  return v;
}

Variant Variant::Byte(uint8_t value, bool byRef) {
  Variant v;
  v.vt_ = WithByRef(Code(VarType::UI1), byRef);
  v.integer_ = value;
  return v;
}

Variant Variant::Double(double value, bool byRef) {
  Variant v;
  v.vt_ = WithByRef(Code(VarType::R8), byRef);
  v.real_ = value;
  return v;
}

Variant Variant::Text(Bstr value, bool byRef) {
  Variant v;
  v.vt_ = WithByRef(Code(VarType::Bstr), byRef);
  v.text_ = std::move(value);
  return v;
}

Variant Variant::Array(std::unique_ptr<SafeArray> array, bool byRef) {
  Variant v;
  if (!array) return v;
  // The element type is read before the array is moved away on the next line.
  v.vt_ = WithByRef(static_cast<uint16_t>(VT_ARRAY | Code(array->ElementType())), byRef);
  v.array_ = std::move(array);
  return v;
}

std::unique_ptr<SafeArray> Variant::TakeArray() {
  std::unique_ptr<SafeArray> array = std::move(array_);
  // Moving the array out leaves the type code behind, so Clear must reset it. A variant without an
  // array returns null and is emptied as well.
  Clear();
  return array;
}

void Variant::Clear() { *this = Variant(); }

// The code includes the VT_BYREF bit, so Int16(5) and Int16(5, true) are not equal.
bool Variant::operator==(const Variant& other) const {
  if (vt_ != other.vt_ || integer_ != other.integer_ || real_ != other.real_ ||
      text_ != other.text_) {
    return false;
  }
  if (!array_ || !other.array_) return !array_ && !other.array_;
  return *array_ == *other.array_;
}

}  // namespace com
