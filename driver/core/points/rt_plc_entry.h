#pragma once
// The PLC entry: every I/O request of the server (VOSDRV_HANDLING_PLC) reaches the core here,
// as a VosDrvPlcRecord answered in place.
//
//   no core        status 1003
//   code 1         declares one point (sub-code 1 digital, 2 analog, else 43)
//   codes 4-7,     n pairs {point, value} (n 1..16, else 31 and nothing done), each served in
//   10-12          order; read results go into the pair's value; the request's status is the
//                  last non-zero status of a pair, and a failing pair never stops the rest
//   other codes    43
//
// Nothing is read or written past the bytes the server sent or past the buffer: a record
// too short for what its code carries is malformed and left as it came. The caller holds the
// core mutex; the entry brackets its work with the FPU guard.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct RtPlcHeader {
  int16_t code;
  uint16_t unused;
  int16_t replyLength;  // the driver's, not read here
  int16_t status;
  uint16_t countOrSubCode;  // code 1: sub-code; other codes: pair count n
};
struct RtPlcPair {
  uint16_t point;
  int16_t value;
};
struct RtPlcDeclaration {
  int16_t boardKind;
  int16_t board;
  int32_t address;
  uint16_t direction;
  int16_t bitOrChannel;
  uint16_t point;
};
#pragma pack(pop)
static_assert(sizeof(RtPlcHeader) == 10);
static_assert(offsetof(RtPlcHeader, replyLength) == 4);
static_assert(offsetof(RtPlcHeader, status) == 6);
static_assert(offsetof(RtPlcHeader, countOrSubCode) == 8);
static_assert(sizeof(RtPlcPair) == 4);
static_assert(sizeof(RtPlcDeclaration) == 14);
static_assert(offsetof(RtPlcDeclaration, address) == 4);
static_assert(offsetof(RtPlcDeclaration, point) == 12);

inline constexpr uint32_t kRtPlcStatusEnd = offsetof(RtPlcHeader, countOrSubCode);
inline constexpr uint32_t kRtPlcHeaderBytes = sizeof(RtPlcHeader);
inline constexpr uint32_t kRtPlcDeclarationBytes = kRtPlcHeaderBytes + sizeof(RtPlcDeclaration);
inline constexpr uint16_t kRtPlcMaxPairs = 16;

enum class RtPlcCode : int16_t {
  kDeclare = 1,
  kReadInputs = 4,
  kWriteOutputs = 5,
  kReadOutputs = 6,
  kWriteInputs = 7,
  kReadAnalogInputs = 10,
  kWriteAnalogOutputs = 11,
  kReadAnalogOutputs = 12,
};
enum class RtPlcSubCode : uint16_t { kDigital = 1, kAnalog = 2 };

enum class RtPlcAnswer { kAnswered, kMalformed };

// inputLength bytes came from the server into a buffer of bufferLength bytes.
RtPlcAnswer RtPlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength);

// Codes 17 and 18 of the command interpreter: the point at 12 and its value byte at 14
// (read into it by 17, a point number with bit 15 reading that output; written by 18).
struct RtCommand;
void RtCommandReadInput(RtCommand& command);
void RtCommandWriteOutput(RtCommand& command);
