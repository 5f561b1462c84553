/*
 * Checks the 17568-byte calibration block sent to a board: floats at the front and, from byte
 * 3776, a configuration image that the last float blocks overlap. Expected blocks are put together
 * from the layout arithmetic, image first and calibration floats after it, because the floats
 * overwrite parts of the names. The text parser and the configuration reader are also tested
 * alone, on buffers filled with 0x5A so that an unwritten byte shows. The download tests follow
 * the bytes from files in a machine folder to the request a fake device receives.
 */
#include "server/devicelink/cavrel_calibration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

using server_testing::TestDataPath;

// ---- the golden block, built by hand from the layout rules ----

constexpr size_t kImage = 3776;  // the configuration image inside the block

// Stores the low byte first whatever the host's order. The unsigned copy gives negative values a
// defined pattern to shift, so -1 becomes four 0xFF bytes.
void PutLe32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

void PutFloatAt(std::vector<uint8_t>& bytes, size_t floatIndex, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutLe32(bytes, 4 * floatIndex, static_cast<int32_t>(bits));
}

float FloatAt(const uint8_t* bytes, size_t floatIndex) {
  float value;
  std::memcpy(&value, bytes + 4 * floatIndex, 4);
  return value;
}

// Takes a byte offset, while FloatAt takes a float index. Tests of the image alone count from its
// start, without kImage.
int32_t Int32At(const uint8_t* bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

// The image of an empty configuration: names zero, tables A and B -1, header zero.
void PutInitialImage(std::vector<uint8_t>& golden) {
  // The tables lie back to back, 12 x 10 x 10 cells up to 9920 and 12 x 10 x 8 up to 13760, so one
  // loop fills both. Names and header are not written, so the vector has to arrive zeroed.
  for (size_t at = kImage + 5120; at < kImage + 13760; at += 4) PutLe32(golden, at, -1);
}

// stdconf.cfg of tests/data: header 7 1 2 250 2 2 3 2, names "AXIS_X" and "SPINDLE",
// table A 2 x 2 x 3 signed bytes, table B 2 x 2 rows of 8 int32 (1..32, the last -123456).
void PutFixtureImage(std::vector<uint8_t>& golden) {
  PutInitialImage(golden);
  const int32_t header[8] = {7, 1, 2, 250, 2, 2, 3, 2};
  for (int i = 0; i < 8; ++i) PutLe32(golden, kImage + 13760 + 4 * i, header[i]);
  std::memcpy(&golden[kImage + 0], "AXIS_X", 6);
  std::memcpy(&golden[kImage + 40], "SPINDLE", 7);
  // A[g][r][c] at 5120 + 4 x ((g x 10 + r) x 10 + c): the file's byte as signed, minus 1.
  const int32_t a[2][2][3] = {{{4, -1, -2}, {9, 19, 29}}, {{-129, 126, 0}, {1, 2, 3}}};
  // The stride stays at ten rows and ten columns however few the file uses. A[1][0][0] is cell
  // 100, image byte 5520, and holds -129 for a file byte of -128.
  for (int g = 0; g < 2; ++g)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c)
        PutLe32(golden, kImage + 5120 + 4 * ((g * 10 + r) * 10 + c), a[g][r][c]);
  // B[g][r][c] at 9920 + 4 x ((g x 10 + r) x 8 + c).
  for (int g = 0; g < 2; ++g)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 8; ++c) {
        // The values run on without gaps but the positions do not: g = 1, r = 0, c = 0 holds 17
        // and sits in cell 80, image byte 10240.
        const int32_t value = (g == 1 && r == 1 && c == 7) ? -123456 : (g * 2 + r) * 8 + c + 1;
        PutLe32(golden, kImage + 9920 + 4 * ((g * 10 + r) * 8 + c), value);
      }
}

// The defaults: floats 0-943 cleared, P(base+1) = 1.0 in groups 0-11 (float 32 + 16 g),
// P(base+8) = -1.0 in blocks 0-14 (float 224 + 60 k + 8).
void PutCalibrationDefaults(std::vector<uint8_t>& golden) {
  // Stops where the image begins, so names written earlier survive.
  std::memset(golden.data(), 0, 3776);
  for (size_t g = 0; g < 12; ++g) PutFloatAt(golden, 32 + 16 * g, 1.0f);
  // Blocks 12 to 14 lie inside the image: k = 12 gives float 952, byte 3808, which is image byte
  // 32. The image must therefore be in place before this runs.
  for (size_t k = 0; k < 15; ++k) PutFloatAt(golden, 224 + 60 * k + 8, -1.0f);
}

