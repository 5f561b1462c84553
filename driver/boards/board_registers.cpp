/*
 * Serves register, block and mapping requests on ranges of ports or memory that a board has
 * mapped. The Serve functions that reach a range go the same way: check the buffer lengths, take
 * offset and count or value out of the buffer's 32-bit words, check them against the range, and
 * only then touch the hardware. The result is a status and a byte count, with which the board
 * completes the request. A mapping into the caller's process is kept in a CallerMapping that the
 * board owns.
 */
#include "driver/boards/board_registers.h"

#include <cstring>

#include "driver/driver_state.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/port_space.h"

namespace {
constexpr uint32_t kWordsBytes = 8;
}

bool DecodeRegisterCode(uint32_t code, RegisterCode* out) {
  struct Entry {
    uint32_t code;
    RegisterCode what;
  };
  using W = RegisterWindow;
  // The codes are not evenly spaced: 0x224838 is absent although it lies between the first and the
  // last, so window, width and direction are looked up here and not computed.
  static constexpr Entry kCodes[] = {
      {0x224800, {W::A, 1, false}},      {0x224804, {W::A, 1, true}},
      {0x224808, {W::A, 2, false}},      {0x22480C, {W::A, 2, true}},
      {0x224810, {W::A, 4, false}},      {0x224814, {W::A, 4, true}},
      {0x224818, {W::B, 1, false}},      {0x22481C, {W::B, 1, true}},
      {0x224820, {W::B, 2, false}},      {0x224824, {W::B, 2, true}},
      {0x224828, {W::B, 4, false}},      {0x22482C, {W::B, 4, true}},
      {0x224830, {W::Memory, 1, false}}, {0x224834, {W::Memory, 1, true}},
      {0x22483C, {W::Memory, 2, false}}, {0x224840, {W::Memory, 2, true}},
      {0x224844, {W::Memory, 4, false}}, {0x224848, {W::Memory, 4, true}},
  };
  for (const Entry& entry : kCodes) {
    if (entry.code == code) {
      *out = entry.what;
      return true;
    }
  }
  return false;
}

// Neither branch checks the offset, so the caller must have made sure that the range holds the
// whole access. A width other than 1 or 2 reads 4 bytes.
uint32_t ReadRange(const MappedRange& range, uint32_t offset, unsigned width) {
  if (range.type == wdm::ResourceType::Port) {
    const auto port = static_cast<uint32_t>(range.start + offset);
    if (width == 1) return wdm::READ_PORT_UCHAR(port);
    if (width == 2) return wdm::READ_PORT_USHORT(port);
    return wdm::READ_PORT_ULONG(port);
  }
  uint8_t* cell = range.memory + offset;
  if (width == 1) return wdm::READ_REGISTER_UCHAR(cell);
  if (width == 2) return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(cell));
  return wdm::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(cell));
}

// Unlike in ReadRange, a width other than 1, 2 or 4 does nothing. High bits are cut off:
// 0x12345678 at width 2 writes 0x5678.
void WriteRange(const MappedRange& range, uint32_t offset, unsigned width, uint32_t value) {
  if (range.type == wdm::ResourceType::Port) {
    const auto port = static_cast<uint32_t>(range.start + offset);
    if (width == 1) wdm::WRITE_PORT_UCHAR(port, static_cast<uint8_t>(value));
    if (width == 2) wdm::WRITE_PORT_USHORT(port, static_cast<uint16_t>(value));
    if (width == 4) wdm::WRITE_PORT_ULONG(port, value);
    return;
  }
  uint8_t* cell = range.memory + offset;
  if (width == 1) wdm::WRITE_REGISTER_UCHAR(cell, static_cast<uint8_t>(value));
  if (width == 2) {
    wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(cell),
                               static_cast<uint16_t>(value));
  }
  if (width == 4) wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(cell), value);
}

