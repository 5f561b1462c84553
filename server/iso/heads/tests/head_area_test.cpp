// Head state on fixtures and a manual clock: the unit conversion, the modal defaults and
// PARAMETERS, the program-start reset's axis reads through the modules and the driver, the
// status sources (POSITIONS, the line in execution) and the ISO executive services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/heads/head_status.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

constexpr int16_t kHead = 4;

// The factor is 25.4, so 10.0 becomes 254.0 exactly. It applies for axis numbers 0 to 3 and 7 to 9
// as sampled here; 4, 5 and 6 pass through unchanged, and so do numbers outside 0 to 9, such as -1
// and 10. A head number out of range also returns the value as given.
TEST(HeadAreaUnits, InchToMmConvertsLinearAxesAndSpeedsOfAnInchHead) {
  PrepareHeadAreas();
  // Head areas are reached by number and outlive a test, so the areas are prepared again at the
  // end to keep this inch mode from reaching the next test.
  GetHeadArea(kHead)->inchMode = 1;
  for (int16_t axis : {0, 1, 3, 7, 9}) EXPECT_EQ(InchToMm(10.0, kHead, axis), 254.0) << axis;
  for (int16_t axis : {4, 5, 6, -1, 10}) EXPECT_EQ(InchToMm(10.0, kHead, axis), 10.0) << axis;
  EXPECT_EQ(InchToMm(10.0, kHead + 1, 3), 10.0) << "a head in mm";
  EXPECT_EQ(InchToMm(10.0, 32, 3), 10.0) << "no head 32";
  EXPECT_EQ(InchToMm(10.0, -1, 3), 10.0);
  PrepareHeadAreas();
}

// Puts the head areas, the current clock and both start settings back after a test, because all of
// them are shared by the tests of this program. The clock is detached in the destructor body,
// before the member it points to is destroyed.
class HeadStateTest : public ::testing::Test {
 protected:
  HeadStateTest() {
    PrepareHeadAreas();
    win32::SetCurrentClock(&clock_);
  }
  ~HeadStateTest() override {
    win32::SetCurrentClock(nullptr);
    CncChannelSettings().AvviamentoInG1 = savedCnc_;
    LatheChannelSettings().AvviamentoInG1 = savedLathe_;
    PrepareHeadAreas();
  }
  HeadArea& Area() { return *GetHeadArea(kHead); }
  // Fetches the whole status array anew on each call, so a value that depends on the clock is
  // computed at the moment of the call. The element must be below kHeadStatusElements.
  double Parameter(int element) {
    double out[kHeadStatusElements];
    GetHeadParametersCnc(kHead, out);
    return out[element];
  }

  // Starts at tick 1000, the number the run time test counts from.
  win32::ManualClock clock_{0x000003E8};
  // The initializers of both saved settings run before the constructor body and the test body, so
  // they hold the values from before a test writes its own.
  int16_t savedCnc_ = CncChannelSettings().AvviamentoInG1;
  int16_t savedLathe_ = LatheChannelSettings().AvviamentoInG1;
};