// cnccalib.txt of tests/data.
std::vector<uint8_t> FixtureGolden() {
  std::vector<uint8_t> golden(17568, 0);
  PutFixtureImage(golden);
  PutCalibrationDefaults(golden);
  PutFloatAt(golden, 0, 1.25f);     // P600: the later entry wins
  PutFloatAt(golden, 1, 8.0f);      // P601 = "8P602=9": the joined line, P602 not stored
  PutFloatAt(golden, 15, -2.25f);   // P615
  PutFloatAt(golden, 16, 3.0f);     // P700
  // P1001 opens the group and P1009 sits at 32 + 8, so P1000 takes the float after it, not the
  // first one.
  PutFloatAt(golden, 41, 10.0f);    // P1000: group 0's P(base) at 32 + 9
  PutFloatAt(golden, 32, 0.5f);     // P1001
  PutFloatAt(golden, 33, 2.0f);     // P1002
  PutFloatAt(golden, 39, 3.0f);     // P1008 = 5 - P1002
  PutFloatAt(golden, 40, 5.5f);     // P1009 = 7.5 - P1002
  PutFloatAt(golden, 47, 9.0f);     // P1015
  PutFloatAt(golden, 209, 4.0f);    // P2102: group 11 at 32 + 176 + 1
  PutFloatAt(golden, 215, -3.0f);   // P2108 = 1 - P2102
  PutFloatAt(golden, 216, -4.0f);   // P2109 = 0 - P2102
  PutFloatAt(golden, 224, 11.0f);   // P3000
  PutFloatAt(golden, 282, 12.0f);   // P3058; P3059 has no float
  PutFloatAt(golden, 945, 6.5f);    // P4201: image bytes 4-7, inside the name "AXIS_X"
  // P numbers advance by 100 a block but floats by 60: P4458 is in block 14, 224 + 60 x 14 + 58 =
  // 1122.
  PutFloatAt(golden, 1122, 13.0f);  // P4458: the last float
  return golden;
}

long FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  return server_testing::FirstDifference(actual, expected);
}

// Covers both files and their overlap at once. A 0x5A left anywhere would fail the comparison, so
// a reused block may keep nothing.
TEST(CavrelCalibration, TheFixturePairGivesTheGoldenBlock) {
  auto block = std::make_unique<CavrelCalibrationBlock>();
  std::memset(block->bytes, 0x5A, sizeof block->bytes);  // a block reused from another board
  BuildCavrelCalibrationBlock(TestDataPath("stdconf.cfg"), TestDataPath("cnccalib.txt"), *block);
  EXPECT_EQ(FirstDifference(block->bytes, FixtureGolden()), -1);
  // P4208 not given: -1.0 over image bytes 32-35.
  EXPECT_FLOAT_EQ(FloatAt(block->bytes, 952), -1.0f);
  EXPECT_EQ(952u * 4, kImage + 32);
}

constexpr CalibrationResult kAccepted = CalibrationResult::Accepted;
constexpr CalibrationResult kRejected = CalibrationResult::Rejected;

