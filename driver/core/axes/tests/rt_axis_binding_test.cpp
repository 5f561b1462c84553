// The binding of started axes: position records from the pool, interfaces on their boards
// or images (null when nothing is there), default I/O bindings, the position record's
// start values, and the way on to levels 5 and 18.
#include "driver/core/axes/rt_axis_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_devices.h"
#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/points/rt_point_images.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/recording_point_services.h"
#include "driver/core/testing/system_operations.h"
#include "driver/core/testing/tick_harness.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisNamed;
using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;

// -12 offsets of what these tests configure beyond AxisValues.
constexpr uint32_t kFeedbackBoard = 0x22, kFeedbackChannel = 0x24, kFeedbackAddress = 0x26;
constexpr uint32_t kCommandBoard = 0x2C, kCommandAddress = 0x30;
constexpr uint32_t kKd = 0x3E, kStep = 0x96, kFeedbackKindType = 0x21B, kCommandKindType = 0x21D;

// An aggregate, so the tests write {type, board, channel, address} and leave off trailing members:
// {1, 0, 2, 0x10} names address 0x10, while {0, 0, 1} keeps address 0. An omitted channel would be
// 1, not 0.
struct Interface {
  uint16_t type = 0;
  uint16_t board = 0;
  uint16_t channel = 1;
  uint32_t address = 0;
};

// Create comes first in a test, because Declare sends its record to the core that Create made.
// After that an axis is bound either directly with Bind, which needs no tick, or through the start
// operation followed by ticks.
class AxisBinding : public ::testing::Test {
 protected:
  // The ASSERTs return from this helper alone. A failed creation is reported, but the calling test
  // still runs on into its Declare calls.
  void Create(int32_t axes, int32_t records) {
    CoreShape shape;
    shape.axes = axes;
    shape.positionRecords = records;
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
  }
  void SetUp() override {
    TickSourceFlags[0] = 1;  // the unit-image bus runs
  }
  void TearDown() override {
    // Several tests point this cell at a DriverState owned by a local unique_ptr. That object is
    // gone once the test body returns, so the global pointer must not outlast it.
    DriverStateCell = nullptr;
    RtResetAxisHandleTable(nullptr);
  }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  // Sends one axis definition and returns the axis found again by its name, so names must differ
  // within a test. AxisValues carries the types and the command channel; the boards, the feedback
  // channel, the addresses and the step are patched in by offset. Failures are EXPECTs because
  // ASSERT cannot be used in a function that returns a value.
  RtAxis& Declare(const std::string& name, Interface feedback, Interface command, double step = 1.0,
                  void (*edit)(CommandRecord&) = nullptr) {
    AxisValues v;
    v.name = name;
    v.feedbackType = feedback.type;
    v.commandType = command.type;
    v.commandChannel = command.channel;
    CommandRecord r = AxisRecord(v);
    r.Set<uint16_t>(kFeedbackBoard, feedback.board)
        .Set<uint16_t>(kFeedbackChannel, feedback.channel);
    r.Set<uint32_t>(kFeedbackAddress, feedback.address);
    r.Set<uint16_t>(kCommandBoard, command.board).Set<uint32_t>(kCommandAddress, command.address);
    r.Set<double>(kStep, step);
    // Runs after the other fields are set, so an edit can override them. It is a plain function
    // pointer, which means that a lambda passed here cannot capture.
    if (edit != nullptr) edit(r);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0) << name;
    return AxisNamed(Core(), name);
  }
  // Calls the binding directly, with CoreRequestLock held around it, so a test sees the result of
  // binding alone without any tick having run.
  void Bind(RtAxis& axis) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    AttachAxisInterfaces(axis);
  }
  // The pool is addressed as raw bytes, with records kRtPositionRecordBytes apart. The index is
  // not checked and must stay below the record count given to Create.
  RtAxisPosition* PoolRecord(uint32_t i) {
    return reinterpret_cast<RtAxisPosition*>(Core().positions.data + kRtPositionRecordBytes * i);
  }
  // Whether a bound input's byte reads active once its bits are set.
  static bool ReadsByte(const RtSwitch& binding, uint8_t* byte) {
    // Both readings are needed. A binding to some other byte would read the same after both writes
    // and fail one of them, and an inverted one would fail both. The old content is put back, so
    // the check leaves the image as it was.
    const uint8_t before = *byte;
    *byte = binding.bit;
    const bool active = RtTestBit(binding.logic, binding.bit, binding.point) == 1;
    *byte = 0;
    const bool inactive = RtTestBit(binding.logic, binding.bit, binding.point) == 0;
    *byte = before;
    return active && inactive;
  }

  core_testing::TickHarness ticks_;
};

