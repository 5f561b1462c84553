// The kernel master's remap tables: the cut into byte pieces, the two copies, and the limits
// that keep a table inside the images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/ethercat/ec_remap.h"

namespace {

struct Triple {
  uint32_t bits, bus, core;
};

std::vector<uint8_t> Request(const std::vector<Triple>& inputs,
                             const std::vector<Triple>& outputs) {
  std::vector<uint8_t> request(kRemapRequestBytes, 0);
  if (!inputs.empty()) std::memcpy(request.data(), inputs.data(), inputs.size() * sizeof(Triple));
  if (!outputs.empty()) {
    std::memcpy(request.data() + kRemapRequestBytes / 2, outputs.data(),
                outputs.size() * sizeof(Triple));
  }
  return request;
}

struct PieceCase {
  const char* name;
  Triple field;
  std::vector<RemapPiece> pieces;  // bus bit, core bit, bus mask, core mask, bus byte, core byte
};

TEST(EcatRemap, FieldsAreCutIntoBytePieces) {
  const PieceCase cases[] = {
      // A piece never crosses a byte on either side: bus bit 4 to core bit 0 keeps every
      // piece at 4 bits; with both at bit 4 the middle byte goes whole.
      {"16 bits from bus bit 4 to core bit 0",
       {16, 4, 0},
       {{4, 0, 0xF0, 0x0F, 0, 0},
        {0, 4, 0x0F, 0xF0, 1, 0},
        {4, 0, 0xF0, 0x0F, 1, 1},
        {0, 4, 0x0F, 0xF0, 2, 1}}},
      {"16 bits from bus bit 4 to core bit 4",
       {16, 4, 4},
       {{4, 4, 0xF0, 0xF0, 0, 0}, {0, 0, 0xFF, 0xFF, 1, 1}, {0, 0, 0x0F, 0x0F, 2, 2}}},
      {"12 bits from bus bit 6 to core bit 3",
       {12, 6, 3},
       {{6, 3, 0xC0, 0x18, 0, 0},
        {0, 5, 0x07, 0xE0, 1, 0},
        {3, 0, 0xF8, 0x1F, 1, 1},
        {0, 5, 0x03, 0x60, 2, 1}}},
      {"byte-aligned 16 bits", {16, 0, 16}, {{0, 0, 0xFF, 0xFF, 0, 2}, {0, 0, 0xFF, 0xFF, 1, 3}}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = std::make_unique<EcatRemapTables>();
    ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({c.field}, {}).data()));
    ASSERT_EQ(tables->inputs.GroupCount(), 1u);
    ASSERT_EQ(tables->inputs.PieceCount(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const RemapPiece& got = tables->inputs.Piece(static_cast<uint32_t>(i));
      const RemapPiece& want = c.pieces[i];
      EXPECT_EQ(got.busBit, want.busBit) << i;
      EXPECT_EQ(got.localBit, want.localBit) << i;
      EXPECT_EQ(got.busMask, want.busMask) << i;
      EXPECT_EQ(got.localMask, want.localMask) << i;
      EXPECT_EQ(got.busByte, want.busByte) << i;
      EXPECT_EQ(got.localByte, want.localByte) << i;
    }
  }
}

TEST(EcatRemap, CopiesMoveTheFieldsAndNothingElse) {
  auto tables = std::make_unique<EcatRemapTables>();
  // Inputs: 12 bits from bus bit 6 to core bit 3. Outputs: core byte 10 to bus bits 4-11.
  ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{12, 6, 3}}, {{8, 4, 80}}).data()));

  uint8_t bus[4] = {0xC0, 0xFF, 0x03, 0xFF};  // the 12 bits all set, neighbours too
  uint8_t core[kCoreFieldBusBytes] = {};
  core[0] = 0x05;  // bits 0-2: another writer's, outside every piece
  core[1] = 0x80;  // bit 7: likewise
  EcatRemapInputs(*tables, bus, sizeof bus, core);
  EXPECT_EQ(core[0], 0xFD);  // 0x05 kept, bits 3-7 from the field
  EXPECT_EQ(core[1], 0xFF);  // bits 0-6 from the field, bit 7 kept
  EXPECT_EQ(core[2], 0x00);

  uint8_t coreOut[kCoreFieldBusBytes] = {};
  coreOut[10] = 0xA5;
  coreOut[11] = 0xFF;  // not mapped: never reaches the bus
  uint8_t busOut[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EcatRemapOutputs(*tables, coreOut, busOut, sizeof busOut);
  EXPECT_EQ(busOut[0], 0x50);  // low nibble of 0xA5 at bits 4-7; bits 0-3 uncovered: 0
  EXPECT_EQ(busOut[1], 0x0A);  // high nibble at bits 0-3; bits 4-7 uncovered: 0
  EXPECT_EQ(busOut[2], 0x00);
  EXPECT_EQ(busOut[3], 0x00);
}