TEST(CavrelCalibration, CalibrationTexts) {
  struct Case {
    const char* name;
    std::string text;
    CalibrationResult result;
    std::vector<std::pair<size_t, float>> floats;  // float index, value
  };
  // Position decides about damage: a comma or a line without "=" rejects the text ahead of the
  // last entry, but not on or behind it respectively. A slash takes its line break along, so P601
  // is swallowed and stays 0. P1008 comes before P1002 and still gives 5 - 2 = 3, so the
  // subtraction waits for the later entry; P1009, not given, becomes 0 - 2 = -2. The length cases
  // bracket the limit: 511 zeros and a 7 make 512 characters, and one more zero is too many.
  const Case cases[] = {
      {"a comma on the last line ends the value",
       "P601=2\r\np600 = 1,5\r\n",
       kAccepted,
       {{0, 1.0f}, {1, 2.0f}}},
      {"a comma on an earlier line rejects the text", "p600 = 1,5\r\nP601=2\r\n", kRejected, {}},
      {"P(base+8) relative to P(base+2)",
       "P1008=5\nP1002=2",
       kAccepted,
       {{39, 3.0f}, {33, 2.0f}, {40, -2.0f}}},
      {"empty text: defaults", "", kAccepted, {{32, 1.0f}, {232, -1.0f}, {952, -1.0f}, {0, 0.0f}}},
      {"no \"=\": defaults", "no entries\r\nat all\r\n", kAccepted, {{32, 1.0f}, {1072, -1.0f}}},
      {"\"/\" joins the next line",
       "P600=1 / note\r\nP601=2\r\n",
       kAccepted,
       {{0, 1.0f}, {1, 0.0f}}},
      {"whole-line comments go with their line",
       "# a\r\nP600=1\r\n/ b\r\n; c\r\nP601=2",
       kAccepted,
       {{0, 1.0f}, {1, 2.0f}}},
      {"a line without \"=\" before the last entry", "P600=1\r\nJUNK\r\nP601=2\r\n", kRejected, {}},
      {"a line without \"=\" behind the last entry",
       "P600=1\r\nP601=2\r\nJUNK\r\n",
       kAccepted,
       {{1, 2.0f}}},
      {"blanks, case and breaks",
       " p 7 0 0 = 4 . 5 \fP701=1\rP702=2\n\n\nP703=3",
       kAccepted,
       {{16, 4.5f}, {17, 1.0f}, {18, 2.0f}, {19, 3.0f}}},
      {"a key that is not P is ignored", "X600=9\r\nP600=1", kAccepted, {{0, 1.0f}}},
      {"a value of 512 characters", "P600=" + std::string(511, '0') + "7", kAccepted, {{0, 7.0f}}},
      {"a value of 513 characters", "P600=" + std::string(512, '0') + "7", kRejected, {}},
      {"a key over 512 characters", "P" + std::string(511, '0') + "600=1", kRejected, {}},
      {"groups and blocks",
       "P1100=2\r\nP1110=3\r\nP3100=4\r\nP3158=5\r\nP1016=9\r\nP3159=9",
       kAccepted,
       {{57, 2.0f}, {58, 3.0f}, {284, 4.0f}, {342, 5.0f}}},
  };
  for (const Case& c : cases) {
    auto block = std::make_unique<CavrelCalibrationBlock>();
    std::memset(block->bytes, 0x5A, sizeof block->bytes);
    EXPECT_EQ(ParseCalibrationText(c.text, *block), c.result) << c.name;
    if (c.result != kAccepted) {
      const std::vector<uint8_t> untouched(sizeof block->bytes, 0x5A);
      // The whole block is compared, so a parser that wrote defaults before finding the damage
      // would fail here.
      EXPECT_EQ(FirstDifference(block->bytes, untouched), -1) << c.name;
      continue;
    }
    for (const auto& [index, value] : c.floats) {
      EXPECT_FLOAT_EQ(FloatAt(block->bytes, index), value) << c.name << ": float " << index;
    }
    // The image bytes of the overlap that no default or entry writes stay as they were.
    EXPECT_EQ(block->bytes[3776], 0x5A) << c.name;
  }
}

// The text is rewritten in place and its new length returned. Blanks, braces, "|", "~" and the
// byte 0x80 drop out, and runs of line breaks shrink to one. Text from "#" or "*" goes but its
// line break stays, which keeps DEF and G apart.
TEST(CavrelCalibration, NormalisationKeepsOnlyTheTextThatCounts) {
  std::string text = "\r\n a b\tc\r\n\r\nd{e}~\x80|f # gone\r\ng * gone\r\n\\joined\r\n\r\nh=1";
  const size_t length = NormaliseCalibrationText(text);
  EXPECT_EQ(text, "ABC\nDEF\nG\nH=1");
  EXPECT_EQ(length, text.size());
  // The sample has four lines and four equals signs yet counts 3, so neither total can serve as
  // the result.
  EXPECT_EQ(CountCalibrationLines("A=1\nB\nC==2\nD=3"), 3);
}

