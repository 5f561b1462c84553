/*
 * Exercises the PLC entry and the point functions behind it against a small core built for each
 * test. Requests are laid out as raw bytes, sent through RtPlcEntry and read back from the same
 * buffer, while other checks call the point functions directly. Results are then compared with the
 * places the points are bound to: the core's software images, the field-bus images, a plain memory
 * window and a simulated analog board. A point has to be declared before it can be read or
 * written, so the tests begin with declarations unless a refusal is what they check.
 */
#include "driver/core/points/rt_plc_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_analog_encodings.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/fake_adapter_images.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "sim/board_windows.h"

namespace {

using core_testing::FakeAdapterImages;

constexpr int16_t kIn = kRtDirectionInput, kOut = kRtDirectionOutput,
                  kInverted = kRtDirectionInverted;
// The limits are kept small so that a test can step just past them: input 21 and analog point 5
// are the first out of range.
constexpr uint32_t kInputs = 20, kOutputs = 20, kAnalog = 4;

// Copied byte for byte into requests at 4 bytes a pair, so the layout must stay the point followed
// by the value, without padding.
struct Pair {
  uint16_t point;
  int16_t value;
};

class PlcEntryTest : public ::testing::Test {
 protected:
  PlcEntryTest() {
    RtCreateParams params;
    params.imageSize = 1;
    params.periodUs = 1000;
    params.tscMhz = 2000;
    params.digitalModules = 6;
    params.digitalInputs = kInputs;
    params.digitalOutputs = kOutputs;
    params.analogModules = 6;
    params.analogInputs = kAnalog;
    params.analogOutputs = kAnalog;
    EXPECT_EQ(RtCreateCore(params, [this] { kernel_.Clock().AdvanceMs(2); }).status,
              RtCreateStatus::kOk);
    // Only index 0 gets windows. The refusals expected for kind 1 on board 3 and analog kind 2 on
    // board 1 depend on the other entries staying empty.
    BaseBoardWindows[0] = window_.data();
    AuxBoardWindows[0] = analogBoard_.Window().Bytes();
    state_.CavrelUnits[0] = reinterpret_cast<VemoCavrelDevice*>(&state_);  // started, never used
    DriverStateCell = &state_;
  }
  ~PlcEntryTest() override {
    // The core goes first, while the windows and the driver state it was set up with are still in
    // place.
    RtDestroyCore();
    DriverStateCell = nullptr;
    ClearDriverCells();
  }

  // The status follows three 16-bit header fields, hence offset 6. It is copied out because a byte
  // buffer promises no alignment for an int16_t.
  static int16_t Status(const std::vector<uint8_t>& r) {
    int16_t s;
    std::memcpy(&s, r.data() + 6, 2);
    return s;
  }

  // Sends a declaration (code 1), where sub selects digital (1) or analog (2). The status is
  // preset to -1, so a request that returned without filling it in could not pass for success.
  int16_t Declare(uint16_t sub, int16_t kind, int16_t board, int32_t address, uint16_t direction,
                  int16_t bit, uint16_t point) {
    std::vector<uint8_t> r(kRtPlcDeclarationBytes, 0xEE);
    const RtPlcHeader h{1, 0, 0, -1, sub};
    const RtPlcDeclaration d{kind, board, address, direction, bit, point};
    std::memcpy(r.data(), &h, sizeof h);
    std::memcpy(r.data() + sizeof h, &d, sizeof d);
    EXPECT_EQ(RtPlcEntry(r.data(), uint32_t(r.size()), uint32_t(r.size())), RtPlcAnswer::kAnswered);
    return Status(r);
  }
  int16_t Digital(int16_t kind, int32_t address, uint16_t direction, int16_t bit, uint16_t point,
                  int16_t board = 0) {
    return Declare(1, kind, board, address, direction, bit, point);
  }
  int16_t Analog(int16_t kind, int32_t address, uint16_t direction, int16_t channel, uint16_t point,
                 int16_t board = 0) {
    return Declare(2, kind, board, address, direction, channel, point);
  }

