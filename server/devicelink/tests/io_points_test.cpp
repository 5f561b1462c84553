// The I/O point layer: routing by board kind between the driver and the drive modules,
// one driver request per batch, bad input refused before any request, failed calls, and
// the point declarations.
#include "server/devicelink/io_points.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/testing/device_link_environment.h"

namespace server_testing {
namespace {

using win32::testing::ScopedFakeDevice;
using win32::testing::Word;

// Equals DriverIoControl::HandlingPlc, the request that carries point reads, point writes and
// point declarations alike.
constexpr uint32_t kPlc = 0x222004;

// Calls of the fake modules' functions: (bus tag, point, slot).
struct ModuleCall {
  char bus;
  int16_t point;
  int slot;
  // For a write this is the value passed in; for a read it is the byte the caller's buffer held
  // before the fake overwrote it.
  int value;
};
// Global because the bus functions are plain function pointers and carry no context. The fixture
// constructor empties it, so each test counts its own calls from zero.
std::vector<ModuleCall> g_moduleCalls;

// The answer encodes the slot, so a result stored in the wrong batch entry shows: slot 3 answers
// 0x43, slot 5 answers 0x45.
void TwinCatRead(int16_t point, uint8_t* value, int slot) {
  g_moduleCalls.push_back({'T', point, slot, *value});
  *value = static_cast<uint8_t>(0x40 + slot);
}
void TwinCatForce(int16_t point, uint8_t value, int slot) {
  g_moduleCalls.push_back({'T', point, slot, value});
}
void PellorRead(int16_t point, uint8_t* value, int slot) {
  g_moduleCalls.push_back({'P', point, slot, *value});
  *value = 1;
}
void CanOpenRead(int16_t point, uint8_t* value, int slot) {
  g_moduleCalls.push_back({'C', point, slot, *value});
  *value = 1;
}

class IoPointsTest : public DeviceLinkTest {
 protected:
  // device_ is declared further down but is a member, so it is already constructed when this body
  // runs and its name can be opened.
  IoPointsTest() {
    g_moduleCalls.clear();
    OpenAsMain(device_.Name());
  }
  // The tables hold bare pointers into points_. This body runs before the members are destroyed,
  // so no table entry outlives its point.
  ~IoPointsTest() override {
    for (auto& slot : DigitalInputTable) slot = nullptr;
    for (auto& slot : DigitalOutputTable) slot = nullptr;
    for (auto& slot : AnalogInputTable) slot = nullptr;
  }

  // A point of the given kind at slot of table, counted into its bus when it has one.
  void AddPoint(IoPointDefinition** table, int slot, int16_t kindBoard) {
    // Each point is allocated on its own, which keeps its address valid in the table when the
    // vector grows.
    points_.push_back(std::make_unique<IoPointDefinition>());
    std::memset(points_.back().get(), 0, sizeof(IoPointDefinition));
    // Point numbers start at 1 and slots at 0, so slot 3 holds point 4.
    points_.back()->number = static_cast<int16_t>(slot + 1);
    points_.back()->kindBoard = kindBoard;
    table[slot] = points_.back().get();
    DriveBus bus;
    // A driver kind such as 7 belongs to no bus and leaves the counts alone. The count matters for
    // routing: with every count at zero, NoDriveBusPoints() sends all points to the driver.
    // Setting inUse stays with the test.
    if (DriveBusOfKind(kindBoard, bus)) ++DriveBusOf(bus).ioPointCount;
  }

