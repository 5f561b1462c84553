#pragma once
// The fixed layouts a drive module receives from the server, by byte offset: the axis record
// (AddDrive), the I/O point record (AddIO), the motion request (IfDrive, HandlerDrive) and
// the physical correction table (CorrectionDrive). The module copies what it keeps and
// reads the fields below; the server's own declarations are checked against these offsets
// by the server's tests. All little-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace modules {

// Reads a field at a byte offset of a record the server hands over.
template <class T>
T FieldAt(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}
template <class T>
void StoreFieldAt(void* record, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

// The axis record, 1040 bytes.
namespace axis_record {
constexpr size_t kBytes = 1040;
constexpr size_t kName = 66;  // 32 characters
constexpr size_t kNameBytes = 32;
constexpr size_t kKindAxis0 = 132;                         // int32
constexpr size_t kKindBoardTransducerPosition = 140;       // int32
constexpr size_t kBoardNumberTransducerPosition = 144;     // int32
constexpr size_t kAddressPortTransducerPosition = 148;     // int32
constexpr size_t kPhysicalNumberTransducerPosition = 152;  // int32
constexpr size_t kKs = 232;                                // doubles from here
constexpr size_t kStep = 288;
constexpr size_t kVelMax = 312;
constexpr size_t kAccMax = 320;
constexpr size_t kDecMax = 328;
constexpr size_t kPositionError = 352;
constexpr size_t kCyclesWait = 368;
constexpr size_t kOffsetAxis = 376;
constexpr size_t kPositiveOverTravel = 384;
constexpr size_t kNegativeOverTravel = 392;
constexpr size_t kVelOmo = 512;
constexpr size_t kVelMarker = 520;
constexpr size_t kAccMin = 736;
constexpr size_t kDecMin = 744;
constexpr size_t kDeltaPosAccMax = 752;
constexpr size_t kDeltaPosAccMin = 760;
constexpr size_t kDeltaPosDecMax = 768;
constexpr size_t kDeltaPosDecMin = 776;
constexpr size_t kKindTypeTransducerPosition = 1032;  // int32
}  // namespace axis_record

// The I/O point record: the module keeps its first bytes, up to and including the byte-swap
// word.
namespace point_record {
constexpr size_t kKept = 470;
constexpr size_t kName = 2;              // 64 characters
constexpr size_t kKindBoard = 404;       // int16
constexpr size_t kBoardNumber = 408;     // int32
constexpr size_t kAddressPort = 412;     // int32
constexpr size_t kPhysicalNumber = 416;  // int32
constexpr size_t kSwapByte = 468;        // int16
}  // namespace point_record

// The motion request: a 12-byte header, then the parameters of its type.
namespace request_record {
constexpr size_t kCode = 0;     // int16, also passed as the request type
constexpr size_t kPending = 6;  // int16
constexpr size_t kStatus = 8;   // int16: the module's error code
constexpr size_t kLength = 10;  // uint16: bytes of the whole record
constexpr size_t kHeaderBytes = 12;
}  // namespace request_record

// The physical correction table, request code -18: after the header the kind word, the
// corrected and the input axis names (8 characters each; input empty: the axis corrects
// itself), the point count and the points (axis position, correction).
namespace correction_record {
constexpr int16_t kPhysicalCode = -18;
constexpr size_t kKind = 12;       // int16
constexpr size_t kCorrected = 14;  // 8 characters
constexpr size_t kInput = 22;      // 8 characters
constexpr size_t kNameBytes = 8;
constexpr size_t kPointCount = 30;  // int16
constexpr size_t kPoints = 32;      // two doubles each
constexpr size_t kPointBytes = 16;
constexpr int kMaxPoints = 200;
constexpr size_t kBytes = kPoints + kMaxPoints * kPointBytes;  // what a module keeps
}  // namespace correction_record

}  // namespace modules