  // Sends code with the pairs; returns the status and leaves the answered pairs in pairs.
  int16_t Pairs(int16_t code, std::vector<Pair>& pairs) {
    // The header's last field carries the pair count here, where a declaration carries its
    // sub-code. One buffer serves as request and answer, so the pairs copied back show which
    // values were replaced.
    std::vector<uint8_t> r(kRtPlcHeaderBytes + 4 * pairs.size());
    const RtPlcHeader h{code, 0, 0, -1, uint16_t(pairs.size())};
    std::memcpy(r.data(), &h, sizeof h);
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!pairs.empty()) std::memcpy(r.data() + sizeof h, pairs.data(), 4 * pairs.size());
    EXPECT_EQ(RtPlcEntry(r.data(), uint32_t(r.size()), uint32_t(r.size())), RtPlcAnswer::kAnswered);
    if (!pairs.empty()) std::memcpy(pairs.data(), r.data() + sizeof h, 4 * pairs.size());
    return Status(r);
  }
  // The value goes both ways: it is sent with the pair and then overwritten by the answered pair,
  // so a refused read hands back what the caller put in.
  int16_t One(int16_t code, uint16_t point, int16_t* value) {
    std::vector<Pair> pairs{{point, *value}};
    const int16_t status = Pairs(code, pairs);
    *value = pairs[0].value;
    return status;
  }

  // Without arguments this returns the table, unlike the declaring overload. The view is taken
  // from the current core at each call, so one kept across RtDestroyCore would be stale.
  RtDigitalTable Digital() { return RtDigitalTableOf(*RtCoreRoot()); }
  RtAnalogTable AnalogTable() { return RtAnalogTableOf(*RtCoreRoot()); }

  // Declared first, so the fake kernel is built before the other members and destroyed after them.
  driver_testing::KernelScope kernel_;
  alignas(8) std::array<uint8_t, 0x1000> window_{};
  sim::AnalogBoard analogBoard_{1};
  DriverState state_;
};

// No output is declared here, so answering 17 writes with 31 instead of 37 shows that the count is
// judged before any pair is looked at. Sixteen pairs is the largest request served, and zero pairs
// is refused like seventeen.
TEST_F(PlcEntryTest, CountsOutside1To16Answer31AndChangeNothing) {
  for (uint16_t n = 1; n <= 16; ++n) ASSERT_EQ(Digital(0, 0, kIn, int16_t(n), n), 0);
  RtWriteInputBit(3, 1);
  std::vector<Pair> sixteen(16), seventeen(17);
  for (uint16_t i = 0; i < 17; ++i) seventeen[i] = {uint16_t(i + 1), -7};
  EXPECT_EQ(Pairs(5, seventeen), 31);
  EXPECT_EQ(seventeen[2].value, -7);  // nothing read or written
  for (uint16_t i = 0; i < 16; ++i) sixteen[i] = {uint16_t(i + 1), -7};
  EXPECT_EQ(Pairs(4, sixteen), 0);
  EXPECT_EQ(sixteen[2].value, 1);
  EXPECT_EQ(sixteen[3].value, 0);
  std::vector<Pair> none;
  EXPECT_EQ(Pairs(4, none), 31);
}

// Address 2 is word 2, so bit 1 is the lowest bit of byte 4. Writing 1 through the inversion
// clears just that bit, 0xFF to 0xFE, and both ways of reading the output back still give 1.
TEST_F(PlcEntryTest, InvertedOutputKeepsItsLogicalStateAndReadsBackTheValue) {
  ASSERT_EQ(Digital(0, 2, kOut | kInverted, 1, 1), 0);
  RtDigitalHeader& header = *Digital().header;
  header.kind0Outputs[4] = 0xFF;
  int16_t value = 1;
  EXPECT_EQ(One(5, 1, &value), 0);
  // Outputs follow the inputs in the point table, so index 20 is output 1. Its state is 0 after a
  // 1 was sent: it holds the level driven, not the value requested.
  const uint8_t state = Digital().points[kInputs].state;
  EXPECT_EQ(state, 0);
  EXPECT_EQ(header.kind0Outputs[4], 0xFE);
  value = -1;
  EXPECT_EQ(One(6, 1, &value), 0);
  EXPECT_EQ(value, 1);
  value = -1;
  EXPECT_EQ(One(4, 0x8001, &value), 0);  // bit 15: the output
  EXPECT_EQ(value, 1);
}

// The fields from sub to point follow the parameter order of Declare; status is the answer
// expected.
struct Refusal {
  const char* what;
  uint16_t sub;
  int16_t kind, board;
  int32_t address;
  uint16_t direction;
  int16_t bit;
  uint16_t point;
  int16_t status;
};