TEST(EcatRemap, AFirstTripleOfZeroBitsLeavesTheDirectionEmpty) {
  auto tables = std::make_unique<EcatRemapTables>();
  ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{0, 0, 0}, {8, 0, 0}}, {}).data()));
  EXPECT_EQ(tables->inputs.GroupCount(), 0u);
  EXPECT_EQ(tables->outputs.GroupCount(), 0u);
}

// A table that would write past an image, or hold more pieces than there is room for, is
// refused whole; the tables loaded before it are gone too (nothing half-built stays).
TEST(EcatRemap, TablesPastTheirLimitsAreRefusedWhole) {
  std::vector<Triple> tooManyPieces;
  for (uint32_t i = 0; i < 513; ++i) tooManyPieces.push_back({16, i * 16 + 4, i * 16});  // 3 each
  const struct {
    const char* name;
    std::vector<Triple> inputs, outputs;
  } cases[] = {
      {"core bit past the 2048-byte image", {{8, 0, kCoreFieldBusBytes * 8}}, {}},
      {"last core bit just past", {{9, 0, kCoreFieldBusBytes * 8 - 8}}, {}},
      {"output past the core image", {}, {{1, 0, kCoreFieldBusBytes * 8}}},
      {"bus bit past the largest image", {{8, kEcatImageLimit * 8, 0}}, {}},
      {"a bit count that wraps 32 bits", {{0xFFFFFFF8u, 16, 0}}, {}},
      {"more than 1024 pieces", tooManyPieces, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = std::make_unique<EcatRemapTables>();
    ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{8, 0, 0}}, {{8, 0, 0}}).data()));
    EXPECT_FALSE(EcatLoadRemapTables(*tables, Request(c.inputs, c.outputs).data()));
    EXPECT_EQ(tables->inputs.PieceCount(), 0u);
    EXPECT_EQ(tables->outputs.PieceCount(), 0u);
  }
  // The last byte of each image is reachable.
  auto tables = std::make_unique<EcatRemapTables>();
  EXPECT_TRUE(EcatLoadRemapTables(
      *tables, Request({{8, (kEcatImageLimit - 1) * 8, (kCoreFieldBusBytes - 1) * 8}}, {}).data()));
}

TEST(EcatRemap, AReloadReplacesTheEarlierPieces) {
  auto tables = std::make_unique<EcatRemapTables>();
  ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{16, 4, 0}}, {}).data()));
  ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{8, 8, 0}}, {}).data()));
  ASSERT_EQ(tables->inputs.PieceCount(), 1u);
  EXPECT_EQ(tables->inputs.Piece(0).busByte, 1u);
}

// The EtherCAT images come after the tables: an image smaller than the pieces reach is not
// read, and an output image that small goes out as zeros.
TEST(EcatRemap, ImagesSmallerThanThePiecesAreNotOverrun) {
  auto tables = std::make_unique<EcatRemapTables>();
  ASSERT_TRUE(EcatLoadRemapTables(*tables, Request({{8, 24, 0}}, {{8, 24, 0}}).data()));
  std::vector<uint8_t> bus(3, 0xFF);  // the piece needs byte 3
  uint8_t core[kCoreFieldBusBytes] = {};
  core[0] = 0x11;
  EcatRemapInputs(*tables, bus.data(), static_cast<uint32_t>(bus.size()), core);
  EXPECT_EQ(core[0], 0x11);
  EcatRemapOutputs(*tables, core, bus.data(), static_cast<uint32_t>(bus.size()));
  EXPECT_EQ(bus, std::vector<uint8_t>(3, 0));
}

}  // namespace
