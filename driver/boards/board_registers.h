#pragma once
// The register requests the board classes share (0x224800-0x224848): a window, an access
// width and a direction by code; an offset and, for writes, a value in two 32-bit words; a
// read answers 8 bytes, the input's first word and the value. An access whose offset and
// width do not lie inside its window's resource is refused (STATUS_INVALID_PARAMETER, 0
// bytes, nothing touched); a request for an absent window changes nothing and answers its
// byte count.
#include <cstdint>

#include "driver/board_frame.h"
#include "platform/wdm/mdl.h"

struct DriverState;

enum class RegisterWindow { A, B, Memory };

struct RegisterCode {
  RegisterWindow window;
  unsigned width;  // bytes
  bool write;
};

// The family's code, or false for a code outside it.
bool DecodeRegisterCode(uint32_t code, RegisterCode* out);

// A register of a mapped range (ports or memory) at that width.
uint32_t ReadRange(const MappedRange& range, uint32_t offset, unsigned width);
void WriteRange(const MappedRange& range, uint32_t offset, unsigned width, uint32_t value);

struct RegisterAnswer {
  NTSTATUS status;
  uint32_t bytes;
};
// One request on its window's range: the buffer holds the request's words.
RegisterAnswer ServeRegisterRequest(const RegisterCode& reg, const MappedRange& range,
                                    uint8_t* data, uint32_t inLength, uint32_t outLength);

// A request answered with a value in its second word (8 bytes; the first word stays the
// caller's, or 0 when the caller gave none).
RegisterAnswer ServeWordReply(uint8_t* data, uint32_t inLength, uint32_t outLength, uint32_t value);

// The block requests of a memory range: offset at +0, byte count at +4 (cut to 512), data
// from +8. The offset must be 4-aligned and offset + count lie inside the range, and the
// buffers hold their data; else STATUS_INVALID_PARAMETER and nothing touched. A read answers
// 8 + count bytes; a write makes a writeWidth-byte write (2: the low half) per 4-byte value.
inline constexpr uint32_t kBlockMostBytes = 512;
// Whether [offset, offset + bytes) lies in the present range, the offset 4-aligned.
bool BlockFits(const MappedRange& range, uint32_t offset, uint32_t bytes);
RegisterAnswer ServeBlockRead(const MappedRange& range, uint8_t* data, uint32_t inLength,
                              uint32_t outLength);
RegisterAnswer ServeBlockWrite(const MappedRange& range, const uint8_t* data, uint32_t inLength,
                               unsigned writeWidth);

// A window register request: offset at +0, for writes the value at +4; a read answers the
// value in the second word (8 bytes). The register must lie 4-aligned inside the range.
RegisterAnswer ServeWindowRegister(const MappedRange& range, uint8_t* data, uint32_t inLength,
                                   uint32_t outLength, bool write);

// 0x224804: BoardRequestWord := the 16-bit word at +4 (the caller holds the core mutex); the
// selector at +0, or false when the buffer is shorter than 6 bytes.
bool StoreBoardRequestWord(DriverState& state, const uint8_t* data, uint32_t inLength,
                           uint32_t* selector);

// A memory range (at most bytes of it) mapped into the calling process, and its removal.
struct CallerMapping {
  wdm::Mdl* mdl = nullptr;
  uint32_t user = 0;
};
NTSTATUS MapRangeToCaller(const MappedRange& range, uint32_t bytes, CallerMapping* mapping);
void UnmapFromCaller(CallerMapping& mapping);

// The n-th 32-bit word of a request buffer.
uint32_t RequestWord(const uint8_t* data, int index);
void StoreRequestWord(uint8_t* data, int index, uint32_t word);

// The SERCOS boards' word-block requests on their memory: offset and length in the first two
// words, the data from byte 8 (length cut to 512, whole words). An access outside the range
// or the caller's buffer, or at an odd offset, is refused and touches nothing.
inline constexpr uint32_t kMostWordBlockBytes = 512;
RegisterAnswer ServeWordBlock(const MappedRange& range, uint8_t* data, uint32_t inLength,
                              uint32_t outLength, bool write);