// All cases run against the same core, so a refusal that had already claimed a module would show
// up in the loops at the end.
TEST_F(PlcEntryTest, RefusedDeclarationsAnswerTheirStatusAndBindNothing) {
  // Digital refusals answer 34 for the kind, board, address or direction, 35 for the bit and 36
  // for the point; the analog ones use 39, 40 and 41 in the same way. Kind 0 at 63 with bit 17
  // expects 35, so there it is the bit and not the address that is refused.
  const Refusal cases[] = {
      {"kind-2 output bit 5", 1, 2, 0, 0, kOut, 5, 1, 35},
      {"kind 0 at address -1", 1, 0, 0, -1, kIn, 1, 1, 34},
      {"kind 0 at 63, bit 17", 1, 0, 0, 63, kIn, 17, 1, 35},
      {"point 0", 1, 0, 0, 0, kIn, 1, 0, 36},
      {"point I + 1", 1, 0, 0, 0, kIn, 1, kInputs + 1, 36},
      {"both directions", 1, 0, 0, 0, kIn | kOut, 1, 1, 34},
      {"no board window", 1, 1, 3, 0, kIn, 1, 1, 34},
      {"negative board", 1, 1, -1, 0, kIn, 1, 1, 34},
      {"kind 1 past the window", 1, 1, 0, 0x1000 - 70, kIn, 1, 1, 34},
      {"kind 4 output", 1, 4, 0, 0, kOut, 1, 1, 34},
      {"shared area", 1, 3, 0, 0, kIn, 1, 1, 34},
      {"no adapter image", 1, 22, 1, 0, kIn, 1, 1, 34},
      {"unknown kind", 1, 40, 0, 0, kIn, 1, 1, 34},
      {"empty encoded table", 1, 7, 0, 0, kIn, 1, 1, 34},
      {"kind 20 without a board", 1, 20, 0, 0, kIn, 1, 1, 34},
      {"bad sub-code", 3, 0, 0, 0, kIn, 1, 1, 43},
      {"analog kind 4 input", 2, 4, 0, 0, kIn, 1, 1, 39},
      {"analog kind 3 channel 9", 2, 3, 0, 0, kOut, 9, 1, 40},
      {"analog point AO + 1", 2, 3, 0, 0, kOut, 1, kAnalog + 1, 41},
      {"analog without aux window", 2, 2, 1, 0, kIn, 1, 1, 39},
      {"analog kind 5 past the image", 2, 5, 0, 768, kOut, 1, 1, 39},
  };
  FakeAdapterImages adapters;
  for (const Refusal& c : cases) {
    EXPECT_EQ(Declare(c.sub, c.kind, c.board, c.address, c.direction, c.bit, c.point), c.status)
        << c.what;
  }
  // A module with image 0 is bound to nothing; each one must still be in that state.
  for (uint32_t m = 0; m < Digital().moduleCount; ++m) {
    const uintptr_t image = Digital().modules[m].image;  // packed: read by value
    EXPECT_EQ(image, 0u) << m;
  }
  for (uint32_t m = 0; m < AnalogTable().moduleCount; ++m) {
    const uintptr_t image = AnalogTable().modules[m].image;
    EXPECT_EQ(image, 0u) << m;
  }
}

// Follows the six module records as they fill up. Both kind 2 points share one, addresses 10 to 13
// take four more and address 20 takes the last, so address 30 gets 33. The refused kind 1
// declaration must not use up a record, or address 20 would already fail.
TEST_F(PlcEntryTest, ModulesAreSharedByKindAndRefusedToKind1OfAnotherKind) {
  ASSERT_EQ(Digital(2, 0, kIn, 1, 1), 0);
  ASSERT_EQ(Digital(2, 0, kIn, 2, 2), 0);  // shared
  const uint16_t first = Digital().points[0].module, second = Digital().points[1].module;
  EXPECT_EQ(second, first);
  EXPECT_EQ(Digital(1, 0, kIn, 3, 3), 34);
  for (int32_t a = 10; a < 14; ++a) ASSERT_EQ(Digital(0, a, kIn, 1, uint16_t(a)), 0);
  EXPECT_EQ(Digital(0, 20, kIn, 1, 19), 0);  // the sixth and last module
  EXPECT_EQ(Digital(0, 30, kIn, 1, 20), 33);
}

