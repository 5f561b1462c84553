// The drive-module frame: registration and its refusals, the INI convention, the output
// window, the point access on the images and the correction tables.
#include "modules/support/module_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace modules {
namespace {

using Axis = std::array<uint8_t, axis_record::kBytes>;
using PointBytes = std::array<uint8_t, 476>;

// Builds the raw bytes of an axis record, zero except for the fields stored here. The step and ks
// are parameters because registration refuses some of their values; the defaults are accepted. The
// 100 and 500 are found again in the registered axis's limits.
Axis AxisBytes(int physicalNumber, double step = 1.0, double ks = 1.0) {
  Axis a{};
  StoreFieldAt<int32_t>(a.data(), axis_record::kPhysicalNumberTransducerPosition, physicalNumber);
  StoreFieldAt(a.data(), axis_record::kStep, step);
  StoreFieldAt(a.data(), axis_record::kKs, ks);
  StoreFieldAt(a.data(), axis_record::kVelMax, 100.0);
  StoreFieldAt(a.data(), axis_record::kPositiveOverTravel, 500.0);
  return a;
}

// The physical number picks the point's INI section: 3 on a digital input reads [DigitalInput_3].
PointBytes PointWithNumber(int physicalNumber) {
  PointBytes p{};
  StoreFieldAt<int32_t>(p.data(), point_record::kPhysicalNumber, physicalNumber);
  return p;
}

// Members are destroyed in reverse order, so frame_ goes while the folder with its INI file still
// exists.
class ModuleFrameTest : public ::testing::Test {
 protected:
  // An empty text writes no file and passes only the path, which is how a test gets a missing INI.
  // Both callbacks are null, as these tests run no commands.
  void OpenWith(const std::string& ini, int inputBytes = 64, int outputBytes = 64) {
    path_ = ini.empty() ? folder_.File("Config.txt") : folder_.Write("Config.txt", ini);
    frame_.Open(nullptr, nullptr, path_.c_str(), inputBytes, outputBytes);
  }
  // The number names the INI section and the index names the table slot. They are independent:
  // digital output 1 can sit in slot 5.
  int AddPoint(PointKind kind, int number, int index, int32_t& status) {
    const PointBytes p = PointWithNumber(number);
    return frame_.AddIO(static_cast<int>(kind), "P", p.data(), &status, index);
  }

