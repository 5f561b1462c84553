#pragma once
// The PLC points of the core: the digital I/O table (root entry 16) and the analog I/O table
// (root entry 17), their declaration, and the reads and writes of points.
//
// Each table lies in its byte table of the image, in the wire sizes:
//
//   digital: header (532: the software images of board kinds 0 and 100)
//            | M module records (109) | I input points, then O output points (8 each)
//   analog:  header (20) | M module records (12) | AI inputs, then AO outputs (9 each)
//
// Input n is point record n-1, output n is record I + n - 1. A module record binds one image
// of one board kind; its image address 0 means free. Points name their module by its
// 1-based index. A declaration runs every check before it changes anything, so a refused
// one leaves both tables as they were.
#include <cstddef>
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_point_services.h"

enum class RtPlcStatus : int16_t {
  kOk = 0,
  kBadCount = 31,
  kDigitalModulesFull = 33,
  kDigitalNotUsable = 34,  // board kind, image or direction
  kBitOutOfRange = 35,
  kPointOutOfRange = 36,
  kPointNotDeclared = 37,  // not declared in that direction
  kAnalogModulesFull = 38,
  kAnalogNotUsable = 39,
  kChannelOutOfRange = 40,
  kAnalogPointOutOfRange = 41,
  kAnalogNotDeclared = 42,
  kBadCode = 43,
  kConversionTimeout = 44,
  kNoCore = 1003,
};

// Direction bits of a declaration and of a point record.
inline constexpr uint16_t kRtDirectionInput = 0x1;
inline constexpr uint16_t kRtDirectionOutput = 0x2;
inline constexpr uint16_t kRtDirectionInverted = 0x4;

// A declaration as the server sends it.
struct RtPointDeclaration {
  int16_t boardKind = 0;
  int16_t board = 0;
  int32_t address = 0;       // port, module or offset in the board's image
  uint16_t direction = 0;    // kRtDirection* bits
  int16_t bitOrChannel = 0;  // 1-based bit (digital) or channel (analog)
  uint16_t point = 0;        // 1-based, within the inputs or the outputs
};

inline constexpr uint8_t kRtDigitalModuleKind = 8;
inline constexpr uint8_t kRtAnalogModuleKind = 9;
inline constexpr int kRtReverseMapBits = 48;
inline constexpr uint16_t kRtGroupsWritten = 0x1;  // RtDigitalModule::state: kind-1 groups set

#pragma pack(push, 1)
struct RtDigitalModule {
  uint8_t kind;    // 8
  uint16_t state;  // kRtGroupsWritten
  uint8_t boardKind;
  uint8_t lastReadGroup;
  uintptr_t image;  // the bound image (an address, or a port record); 0: free
  uint16_t reverseMap[kRtReverseMapBits];  // board kind 1: point index + 1 of each bit
};

struct RtDigitalPoint {
  uint8_t flags;    // kRtDirection* bits
  uint16_t module;  // 1-based module record, 0: not declared
  uint16_t bit;     // 1-based
  uint8_t state;    // logical state, 0 or 1
  uint8_t spare[2];
};

struct RtAnalogModule {
  uint8_t kind;    // 9
  uint16_t index;  // 1-based
  uint8_t boardKind;
  uintptr_t image;  // the bound image, or an I/O port number (board kind 20); 0: free
};

struct RtAnalogPoint {
  uint8_t flags;      // kRtDirection* bits
  uint16_t module;    // 1-based module record, 0: not declared
  int16_t channel;    // 1-based
  int16_t lastValue;  // last value written or read
  uint8_t spare[2];
};
#pragma pack(pop)
static_assert(sizeof(RtDigitalModule) == kRtDigitalModuleBytes);
static_assert(sizeof(RtDigitalPoint) == kRtDigitalPointBytes);
static_assert(sizeof(RtAnalogModule) == kRtAnalogModuleBytes);
static_assert(sizeof(RtAnalogPoint) == kRtAnalogPointBytes);
static_assert(offsetof(RtDigitalModule, image) == 5);
static_assert(offsetof(RtDigitalModule, reverseMap) == 13);
static_assert(offsetof(RtDigitalPoint, bit) == 3);
static_assert(offsetof(RtAnalogPoint, lastValue) == 5);

// The software images in the digital header.
inline constexpr uint32_t kRtSoftwareWords = 64;      // board kind 0, per direction
inline constexpr uint32_t kRtSoftwareWords100 = 128;  // board kind 100
struct RtDigitalHeader {
  uint8_t kind0Inputs[kRtSoftwareWords * 2];
  uint8_t kind0Outputs[kRtSoftwareWords * 2];
  uint8_t kind100[kRtSoftwareWords100 * 2];
  uint32_t generation;  // 0 until the first byte target is handed out (RtBitByteTarget)
};
static_assert(sizeof(RtDigitalHeader) <= kRtDigitalHeaderBytes);