TEST_F(HeadStateTest, CncDefaultsAsParametersReportThem) {
  CncChannelSettings().AvviamentoInG1 = 0;
  Area().configuredUnit = 1;
  // The map entry and the mirror start with values other than their defaults, so the checks for 1
  // and 0 below show that the defaults overwrite them.
  Area().axisIndexMap[0] = 3;
  Area().mirror[1] = 1;
  SetModalDefaultsCnc(kHead);
  double out[kHeadStatusElements];
  GetHeadParametersCnc(kHead, out);
  // Pairs a status element with its expected value. Elements missing from the table, such as 1, 4
  // or 5, are not checked here.
  const struct {
    int element;
    double value;
  } expected[] = {{2, 1},   {3, 1},   {6, 1},   {11, 6},  {12, 5}, {13, 0},  {14, 9},
                  {15, 0},  {16, 0},  {17, 0},  {21, 10}, {22, 0}, {23, 71}, {24, 17},
                  {25, 80}, {26, 40}, {27, 90}, {28, 50}, {29, 0}, {30, 79}, {31, 75}};
  for (const auto& e : expected) EXPECT_EQ(out[e.element], e.value) << "element " << e.element;
  EXPECT_EQ(Area().axisIndexMap[0], 1);
  EXPECT_EQ(Area().mirror[1], 0);
  EXPECT_EQ(Area().feedOverride, 1.0);
  EXPECT_EQ(Area().modalFeedMotion, 0);

  // The same setting shows in two places: element 22 goes from 0 to 1, and a block that names an
  // axis but no motion word is built as kind 1. The defaults must be set again after the setting
  // changes, as they are what carries it into the head.
  CncChannelSettings().AvviamentoInG1 = 1;
  SetModalDefaultsCnc(kHead);
  EXPECT_EQ(Parameter(22), 1.0);
  IsoBlock x10;
  ClearIsoBlock(x10);
  x10.axisFlag[0] = 1;
  x10.prepared.target[0] = 10.0;
  IsoChannelRecord channel{};
  channel.headNumber = kHead;
  MotionElement element{};
  ASSERT_EQ(BuildMotionElementCnc(&x10, &element, &channel), 1);
  EXPECT_EQ(element.kind, 1) << "X10 without a motion word is a line";

  // Element 17 was 0 after the defaults and reads 30 once the head has ended.
  SetHeadStateEnded(kHead);
  EXPECT_EQ(Parameter(17), 30.0);
  Area().gGroups[kGGroupPlane] = 16;
  EXPECT_EQ(Parameter(6), 0.0) << "no plane number for 16";
  SetModalDefaultsCnc(32);  // out of range: nothing
  double zeros[kHeadStatusElements];
  // The 7.0 shows that an out of range head still has its output written: the array is zeroed, not
  // left as it was. The other elements are uninitialized before the call and are not compared.
  zeros[0] = 7.0;
  GetHeadParametersCnc(32, zeros);
  EXPECT_EQ(zeros[0], 0.0);
}

// The lathe differs from the CNC defaults in element 6, which is 2 instead of 1, and in the slot
// map, which starts 3, 1, 2 instead of counting up from 1. With the start setting at 1, element 22
// follows it while modalFeedMotion stays 0.
TEST_F(HeadStateTest, LatheDefaultsTakePlane18AndTheirSlotMap) {
  LatheChannelSettings().AvviamentoInG1 = 1;
  SetModalDefaultsTornio(kHead);
  double out[kHeadStatusElements];
  GetHeadParametersCopy(kHead, out);
  EXPECT_EQ(out[6], 2.0);
  EXPECT_EQ(out[22], 1.0);
  EXPECT_EQ(Area().modalFeedMotion, 0) << "the lathe still starts at rapid";
  const int16_t map[] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < kHeadAreaAxes; ++i) EXPECT_EQ(Area().axisIndexMap[i], map[i]);
}

// The start tick 0xFFFFFC18 lies 1000 ms before the 32-bit wrap and the clock stands at 1000, so
// the unsigned difference is 2000 ms, or 2.0 s. Another 500 ms gives 2.5. Once an end tick of 1000
// is set, the result is end minus start, 2.0 again, and the 5000 ms that pass afterwards do not
// count.
TEST_F(HeadStateTest, RunTimeFollowsTheTickAcrossItsWrap) {
  EXPECT_EQ(Parameter(1), 0.0) << "never started";
  Area().programStartTick = 0xFFFFFC18u;
  EXPECT_DOUBLE_EQ(Parameter(1), 2.0);
  clock_.Advance(500);
  EXPECT_DOUBLE_EQ(Parameter(1), 2.5) << "running: up to now";
  Area().programEndTick = 0x000003E8u;
  clock_.Advance(5000);
  EXPECT_DOUBLE_EQ(Parameter(1), 2.0) << "ended: end minus start";
}

// ---- the reset's reads and the status sources ----