RegisterAnswer ServeRegisterRequest(const RegisterCode& reg, const MappedRange& range,
                                    uint8_t* data, uint32_t inLength, uint32_t outLength) {
  // A read needs only the offset as input but room for both words in the output, as its value goes
  // into the second. With 4 bytes of input a read can pass and a write is refused.
  if (data == nullptr || inLength < (reg.write ? kWordsBytes : 4) ||
      (!reg.write && outLength < kWordsBytes)) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  const uint32_t bytes = reg.write ? 0 : kWordsBytes;
  if (!range.present) return {wdm::STATUS_SUCCESS, bytes};
  const uint32_t offset = RequestWord(data, 0);
  if (!RangeHolds(range, offset, reg.width)) return {wdm::STATUS_INVALID_PARAMETER, 0};
  if (reg.write) {
    WriteRange(range, offset, reg.width, RequestWord(data, 1));
  } else {
    StoreRequestWord(data, 1, ReadRange(range, offset, reg.width));
  }
  return {wdm::STATUS_SUCCESS, bytes};
}

RegisterAnswer ServeWordReply(uint8_t* data, uint32_t inLength, uint32_t outLength,
                              uint32_t value) {
  if (data == nullptr || outLength < kWordsBytes) return {wdm::STATUS_INVALID_PARAMETER, 0};
  if (inLength < 4) StoreRequestWord(data, 0, 0);
  StoreRequestWord(data, 1, value);
  return {wdm::STATUS_SUCCESS, kWordsBytes};
}