  win32::testing::TempFolder folder_;
  std::string path_;
  ModuleFrame frame_;
};

TEST_F(ModuleFrameTest, AMissingFileRegistersWithDefaultsWrittenBack) {
  OpenWith("");
  int32_t status = -1;
  EXPECT_EQ(AddPoint(PointKind::DigitalInput, 3, 0, status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(AddPoint(PointKind::AnalogOutput, 7, 0, status), 0);
  const Axis axis = AxisBytes(2);
  ASSERT_NE(frame_.AddDrive("X", axis.data(), &status), nullptr);
  EXPECT_EQ(frame_.AxisCount(), 1);
  frame_.StopAddIO();
  // The sections follow the order of registration after the frame's own. An analog point has no
  // NumberBit, and the axis adds no section.
  EXPECT_EQ(win32::testing::TempFolder::Read(path_),
            "[Output_Upgrade]\r\n"
            "ByteStart=0\r\n"
            "NumberBytes=0\r\n"
            "[DigitalInput_3]\r\n"
            "OffsetByteInput=0\r\n"
            "NumberBit=0\r\n"
            "[AnalogOutput_7]\r\n"
            "OffsetByteOutput=0\r\n");
}

TEST_F(ModuleFrameTest, ValuesAreReadThroughTheTextRulesAndUnreadOnesRewritten) {
  // The offset goes through the value-text rules, so the hex is read and the comment cut off,
  // giving 4. The -999 counts as no value: the point gets the default 0, and the file must show it
  // afterwards.
  OpenWith("[DigitalOutput_1]\nOffsetByteOutput=0x4 ; the second word\nNumberBit=-999\n");
  int32_t status = -1;
  EXPECT_EQ(AddPoint(PointKind::DigitalOutput, 1, 5, status), 0);
  const ModulePointRecord* point = frame_.Point(PointKind::DigitalOutput, 5);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->byteOffset, 4);
  EXPECT_EQ(point->bitNumber, 0);
  frame_.StopAddIO();
  EXPECT_NE(win32::testing::TempFolder::Read(path_).find("NumberBit=0"), std::string::npos);
}

TEST_F(ModuleFrameTest, PointRegistrationRefusals) {
  // The input image has 64 bytes, 0 to 63. A word at 63 would need byte 64, and one at -2 starts
  // before the image.
  OpenWith("[AnalogInput_9]\nOffsetByteInput=63\n[AnalogInput_8]\nOffsetByteInput=-2\n");
  struct Case {
    int kind;
    int number;
    int index;
    int32_t status;
  };
  // The last two cases depend on their order: the first fills slot 10 and the second, with another
  // number, finds it taken. The slot decides, not the number.
  const Case cases[] = {
      {1, 1, 1024, kOutOfRange}, {2, 1, -1, kOutOfRange},     {3, 1, 64, kOutOfRange},
      {0, 1, 0, kUnknownKind},   {5, 1, 0, kUnknownKind},     {3, 9, 1, kOutOfRange},
      {3, 8, 2, kOutOfRange},    {1, 1, 10, kRegistrationOk}, {1, 2, 10, kSlotTaken},
  };
  for (const Case& c : cases) {
    const PointBytes p = PointWithNumber(c.number);
    // Reset for every case, so a status left from the case before cannot pass for this one's.
    int32_t status = -1;
    const int result = frame_.AddIO(c.kind, "P", p.data(), &status, c.index);
    EXPECT_EQ(status, c.status) << c.kind << " " << c.index;
    // Every refusal returns the same value; the reason is only in the status.
    EXPECT_EQ(result, c.status == 0 ? 0 : kAddIoRefused);
  }
  EXPECT_EQ(frame_.Point(PointKind::AnalogInput, 1), nullptr);  // refused: not kept
}

TEST_F(ModuleFrameTest, ATableIsFullOnceItsLastIndexIsRegistered) {
  OpenWith("");
  int32_t status = -1;
  // Index 63 closes the table though slots 0 to 62 are empty, so the point with the last index has
  // to be registered last.
  EXPECT_EQ(AddPoint(PointKind::AnalogOutput, 1, 63, status), 0);
  EXPECT_EQ(AddPoint(PointKind::AnalogOutput, 1, 0, status), kAddIoRefused);
  EXPECT_EQ(status, kTableFull);
}

TEST_F(ModuleFrameTest, AxisRegistrationRefusals) {
  OpenWith("");
  int32_t status = -1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, NaN and infinity are each refused, whether in the step or in ks.
  const Axis unusable[] = {AxisBytes(1, 0.0), AxisBytes(1, 1.0, 0.0), AxisBytes(1, nan),
                           AxisBytes(1, 1.0, std::numeric_limits<double>::infinity())};
  for (const Axis& a : unusable) {
    EXPECT_EQ(frame_.AddDrive("B", a.data(), &status), nullptr);
    EXPECT_EQ(status, kAxisValuesUnusable);
  }
  // The step and ks are good here: a NaN in another field is enough for a refusal.
  Axis bad = AxisBytes(1);
  StoreFieldAt(bad.data(), axis_record::kDeltaPosDecMin, nan);
  EXPECT_EQ(frame_.AddDrive("B", bad.data(), &status), nullptr);
  // Refused axes use up no slot, so the loop below can still fill the whole table.
  EXPECT_EQ(frame_.AxisCount(), 0);

  const Axis good = AxisBytes(1);
  // All these axes share physical number 1 and differ only in name, so a repeated number is no
  // reason for refusal.
  for (int i = 0; i < kModuleAxisSlots; ++i) {
    ModuleAxisRecord* axis =
        frame_.AddDrive(("A" + std::to_string(i)).c_str(), good.data(), &status);
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(axis->slot, i);
    EXPECT_EQ(axis->poweredOff, 1);
    EXPECT_EQ(axis->limits.velMax, 100.0);
    EXPECT_EQ(axis->limits.positiveOverTravel, 500.0);
  }
  EXPECT_EQ(frame_.AddDrive("A32", good.data(), &status), nullptr);
  EXPECT_EQ(status, kTableFull);
  EXPECT_EQ(frame_.AxisCount(), 32);
  frame_.StopAddDrive();
  EXPECT_EQ(frame_.AxisNamed("A31")->job.load(), kJobStartUp);
  // The whole name has to match; "A" does not find "A0".
  EXPECT_EQ(frame_.AxisNamed("A"), nullptr);
}

TEST_F(ModuleFrameTest, TheOutputWindowIsClampedToTheImage) {
  struct Case {
    const char* ini;
    int outputBytes;
    int32_t start;
    int32_t bytes;
  };
  // The start is clamped first and the length then cut to what is left: 5000 becomes 2047, the
  // last of 2048 bytes, leaving 1 byte, and a start of 100 leaves 2048 - 100 = 1948. Negative
  // values become 0, and an empty image gives an empty window.
  const Case cases[] = {
      {"[Output_Upgrade]\nByteStart=5000\nNumberBytes=10\n", 2048, 2047, 1},
      {"[Output_Upgrade]\nByteStart=-5\nNumberBytes=-1\n", 2048, 0, 0},
      {"[Output_Upgrade]\nByteStart=100\nNumberBytes=4000\n", 2048, 100, 1948},
      {"[Output_Upgrade]\nByteStart=3\nNumberBytes=3\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The same frame is opened again for each case, so the new window must replace the previous
    // one.
    OpenWith(c.ini, 16, c.outputBytes);
    EXPECT_EQ(frame_.UpgradeStart(), c.start) << c.ini;
    EXPECT_EQ(frame_.UpgradeBytes(), c.bytes) << c.ini;
  }
}

TEST_F(ModuleFrameTest, PointsReadAndWriteTheirWordsOfTheImages) {
  // NumberBit counts from 1 inside a 16-bit word stored low byte first. Bit 16 of the word at byte
  // 2 is therefore 0x80 in byte 3, and bit 1 of the word at byte 1 is 0x01 in byte 1. Offsets may
  // be odd.
  OpenWith(
      "[DigitalInput_1]\nOffsetByteInput=2\nNumberBit=16\n"
      "[DigitalInput_2]\nOffsetByteInput=2\nNumberBit=0\n"
      "[DigitalOutput_1]\nOffsetByteOutput=1\nNumberBit=1\n"
      "[DigitalOutput_2]\nOffsetByteOutput=1\nNumberBit=17\n"
      "[AnalogInput_1]\nOffsetByteInput=6\n"
      "[AnalogOutput_1]\nOffsetByteOutput=8\n",
      16, 16);
  int32_t status = 0;
  AddPoint(PointKind::DigitalInput, 1, 0, status);
  AddPoint(PointKind::DigitalInput, 2, 1, status);
  AddPoint(PointKind::DigitalOutput, 1, 0, status);
  AddPoint(PointKind::DigitalOutput, 2, 1, status);
  AddPoint(PointKind::AnalogInput, 1, 0, status);
  AddPoint(PointKind::AnalogOutput, 1, 0, status);
  ASSERT_EQ(status, 0);

  // Neither 0 nor 1, so a read that stored nothing would show.
  uint8_t bit = 7;
  frame_.InputImage()[3] = 0x80;  // bit 16 of the word at byte 2
  frame_.ReadBit(PointKind::DigitalInput, 0, &bit);
  EXPECT_EQ(bit, 1);
  frame_.WriteBit(PointKind::DigitalInput, 0, 0);  // forced into the input image
  EXPECT_EQ(frame_.InputImage()[3], 0);
  // NumberBit 0 and 17: an empty mask reads 0 and writes nothing.
  frame_.InputImage()[2] = frame_.InputImage()[3] = 0xFF;
  frame_.ReadBit(PointKind::DigitalInput, 1, &bit);
  EXPECT_EQ(bit, 0);
  frame_.WriteBit(PointKind::DigitalInput, 1, 0);
  frame_.WriteBit(PointKind::DigitalOutput, 1, 1);
  EXPECT_EQ(frame_.InputImage()[2], 0xFF);
  EXPECT_EQ(frame_.OutputImage()[1], 0);
  frame_.WriteBit(PointKind::DigitalOutput, 0, 1);
  EXPECT_EQ(frame_.OutputImage()[1], 1);
  frame_.ReadBit(PointKind::DigitalOutput, 0, &bit);
  EXPECT_EQ(bit, 1);

  // Low byte first: 0x34 and then 0x12 read as 0x1234, and 0xBEEF is written below as 0xEF and
  // then 0xBE.
  frame_.InputImage()[6] = 0x34;
  frame_.InputImage()[7] = 0x12;
  uint16_t word = 0;
  frame_.ReadWord(PointKind::AnalogInput, 0, &word);
  EXPECT_EQ(word, 0x1234);
  frame_.WriteWord(PointKind::AnalogOutput, 0, 0xBEEF);
  EXPECT_EQ(frame_.OutputImage()[8], 0xEF);
  EXPECT_EQ(frame_.OutputImage()[9], 0xBE);

  // Empty slots and indexes outside the tables: a bit read 0, a word read untouched.
  bit = 9;
  frame_.ReadBit(PointKind::DigitalInput, 5, &bit);
  EXPECT_EQ(bit, 0);
  bit = 9;
  frame_.ReadBit(PointKind::DigitalOutput, 5000, &bit);
  EXPECT_EQ(bit, 0);
  word = 77;
  frame_.ReadWord(PointKind::AnalogInput, 64, &word);
  frame_.ReadWord(PointKind::AnalogInput, -1, &word);
  frame_.ReadWord(PointKind::AnalogOutput, 3, &word);
  EXPECT_EQ(word, 77);
  // No expectation follows these two writes; they only have to return.
  frame_.WriteWord(PointKind::AnalogOutput, 64, 1);
  frame_.WriteBit(PointKind::DigitalOutput, -3, 1);
}

// Builds a correction table for the named axis. It holds as many points as given, while declared
// sets the count written in the record and -1 makes both equal. Point i is the pair i*10 and
// i*0.01, so point 199 is 1990 and 1.99.
std::vector<uint8_t> CorrectionTable(const char* corrected, int points, int declared = -1) {
  namespace c = correction_record;
  std::vector<uint8_t> t(c::kPoints + static_cast<size_t>(points) * c::kPointBytes, 0);
  StoreFieldAt<int16_t>(t.data(), 0, c::kPhysicalCode);
  StoreFieldAt<uint16_t>(t.data(), request_record::kLength, static_cast<uint16_t>(t.size()));
  // Copied without its terminator; the zero fill supplies it.
  std::memcpy(t.data() + c::kCorrected, corrected, std::strlen(corrected));
  StoreFieldAt<int16_t>(t.data(), c::kPointCount,
                        static_cast<int16_t>(declared < 0 ? points : declared));
  for (int i = 0; i < points; ++i) {
    StoreFieldAt(t.data(), c::kPoints + i * c::kPointBytes, i * 10.0);
    StoreFieldAt(t.data(), c::kPoints + i * c::kPointBytes + 8, i * 0.01);
  }
  return t;
}

TEST_F(ModuleFrameTest, CorrectionTablesGoToTheirAxisUpToEight) {
  OpenWith("");
  int32_t status = 0;
  const Axis a = AxisBytes(1);
  ModuleAxisRecord* x = frame_.AddDrive("X", a.data(), &status);
  ASSERT_NE(x, nullptr);
  frame_.CorrectionDrive(CorrectionTable("Y", 3).data());  // not one of the module's axes
  EXPECT_EQ(x->corrections[0], nullptr);

  // 250 points are cut to the 200 an axis keeps per table, so index 199 is the last.
  frame_.CorrectionDrive(CorrectionTable("X", 250).data());
  ASSERT_NE(x->corrections[0], nullptr);
  EXPECT_EQ(x->corrections[0]->pointCount, 200);
  EXPECT_EQ(x->corrections[0]->points[199][0], 1990.0);
  EXPECT_DOUBLE_EQ(x->corrections[0]->points[199][1], 1.99);
  // A count beyond the record: only the points it holds.
  frame_.CorrectionDrive(CorrectionTable("X", 2, 150).data());
  ASSERT_NE(x->corrections[1], nullptr);
  EXPECT_EQ(x->corrections[1]->pointCount, 2);
  // Tables 0 and 1 are in place; these six fill the remaining places up to 7.
  for (int i = 2; i < 8; ++i) frame_.CorrectionDrive(CorrectionTable("X", 1).data());
  ASSERT_NE(x->corrections[7], nullptr);
  // No earlier table has 5 points, so the loop below would recognise this one if it had replaced
  // another.
  frame_.CorrectionDrive(CorrectionTable("X", 5).data());  // a ninth
  for (const auto& table : x->corrections) EXPECT_NE(table->pointCount, 5);

  std::vector<uint8_t> matrix = CorrectionTable("X", 1);
  // Another code in the first field makes this a different kind of table, which must not be stored
  // as a correction.
  StoreFieldAt<int16_t>(matrix.data(), 0, -22);
  ModuleAxisRecord* y = frame_.AddDrive("Y", a.data(), &status);
  // Writes the letter and a zero byte over the "X". The table now names a registered axis with no
  // tables yet, so only the code can keep it out.
  StoreFieldAt<int16_t>(matrix.data() + correction_record::kCorrected, 0, 'Y');
  frame_.CorrectionDrive(matrix.data());
  EXPECT_EQ(y->corrections[0], nullptr);
}

}  // namespace
}  // namespace modules