class HeadResetTest : public ManualAxisRig {
 protected:
  // Z goes into table entry 3 and the count is raised to 4 to cover it. Entry 2 is skipped by the
  // nodes below, so a slot's position in the node and its index in the axis table differ, and a
  // mix-up of the two would show.
  HeadResetTest() {
    std::strncpy(z_.name, "Z", sizeof z_.name);
    z_.number = 6;
    AxisTable[3] = &z_;
    AxisCount = 4;
    PrepareHeadAreas();
    // Channel records and head nodes are allocated and released under the allocator lock
    // throughout this fixture.
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_.cncChannel = channel_;
  }
  ~HeadResetTest() override {
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(channel_);
    }
    // The table entry points at a member of this fixture and must be cleared before that member
    // goes away.
    AxisTable[3] = nullptr;
    AxisCount = 3;
    if (fd_ >= 0) close(fd_);
    if (programHandle_ > 0) win32::CloseProgramFile(programHandle_);
    // A test may install a send hook that captures its own local variables by reference, so the
    // default hooks must be back before another test runs.
    RestoreDefaultMotionRingHooks();
    PrepareHeadAreas();
  }

  // A node whose slots 1..n name the given axis table indices (kind 1).
  ChannelHeadRecord* Node(std::initializer_list<int> axes, CommandRecord* process = nullptr) {
    win32::Guard guard(AllocatorLock());
    ChannelHeadRecord* node = AddChannelHead(channel_, &command_, process, 1);
    int slot = 0;
    // The first axis fills slots[0], the next slots[1] and so on, whatever their table indices.
    // Node({0, 1, 3}) therefore puts Z in the third slot.
    for (int index : axes) node->slots[slot++] = {1, 1, static_cast<int16_t>(index)};
    return node;
  }
  void Reset() {
    // The reset runs with the executive lock held.
    win32::Guard guard(ExecutiveLock());
    ResetHeadAreaCnc(kHead, channel_);
  }
  HeadArea& Area() { return *GetHeadArea(kHead); }

  AxisDefinition z_{};
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord command_{};
  int fd_ = -1;
  int32_t programHandle_ = -1;
};

// One read goes out per slot, in slot order, followed by a single 12-byte record of code 0 that
// closes the node. Positions are stored by slot, so the reading of table entry 3 lands in position
// 2. Run state, end state and block count are set to nonzero values first, which makes the zeros
// afterwards meaningful.
TEST_F(HeadResetTest, ReadsEachSlotThenEndsTheNodeWithCodeZero) {
  Node({0, 1, 3});
  driver_.PositionOf("X", 10.0);
  driver_.PositionOf("Y", 20.0);
  driver_.PositionOf("Z", 30.0);
  Area().runState[0] = 2;
  Area().mGroups[kMGroupEndState] = 30;
  channel_->postedBlockCount = 9;
  Reset();

  const auto requests = driver_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* names[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].size(), 143u);
    // In a read request the code 13 stands at byte 0, the id 7000 at byte 2, the number of entries
    // at byte 12 and the axis name from byte 15.
    EXPECT_EQ(ValueAt<int16_t>(requests[i], 0), 13);
    EXPECT_EQ(ValueAt<int16_t>(requests[i], 2), 7000);
    EXPECT_EQ(ValueAt<int16_t>(requests[i], 12), 1);
    EXPECT_EQ(ValueAt<uint8_t>(requests[i], 14), 2);
    EXPECT_EQ(TextAt(requests[i], 15), names[i]);
  }
  EXPECT_EQ(requests[3].size(), 12u);
  EXPECT_EQ(ValueAt<int16_t>(requests[3], 0), 0);
  EXPECT_EQ(ValueAt<int16_t>(requests[3], 2), 7000);
  const double expected[] = {10.0, 20.0, 30.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Area().programmedPosition[i], expected[i]);
    EXPECT_EQ(Area().previousPosition[i], expected[i]);
    EXPECT_EQ(Area().preparedPosition[i], expected[i]);
    EXPECT_EQ(Area().newestPreparedPosition[i], expected[i]) << "the first block starts here";
  }
  EXPECT_EQ(Area().preparedPlanePoint[0], 10.0);
  EXPECT_EQ(Area().preparedPlanePoint[1], 20.0);
  EXPECT_EQ(Area().runState[0], 0);
  EXPECT_EQ(Area().mGroups[kMGroupEndState], 0);
  EXPECT_EQ(Area().gGroups[kGGroup78], 79);
  EXPECT_EQ(channel_->postedBlockCount, 0);
}

TEST_F(HeadResetTest, LaterNodesWinAndSlotsWithoutAxisKeepTheirPosition) {
  Node({0});
  ChannelHeadRecord* second = Node({1, 0});
  second->slots[1].kind = 0;  // a slot of kind 0 names no axis
  driver_.PositionOf("X", 10.0);
  driver_.PositionOf("Y", 20.0);
  Area().programmedPosition[1] = 7.5;
  Reset();
  EXPECT_EQ(Area().programmedPosition[0], 20.0) << "the second node's reading of slot 1";
  EXPECT_EQ(Area().programmedPosition[1], 7.5);
  EXPECT_EQ(driver_.WithCode(13).size(), 2u);
  EXPECT_EQ(driver_.WithCode(0).size(), 2u) << "one end record per node";
}

