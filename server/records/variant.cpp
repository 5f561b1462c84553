/*
 * Builds the values hung on event messages and manages their heap copies. Each allocation or
 * release takes AllocatorLock and moves the event record count by one under that lock, so the two
 * stay in step.
 */
#include "server/records/variant.h"

#include "server/records/server_globals.h"

// Counted with the event records (event_message.cpp).
void CountEventRecord(int delta);

Variant Variant::Int16(int16_t value) {
  Variant v;
  v.type_ = VariantType::Int16;
  v.int16_ = value;
  return v;
}

Variant Variant::Doubles(std::span<const double> values) {
  Variant v;
  v.type_ = VariantType::DoubleArray;
  v.doubles_.assign(values.begin(), values.end());
  return v;
}

Variant* AllocVariantInt16(int16_t value) {
  win32::Guard guard(AllocatorLock());
  CountEventRecord(1);
  return new Variant(Variant::Int16(value));
}

Variant* AllocVariantDoubles(std::span<const double> values) {
  win32::Guard guard(AllocatorLock());
  CountEventRecord(1);
  return new Variant(Variant::Doubles(values));
}

void FreeVariant(Variant* variant) {
  // Returns before the count changes, so a null leaves it as it was.
  if (variant == nullptr) return;
  win32::Guard guard(AllocatorLock());
  CountEventRecord(-1);
  delete variant;
}
