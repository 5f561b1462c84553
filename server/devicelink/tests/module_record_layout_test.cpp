// The records the server hands its drive modules, at the offsets the modules read them.
#include <gtest/gtest.h>

#include <cstddef>

#include "modules/support/module_records.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/devicelink/correction_tables.h"
#include "server/devicelink/driver_protocol.h"

namespace {

namespace a = modules::axis_record;
// The checks run at compile time: a field inserted, resized or moved in AxisDefinition stops the
// build until the module constants agree again. The size check also catches growth behind the last
// field, which no offset check would notice.
static_assert(sizeof(AxisDefinition) == a::kBytes);
static_assert(offsetof(AxisDefinition, name) == a::kName);
// The length matters as well as the offset, since a shorter or longer name could be hidden by
// padding before the next field.
static_assert(sizeof(AxisDefinition::name) == a::kNameBytes);
static_assert(offsetof(AxisDefinition, kindAxis0) == a::kKindAxis0);
static_assert(offsetof(AxisDefinition, kindBoardTransducerPosition) ==
              a::kKindBoardTransducerPosition);
static_assert(offsetof(AxisDefinition, boardNumberTransducerPosition) ==
              a::kBoardNumberTransducerPosition);
static_assert(offsetof(AxisDefinition, addressPortTransducerPosition) ==
              a::kAddressPortTransducerPosition);
static_assert(offsetof(AxisDefinition, physicalNumberTransducerPosition) ==
              a::kPhysicalNumberTransducerPosition);
static_assert(offsetof(AxisDefinition, ks) == a::kKs);
static_assert(offsetof(AxisDefinition, step) == a::kStep);
static_assert(offsetof(AxisDefinition, velMax) == a::kVelMax);
static_assert(offsetof(AxisDefinition, accMax) == a::kAccMax);
static_assert(offsetof(AxisDefinition, decMax) == a::kDecMax);
static_assert(offsetof(AxisDefinition, positionError) == a::kPositionError);
static_assert(offsetof(AxisDefinition, cyclesWait) == a::kCyclesWait);
static_assert(offsetof(AxisDefinition, offsetAxis) == a::kOffsetAxis);
static_assert(offsetof(AxisDefinition, positiveOverTravel) == a::kPositiveOverTravel);
static_assert(offsetof(AxisDefinition, negativeOverTravel) == a::kNegativeOverTravel);
static_assert(offsetof(AxisDefinition, velOmo) == a::kVelOmo);
static_assert(offsetof(AxisDefinition, velMarker) == a::kVelMarker);
static_assert(offsetof(AxisDefinition, accMin) == a::kAccMin);
static_assert(offsetof(AxisDefinition, decMin) == a::kDecMin);
static_assert(offsetof(AxisDefinition, deltaPosAccMax) == a::kDeltaPosAccMax);
static_assert(offsetof(AxisDefinition, deltaPosAccMin) == a::kDeltaPosAccMin);
static_assert(offsetof(AxisDefinition, deltaPosDecMax) == a::kDeltaPosDecMax);
static_assert(offsetof(AxisDefinition, deltaPosDecMin) == a::kDeltaPosDecMin);
static_assert(offsetof(AxisDefinition, kindTypeTransducerPosition) ==
              a::kKindTypeTransducerPosition);

namespace p = modules::point_record;
// Only the fields named here are pinned for a point; unlike the axis record, its total size is not
// compared.
static_assert(offsetof(IoPointDefinition, name) == p::kName);
static_assert(offsetof(IoPointDefinition, kindBoard) == p::kKindBoard);
static_assert(offsetof(IoPointDefinition, boardNumber) == p::kBoardNumber);
static_assert(offsetof(IoPointDefinition, addressPort) == p::kAddressPort);
static_assert(offsetof(IoPointDefinition, physicalNumber) == p::kPhysicalNumber);
static_assert(offsetof(IoPointDefinition, swapByte) == p::kSwapByte);
// kKept begins directly behind swapByte. The sum assumes a two-byte field, so a wider swapByte
// would need this line changed along with the constant.
static_assert(offsetof(IoPointDefinition, swapByte) + sizeof(int16_t) == p::kKept);

namespace r = modules::request_record;
// id and flags are not compared with module constants here; the remaining offsets and the header
// size hold the layout around them.
static_assert(offsetof(VosDrvCommandRecord, code) == r::kCode);
static_assert(offsetof(VosDrvCommandRecord, pending) == r::kPending);
static_assert(offsetof(VosDrvCommandRecord, status) == r::kStatus);
static_assert(offsetof(VosDrvCommandRecord, length) == r::kLength);
static_assert(sizeof(VosDrvCommandRecord) == r::kHeaderBytes);

namespace c = modules::correction_record;
static_assert(offsetof(PhysicalCorrectionHeader, kind) == c::kKind);
static_assert(offsetof(PhysicalCorrectionHeader, corrected) == c::kCorrected);
static_assert(offsetof(PhysicalCorrectionHeader, input) == c::kInput);
static_assert(offsetof(PhysicalCorrectionHeader, pointCount) == c::kPointCount);
// The points follow the header without a gap, so the header size is also the offset of the first
// point. Adding a header field moves every point.
static_assert(sizeof(PhysicalCorrectionHeader) == c::kPoints);
// The stride from one point to the next: point n starts at kPoints + n * kPointBytes.
static_assert(sizeof(PhysicalCorrectionPoint) == c::kPointBytes);
static_assert(static_cast<int16_t>(CorrectionTableCode::Physical) == c::kPhysicalCode);

// What the module hand-over builds, read where a module reads it.
TEST(ModuleRecordLayout, APhysicalCorrectionRecordReadsAsAModuleReadsIt) {
  // The static checks cover the types only; this test covers the bytes the builder writes. Two
  // points are the fewest that also exercise the stride, and their values all differ in the first
  // two fields.
  CorrectionBlock block;
  block.corrected = {"X"};
  block.input = {"Y"};
  block.points = {{1.5, 0.25, 0, 0, 0, 0}, {3.0, -0.5, 0, 0, 0, 0}};
  const std::vector<uint8_t> record = BuildPhysicalCorrectionRecord(block);
  // An exact size: the header and two points, with no terminator or padding behind them.
  ASSERT_EQ(record.size(), c::kPoints + 2 * c::kPointBytes);
  // A correction record begins with the common command header, so the request_record offsets apply
  // to its first bytes and the correction_record offsets to the rest.
  EXPECT_EQ(modules::FieldAt<int16_t>(record.data(), r::kCode), c::kPhysicalCode);
  // The length field counts the whole record, header included, in 16 bits.
  EXPECT_EQ(modules::FieldAt<uint16_t>(record.data(), r::kLength), record.size());
  // Comparing as a C string also requires the name to be zero-terminated inside its field.
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + c::kCorrected), "X");
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + c::kInput), "Y");
  EXPECT_EQ(modules::FieldAt<int16_t>(record.data(), c::kPointCount), 2);
  // Skips the header, one whole point and the first 8-byte double of the second point, landing on
  // its second value, -0.5. A wrong stride or field order would read something else.
  EXPECT_EQ(modules::FieldAt<double>(record.data(), c::kPoints + c::kPointBytes + 8), -0.5);
}

}  // namespace