// The modules are offered the read one after another until one takes it. Here the second does, so
// its 42.0 becomes the position, no further module is asked and the driver sees no code 13.
TEST_F(HeadResetTest, AModuleThatTakesTheReadKeepsItFromTheDriver) {
  Node({0});
  modules_.LoadAll();
  modules_.Take(DriveModule::TwinCat, kAxisParameterType, 0, 42.0);
  Reset();
  EXPECT_EQ(Area().programmedPosition[0], 42.0);
  EXPECT_TRUE(driver_.WithCode(13).empty());
  const auto offered = modules_.OfferedModules(kAxisParameterType);
  ASSERT_EQ(offered.size(), 2u) << "ETEL, then TwinCAT took it";
  EXPECT_EQ(offered[0], DriveModule::Etel);
}

TEST_F(HeadResetTest, ARefusedReadKeepsThePositionAndIsLoggedOnce) {
  Node({0, 1});
  driver_.Answer(13, {1003, 0});
  // With 99.0 set as the driver's position, a reset that used the value of a refused answer would
  // be caught.
  driver_.Position(99.0);
  Area().programmedPosition[0] = 5.0;
  Area().programmedPosition[1] = 6.0;
  Reset();
  EXPECT_EQ(Area().programmedPosition[0], 5.0);
  // The position that was kept is still copied to the previous one, so 6.0 appears there as well.
  EXPECT_EQ(Area().previousPosition[1], 6.0);
  // Both axes are refused, but one entry is logged for the whole reset and it names X, the first
  // of them.
  EXPECT_EQ(LogCount("position read refused"), 1);
  EXPECT_EQ(LogCount("Axis: X"), 1);
}

// The head area owns the profile buffer and the corrector tables of its tools. The reset must free
// them and null the pointers, since a stale pointer could be freed again by the next reset. Tool
// 99 is used so that a loop covering just the first tools would fail.
TEST_F(HeadResetTest, TheResetFreesTheRunTimeBuffers) {
  const int64_t before = LiveBlockCount();
  Area().profileBuffer = AllocateBlock(100);
  Area().profileCycleState = 2;
  Area().tools[99].correctorTable = AllocateBlock(40);
  Reset();  // no node: the positions stay and nothing is sent
  EXPECT_EQ(LiveBlockCount(), before);
  EXPECT_EQ(Area().profileBuffer, nullptr);
  EXPECT_EQ(Area().profileCycleState, 0);
  EXPECT_EQ(Area().tools[99].correctorTable, nullptr);
  EXPECT_TRUE(driver_.Requests().empty());
  ResetHeadAreaCnc(32, channel_);  // no head 32: nothing
}

// Elements 11 to 13 are axis positions read live for this call and converted to the head's unit:
// 25.4 mm is reported as 1.0 inch. Element 4 comes from the current motion block and is not
// converted, so 12.0 stays 12.0 even in inch mode.
TEST_F(HeadResetTest, PositionsReportTheMappedAxesInTheHeadsUnits) {
  CommandRecord process{};
  process.queuedMotion = 1;
  Node({0, 1, 3}, &process);
  int sends = 0;
  // The process has motion queued, and the position request triggers one send of its motion
  // blocks.
  MotionRingNeighbours().SendMotionBlocksCnc = [&](CommandRecord* c) {
    EXPECT_EQ(c, &process);
    ++sends;
  };
  driver_.PositionOf("X", 25.4);
  driver_.PositionOf("Y", 50.8);
  driver_.PositionOf("Z", 2.54);
  channel_->currentMotionBlock.elements[4] = 12.0;
  channel_->currentMotionBlock.motionCode = 1;
  Area().inchMode = 1;
  double out[kHeadStatusElements] = {};
  ASSERT_EQ(GetHeadPositionsCnc(&command_, out), 1);
  EXPECT_EQ(sends, 1);
  EXPECT_DOUBLE_EQ(out[11], 1.0);
  EXPECT_DOUBLE_EQ(out[12], 2.0);
  EXPECT_DOUBLE_EQ(out[13], 0.1);
  EXPECT_EQ(out[2], 2.0);
  EXPECT_EQ(out[3], 3.0);
  EXPECT_EQ(out[4], 12.0);
  // Status reads carry -1 at byte 2, where the reads of the reset carry 7000.
  for (const auto& r : driver_.WithCode(13)) EXPECT_EQ(ValueAt<int16_t>(r, 2), -1);

  // A refused read reports 0 here, unlike in the reset, which keeps the old position. A map entry
  // that names no slot leaves the element of the motion block in place, so 5.5 comes through.
  driver_.Answer(13, {1003, 0});
  Area().inchMode = 0;
  Area().axisIndexMap[2] = 12;  // names no slot: the block's element stays
  channel_->currentMotionBlock.elements[13] = 5.5;
  ASSERT_EQ(GetHeadPositionsCnc(&command_, out), 1);
  EXPECT_EQ(out[11], 0.0) << "a refused read answers 0";
  EXPECT_EQ(out[13], 5.5);

  // Motion code 78 makes the call return 0, yet the block's elements are copied before it returns.
  // Clearing out[4] beforehand proves the copy. The code goes back to 1 afterwards so that the
  // next 0 can be due to directEvent8 alone.
  channel_->currentMotionBlock.motionCode = 78;
  out[4] = 0.0;
  EXPECT_EQ(GetHeadPositionsCnc(&command_, out), 0);
  EXPECT_EQ(out[4], 12.0) << "the marker's elements are copied";
  channel_->currentMotionBlock.motionCode = 1;
  channel_->directEvent8 = 1;
  EXPECT_EQ(GetHeadPositionsCnc(&command_, out), 0);
  EXPECT_EQ(GetHeadPositionsCnc(nullptr, out), 0);
}

