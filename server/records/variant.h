#pragma once
// The values the event messages carry to the clients until the COM value types exist:
// a VARIANT reduced to what the server posts (empty, a 16-bit integer, a one-dimensional
// array of doubles) and the 32 doubles of tagELEMENTS.
//
// A Variant hung on an EventMessage belongs to the message: the poster allocates it with
// AllocVariant* and never touches it after the post; the main loop releases it together
// with the record once the event has been fired (or when the post fails).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The COM type tags of the values the server sends (VT_EMPTY, VT_I2, VT_ARRAY | VT_R8).
enum class VariantType : uint16_t {
  Empty = 0,
  Int16 = 2,
  DoubleArray = 0x2005,
};

class Variant {
 public:
  Variant() = default;
  static Variant Int16(int16_t value);
  static Variant Doubles(std::span<const double> values);

  VariantType Type() const { return type_; }
  int16_t AsInt16() const { return int16_; }                         // 0 unless Int16
  const std::vector<double>& AsDoubles() const { return doubles_; }  // empty unless DoubleArray

  bool operator==(const Variant&) const = default;

 private:
  VariantType type_ = VariantType::Empty;
  int16_t int16_ = 0;
  std::vector<double> doubles_;
};

// Heap variants for the messages, allocated and released under AllocatorLock.
Variant* AllocVariantInt16(int16_t value);
Variant* AllocVariantDoubles(std::span<const double> values);
void FreeVariant(Variant* variant);  // null is ignored

// tagELEMENTS: one ISO element, 32 doubles (256 bytes) as the clients exchange them.
struct tagELEMENTS {
  double value[32] = {};
  bool operator==(const tagELEMENTS&) const = default;
};
static_assert(sizeof(tagELEMENTS) == 256);