  // Builds the record that goes with a slot list: entry i names point slots[i] + 1, and the same
  // list must be passed to the call under test. The size is not checked here against the entries
  // the record can hold.
  static VosDrvPlcRecord Batch(const std::vector<int>& slots) {
    VosDrvPlcRecord batch;
    batch.count = static_cast<int16_t>(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      batch.entries[i].point = static_cast<int16_t>(slots[i] + 1);
      batch.entries[i].value = 0x55;  // what the caller had
    }
    return batch;
  }

  ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  std::vector<std::unique_ptr<IoPointDefinition>> points_;
};

// The record is a 10-byte header plus 4 bytes per entry, so 16 entries give 10 + 16 * 4 = 74. The
// tables are empty in this test, which makes every slot a driver point.
TEST_F(IoPointsTest, SixteenDriverPointsAreOneRequestOf74Bytes) {
  std::vector<win32::testing::FakePatch> answers;
  // An entry is a point word followed by a value word, so the value of entry i lies at 10 + 4 * i
  // + 2. Alternating 0 and 1 exposes answers shifted by one entry.
  for (int i = 0; i < 16; ++i) answers.push_back(Word(12 + 4 * i, i % 2));
  device_->Script(kPlc, answers);
  std::vector<int> slots;
  for (int i = 0; i < 16; ++i) slots.push_back(i);
  VosDrvPlcRecord batch = Batch(slots);

  EXPECT_EQ(ReadInputBits(&batch, slots.data()), 0);

  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].input.size(), 74u);
  // A read gets the whole record back, so the output size equals the input size.
  EXPECT_EQ(requests[0].outLength, 74u);
  EXPECT_EQ(requests[0].input[0], 4);   // code 4
  EXPECT_EQ(requests[0].input[8], 16);  // count
  for (int i = 0; i < 16; ++i) EXPECT_EQ(batch.entries[i].value, i % 2) << i;
}

TEST_F(IoPointsTest, DriverWritesAskForNoOutput) {
  VosDrvPlcRecord batch = Batch({0, 1, 2});
  EXPECT_EQ(WriteOutputBits(&batch, std::vector<int>{0, 1, 2}.data()), 0);
  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Three entries: 10 + 3 * 4 = 22 bytes. A write needs no values back, hence the output length of
  // 0 below.
  EXPECT_EQ(requests[0].input.size(), 22u);
  EXPECT_EQ(requests[0].outLength, 0u);
  EXPECT_EQ(requests[0].input[0], 5);
}