TEST_F(HeadResetTest, BlockTextReadsTheLineAtTheBlocksOffset) {
  char path[] = "/tmp/velomarch-iso-lineXXXXXX";
  fd_ = mkstemp(path);
  ASSERT_GE(fd_, 0);
  const std::string program = "N10 G0 X0\rN20 G1 X10 Y5\r\nN30 M30\r";
  ASSERT_EQ(write(fd_, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  ProgramRecord file{};
  programHandle_ = win32::OpenProgramFileHost(path);
  // The file is already open through both descriptors, so its name can go at once and the
  // destructor just closes them.
  unlink(path);
  file.fileDescriptor = programHandle_;
  ExecutionContext context{};
  context.program = &file;
  command_.programContext = &context;
  MotionBlock& block = channel_->currentMotionBlock;
  // The first line with its carriage return is 10 bytes long, so offset 10 is the N of N20.
  // Reading stops at the carriage return, which keeps the following line feed out of the text.
  block.lineOffset = 10;
  block.blockNumber = 20;
  block.lastMCode = 3;
  block.lastGCode = 1;
  block.lineIndex = 1;

  char text[128];
  int n = 0, m = 0, g = 0;
  EXPECT_EQ(GetBlockTextCnc(&command_, text, &n, &m, &g), 1);
  EXPECT_STREQ(text, "N20 G1 X10 Y5");
  EXPECT_EQ(n, 20);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(g, 1);
  double index = -1.0;
  // The reported index is the block's lineIndex, 1, and not its blockNumber, 20.
  EXPECT_EQ(GetBlockNumberCnc(&command_, &index), 1);
  EXPECT_EQ(index, 1.0);

  // A negative offset returns 0 and empties the text. Without an open file the call returns 1 with
  // an empty text, even though the offset is still -5, so the missing file decides first. A
  // command without a channel record is answered with 1 as well, and its index is 0.
  block.lineOffset = -5;
  EXPECT_EQ(GetBlockTextCnc(&command_, text, &n, &m, &g), 0);
  EXPECT_STREQ(text, "");
  file.fileDescriptor = -1;
  EXPECT_EQ(GetBlockTextCnc(&command_, text, &n, &m, &g), 1) << "no open file";
  EXPECT_STREQ(text, "");
  CommandRecord bare{};
  EXPECT_EQ(GetBlockTextCnc(&bare, text, &n, &m, &g), 1);
  EXPECT_EQ(GetBlockNumberCnc(&bare, &index), 1);
  EXPECT_EQ(index, 0.0);
}

// Head numbers out of range are harmless on both calls: 40 reads as run state 0 and setting the
// flag of head -1 does nothing.
TEST(IsoExecutiveServicesTest, ServesTheHeadAreas) {
  PrepareHeadAreas();
  IsoExecutiveServices services;
  GetHeadArea(3)->runState[0] = 2;
  EXPECT_EQ(services.CncHeadRunState(3), 2);
  EXPECT_EQ(services.CncHeadRunState(40), 0);
  services.SetCncLookAheadFlag(3);
  EXPECT_EQ(GetHeadArea(3)->lookAheadWait, 1);
  services.SetCncLookAheadFlag(-1);
  PrepareHeadAreas();
}

}  // namespace
}  // namespace server_testing
