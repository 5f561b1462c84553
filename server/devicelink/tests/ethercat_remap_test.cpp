// The server's EtherCAT remap: sistema.txt's sections to raw tables and byte pieces, and the
// two copies through the exchange area's halves.
#include "server/devicelink/ethercat_remap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/exchange_access.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/devicelink/device_discovery.h"

namespace {

using win32::testing::ScopedRegistry;
using win32::testing::TempFolder;

constexpr const char* kSistema = "C:\\SISTEMA\\sistema.txt";

class EtherCatRemapTest : public ::testing::Test {
 protected:
  EtherCatRemapTest() : registry_(folder_) {
    std::filesystem::create_directories(registry_.DriveC() + "/SISTEMA");
    area_ = std::make_unique<EcatExchangeArea>();
    std::memset(area_.get(), 0, sizeof(EcatExchangeArea));
    saved_ = ExchangeArea();
    ExchangeArea().address = 0x1000;
    ExchangeArea().bytes = {reinterpret_cast<uint8_t*>(area_.get()), sizeof(EcatExchangeArea)};
  }
  ~EtherCatRemapTest() override {
    FreeEtherCatRemap();
    ExchangeArea() = saved_;
  }

  void Load(const std::string& inputSection, const std::string& outputSection = "") {
    std::string text =
        "[EtherCAT_RemapInput]\r\n" + inputSection + "[EtherCAT_RemapOutput]\r\n" + outputSection;
    std::ofstream(registry_.DriveC() + "/SISTEMA/sistema.txt", std::ios::binary) << text;
    LoadEtherCatRemap(kSistema);
  }

  std::vector<EtherCatRemapEntry> Raw(int direction) const {
    std::vector<EtherCatRemapEntry> entries(kEtherCatRemapEntries);
    std::memcpy(entries.data(), EtherCatRemapTables() + direction * kEtherCatRemapBytes / 2,
                kEtherCatRemapBytes / 2);
    entries.resize(EtherCatRemapEntryCount(direction));
    return entries;
  }

  TempFolder folder_;
  ScopedRegistry registry_;
  std::unique_ptr<EcatExchangeArea> area_;
  ExchangeAreaState saved_;
};

std::string Entry(int n, const std::string& size, const std::string& etherCat,
                  const std::string& bitFieldBus, const std::string& byteFieldBus = "") {
  const std::string k = std::to_string(n);
  std::string text =
      "BitSize_" + k + "=" + size + "\r\nBitOffsEtherCAT_" + k + "=" + etherCat + "\r\n";
  if (!bitFieldBus.empty()) text += "BitOffsFieldBus_" + k + "=" + bitFieldBus + "\r\n";
  if (!byteFieldBus.empty()) text += "ByteOffsFieldBus_" + k + "=" + byteFieldBus + "\r\n";
  return text;
}

TEST_F(EtherCatRemapTest, KeysBecomeRawEntriesWithTheFieldBusOffsetRule) {
  Load(Entry(1, "12", "6", "4") +          // bit offset counts from 1: bit 3
           Entry(2, "16", "0", "", "2") +  // byte offset: bit 16
           Entry(3, "8", "8", "9", "5") +  // both: the bit offset wins
           Entry(5, "8", "0", "1"),        // after the gap at 4: never read
       Entry(1, "4", "100", "", "0"));
  const std::vector<EtherCatRemapEntry> in = Raw(0);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].bitSize, 12);
  EXPECT_EQ(in[0].etherCatBit, 6);
  EXPECT_EQ(in[0].fieldBusBit, 3);
  EXPECT_EQ(in[1].fieldBusBit, 16);
  EXPECT_EQ(in[2].fieldBusBit, 8);
  const std::vector<EtherCatRemapEntry> out = Raw(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].etherCatBit, 100);
  EXPECT_EQ(out[0].fieldBusBit, 0);
}

TEST_F(EtherCatRemapTest, ASectionWithoutItsFirstEntryIsEmpty) {
  Load(Entry(2, "8", "0", "1"), Entry(1, "8", "0", "") /* no field-bus offset: ends */);
  EXPECT_EQ(EtherCatRemapEntryCount(0), 0u);
  EXPECT_EQ(EtherCatRemapEntryCount(1), 0u);
}

