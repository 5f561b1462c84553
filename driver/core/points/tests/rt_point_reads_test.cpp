// A PLC read request serves all its pairs against one look-up of the core's table: each pair
// must answer exactly as the point read alone does, from the image bit the declaration names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_plc_entry.h"
#include "driver/core/points/rt_points.h"
#include "driver/driver_cells.h"
#include "driver/tests/fakes/kernel_scope.h"

namespace {

constexpr uint32_t kInputs = 12, kOutputs = 4;

class PointReadsTest : public ::testing::Test {
 protected:
  PointReadsTest() {
    RtCreateParams params;
    params.imageSize = 1;
    params.periodUs = 1000;
    params.tscMhz = 2000;
    params.digitalModules = 8;
    params.digitalInputs = kInputs;
    params.digitalOutputs = kOutputs;
    EXPECT_EQ(RtCreateCore(params, [this] { kernel_.Clock().AdvanceMs(2); }).status,
              RtCreateStatus::kOk);
  }
  ~PointReadsTest() override { RtDestroyCore(); }

  static RtPlcStatus Declare(int16_t kind, int32_t address, uint16_t direction, int16_t bit,
                             uint16_t point) {
    return RtDeclareDigitalPoint(RtPointDeclaration{kind, 0, address, direction, bit, point});
  }

  // Sends code with the pairs; answers the request's status, the pairs as answered.
  static int16_t Request(RtPlcCode code, std::vector<RtPlcPair>& pairs) {
    std::vector<uint8_t> r(kRtPlcHeaderBytes + sizeof(RtPlcPair) * pairs.size());
    const RtPlcHeader h{static_cast<int16_t>(code), 0, 0, -1, uint16_t(pairs.size())};
    std::memcpy(r.data(), &h, sizeof h);
    std::memcpy(r.data() + sizeof h, pairs.data(), sizeof(RtPlcPair) * pairs.size());
    EXPECT_EQ(RtPlcEntry(r.data(), uint32_t(r.size()), uint32_t(r.size())), RtPlcAnswer::kAnswered);
    std::memcpy(pairs.data(), r.data() + sizeof h, sizeof(RtPlcPair) * pairs.size());
    int16_t status;
    std::memcpy(&status, r.data() + offsetof(RtPlcHeader, status), sizeof status);
    return status;
  }

  static RtDigitalHeader& Header() { return *RtDigitalTableOf(*RtCoreRoot()).header; }

  driver_testing::KernelScope kernel_;
};

TEST_F(PointReadsTest, ARequestAnswersEachPairAsTheSingleReadAndFromTheDeclaredBit) {
  // Inputs 1-5 on kind 0 words 0 and 3, 6 on kind 100, 7 inverted; 8 left undeclared.
  ASSERT_EQ(Declare(0, 0, kRtDirectionInput, 1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 0, kRtDirectionInput, 16, 2), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 3, kRtDirectionInput, 9, 3), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 3, kRtDirectionInput, 8, 4), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 3, kRtDirectionInput, 2, 5), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(100, 5, kRtDirectionInput, 12, 6), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 1, kRtDirectionInput | kRtDirectionInverted, 3, 7), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 2, kRtDirectionOutput, 4, 2), RtPlcStatus::kOk);

  // The software images as a board would leave them: word a's bit n is byte 2a + (n-1)/8.
  Header().kind0Inputs[1] = 0x80;            // input 2: word 0, bit 16
  Header().kind0Inputs[7] = 0x01;            // input 3: word 3, bit 9
  Header().kind0Inputs[6] = 0x7D;            // word 3, bits 1-8 but 2 and 8: inputs 4, 5 clear
  Header().kind100[10 + 1] = 0x08;           // input 6: word 5, bit 12
  Header().kind0Inputs[2] = uint8_t(~0x04);  // input 7's bit clear: inverted, it reads 1
  std::vector<RtPlcPair> outputs{{2, 1}};
  ASSERT_EQ(Request(RtPlcCode::kWriteOutputs, outputs), 0);

  const uint16_t outputMarker = 0x8000;
  struct Case {
    uint16_t point;
    RtPlcStatus status;
    int16_t value;  // answered, or left as sent (-7) when refused
  };
  const Case cases[] = {
      {1, RtPlcStatus::kOk, 0},
      {2, RtPlcStatus::kOk, 1},
      {8, RtPlcStatus::kPointNotDeclared, -7},
      {3, RtPlcStatus::kOk, 1},
      {4, RtPlcStatus::kOk, 0},
      {5, RtPlcStatus::kOk, 0},
      {6, RtPlcStatus::kOk, 1},
      {0, RtPlcStatus::kPointOutOfRange, -7},
      {7, RtPlcStatus::kOk, 1},
      {uint16_t(2 | outputMarker), RtPlcStatus::kOk, 1},
      {kInputs + 1, RtPlcStatus::kPointOutOfRange, -7},
      {1, RtPlcStatus::kOk, 0},
  };
  std::vector<RtPlcPair> pairs;
  for (const Case& c : cases) pairs.push_back({c.point, -7});
  // The last refusal is the request's status, and the pairs after it are still served.
  EXPECT_EQ(Request(RtPlcCode::kReadInputs, pairs),
            static_cast<int16_t>(RtPlcStatus::kPointOutOfRange));
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pair " << i << ", point " << cases[i].point);
    EXPECT_EQ(pairs[i].point, cases[i].point);
    EXPECT_EQ(pairs[i].value, cases[i].value);
    int16_t single = -7;
    EXPECT_EQ(RtReadInputBit(cases[i].point, &single), cases[i].status);
    EXPECT_EQ(single, cases[i].value);
  }
}