// Driver entries are packed together for the request and their answers scattered back to where
// they stood. Batch positions 1, 2 and 5 (slots 0, 4 and 9) become request entries 0, 1 and 2.
TEST_F(IoPointsTest, AMixedBatchAnswersInOrderThroughOneRequestOfTheDriverEntries) {
  AddPoint(DigitalInputTable, 3, 23);   // TwinCAT
  AddPoint(DigitalInputTable, 4, 7);    // driver
  AddPoint(DigitalInputTable, 5, 23);   // TwinCAT
  AddPoint(DigitalInputTable, 6, 129);  // CANopen DS, not in use: left as it was
  DriveBusOf(DriveBus::TwinCat).inUse = true;
  DriveBusOf(DriveBus::TwinCat).io.LeggiInputBit = &TwinCatRead;
  // Bound although the bus is not in use, so the test shows that inUse decides and not the
  // presence of a function.
  DriveBusOf(DriveBus::CanOpenDS).io.LeggiInputBit = &CanOpenRead;
  // slots 0 and 9 are empty: driver points
  device_->Script(kPlc, {Word(12, 1), Word(16, 0), Word(20, 1)});
  const std::vector<int> slots = {3, 0, 4, 6, 5, 9};
  VosDrvPlcRecord batch = Batch(slots);

  EXPECT_EQ(ReadInputBits(&batch, slots.data()), 0);

  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& in = requests[0].input;
  ASSERT_EQ(in.size(), 22u);  // three driver entries
  EXPECT_EQ(requests[0].outLength, 22u);
  EXPECT_EQ(in[8], 3);
  EXPECT_EQ(in[10], 1);   // point of slot 0
  EXPECT_EQ(in[14], 5);   // slot 4
  EXPECT_EQ(in[18], 10);  // slot 9
  // Module answers at positions 0 and 4, driver answers 1, 0, 1 at positions 1, 2 and 5, and the
  // caller's 0x55 at position 3, whose bus is not in use.
  const int16_t expected[] = {0x43, 1, 0, 0x55, 0x45, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(batch.entries[i].value, expected[i]) << i;
  // The modules are called one point at a time in batch order; CanOpenRead is not among the calls.
  ASSERT_EQ(g_moduleCalls.size(), 2u);
  EXPECT_EQ(g_moduleCalls[0].slot, 3);
  EXPECT_EQ(g_moduleCalls[1].slot, 5);
}

TEST_F(IoPointsTest, ABatchOfModulePointsOnlyMakesNoDriverRequest) {
  AddPoint(DigitalInputTable, 0, 2928);  // the fifth bus alone
  AddPoint(DigitalInputTable, 1, 2928);
  DriveBusOf(DriveBus::Pellor).inUse = true;
  DriveBusOf(DriveBus::Pellor).io.LeggiInputBit = &PellorRead;
  VosDrvPlcRecord batch = Batch({0, 1});
  EXPECT_EQ(ReadInputBits(&batch, std::vector<int>{0, 1}.data()), 0);
  EXPECT_TRUE(device_->Requests().empty());
  EXPECT_EQ(g_moduleCalls.size(), 2u);
  EXPECT_EQ(g_moduleCalls[0].bus, 'P');
  EXPECT_EQ(batch.entries[1].value, 1);
}

// Slot 2 holds a TwinCAT point in the input table and a driver point in the output table, so
// looking in the wrong table would send the write to the wrong side.
TEST_F(IoPointsTest, SinglePointsRouteByTheirOwnTable) {
  AddPoint(DigitalInputTable, 2, 23);   // forcing this input goes to TwinCAT
  AddPoint(DigitalOutputTable, 2, 7);   // the output of the same slot is a driver point
  AddPoint(DigitalInputTable, 8, 129);  // CANopen DS, not in use
  DriveBusOf(DriveBus::TwinCat).inUse = true;
  DriveBusOf(DriveBus::TwinCat).io.ScriviInputBit = &TwinCatForce;
  DriveBusOf(DriveBus::CanOpenDS).io.LeggiInputBit = &CanOpenRead;

  EXPECT_EQ(WriteInputBit(3, 1, 2), 0);
  ASSERT_EQ(g_moduleCalls.size(), 1u);
  EXPECT_EQ(g_moduleCalls[0].point, 3);
  EXPECT_EQ(g_moduleCalls[0].value, 1);
  EXPECT_TRUE(device_->Requests().empty());

  EXPECT_EQ(WriteOutputBit(3, 1, 2), 0);
  auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Little-endian words: code 5, 14 bytes in, 0 bytes out, status 0, count 1, point 3, value 1. A
  // single point is thus a batch of one entry, 10 + 4 bytes.
  EXPECT_EQ(requests[0].input, (std::vector<uint8_t>{5, 0, 14, 0, 0, 0, 0, 0, 1, 0, 3, 0, 1, 0}));
  EXPECT_EQ(requests[0].outLength, 0u);

  // A point of an unused bus reports success yet leaves the caller's byte alone, and neither the
  // driver nor the module is asked.
  uint8_t answer = 0x77;
  EXPECT_EQ(ReadInputBit(9, &answer, 8), 0);
  EXPECT_EQ(answer, 0x77);
  EXPECT_EQ(device_->Requests().size(), 1u);
  EXPECT_EQ(g_moduleCalls.size(), 1u);
}

// One scripted word is read at three widths: the bit read keeps the low byte 0x9C, the word read
// all of 0xFF9C, and the signed read gives 65436 - 65536 = -100.
TEST_F(IoPointsTest, SinglePointReadsReturnTheDriversValue) {
  device_->Script(kPlc, {Word(12, 0xFF9C)});
  uint8_t bit = 0;
  EXPECT_EQ(ReadInputBit(1, &bit, 0), 0);
  EXPECT_EQ(bit, 0x9C);
  uint16_t word = 0;
  EXPECT_EQ(ReadAnalogInput(1, &word, 0), 0);
  EXPECT_EQ(word, 0xFF9C);
  int16_t signedWord = 0;
  EXPECT_EQ(ReadAnalogInputSigned(1, &signedWord, 0), 0);
  EXPECT_EQ(signedWord, -100);
  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].input, (std::vector<uint8_t>{4, 0, 14, 0, 14, 0, 0, 0, 1, 0, 1, 0, 0, 0}));
  // Analog reads use code 10, where digital input reads use 4.
  EXPECT_EQ(requests[1].input[0], 10);
  EXPECT_EQ(requests[2].outLength, 14u);
}