// A view of one table of the core.
struct RtDigitalTable {
  RtDigitalHeader* header = nullptr;
  RtDigitalModule* modules = nullptr;
  uint32_t moduleCount = 0;
  RtDigitalPoint* points = nullptr;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
};
struct RtAnalogTable {
  RtAnalogModule* modules = nullptr;
  uint32_t moduleCount = 0;
  RtAnalogPoint* points = nullptr;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
};
RtDigitalTable RtDigitalTableOf(RtCoreDescriptor& core);
RtAnalogTable RtAnalogTableOf(RtCoreDescriptor& core);

// Declarations (status 0 or the refusal).
RtPlcStatus RtDeclareDigitalPoint(const RtPointDeclaration& declaration);
RtPlcStatus RtDeclareAnalogPoint(const RtPointDeclaration& declaration);

// Digital points. A read of an input point number with bit 15 set reads that output.
RtPlcStatus RtWriteOutputBit(uint16_t point, int16_t value);
RtPlcStatus RtWriteInputBit(uint16_t point, int16_t value);  // software images only
RtPlcStatus RtReadInputBit(uint16_t point, int16_t* value);
RtPlcStatus RtReadOutputBit(uint16_t point, int16_t* value);
// The same against the table of the live core, found once by the caller for a run of points
// (the pairs of one PLC request).
RtPlcStatus RtWriteOutputBit(RtDigitalTable& table, uint16_t point, int16_t value);
RtPlcStatus RtWriteInputBit(RtDigitalTable& table, uint16_t point, int16_t value);
inline RtPlcStatus RtReadInputBit(RtDigitalTable& table, uint16_t point, int16_t* value);
RtPlcStatus RtReadOutputBit(RtDigitalTable& table, uint16_t point, int16_t* value);

namespace rt_points_internal {
// Board kinds whose input bit n is bit (n-1) % 8 of byte (n-1) / 8 of the module's image.
struct PlainBitKinds {
  bool of[256];  // by board kind
};
extern const PlainBitKinds kPlainBitKinds;
// Every other input read, and every refusal: the full path, checks included.
RtPlcStatus ReadInputBitThroughAccess(RtDigitalTable& table, uint16_t point, int16_t* value);
}  // namespace rt_points_internal

// Inline, so that the reads of one request compile into its loop: a declared input of a
// plain-byte kind is read here, anything else goes the full way. The checks kept here are
// the ones that guard memory (the point and its module within the tables); the bit needs
// none, as the declaration kept it within the module's image.
inline RtPlcStatus RtReadInputBit(RtDigitalTable& t, uint16_t point, int16_t* value) {
  if ((point & kRtPointOutputMarker) == 0 && point - 1u < t.inputs) {
    RtDigitalPoint& p = t.points[point - 1];
    const uint32_t module = p.module;
    if (module - 1u < t.moduleCount && (p.flags & kRtDirectionInput) != 0) {
      const RtDigitalModule& m = t.modules[module - 1];
      if (rt_points_internal::kPlainBitKinds.of[m.boardKind]) {
        const int b = p.bit - 1;
        const uint8_t state = (reinterpret_cast<const uint8_t*>(m.image)[b / 8] >> (b % 8)) & 1;
        p.state = state;
        *value = static_cast<int16_t>(state ^ ((p.flags & kRtDirectionInverted) != 0 ? 1 : 0));
        return RtPlcStatus::kOk;
      }
    }
  }
  return rt_points_internal::ReadInputBitThroughAccess(t, point, value);
}

// Analog points.
RtPlcStatus RtReadAnalogInput(uint16_t point, int16_t* value);
RtPlcStatus RtReadAnalogOutput(uint16_t point, int16_t* value);
RtPlcStatus RtWriteAnalogOutput(uint16_t point, int16_t value);

// The target by which RtSetBit, RtClearBit and RtTestBit reach a byte (their mask form):
// a token of this core that resolves to the byte while the core lives; 0 when the core has
// no room for more (a target 0 drives nothing).
uint32_t RtBitByteTarget(uint8_t* byte);

namespace rt_points_internal {
// The bytes handed out as targets: target = generation << 8 | slot (1-based). The table
// belongs to the core whose digital header holds its generation; a core not seen before
// starts it afresh, so a target of an earlier core never resolves.
inline constexpr uint32_t kByteTargets = 255;
struct ByteTargets {
  uint8_t* bytes[kByteTargets];
  uint32_t count;       // slots filled
  uint32_t generation;  // 0: none handed out yet
};
extern ByteTargets gByteTargets;
}  // namespace rt_points_internal

// The byte a target reaches in the live core: null for a target 0, one of another core or one
// never handed out (where the mask forms of the bit operations do nothing). Inline, as the
// switch test of every axis comes here each cycle: the cheap checks first, the header read
// directly.
inline uint8_t* RtByteOfBitTarget(uint32_t target) {
  const rt_points_internal::ByteTargets& t = rt_points_internal::gByteTargets;
  const uint32_t slot = target & 0xFF;
  if (slot == 0 || slot > t.count || t.generation == 0 || (target >> 8) != t.generation) {
    return nullptr;
  }
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->digitalIo.data == nullptr) return nullptr;
  if (reinterpret_cast<const RtDigitalHeader*>(core->digitalIo.data)->generation != t.generation) {
    return nullptr;
  }
  return t.bytes[slot - 1];
}