TEST_F(PointReadsTest, WritesAndReadsOfARequestMeetInTheSameImage) {
  for (uint16_t point = 1; point <= kInputs; ++point) {
    ASSERT_EQ(Declare(0, 0, kRtDirectionInput, static_cast<int16_t>(point), point),
              RtPlcStatus::kOk);
  }
  std::vector<RtPlcPair> written, read;
  for (uint16_t point = 1; point <= kInputs; ++point) {
    written.push_back({point, static_cast<int16_t>(point % 3 == 0 ? 5 : 0)});  // any non-zero sets
    read.push_back({point, -1});
  }
  ASSERT_EQ(Request(RtPlcCode::kWriteInputs, written), 0);
  EXPECT_EQ(Header().kind0Inputs[0], 0x24);  // points 3 and 6
  EXPECT_EQ(Header().kind0Inputs[1], 0x09);  // points 9 and 12
  ASSERT_EQ(Request(RtPlcCode::kReadInputs, read), 0);
  for (const RtPlcPair& pair : read)
    EXPECT_EQ(pair.value, pair.point % 3 == 0 ? 1 : 0) << pair.point;
}

// The table lies in memory the core shares: a point whose module field went past the module
// records, or whose direction bit went, is refused by a request as by the single read, and
// nothing is read from beyond the records.
TEST_F(PointReadsTest, APointWithAModuleBeyondTheRecordsIsRefusedNotRead) {
  ASSERT_EQ(Declare(0, 0, kRtDirectionInput, 1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 0, kRtDirectionInput, 2, 2), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(0, 0, kRtDirectionInput, 3, 3), RtPlcStatus::kOk);
  Header().kind0Inputs[0] = 0x07;
  RtDigitalTable table = RtDigitalTableOf(*RtCoreRoot());
  table.points[0].module = static_cast<uint16_t>(table.moduleCount + 1);
  table.points[1].module = 0xFFFF;
  table.points[2].flags = kRtDirectionOutput;

  std::vector<RtPlcPair> pairs{{1, -7}, {2, -7}, {3, -7}};
  EXPECT_EQ(Request(RtPlcCode::kReadInputs, pairs),
            static_cast<int16_t>(RtPlcStatus::kPointNotDeclared));
  for (const RtPlcPair& pair : pairs) {
    EXPECT_EQ(pair.value, -7) << pair.point;
    int16_t single = -7;
    EXPECT_EQ(RtReadInputBit(pair.point, &single), RtPlcStatus::kPointNotDeclared) << pair.point;
    EXPECT_EQ(single, -7) << pair.point;
  }
}

}  // namespace

// Field-bus points (board kind 5) have byte access: bit n of word a is bit n-1 of byte 2a of
// the core's field-bus images. An input reads the input image only, never what the output of
// the same word wrote, and a second output of a word keeps the first.
TEST_F(PointReadsTest, FieldBusPointsHaveByteAccessAndInputsReadTheInputImageOnly) {
  std::memset(FieldBusOutputImage, 0, 16);
  std::memset(FieldBusInputImage, 0, 16);
  ASSERT_EQ(Declare(5, 3, kRtDirectionOutput, 1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(5, 3, kRtDirectionOutput, 10, 2), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(5, 3, kRtDirectionInput, 1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(Declare(5, 3, kRtDirectionInput, 10, 2), RtPlcStatus::kOk);

  ASSERT_EQ(RtWriteOutputBit(1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(RtWriteOutputBit(2, 1), RtPlcStatus::kOk);
  EXPECT_EQ(FieldBusOutputImage[6], 0x01);  // bit 1: byte 6, bit 0
  EXPECT_EQ(FieldBusOutputImage[7], 0x02);  // bit 10: byte 7, bit 1
  int16_t value = -1;
  for (uint16_t point : {uint16_t{1}, uint16_t{2}}) {
    EXPECT_EQ(RtReadInputBit(point, &value), RtPlcStatus::kOk);
    EXPECT_EQ(value, 0) << "input " << point << " follows its output";
  }
  FieldBusInputImage[7] = 0x02;
  EXPECT_EQ(RtReadInputBit(2, &value), RtPlcStatus::kOk);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(RtReadInputBit(1, &value), RtPlcStatus::kOk);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(RtWriteOutputBit(1, 0), RtPlcStatus::kOk);
  EXPECT_EQ(FieldBusOutputImage[6], 0x00);
  EXPECT_EQ(FieldBusOutputImage[7], 0x02);
}