TEST_F(IoPointsTest, BadInputIsRefusedBeforeAnyRequest) {
  VosDrvPlcRecord batch = Batch({0});
  // All 17 slots are valid zeros, so in the cases below only the count can cause the refusal, and
  // a count of 17 still has a slot for each entry.
  const int slots[17] = {};
  struct Case {
    int count;
    const int* slots;
    int16_t (*op)(VosDrvPlcRecord*, const int*);
    int16_t status;
  } cases[] = {
      {0, slots, &ReadInputBits, 31},
      {17, slots, &ReadInputBits, 31},
      {-1, slots, &WriteOutputBits, 31},
  };
  for (const Case& c : cases) {
    batch.count = static_cast<int16_t>(c.count);
    EXPECT_EQ(c.op(&batch, c.slots), c.status) << c.count;
  }
  // With a valid count the slot alone decides. The bad slot stands second in one list and first in
  // the others, so every entry has to be checked before anything is sent.
  batch.count = 2;
  const int badDigital[] = {0, 1024};
  const int badAnalog[] = {64, 0};
  const int negative[] = {-1, 0};
  EXPECT_EQ(ReadInputBits(&batch, badDigital), 36);
  EXPECT_EQ(WriteInputBits(&batch, negative), 36);
  // Analog slots end at 63 and digital ones at 1023; the status differs too, 41 against 36.
  EXPECT_EQ(ReadAnalogInputs(&batch, badAnalog), 41);
  EXPECT_EQ(WriteAnalogOutputs(&batch, badAnalog), 41);
  uint8_t bit = 0;
  EXPECT_EQ(ReadOutputBit(1, &bit, 1024), 36);
  EXPECT_EQ(WriteAnalogOutput(1, 5, 64), 41);
  EXPECT_TRUE(device_->Requests().empty());
}

TEST_F(IoPointsTest, AFailedCallReturns1000AndLeavesTheAnswers) {
  // The last argument makes the call fail, and this script stays in force for the batches below.
  device_->Script(kPlc, {Word(12, 1)}, win32::testing::kReturnOutLength, false);
  uint8_t bit = 0x33;
  EXPECT_EQ(ReadInputBit(1, &bit, 0), 1000);
  EXPECT_EQ(bit, 0x33);

  VosDrvPlcRecord batch = Batch({0, 1});
  EXPECT_EQ(ReadInputBits(&batch, std::vector<int>{0, 1}.data()), 1000);
  EXPECT_EQ(batch.entries[0].value, 0x55);
  EXPECT_EQ(batch.entries[1].value, 0x55);
  EXPECT_EQ(batch.status, 1000);

  AddPoint(DigitalInputTable, 5, 23);  // a mixed batch: the driver entries stay too
  DriveBusOf(DriveBus::TwinCat).inUse = true;
  DriveBusOf(DriveBus::TwinCat).io.LeggiInputBit = &TwinCatRead;
  batch = Batch({0, 5});
  EXPECT_EQ(ReadInputBits(&batch, std::vector<int>{0, 5}.data()), 1000);
  EXPECT_EQ(batch.entries[0].value, 0x55);
  // Module points are answered even though the driver call failed, so after status 1000 a mixed
  // batch can hold both new and old values.
  EXPECT_EQ(batch.entries[1].value, 0x45);
  // Three driver calls failed, but only one log record was written.
  EXPECT_EQ(LogRecords(), 1);
}

// Success is reported without a device, but the answers differ: a single read zeroes the caller's
// byte, while a batch keeps its values.
TEST_F(IoPointsTest, WithoutADeviceReadsGiveZeroAndNothingIsSent) {
  CloseDriverDevice();
  device_->ClearRequests();  // the release of the close
  uint8_t bit = 0x33;
  EXPECT_EQ(ReadInputBit(1, &bit, 0), 0);
  EXPECT_EQ(bit, 0);
  VosDrvPlcRecord batch = Batch({0, 1});
  EXPECT_EQ(ReadOutputBits(&batch, std::vector<int>{0, 1}.data()), 0);
  EXPECT_EQ(batch.entries[0].value, 0x55);  // the caller's record goes unsent
  IoPointDeclaration declaration;
  declaration.point = 1;
  EXPECT_EQ(DeclareDigitalPoint(declaration), 0);
  EXPECT_TRUE(device_->Requests().empty());
}