TEST_F(EtherCatRemapTest, CopiesGoThroughTheExchangeHalves) {
  // 12 bits from EtherCAT bit 6 to field-bus bit 3; outputs: field-bus byte 2 to EtherCAT
  // bits 4-11.
  Load(Entry(1, "12", "6", "4"), Entry(1, "8", "4", "", "2"));
  std::vector<uint8_t> inputs(kEtherCatServerImageBytes, 0);
  inputs[0] = 0xC0;
  inputs[1] = 0xFF;
  inputs[2] = 0x03;
  area_->inputs[0] = 0x05;  // bits outside the field keep their value
  RemapEtherCatInputs(inputs.data());
  EXPECT_EQ(area_->inputs[0], 0xFD);
  EXPECT_EQ(area_->inputs[1], 0x7F);

  area_->outputs[2] = 0xA5;
  area_->outputs[3] = 0xFF;  // not mapped
  std::vector<uint8_t> outputs(kEtherCatServerImageBytes, 0xEE);
  RemapEtherCatOutputs(outputs.data(), 16);
  EXPECT_EQ(outputs[0], 0x50);
  EXPECT_EQ(outputs[1], 0x0A);
  for (int i = 2; i < 16; ++i) EXPECT_EQ(outputs[i], 0) << i;  // uncovered: 0
  EXPECT_EQ(outputs[16], 0xEE);                                // past the size given
}

TEST_F(EtherCatRemapTest, AHalfTheDriverHoldsIsLeftAlone) {
  Load(Entry(1, "8", "0", "1"), Entry(1, "8", "0", "1"));
  std::vector<uint8_t> image(kEtherCatServerImageBytes, 0x3C);
  area_->inputAccess = 1;  // the driver's
  area_->outputAccess = 1;
  RemapEtherCatInputs(image.data());
  EXPECT_EQ(area_->inputs[0], 0);
  area_->outputs[0] = 0x81;
  RemapEtherCatOutputs(image.data(), 4);
  EXPECT_EQ(image[0], 0x3C);  // last outputs kept, no tick of zeros
  EXPECT_EQ(area_->inputAccess, 1);
  EXPECT_EQ(area_->outputAccess, 1);
}

// Entries that would reach past an image, or hold no bits, are skipped; the ones after them
// still load. The raw tables follow the kernel master's limits (2048-byte core images), the
// server's own pieces its 1024-byte halves and 8192-byte EtherCAT images.
TEST_F(EtherCatRemapTest, EntriesPastTheImagesAreSkipped) {
  Load(Entry(1, "8", "0", "", "1024") +  // past the half: raw only (the kernel takes it)
       Entry(2, "8", "0", "", "2048") +  // past the core image too: skipped
       Entry(3, "0", "0", "1") +         // no bits
       Entry(4, "-8", "0", "1") +        // negative size
       Entry(5, "8", "-1", "1") +        // negative EtherCAT offset
       Entry(6, "8", "0", "0") +         // field-bus bit -1
       Entry(7, "8", "65536", "1") +     // EtherCAT byte 8192: raw only
       Entry(8, "8", "16", "1"));        // fine
  const std::vector<EtherCatRemapEntry> in = Raw(0);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].fieldBusBit, 1024 * 8);
  EXPECT_EQ(in[1].etherCatBit, 65536);
  EXPECT_EQ(in[2].etherCatBit, 16);

  std::vector<uint8_t> inputs(kEtherCatServerImageBytes, 0);
  inputs[2] = 0x5A;
  RemapEtherCatInputs(inputs.data());  // only entry 8 copies; nothing lands past the half
  EXPECT_EQ(area_->inputs[0], 0x5A);
}

// The user-mode master's images are as small as its process data: one smaller than the
// pieces reach is not read at all (ASan would see the read past it).
TEST_F(EtherCatRemapTest, AnInputImageSmallerThanThePiecesIsNotRead) {
  Load(Entry(1, "8", "24", "1"));  // EtherCAT byte 3
  std::vector<uint8_t> small(3, 0xFF);
  RemapEtherCatInputs(small.data(), static_cast<int32_t>(small.size()));
  EXPECT_EQ(area_->inputs[0], 0);
  std::vector<uint8_t> enough(4, 0x42);
  RemapEtherCatInputs(enough.data(), static_cast<int32_t>(enough.size()));
  EXPECT_EQ(area_->inputs[0], 0x42);
}

TEST_F(EtherCatRemapTest, MoreThan1024PiecesADirectionAreSkipped) {
  std::string section;
  // 16 bits from EtherCAT bit 4 to field-bus bit 0: 4 pieces each; entry 257 would make 1028.
  for (int n = 1; n <= 300; ++n) section += Entry(n, "16", std::to_string(n * 16 + 4), "1");
  Load(section);
  EXPECT_EQ(EtherCatRemapEntryCount(0), 256u);
}

TEST_F(EtherCatRemapTest, WithoutAnAreaOutputsGoOutAsZeros) {
  Load("", Entry(1, "8", "0", "1"));
  ExchangeArea() = ExchangeAreaState{};
  std::vector<uint8_t> outputs(8, 0xFF);
  RemapEtherCatOutputs(outputs.data(), 8);
  EXPECT_EQ(outputs, std::vector<uint8_t>(8, 0));
  RemapEtherCatInputs(outputs.data());  // nothing to write into: no crash
}

}  // namespace