// Bits without a cleared output go out as 1. Output 1 sits on bit 3, mask 0x04, so writing 0 turns
// 0xFF into 0xFB. Output 2 on bit 20 is the fourth bit of the second group, two bytes further on,
// where mask 0x08 gives 0xF7.
TEST_F(PlcEntryTest, Kind1GroupsReadBackZeroOnlyForAClearedOutput) {
  ASSERT_EQ(Digital(1, 100, kIn, 1, 1), 0);
  ASSERT_EQ(Digital(1, 100, kOut, 3, 1), 0);
  ASSERT_EQ(Digital(1, 100, kOut, 20, 2), 0);  // group 2
  EXPECT_EQ(RtWriteOutputBit(1, 0), RtPlcStatus::kOk);
  EXPECT_EQ(window_[100], 0xFB);
  EXPECT_EQ(RtWriteOutputBit(1, 1), RtPlcStatus::kOk);
  EXPECT_EQ(window_[100], 0xFF);
  // Plays the board's part: the input on bit 1 is read from this byte, apart from the bytes the
  // outputs are written to.
  window_[104] = 0x01;
  int16_t value = 0;
  EXPECT_EQ(RtReadInputBit(1, &value), RtPlcStatus::kOk);  // writes every group first
  EXPECT_EQ(value, 1);
  EXPECT_EQ(window_[102], 0xF7);  // output 2 (bit 20) still 0
  EXPECT_EQ(window_[164], 0xFF);
}

TEST_F(PlcEntryTest, ReadsAndWritesRefuseUndeclaredPointsAndOtherPairsGoOn) {
  ASSERT_EQ(Digital(0, 0, kOut, 1, 1), 0);
  // Output 21 is out of range (36) and output 2 is undeclared (37). The answer 37 shows the later
  // failure replacing the earlier one, and output 1 is still written after both.
  std::vector<Pair> pairs{{kOutputs + 1, 1}, {2, 1}, {1, 1}};
  EXPECT_EQ(Pairs(5, pairs), 37);  // the last failing pair
  EXPECT_EQ(Digital().header->kind0Outputs[0], 0x01);
  std::vector<Pair> inputs{{1, 0}};
  EXPECT_EQ(Pairs(7, inputs), 37);  // never declared as input
  ASSERT_EQ(Digital(2, 0, kIn, 1, 5), 0);
  std::vector<Pair> boardInput{{5, 1}};
  EXPECT_EQ(Pairs(7, boardInput), 37);  // inputs are written only in software images
  std::vector<Pair> badCode{{1, 0}};
  EXPECT_EQ(Pairs(9, badCode), 43);
}

TEST_F(PlcEntryTest, BitOperationsDriveOutputsAndBytesAndTestBitAnswersMinusOneWhenUnusable) {
  ASSERT_EQ(Digital(0, 0, kOut, 1, 1), 0);
  ASSERT_EQ(Digital(0, 0, kIn, 2, 1), 0);
  const RtPointCheck check = RtCheckDigitalPoint(kRtPointOutput, 1);
  ASSERT_EQ(check.status, RtPointStatus::kOk);
  EXPECT_EQ(check.point, 1 | kRtPointOutputMarker);
  // With bit 15 set, 0x8002 is judged as point 2, which is not declared in either direction, so
  // the answer is not-declared and not out-of-range.
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointInput, 0x8002).status, RtPointStatus::kPointNotDeclared);
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointInput, kInputs + 1).status,
            RtPointStatus::kPointOutOfRange);

  RtSetBit(1, 0, check.point);
  EXPECT_EQ(Digital().header->kind0Outputs[0], 0x01);
  RtClearBit(1, 0, check.point);
  EXPECT_EQ(Digital().header->kind0Outputs[0], 0x00);
  RtWriteInputBit(1, 1);
  // Input 1 is set, so polarity 1 answers 1 and polarity 0 answers 0. Polarity 2, target 0 and the
  // undeclared point 7 answer -1, which a caller can tell apart from a low level.
  EXPECT_EQ(RtTestBit(1, 0, 1), 1);
  EXPECT_EQ(RtTestBit(0, 0, 1), 0);
  EXPECT_EQ(RtTestBit(2, 0, 1), -1);
  EXPECT_EQ(RtTestBit(1, 0, 0), -1);
  EXPECT_EQ(RtTestBit(1, 0, 7), -1);  // not declared

  // For a byte target the mask chooses the bits. Setting 0x03 turns 0x10 into 0x13; setting 0x01
  // with polarity 0 clears that bit instead, leaving 0x12.
  uint8_t byte = 0x10;
  const uint32_t target = RtBitByteTarget(&byte);
  ASSERT_NE(target, 0u);
  RtSetBit(1, 0x03, target);
  EXPECT_EQ(byte, 0x13);
  RtSetBit(0, 0x01, target);
  EXPECT_EQ(byte, 0x12);
  EXPECT_EQ(RtTestBit(1, 0x02, target), 1);
  EXPECT_EQ(RtTestBit(1, 0x02, target + 1), -1);  // never handed out
}