TEST_F(IoPointsTest, DeclarationsCarryTheirFieldsAndRefusalsAreShown) {
  IoPointDeclaration declaration;
  declaration.point = 12;
  declaration.direction = 5;  // input, inverted logic
  declaration.kindBoard = 7;
  declaration.boardNumber = 2;
  declaration.addressPort = 0x1234FFFE;  // low 16 bits, sign-extended: -2
  declaration.physicalNumber = 3;
  // The status word at offset 6 lies inside the 8 bytes returned and becomes the return value, 43.
  device_->Script(kPlc, {Word(6, 43)});

  EXPECT_EQ(DeclareDigitalPoint(declaration), 43);

  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].input,
            (std::vector<uint8_t>{1, 0, 24,   0,    8,    0,    0, 0, 1, 0, 7,  0,
                                  2, 0, 0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 3, 0, 12, 0}));
  EXPECT_EQ(requests[0].outLength, 8u);
  const auto notices = notifier_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Periferiche Velomarch\x99");
  EXPECT_EQ(notices[0].text, "Dichiarazione errata input digitale numero :12\rCodice errore:43");

  // The low bits of direction choose the wording and 4 only adds inverted logic, so 6 reads as
  // output just like 2. The scripted 43 still refuses each declaration.
  struct Case {
    PointClass pointClass;
    int16_t direction;
    const char* text;
  } cases[] = {
      {PointClass::Digital, 2, "Dichiarazione errata output digitale numero :"},
      {PointClass::Digital, 6, "Dichiarazione errata output digitale numero :"},
      {PointClass::Analog, 1, "Dichiarazione errata input analogico numero :"},
      {PointClass::Analog, 2, "Dichiarazione errata output analogico numero :"},
  };
  for (const Case& c : cases) {
    notifier_->Clear();
    declaration.direction = c.direction;
    if (c.pointClass == PointClass::Digital) {
      DeclareDigitalPoint(declaration);
    } else {
      DeclareAnalogPoint(declaration);
    }
    ASSERT_EQ(notifier_->Notices().size(), 1u);
    // rfind from position 0 matches only at the start, so this compares the prefix and ignores the
    // number and code behind it.
    EXPECT_EQ(notifier_->Notices()[0].text.rfind(c.text, 0), 0u) << c.text;
  }
  EXPECT_EQ(device_->Requests().back().input[8], 2);  // analog class

  notifier_->Clear();
  Settings().NoMessageBox = 1;
  DeclareDigitalPoint(declaration);
  EXPECT_TRUE(notifier_->Notices().empty());
}

// The chain runs first, released, third. The middle context has no program and must be stepped
// over without reading a name through its null pointer.
TEST(FindHeadProgramTest, FindsTheFirstContextRunningTheNamedProgram) {
  ProgramRecord main{}, sub{};
  std::strcpy(main.name, "C:\\PP\\MAIN.PP");
  std::strcpy(sub.name, "C:\\PP\\SUB.PP");
  // Built from the tail up, because each context takes the address of its successor.
  ExecutionContext third{&sub, nullptr, 0, 0, 2, 0, nullptr, 0};
  ExecutionContext released{nullptr, &third, 0, 0, 1, 0, nullptr, 0};
  ExecutionContext first{&main, &released, 0, 0, 0, 0, nullptr, 0};
  CommandRecord task{};
  task.programContext = &first;

  ExecutionContext* found = nullptr;
  EXPECT_EQ(FindHeadProgram(&task, "C:\\PP\\SUB.PP", &found), 1);
  EXPECT_EQ(found, &third);
  found = nullptr;
  EXPECT_EQ(FindHeadProgram(&task, "C:\\PP\\OTHER.PP", &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(FindHeadProgram(nullptr, "C:\\PP\\SUB.PP", &found), 0);
}

}  // namespace
}  // namespace server_testing
