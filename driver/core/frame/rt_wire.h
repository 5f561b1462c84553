#pragma once
// Fields of wire records and images: unaligned, in native byte order, copied byte for byte
// (never through a cast pointer, which would be an unaligned access).
#include <cstdint>
#include <cstring>

template <typename T>
T RtLoad(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <typename T>
void RtStore(uint8_t* bytes, const T& value) {
  std::memcpy(bytes, &value, sizeof value);
}

template <typename T>
T RtReadAt(const uint8_t* record, uint32_t offset) {
  return RtLoad<T>(record + offset);
}

template <typename T>
void RtWriteAt(uint8_t* record, uint32_t offset, const T& value) {
  RtStore(record + offset, value);
}