TEST_F(PlcEntryTest, ResetOutputsSparesTheAliveOutput) {
  for (uint16_t n = 1; n <= 3; ++n) ASSERT_EQ(Digital(0, 0, kOut, int16_t(n), n), 0);
  ASSERT_EQ(Analog(26, 0, kOut, 1, 1), 0);
  for (uint16_t n = 1; n <= 3; ++n) RtWriteOutputBit(n, 1);
  RtWriteAnalogOutput(1, 99);
  // Outputs 1 to 3 make 0x07 before the reset. Only the alive point's bit, 0x02, may remain, while
  // the analog output falls from 99 to 0.
  RtCoreRoot()->config->alivePoint = 2;
  RtResetOutputs();
  EXPECT_EQ(Digital().header->kind0Outputs[0], 0x02);
  int16_t value = -1;
  EXPECT_EQ(RtReadAnalogOutput(1, &value), RtPlcStatus::kOk);
  EXPECT_EQ(value, 0);
}

// One analog write and the bytes it must leave at offset in image, listed in memory order.
struct Encoding {
  const char* what;
  int16_t kind;
  int32_t address;
  int16_t channel;
  int16_t value;
  uint8_t* image;  // the bytes to look at
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// Values of 3000 and -3000 end at 0x0FFF and 0x0000 for kind 5, so they are held at the ends of
// the code and do not wrap. Kind 25 shifts 0x123 left by four and stores 0x1230 low byte first.
// For kind 26, word 10 with channel 2 is word 11, hence byte 22.
TEST_F(PlcEntryTest, AnalogOutputsAreCodedByBoardKind) {
  FakeAdapterImages adapters;
  const Encoding cases[] = {
      {"kind 5, 3000", 5, 0, 1, 3000, FieldBusOutputImage, 0, {0xFF, 0x0F}},
      {"kind 5, -3000", 5, 0, 1, -3000, FieldBusOutputImage, 0, {0x00, 0x00}},
      {"kind 6, 0", 6, 4, 1, 0, FieldBusOutputImage, 8, {0x08, 0x00}},
      {"kind 11 channel 2, 2048", 11, 3, 2, 2048, CavrelPlcImages[1].bytes, 6, {0x10, 0x00}},
      {"kind 26", 26, 10, 2, -2, FieldBusOutputImage, 22, {0xFE, 0xFF}},
      {"kind 25", 25, 20, 1, 0x123, FieldBusOutputImage, 40, {0x30, 0x12}},
      {"kind 4", 4, 0x200, 2, -2, window_.data(), 0x200 + 44, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"kind 30 adapter", 30, 0, 7, 1234, adapters.bytes.data(), 16, {0xD2, 0x04, 0, 0}},
      {"kind 7 adapter", 7, 0, 1, 1, adapters.bytes.data(), 16, {0x00, 0x80, 0, 0}},
  };
  uint16_t point = 1;
  for (const Encoding& c : cases) {
    RtDestroyCore();  // a fresh table for each case
    RtCreateParams params;
    params.imageSize = 1;
    params.tscMhz = 2000;
    params.analogOutputs = 2;
    ASSERT_EQ(RtCreateCore(params).status, RtCreateStatus::kOk);
    ASSERT_EQ(Analog(c.kind, c.address, kOut, c.channel, point), 0) << c.what;
    EXPECT_EQ(RtWriteAnalogOutput(point, c.value), RtPlcStatus::kOk) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(c.image + c.offset, c.image + c.offset + c.bytes.size()),
              c.bytes)
        << c.what;
  }
}

// The value 5000 lies beyond the 13-bit code and is held at its top, 8191. The writes are compared
// as an ordered list, so a missing repeat or a code sent outside its framing writes fails the
// test.
TEST_F(PlcEntryTest, Kind3WritesThirteenBitsFramedAndTwice) {
  ASSERT_EQ(Analog(3, 0, kOut, 2, 1), 0);
  for (const auto& [value, code] : {std::pair<int16_t, uint32_t>{5000, 8191}, {-1, 4094}}) {
    // Drops the writes of the previous value, so each list is compared on its own.
    analogBoard_.ClearWrites();
    ASSERT_EQ(RtWriteAnalogOutput(1, value), RtPlcStatus::kOk);
    const std::vector<sim::RegisterWrite> expected = {
        {2, 34, 2, 0},   {2, 34, 2, 0},   {2, 32, 2, 1},  {2, 32, 2, 1},
        {2, 2, 2, code}, {2, 2, 2, code}, {2, 34, 2, 15}, {2, 34, 2, 15}};
    EXPECT_EQ(analogBoard_.Writes(), expected) << value;
  }
}