// A configuration file built in the test: header bytes, names, table A, table B.
std::string ConfigFile(const std::vector<uint8_t>& header, const std::vector<std::string>& names,
                       size_t tableABytes, uint8_t aByte, size_t tableBWords, uint32_t bWord) {
  // The header's counts are not compared with what follows, so a caller can build a file that is
  // too short or one that exceeds the image.
  std::string bytes(header.begin(), header.end());
  for (const std::string& name : names) bytes += name + '\0';
  bytes += std::string(tableABytes, static_cast<char>(aByte));
  for (size_t i = 0; i < tableBWords; ++i) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(bWord >> (8 * b));
  }
  return bytes;
}

class BoardConfigTest : public ::testing::Test {
 protected:
  // The image filled from bytes.
  std::vector<uint8_t> Read(const std::string& bytes) {
    const std::string path = folder_.File("stdconf.cfg");
    server_testing::WriteWholeFile(path, bytes);
    std::vector<uint8_t> image(kCavrelImageBytes, 0x5A);
    // ASSERT_EQ would not compile here, because it returns without a value.
    EXPECT_EQ(ReadBoardConfigFile(path, image.data()), BoardConfigResult::Read);
    return image;
  }
  server_testing::ScopedSystemFolder folder_;
};

TEST_F(BoardConfigTest, OversizedCountsAndNamesStayInsideTheImage) {
  std::vector<std::string> names;
  names.push_back(std::string(45, 'N'));
  for (int i = 1; i < 130; ++i) names.push_back("NAME" + std::to_string(i));
  // 13 groups, 11 rows, 12 columns, 130 names: every count one past the image.
  const std::vector<uint8_t> image = Read(
      ConfigFile({9, 8, 7, 6, 13, 11, 12, 130}, names, 13 * 11 * 12, 3, 13 * 11 * 8, 0x01020304));
  // 45 characters are cut to 39, which leaves the slot's fortieth byte for the terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data())), std::string(39, 'N'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 127 * 40)), "NAME127");
  const int32_t header[8] = {9, 8, 7, 6, 12, 10, 10, 128};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Int32At(image.data(), 13760 + 4 * i), header[i]) << "h" << i;
  // Each file byte 3 is stored as 2. Table B's words have four different bytes, so a start that is
  // off by one byte would not give 0x01020304.
  for (size_t at = 5120; at < 9920; at += 4) ASSERT_EQ(Int32At(image.data(), at), 2) << at;
  // Table B lines up behind the whole of table A as the file counts it.
  for (size_t at = 9920; at < 13760; at += 4)
    ASSERT_EQ(Int32At(image.data(), at), 0x01020304) << at;
}

// Three bytes have to serve eight cells. The third lands in [0][1][0], which is index 10 because
// the image keeps ten columns a row, and 10 is stored as 9.
TEST_F(BoardConfigTest, CellsAShortFileDoesNotReachKeepTheirInitialValues) {
  std::vector<uint8_t> image = Read(ConfigFile({1, 2, 3, 4, 2, 2, 2, 1}, {"ONLY"}, 3, 10, 0, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data())), "ONLY");
  EXPECT_EQ(Int32At(image.data(), 5120 + 4 * 0), 9);
  EXPECT_EQ(Int32At(image.data(), 5120 + 4 * 1), 9);
  EXPECT_EQ(Int32At(image.data(), 5120 + 4 * 10), 9);   // [0][1][0]
  EXPECT_EQ(Int32At(image.data(), 5120 + 4 * 11), -1);  // [0][1][1] not reached
  EXPECT_EQ(Int32At(image.data(), 9920), -1);
  EXPECT_EQ(Int32At(image.data(), 13760 + 4 * 7), 1);

  // Header values are taken as far as the file goes: the third is 7 and the fourth stays 0.
  image = Read(std::string("\x05\x06\x07", 3));  // a header cut short
  EXPECT_EQ(Int32At(image.data(), 13760), 5);
  EXPECT_EQ(Int32At(image.data(), 13760 + 8), 7);
  EXPECT_EQ(Int32At(image.data(), 13760 + 12), 0);
  EXPECT_EQ(Int32At(image.data(), 5120), -1);

  // A file that cannot be opened still leaves an initialised image in place of the 0x5A fill.
  // 13756 is the last cell of table B.
  std::vector<uint8_t> missing(kCavrelImageBytes, 0x5A);
  EXPECT_EQ(ReadBoardConfigFile(folder_.File("absent.cfg"), missing.data()),
            BoardConfigResult::NotOpened);
  EXPECT_EQ(missing[0], 0);
  EXPECT_EQ(Int32At(missing.data(), 13756), -1);
  EXPECT_EQ(Int32At(missing.data(), 13760), 0);
}