// The sample machine's axes (machine/sistema.txt): linear, feedback and command type 0,
// STEP 0.001 at the sample's resolution.
TEST_F(AxisBinding, SampleMachineAxesBindInPoolOrderInTheirFirstTick) {
  const std::vector<std::string> names = {"X", "Y", "Z", "XT", "ZT", "XF", "YF", "ZF1"};
  Create(8, 8);
  std::vector<RtAxis*> axes;
  for (const std::string& name : names) axes.push_back(&Declare(name, {0, 0, 0}, {0, 0, 1}, 0.001));
  // Different nonzero start values, 4321 for X and 5098 for Y, so that the zero counts expected
  // below can't come from an untouched record.
  for (uint32_t i = 0; i < 8; ++i) PoolRecord(i)->simulatedCount = 4321 + 777 * int32_t(i);
  core_testing::CompletionLog completions(Core());
  core_testing::SendSystemOperation(-1, core_testing::kStartIdentifier);

  ticks_.TickN(1);
  for (uint32_t i = 0; i < 8; ++i) {
    const RtAxis& a = *axes[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(a.handshakeFlags & 0x1, 0x1);
    // An ASSERT, because the following lines dereference the position.
    ASSERT_EQ(a.position, PoolRecord(i)) << "records are taken in pool order";
    EXPECT_EQ(a.position->axis, &a);
    const auto* own = reinterpret_cast<const uint8_t*>(a.position);
    // With type 0 on both sides there is no board to point at: the four block pointers lead to the
    // axis's own position record.
    EXPECT_EQ(a.feedback.block1, own);
    EXPECT_EQ(a.feedback.block2, own);
    EXPECT_EQ(a.command.block1, own);
    EXPECT_EQ(a.command.block2, own);
    EXPECT_EQ(a.position->count, 0) << "whatever the simulated count";
    // The reciprocal of the declared step: 1 / 0.001 = 1000.
    EXPECT_DOUBLE_EQ(a.scale, 1000.0);
  }
  ticks_.TickN(1);
  ASSERT_EQ(completions.Completions().size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(completions.Completions()[i].axis, axes[i]);
    EXPECT_EQ(completions.Completions()[i].endCode, 1);
  }
  EXPECT_EQ(axes[0]->actualPosition, 0);

  // The count is relative to the value at binding: X goes from 4321 to 5321, which gives 1000, and
  // the scale of 1000 turns that into a position of 1,000,000. Y has not moved and stays at 0.
  axes[0]->position->simulatedCount += 1000;
  ticks_.TickN(1);
  EXPECT_EQ(axes[0]->position->count, 1000);
  EXPECT_EQ(axes[0]->actualPosition, 1000 * 1000);
  EXPECT_EQ(axes[1]->actualPosition, 0);
  EXPECT_EQ(completions.Completions().size(), 8u) << "each axis completes once";
}

TEST_F(AxisBinding, ADriveBusChannelNamesItsUnitAndChannelsOutsideOneToSixteenNameUnitZero) {
  Create(8, 8);
  // Static, so the global image pointers set below still point at existing memory after the test
  // ends.
  alignas(8) static uint8_t status[1024], request[1024];
  LastCavrelFeedbackImage = status;
  LastCavrelCommandImage = request;
  struct Case {
    uint16_t channel;
    int unit;
  };
  // Channels count from 1 and units from 0: channel 3 is unit 2, whose block starts at byte 96 of
  // both images. Channels 0 and 17 fall back to unit 0.
  const Case cases[] = {{0, 0}, {1, 0}, {3, 2}, {12, 11}, {17, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // Starting from 0xFF shows that the binding writes these bytes itself: the unit number, the 7
    // and the cleared enable bit all differ from the fill.
    std::memset(request, 0xFF, sizeof request);
    RtAxis& axis = Declare("U" + std::to_string(n++), {100, 0, c.channel}, {0, 0, 0});
    Bind(axis);
    EXPECT_EQ(axis.feedback.block1, status + 48 * c.unit);
    EXPECT_EQ(axis.feedback.block2, request + 48 * c.unit);
    EXPECT_EQ(request[48 * c.unit], c.unit) << "the request names its unit";
    EXPECT_EQ(request[48 * c.unit + 1], 7) << "run";
    EXPECT_EQ(request[48 * c.unit + 20] & 0x1, 0) << "enable withdrawn";
    EXPECT_EQ(axis.endCode, 1);
  }
  // The 624-byte images hold twelve units: channels 13-16 name units beyond them.
  RtAxis& beyond = Declare("U16", {100, 0, 16}, {0, 0, 0});
  // Channel 16 is unit 15, which would start at 48 x 15 = 720, past the 624 bytes. The test's
  // buffer has 1024 bytes and would hold it, so the null comes from the binding's own bound.
  Bind(beyond);
  EXPECT_EQ(beyond.feedback.block1, nullptr);
}

TEST_F(AxisBinding, AConfiguredBindingSurvivesItsDefaultAndAnEmptyOneGetsIt) {
  Create(2, 2);
  alignas(8) static uint8_t status[1024], request[1024];
  LastCavrelFeedbackImage = status;
  LastCavrelCommandImage = request;
  RtAxis& axis = Declare("D", {102, 0, 2}, {0, 0, 0});
  const RtSwitch configured{123, 0, 0};
  // Set between Declare and Bind, because Bind is the step that fills in defaults.
  axis.driveOkSwitch = configured;
  Bind(axis);
  EXPECT_EQ(axis.driveOkSwitch.point, configured.point);
  EXPECT_EQ(axis.driveOkSwitch.bit, configured.bit);
  EXPECT_EQ(axis.driveOkSwitch.logic, configured.logic);
  ASSERT_NE(axis.homingSwitch.point, 0u) << "the home switch takes the unit's default";
  EXPECT_EQ(axis.homingSwitch.bit, 0x08);
  // Channel 2 is unit 1, so its block starts at byte 48, and the home input is byte 45 within it.
  EXPECT_TRUE(ReadsByte(axis.homingSwitch, status + 48 + 45));
}

TEST_F(AxisBinding, CounterChannelsAndDriveTableBindOnTheirBoardRecords) {
  Create(4, 4);
  // The test owns these records and the driver state merely points at them. make_unique zeroes
  // plain members, so what the binding doesn't write reads as 0.
  auto state = std::make_unique<DriverState>();
  auto modules = std::make_unique<BoardRecord>();
  auto mlink = std::make_unique<MlinkBoardCells>();
  auto drives = std::make_unique<BoardRecord>();
  state->EcatAxisModules[0] = modules.get();
  state->EcatAxisModuleCount = 1;
  state->MLinkBoards[0] = mlink.get();
  state->DriveTable = drives.get();
  DriverStateCell = state.get();

  // Feedback 60 with command 61: the command side looks up the second set (kind 0x24).
  RtAxis& pair = Declare("E", {60, 0, 1}, {61, 0, 2});
  Bind(pair);
  // The channel is used as the index as it stands: feedback channel 1 is at byte 40 and command
  // channel 2 at byte 80 of the second set.
  EXPECT_EQ(pair.feedback.block1, modules->channels + 1 * 40);
  EXPECT_EQ(pair.command.block1, modules->secondChannels + 2 * 40);
  // The servo output is the channel's output enable, bit 0 of its flags at +38.
  EXPECT_TRUE(ReadsByte(pair.servoSwitch, modules->secondChannels + 2 * 40 + 38));
  EXPECT_EQ(pair.servoSwitch.bit, 0x01);

  // Type 11: its command block's output word starts at 0x8000; the PLC bytes of the board
  // give the enable output and the drive-ready input.
  RtAxis& counter = Declare("C", {11, 0, 1}, {11, 0, 2});
  Bind(counter);
  // Unlike the module channels above, these count from 1: channel 1 is records[0] and channel 2 is
  // records[1].
  ASSERT_EQ(counter.feedback.block1, reinterpret_cast<uint8_t*>(&mlink->records[0]));
  ASSERT_EQ(counter.command.block1, reinterpret_cast<uint8_t*>(&mlink->records[1]));
  uint32_t output = 0;
  std::memcpy(&output, counter.command.block1 + 16, 4);
  EXPECT_EQ(output, 0x8000u);
  // The drive-ready input follows the feedback channel (1, byte 0) and the enable output follows
  // the command channel (2, byte 1).
  EXPECT_TRUE(ReadsByte(counter.driveOkSwitch, &mlink->ioInputs[0]));
  EXPECT_TRUE(ReadsByte(counter.servoSwitch, &mlink->ioOutputs[1]));

  // Type 300: the drive table's block is cleared and ends with the axis's kind type.
  std::memset(drives->channels, 0xAB, sizeof drives->channels);
  RtAxis& drive = Declare("T", {300, 0, 3}, {0, 0, 0}, 1.0, [](CommandRecord& r) {
    r.Set<uint16_t>(kFeedbackKindType, 0x1234).Set<uint16_t>(kCommandKindType, 0x0042);
  });
  Bind(drive);
  const uint8_t* block = drives->channels + 3 * 48;
  ASSERT_EQ(drive.feedback.block1, block);
  uint16_t last = 0;
  std::memcpy(&last, block + 46, 2);
  // The two kind types were given different values, so 0x1234 shows that the feedback side's is
  // stored, not the command side's 0x0042.
  EXPECT_EQ(last, 0x1234);
  // Bytes 0 to 45 must have lost the 0xAB fill; bytes 46 and 47 hold the kind type just checked.
  for (int i = 0; i < 46; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
}

// A type-300 command: its mode word at 36, where the drive table and the output stage read it
// (1 position, 2 velocity); an address outside 1-3 becomes 1. Nothing else set below it.
TEST_F(AxisBinding, ATypeThreeHundredCommandSetsItsModeWhereTheDriveTableReadsIt) {
  Create(4, 4);
  auto state = std::make_unique<DriverState>();
  auto drives = std::make_unique<BoardRecord>();
  state->DriveTable = drives.get();
  DriverStateCell = state.get();
  struct ModeCase {
    uint32_t address;
    uint16_t mode;
  };
  uint16_t driveNumber = 1;
  for (const ModeCase c : {ModeCase{2, 2}, ModeCase{3, 3}, ModeCase{7, 1}, ModeCase{0, 1}}) {
    SCOPED_TRACE(c.address);
    // A fresh drive number per case gives each axis its own name and its own 48-byte block, so no
    // case sees what an earlier one wrote.
    const uint16_t n = driveNumber++;
    std::memset(drives->channels + n * 48, 0xAB, 48);
    RtAxis& driven = Declare("V" + std::to_string(n), {0, 0, 0}, {300, 0, n, c.address});
    Bind(driven);
    const uint8_t* command = drives->channels + n * 48;
    ASSERT_EQ(driven.command.block1, command);
    uint16_t mode = 0;
    std::memcpy(&mode, command + 36, 2);
    EXPECT_EQ(mode, c.mode);
    // Covers bytes 0 to 35, below the mode word. Nothing is checked about bytes 38 to 47.
    for (int i = 0; i < 36; ++i) ASSERT_EQ(command[i], 0) << "byte " << i;
  }
}

TEST_F(AxisBinding, BoardWindowsPortBoardsAndPlcImagesBindInsideTheirBounds) {
  Create(10, 10);
  alignas(8) static uint8_t base[kRtBoardWindowBytes], aux[kRtBoardWindowBytes];
  std::memset(base, 0, sizeof base);
  BaseBoardWindows[0] = base;
  AuxBoardWindows[0] = aux;
  auto state = std::make_unique<DriverState>();
  auto ports = std::make_unique<BoardRecord>();
  ports->portBase = 0x300;
  // Slot 1 matches the board number 1 in the type 40 interfaces below.
  state->QuenbyBoardRecords[1] = ports.get();
  // The resolver only asks whether unit 0 has started.
  state->CavrelUnits[0] = reinterpret_cast<VemoCavrelDevice*>(uintptr_t{64});
  DriverStateCell = state.get();

  RtAxis& chips = Declare("K", {1, 0, 2, 0x10}, {0, 0, 1});  // second chip of address 0x10
  Bind(chips);
  // Each further chip lies 32 bytes on: 0x10 + 32 = 0x30, the byte in which the drive-ready bit is
  // then looked for.
  EXPECT_EQ(chips.feedback.block1, base + 0x10 + 32);
  EXPECT_TRUE(ReadsByte(chips.driveOkSwitch, base + 0x30));

  RtAxis& bytes = Declare("Y", {10, 0, 3}, {0, 0, 1});
  Bind(bytes);
  EXPECT_EQ(bytes.feedback.block1, base + 16);
  EXPECT_EQ(bytes.feedback.block2, base + 1024 + 16);
  EXPECT_TRUE(ReadsByte(bytes.homingSwitch, base + 16 + 7));
  EXPECT_TRUE(ReadsByte(bytes.servoSwitch, base + 1024 + 16 + 2));

  RtAxis& board7 = Declare("R7", {2, 0, 7}, {0, 0, 1});
  RtAxis& board8 = Declare("R8", {2, 0, 8}, {0, 0, 1});  // its bits would leave the word
  Bind(board7);
  Bind(board8);
  EXPECT_EQ(board7.feedback.block1, aux);
  EXPECT_EQ(board8.feedback.block1, nullptr);
  // An interface that can't be resolved is not a failed binding: the axis still ends with code 1,
  // its block left null.
  EXPECT_EQ(board8.endCode, 1);

  RtAxis& port = Declare("P", {40, 1, 2}, {40, 1, 3});
  RtAxis& port7 = Declare("P7", {40, 1, 7}, {0, 0, 1});  // no latch bit above channel 6
  Bind(port);
  Bind(port7);
  EXPECT_EQ(port.feedback.port1, 0x300u + 8);
  ASSERT_NE(port.feedback.block2, nullptr);
  EXPECT_EQ(reinterpret_cast<RtPortRecord*>(port.feedback.block2)->basePort, 0x300u);
  // For command channel 3 this is 0x300 + 4 + 64 = 0x344, while port2 keeps the bare base.
  EXPECT_EQ(port.command.port1, 0x300u + 2 * 2 + 64);
  EXPECT_EQ(port.command.port2, 0x300u);
  EXPECT_EQ(port7.feedback.port1, 0u);
  EXPECT_EQ(port7.feedback.block2, nullptr);

  // Type 103: bit n = 4 x 3 + 2 - 2 = 12 of the words; with channel 4 it would be 16.
  RtAxis& word = Declare("W", {103, 0, 3, 5}, {0, 0, 2});
  RtAxis& wide = Declare("W4", {103, 0, 4, 5}, {0, 0, 2});
  Bind(word);
  Bind(wide);
  // Channel 3 with address 5 lands at byte 10 + 12 = 22 of the first image, and at byte 10 of the
  // second, where the channel plays no part.
  EXPECT_EQ(word.feedback.block1, CavrelPlcImages[0].bytes + 2 * 5 + 4 * 3);
  EXPECT_EQ(word.feedback.block2, CavrelPlcImages[1].bytes + 2 * 5);
  EXPECT_EQ(wide.feedback.block1, nullptr);
  EXPECT_EQ(wide.feedback.block2, nullptr);
}

TEST_F(AxisBinding, ThePositionRecordStartsFromTheAxis) {
  Create(5, 5);
  core_testing::RecordingPointServices points;
  struct Case {
    const char* name;
    double step;
    double kd;
    bool unitImageMode;  // mode flags B bit 9
    uint16_t positionFlags;
    uint16_t optionBit0;
  };
  const Case cases[] = {
      {"P", 1.0, 0.0, false, 0x00, 0},
      {"N", -1.0, 0.0, false, 0x10, 0},  // reverse
      {"K", 1.0, 2.0, false, 0x00, 1},   // derivative term on
      {"M", 1.0, 2.0, true, 0x00, 0},    // not with mode flags B bit 9
  };
  // Static because the edit lambda below cannot capture and still has to see the current case's
  // value.
  static double kd = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kd = c.kd;
    RtAxis& axis = Declare(c.name, {0, 0, 0}, {0, 0, 1}, c.step,
                           [](CommandRecord& r) { r.Set<double>(kKd, kd); });
    if (c.unitImageMode) axis.modeB |= 1u << 9;
    // A nonzero value, so the set point check shows that it was taken over from the axis.
    axis.commandedPosition = 777;
    Bind(axis);
    ASSERT_NE(axis.position, nullptr);
    EXPECT_EQ(axis.position->positionFlags, c.positionFlags);
    EXPECT_EQ(axis.position->optionFlags & 0x1, c.optionBit0);
    EXPECT_EQ(axis.position->setPoint, 777);
    EXPECT_FLOAT_EQ(axis.factorRegister, 1.0f);
    EXPECT_FLOAT_EQ(axis.position->proportionalGain, axis.kp);
    EXPECT_EQ(axis.startFlags & 0x1000, 0) << "no brake bound";
  }
  // None of the axes so far has a brake. Checking here also makes sure that the list compared
  // below holds the braked axis's call alone.
  EXPECT_TRUE(points.BitCalls().empty());

  RtAxis& braked = Declare("B", {0, 0, 0}, {0, 0, 1});
  braked.brakeSwitch = RtSwitch{9, 0, 1};
  Bind(braked);
  EXPECT_EQ(braked.startFlags & 0x1000, 0x1000);
  // One set call, carrying the switch's three values in reverse order: {9, 0, 1} arrives as 1, 0,
  // 9.
  const std::vector<core_testing::PointCall> expected = {{core_testing::PointCall::kSet, 1, 0, 9}};
  EXPECT_EQ(points.BitCalls(), expected);
}

TEST_F(AxisBinding, AnAxisWithoutAFreeRecordStaysUnboundUntilOneIsFreed) {
  // One record fewer than axes, so the last one declared goes without.
  Create(3, 2);
  RtAxis& a = Declare("A", {0, 0, 0}, {0, 0, 1});
  RtAxis& b = Declare("B", {0, 0, 0}, {0, 0, 1});
  RtAxis& c = Declare("C", {0, 0, 0}, {0, 0, 1});
  core_testing::CompletionLog completions(Core());
  core_testing::SendSystemOperation(-1, core_testing::kStartIdentifier);
  // More ticks than binding needs, to show that C goes on waiting without an end code while A and
  // B complete.
  ticks_.TickN(3);
  EXPECT_EQ(a.position, PoolRecord(0));
  EXPECT_EQ(b.position, PoolRecord(1));
  EXPECT_EQ(c.position, nullptr);
  EXPECT_EQ(c.handshakeFlags & 0x1, 0);
  EXPECT_EQ(completions.Completions().size(), 2u);

  {  // A stops and gives its record back, as the axis stop will
    wdm::SpinLockGuard lock(CoreRequestLock);
    // A leaves both levels before it loses its record, so neither is left holding an axis with a
    // null position. The lock covers the whole handover.
    RtPostTaskRemove(RtLevel::kFeedback, &a);
    RtPostTaskRemove(RtLevel::kActualPosition, &a);
    // The link runs both ways and both ends are cleared. Nothing else in the pool is touched, so
    // the null axis is what makes the record available again.
    a.position->axis = nullptr;
    a.position = nullptr;
  }
  // No second start is sent: C's request is still pending, and one tick is enough for it to take
  // record 0 and complete.
  ticks_.TickN(1);
  EXPECT_EQ(c.position, PoolRecord(0));
  ASSERT_EQ(completions.Completions().size(), 3u);
  EXPECT_EQ(completions.Completions().back().axis, &c);
  EXPECT_EQ(completions.Completions().back().endCode, 1);
  EXPECT_EQ(c.handshakeFlags & 0x1, 0x1);
}

// With no board of any kind, every interface stays null, the axis binds and reads 0, and
// nothing is written into the block that absent images share.
TEST_F(AxisBinding, EveryTypeWithoutItsHardwareBindsToNothing) {
  const uint16_t types[] = {1,   2,   10,  11,  20,  30,  40,  50,  60, 61,
                            100, 101, 102, 103, 200, 201, 210, 220, 300};
  const int count = static_cast<int>(std::size(types));
  Create(count, count);
  std::vector<RtAxis*> axes;
  for (uint16_t type : types) {
    const uint16_t commandType = type == 103 ? 1 : type;  // 103 has no command side
    axes.push_back(&Declare("T" + std::to_string(type), {type, 0, 1, 0}, {commandType, 0, 1, 0}));
  }
  // Cleared before the start, so that a nonzero byte found at the end was written while these axes
  // were binding or running.
  std::memset(DummyCell, 0, kDummyCellBytes);
  core_testing::CompletionLog completions(Core());
  core_testing::SendSystemOperation(-1, core_testing::kStartIdentifier);
  ticks_.TickN(1);
  EXPECT_EQ(completions.Count(1), count) << "every axis bound and started";
  for (const RtAxis* a : axes) {
    SCOPED_TRACE(a->feedback.type);
    EXPECT_EQ(a->feedback.block1, nullptr);
    EXPECT_EQ(a->feedback.block2, nullptr);
    EXPECT_EQ(a->feedback.port1, 0u);
    EXPECT_EQ(a->command.block1, nullptr);
    EXPECT_EQ(a->command.port1, 0u);
  }
  // Binding alone would not show stray output: the axes have to run for a while with null
  // interfaces before the shared block is inspected.
  ticks_.TickN(100);
  for (const RtAxis* a : axes) {
    SCOPED_TRACE(a->feedback.type);
    ASSERT_NE(a->position, nullptr);
    EXPECT_EQ(a->position->count, 0);
    EXPECT_EQ(a->actualPosition, 0);
  }
  size_t written = 0;
  for (size_t i = 0; i < kDummyCellBytes; ++i) written += DummyCell[i] != 0;
  EXPECT_EQ(written, 0u);
}

}  // namespace