namespace {

// Rounds up to whole 32-bit words, since blocks are moved 4 bytes at a time: 5 gives 8, and 8
// stays 8. Callers cut the count to 512 first, so the sum cannot overflow.
uint32_t Padded(uint32_t bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace

bool BlockFits(const MappedRange& range, uint32_t offset, uint32_t bytes) {
  return offset % 4 == 0 && RangeHolds(range, offset, bytes);
}

RegisterAnswer ServeBlockRead(const MappedRange& range, uint8_t* data, uint32_t inLength,
                              uint32_t outLength) {
  if (data == nullptr || inLength < kWordsBytes) return {wdm::STATUS_INVALID_PARAMETER, 0};
  const uint32_t offset = RequestWord(data, 0);
  uint32_t count = RequestWord(data, 1);
  if (count > kBlockMostBytes) count = kBlockMostBytes;
  // The answer is exact but the range is read in whole words: a count of 6 needs 8 + 6 = 14 output
  // bytes and 8 bytes of range.
  if (outLength < kWordsBytes + count || !BlockFits(range, offset, Padded(count))) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  for (uint32_t n = 0; n < count; n += 4) {
    const uint32_t value = ReadRange(range, offset + n, 4);
    // The last word may be copied in part: with count 6 the second pass has n = 4 and copies 2
    // bytes, which stays inside the length checked above.
    std::memcpy(data + kWordsBytes + n, &value, count - n < 4 ? count - n : 4);
  }
  return {wdm::STATUS_SUCCESS, kWordsBytes + count};
}

RegisterAnswer ServeBlockWrite(const MappedRange& range, const uint8_t* data, uint32_t inLength,
                               unsigned writeWidth) {
  if (data == nullptr || inLength < kWordsBytes) return {wdm::STATUS_INVALID_PARAMETER, 0};
  const uint32_t offset = RequestWord(data, 0);
  uint32_t count = RequestWord(data, 1);
  if (count > kBlockMostBytes) count = kBlockMostBytes;
  // The input must hold the padded count, because the loop takes 4 bytes per value even at the
  // end: count 6 needs 8 + 8 = 16 bytes.
  if (inLength < kWordsBytes + Padded(count) || !BlockFits(range, offset, Padded(count))) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  for (uint32_t n = 0; n < count; n += 4) {
    uint32_t value = 0;
    std::memcpy(&value, data + kWordsBytes + n, 4);
    WriteRange(range, offset + n, writeWidth, writeWidth == 2 ? value & 0xFFFF : value);
  }
  return {wdm::STATUS_SUCCESS, 0};
}

// Differs from ServeRegisterRequest in its fixed 4-byte width and in answering 0 bytes to a write.
RegisterAnswer ServeWindowRegister(const MappedRange& range, uint8_t* data, uint32_t inLength,
                                   uint32_t outLength, bool write) {
  if (data == nullptr || inLength < (write ? kWordsBytes : 4u) || (!write && outLength < 8)) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  const uint32_t offset = RequestWord(data, 0);
  if (!BlockFits(range, offset, 4)) return {wdm::STATUS_INVALID_PARAMETER, 0};
  if (write) {
    WriteRange(range, offset, 4, RequestWord(data, 1));
    return {wdm::STATUS_SUCCESS, 0};
  }
  StoreRequestWord(data, 1, ReadRange(range, offset, 4));
  return {wdm::STATUS_SUCCESS, kWordsBytes};
}

bool StoreBoardRequestWord(DriverState& state, const uint8_t* data, uint32_t inLength,
                           uint32_t* selector) {
  if (data == nullptr || inLength < 6) return false;
  uint16_t word = 0;
  std::memcpy(&word, data + 4, sizeof word);
  state.BoardRequestWord = word;
  *selector = RequestWord(data, 0);
  return true;
}

NTSTATUS MapRangeToCaller(const MappedRange& range, uint32_t bytes, CallerMapping* mapping) {
  // The old mapping goes first, because overwriting mdl and user would lose what is needed to
  // remove it.
  UnmapFromCaller(*mapping);
  const uint32_t length = range.length < bytes ? range.length : bytes;
  mapping->mdl = wdm::IoAllocateMdl(range.memory, length);
  if (mapping->mdl == nullptr) return wdm::STATUS_INSUFFICIENT_RESOURCES;
  // Fills in the MDL's page list, from which the user mapping below is made.
  wdm::MmBuildMdlForNonPagedPool(mapping->mdl);
  mapping->user = wdm::MmMapLockedPagesUser(mapping->mdl, wdm::KProcessorMode::UserMode);
  if (mapping->user == 0) {
    UnmapFromCaller(*mapping);
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  return wdm::STATUS_SUCCESS;
}

// Undoes MapRangeToCaller in reverse: the user view goes before the MDL that describes it is
// freed. The reset at the end makes a second call return at once; user is 0 when only the MDL had
// been made.
void UnmapFromCaller(CallerMapping& mapping) {
  if (mapping.mdl == nullptr) return;
  if (mapping.user != 0) wdm::MmUnmapLockedPages(mapping.user, mapping.mdl);
  wdm::IoFreeMdl(mapping.mdl);
  mapping = CallerMapping{};
}

uint32_t RequestWord(const uint8_t* data, int index) {
  uint32_t word = 0;
  // The index counts words, so 1 means bytes 4-7. memcpy lets the buffer have any alignment; its
  // length is for the caller to check.
  std::memcpy(&word, data + 4 * index, sizeof word);
  return word;
}

void StoreRequestWord(uint8_t* data, int index, uint32_t word) {
  std::memcpy(data + 4 * index, &word, sizeof word);
}

RegisterAnswer ServeWordBlock(const MappedRange& range, uint8_t* data, uint32_t inLength,
                              uint32_t outLength, bool write) {
  // The minimum of 8 bytes also keeps buffer - 8 below from wrapping around.
  if (data == nullptr || inLength < 8 || (!write && outLength < 8)) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  const uint32_t offset = RequestWord(data, 0);
  uint32_t length = RequestWord(data, 1);
  if (length > kMostWordBlockBytes) length = kMostWordBlockBytes;
  // An odd length moves one byte more than it asks for: 5 gives a span of 6 and three passes, at
  // 0, 2 and 4.
  const uint32_t span = (length + 1) & ~1u;  // whole words
  const uint32_t buffer = write ? inLength : outLength;
  // Offset and length are the caller's: both the range and the buffer must hold them.
  if (!RangeHolds(range, offset, span) || buffer - 8 < span || (offset & 1) != 0) {
    return {wdm::STATUS_INVALID_PARAMETER, 0};
  }
  for (uint32_t at = 0; at < length; at += 2) {
    auto* cell = reinterpret_cast<volatile uint16_t*>(range.memory + offset + at);
    uint16_t word;
    if (write) {
      std::memcpy(&word, data + 8 + at, 2);
      wdm::WRITE_REGISTER_USHORT(cell, word);
    } else {
      word = wdm::READ_REGISTER_USHORT(cell);
      std::memcpy(data + 8 + at, &word, 2);
    }
  }
  return {wdm::STATUS_SUCCESS, write ? 0 : length + 8};
}