class CavrelDownloadTest : public ::testing::Test {
 protected:
  CavrelDownloadTest() : first_("\\\\.\\VemoCavrelDevice0"), second_("\\\\.\\VemoCavrelDevice1") {}
  ~CavrelDownloadTest() override {
    // This body runs before the members are destroyed, so the handles are closed while the fake
    // devices still exist.
    win32::Devices().Close(firstHandle_);
    win32::Devices().Close(secondHandle_);
  }
  void Open() {
    firstHandle_ = win32::Devices().Open(first_.Name());
    secondHandle_ = win32::Devices().Open(second_.Name());
    ASSERT_NE(firstHandle_, 0u);
    ASSERT_NE(secondHandle_, 0u);
  }
  void CopyFixture(const std::string& fixture, const std::string& name) {
    machine_.WriteSystemFile(name, server_testing::ReadWholeFile(TestDataPath(fixture)));
  }
  // The one download request a board received.
  std::vector<uint8_t> Download(win32::testing::ScopedFakeDevice& board) {
    const std::vector<win32::testing::FakeRequest> requests = board->Requests();
    EXPECT_EQ(requests.size(), 1u);
    // A wrong number of requests gives an empty vector, so callers check the size before they use
    // the data.
    if (requests.size() != 1) return {};
    EXPECT_EQ(requests[0].code, 0x222068u);
    EXPECT_EQ(requests[0].outLength, 0u);
    EXPECT_EQ(requests[0].input.size(), 17568u);
    return requests[0].input;
  }

  server_testing::ScopedMachineFolder machine_;
  win32::testing::ScopedFakeDevice first_;
  win32::testing::ScopedFakeDevice second_;
  win32::DeviceHandle firstHandle_ = 0;
  win32::DeviceHandle secondHandle_ = 0;
};

TEST_F(CavrelDownloadTest, ASecondBoardsBadTextGivesZerosNotTheFirstBoardsValues) {
  Open();
  CopyFixture("stdconf.cfg", "stdconf.cfg");
  CopyFixture("cnccalib.txt", "cnccalib.txt");
  machine_.WriteSystemFile("calib_slv.txt", "P600=1,5\r\nP601=2\r\n");  // rejected; no conf_slv.cfg
  DownloadBoardCalibration(firstHandle_);
  DownloadSlaveBoardCalibration(secondHandle_);

  const std::vector<uint8_t> firstBlock = Download(first_);
  ASSERT_EQ(firstBlock.size(), 17568u);
  EXPECT_EQ(FirstDifference(firstBlock.data(), FixtureGolden()), -1);

  std::vector<uint8_t> expected(17568, 0);
  // The 1.0 and -1.0 defaults are left out on purpose: after a rejected text the floats are plain
  // zeros.
  PutInitialImage(expected);
  const std::vector<uint8_t> secondBlock = Download(second_);
  ASSERT_EQ(secondBlock.size(), 17568u);
  EXPECT_EQ(FirstDifference(secondBlock.data(), expected), -1);
  // The rejected file is named in the error log, although the block is sent all the same.
  EXPECT_NE(
      server_testing::ReadWholeFile(machine_.SystemFile("VosError.txt")).find("calib_slv.txt"),
      std::string::npos);
}

// The configuration is in place, so a missing file cannot be why nothing is sent.
TEST_F(CavrelDownloadTest, ANullBoardSendsNothing) {
  CopyFixture("stdconf.cfg", "stdconf.cfg");
  DownloadBoardCalibration(0);
  EXPECT_TRUE(first_->Requests().empty());
}

}  // namespace