// Exactly three polls show that the wait ends at the first ready answer. When the board never
// becomes ready, the read gives up with 44 within the poll limit and leaves the caller's 5
// untouched.
TEST_F(PlcEntryTest, Kind2ReadsTheSampleOrTimesOutBoundedly) {
  ASSERT_EQ(Analog(2, 0, kIn, 2, 1), 0);
  analogBoard_.SetSample(2, 0x234);
  analogBoard_.SetReadyAtPoll(3);
  int16_t value = 0;
  EXPECT_EQ(One(10, 1, &value), 0);
  EXPECT_EQ(value, 0x234);
  EXPECT_EQ(analogBoard_.Polls(2), 3u);
  analogBoard_.SetReadyAtPoll(sim::AnalogBoard::kNeverReady);
  value = 5;
  EXPECT_EQ(One(10, 1, &value), 44);
  EXPECT_EQ(value, 5);
  EXPECT_LE(analogBoard_.Polls(2), kRtConversionPollLimit);
  EXPECT_EQ(RtReadAnalogInput(2, &value), RtPlcStatus::kAnalogNotDeclared);
}

// The record has room for the 10-byte header and one pair, but its count of 16 needs 74 bytes. The
// preset status 0x55 must survive, because a malformed record gets no answer written into it.
TEST_F(PlcEntryTest, ShortRecordsAreLeftAsTheyCame) {
  std::vector<uint8_t> r(14, 0);
  const RtPlcHeader h{4, 0, 0, 0x55, 16};
  std::memcpy(r.data(), &h, sizeof h);
  const std::vector<uint8_t> before = r;
  EXPECT_EQ(RtPlcEntry(r.data(), 14, 14), RtPlcAnswer::kMalformed);
  EXPECT_EQ(r, before);
  std::vector<uint8_t> declaration(kRtPlcDeclarationBytes, 0);
  declaration[0] = 1;
  declaration[8] = 1;
  // Code 1 with sub-code 1 makes a digital declaration of 24 bytes. One byte less in either length
  // is enough to refuse it.
  EXPECT_EQ(RtPlcEntry(declaration.data(), 23, 24), RtPlcAnswer::kMalformed);
  EXPECT_EQ(RtPlcEntry(declaration.data(), 24, 23), RtPlcAnswer::kMalformed);
  RtDestroyCore();
  // Without a core the same short record is answered with 1003, so the missing core is noticed
  // before the pair count is checked against the length.
  EXPECT_EQ(RtPlcEntry(r.data(), 14, 14), RtPlcAnswer::kAnswered);
  EXPECT_EQ(Status(r), 1003);
}

// Here the command interpreter carries the point at offset 12 and the value at 14. The read has to
// replace the 9 that was sent with the input's 1.
TEST_F(PlcEntryTest, Codes17And18ReadAndWriteThroughTheInterpreter) {
  ASSERT_EQ(Digital(0, 0, kOut, 1, 4), 0);
  ASSERT_EQ(Digital(0, 0, kIn, 1, 4), 0);
  RtWriteInputBit(4, 1);
  auto command = [](int16_t code, uint16_t point, uint8_t value) {
    core_testing::CommandRecord r(code, 0, 16);
    r.Set<uint16_t>(12, point).Set<uint8_t>(14, value);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    return r.Bytes();
  };
  std::vector<uint8_t> r = command(17, 4, 9);
  // The interpreter's record holds its status at offset 8. Dropping the first two bytes moves it
  // to offset 6, where Status looks.
  EXPECT_EQ(Status(std::vector<uint8_t>(r.begin() + 2, r.end())), 0);
  EXPECT_EQ(r[14], 1);
  r = command(18, 4, 1);
  EXPECT_EQ(Digital().header->kind0Outputs[0], 0x01);
  r = command(18, 5, 1);
  int16_t status;
  std::memcpy(&status, r.data() + 8, 2);
  EXPECT_EQ(status, 37);
}

}  // namespace
