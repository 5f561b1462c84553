// The command interpreter driven as the driver drives it: command records in place, inside
// the core mutex, with the core ticked on the manual clock between the server's sends.
#include "driver/core/entry/rt_command_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/entry/rt_command_codes.h"
#include "driver/core/testing/recording_point_services.h"
#include "driver/core/testing/tick_harness.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_utilities.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/pool.h"

namespace {

using core_testing::PointCall;
using core_testing::RecordingPointServices;
using core_testing::TickHarness;

// A command record of length bytes, zero beyond its header.
class Record {
 public:
  // The length goes into the head as 16 bits, while Send passes the buffer's real size separately.
  // The other head fields start at zero, so a new record is neither started nor pending.
  Record(int16_t code, int16_t identifier, uint32_t length = 64) : bytes_(length, 0) {
    Set<int16_t>(0, code).Set<int16_t>(2, identifier).Set<uint16_t>(10, uint16_t(length));
  }
  // Copies by memcpy because many fields lie at odd offsets, such as 15 or 115. T decides how many
  // bytes are written, so callers name it explicitly, and offset plus its size must stay within
  // the record, as nothing checks it here.
  template <typename T>
  Record& Set(uint32_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  template <typename T>
  T Get(uint32_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // One name entry i: its name and value.
  Record& Entry(int i, const char* name, double value) {
    // The name field is eight bytes padded with zeros, and a name of eight characters would have
    // no terminator. Entry 1 starts at 15 + 16 = 31 and its value at 39.
    char field[8] = {};
    std::strncpy(field, name, sizeof field);
    std::memcpy(bytes_.data() + 15 + 16 * i, field, sizeof field);
    return Set<double>(15 + 16 * i + 8, value);
  }
  double EntryValue(int i) const { return Get<double>(15 + 16 * i + 8); }

  // Sends the record as a request handler does: inside the core mutex.
  CoreCommandAnswer Send() {
    // The lock is held for this one call only, so the test can run ticks between two sends of the
    // same record.
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtCommandEntry(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  }
  // The interpreter answers in the record itself. Sending the same object again therefore hands
  // back the flags and the pending word of the previous call, which is how a multi-call command is
  // polled to its end.
  int16_t Status() const { return Get<int16_t>(8); }
  uint16_t Pending() const { return Get<uint16_t>(6); }
  uint16_t Flags() const { return Get<uint16_t>(4); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The creation record of the interpreter's core: 1 ms period, given TSC rate.
Record CreationRecord(uint32_t size = 1, uint32_t flags = 0) {
  // 159 bytes is just enough for the last field, the double at 151. The period at 20 is in
  // microseconds, and a size of 0 turns the record into a size query that creates nothing.
  Record r(-11, 0, 159);
  r.Set<uint32_t>(16, size).Set<int32_t>(20, 1000).Set<uint32_t>(115, flags);
  return r.Set<double>(151, 2000.0);
}

// Returns a pointer into the live table, so a test can keep it and watch later commands and ticks
// change the slot. It is null when no slot has the identifier.
const RtAxisHandleSlot* SlotOf(int16_t identifier) {
  for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) {
    if (slot.identifier == identifier) return &slot;
  }
  return nullptr;
}

class RtInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    Record create = CreationRecord();
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
  }
  // Empties the handle table so that the next test finds none of this test's identifiers.
  void TearDown() override { RtResetAxisHandleTable(nullptr); }

  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  TickHarness ticks_;  // 1 ms ticks; the core itself comes from the -11 above
  RecordingPointServices points_;
};

TEST_F(RtInterpreter, WithoutACoreEveryCodeButCreationAnswers1003) {
  RtDestroyCore();
  // The range runs past the table's last code, 32, to show that the missing core is noticed before
  // the code is looked up: with a core, code 40 answers 0. 200 bytes keep any of these records
  // from being refused as too short.
  for (int16_t code = -23; code <= 40; ++code) {
    if (code == -11) continue;
    Record r(code, 5, 200);
    // Pending starts at 1 here and in other tests, so that reading 0 afterwards proves the
    // interpreter cleared it.
    r.Set<uint16_t>(6, 1);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered) << code;
    EXPECT_EQ(r.Status(), 1003) << code;
    EXPECT_EQ(r.Pending(), 0) << code;
  }
  EXPECT_EQ(SlotOf(5), nullptr);
  Record create = CreationRecord();
  create.Send();
  EXPECT_EQ(create.Status(), 0);
  EXPECT_NE(RtCoreRoot(), nullptr);
}

TEST_F(RtInterpreter, IdentifiersTakeSlotsUntilTheTableIsFull) {
  // Identifier 0 is refused with 1001, so the hundred slots are filled from 1 upwards.
  Record none(3, 0);
  none.Send();
  EXPECT_EQ(none.Status(), 1001);

  for (int16_t id = 1; id <= 100; ++id) {
    Record limits(3, id);
    limits.Set<double>(12, 600.0).Set<double>(20, 2.0).Set<double>(28, 3.0);
    limits.Send();
    ASSERT_EQ(limits.Status(), 0) << id;
  }
  EXPECT_EQ(RtAxisHandles().openCount, 100);
  EXPECT_NE(Core().config->flags1 & kRtAxisHandleOpen, 0);
  const RtAxisHandleSlot& slot = *SlotOf(42);
  EXPECT_EQ(slot.kind, 13);
  EXPECT_EQ(slot.limits[0], 600.0);
  EXPECT_EQ(slot.limits[2], 3.0);
  // Code 3 wrote only the limits, so the overrides still show what taking the slot put there.
  EXPECT_EQ(slot.overrides[1], 100.0) << "start values of a taken slot";
  EXPECT_EQ(slot.firstStatus, 2);

  // All 100 slots are taken, so a new identifier is refused with 1006 and the command is not left
  // pending.
  Record more(3, 101);
  more.Set<uint16_t>(6, 1);
  more.Send();
  EXPECT_EQ(more.Status(), 1006);
  EXPECT_EQ(more.Pending(), 0);

  Record again(2, 42);  // a known identifier still finds its slot
  again.Set<double>(36, 50.0).Set<double>(44, 60.0).Set<double>(52, 70.0);
  again.Send();
  EXPECT_EQ(again.Status(), 0);
  EXPECT_EQ(slot.overrides[0], 50.0);
  EXPECT_EQ(slot.overrides[2], 70.0);
}

TEST_F(RtInterpreter, CloseFreesSlotsAndTheOpenBitFollowsTheCount) {
  // Closing an unknown identifier first takes a slot and counts it open, then frees it. The count
  // must come back to 0 and not fall below it.
  Record closeNew(0, 7, 12);
  closeNew.Send();
  EXPECT_EQ(closeNew.Status(), 0);
  EXPECT_EQ(SlotOf(7), nullptr) << "taken by the lookup and freed again";
  EXPECT_EQ(RtAxisHandles().openCount, 0);

  Record(3, 8).Send();
  Record(3, 9).Send();
  EXPECT_EQ(RtAxisHandles().openCount, 2);
  Record close8(0, 8, 12);
  close8.Send();
  EXPECT_EQ(close8.Status(), 0);
  EXPECT_EQ(SlotOf(8), nullptr);
  // One handle, 9, is still open, so the bit must stay until the count reaches 0 with the next
  // close.
  EXPECT_NE(Core().config->flags1 & kRtAxisHandleOpen, 0);
  Record(0, 9, 12).Send();
  EXPECT_EQ(RtAxisHandles().openCount, 0);
  EXPECT_EQ(Core().config->flags1 & kRtAxisHandleOpen, 0);

  Record(3, -6969).Send();  // a negative identifier is never counted open
  EXPECT_EQ(RtAxisHandles().openCount, 0);
  EXPECT_NE(SlotOf(-6969), nullptr);
}

// A probe multi-call on code 15: its start hands the slot to level 10, where the probe
// task reports through the status word the test picks.
bool gAskRestart = false;
RtAxisHandleSlot* gProbeSlot = nullptr;
enum class Report { kNone, kFailed, kEnded } gReport = Report::kNone;

// The restart answer returns before anything is posted, so an attempt that asks for a restart
// leaves no task behind. A real start finds both words at 1 and posts the slot, which level 10
// gets only when a tick handles the insertion.
RtMultiCallStart ProbeStart(RtCommand& command, RtMultiCallWords words) {
  gProbeSlot = command.slot;
  if (gAskRestart) return RtMultiCallStart::kRestart;
  EXPECT_EQ(*words.first, 1);
  EXPECT_EQ(*words.second, 1);
  RtPostTaskInsert(RtLevel::kCondition, command.slot);
  return RtMultiCallStart::kRunning;
}

// A -1 in the first status word makes the next poll answer 44, and a -1 in the second ends the
// command with 0. With neither, the command stays pending.
void ProbeTask(void* context, RtTaskRecord* /*task*/) {
  auto* slot = static_cast<RtAxisHandleSlot*>(context);
  if (gReport == Report::kFailed) slot->firstStatus = -1;
  if (gReport == Report::kEnded) slot->secondStatus = -1;
}

// Swaps only the start routine of code 15 and the routine of level 10, and leaves the poll under
// test as it is. The base set-up must run first because the level's record belongs to the core it
// creates.
class RtMultiCall : public RtInterpreter {
 protected:
  void SetUp() override {
    RtInterpreter::SetUp();
    RtCommandRow probe = *RtFindCommandRow(15);
    probe.multiCall = ProbeStart;
    ASSERT_TRUE(RtReplaceCommandRow(probe, &original_));
    Core().state->levels[LevelSlot(RtLevel::kCondition)]->routine = ProbeTask;
    gReport = Report::kNone;
    gAskRestart = false;
  }
  void TearDown() override {
    // The command row is not part of the core, so without this the probe would still answer code
    // 15 in later tests.
    RtReplaceCommandRow(original_, nullptr);
    RtInterpreter::TearDown();
  }
  RtCommandRow original_{};
};

TEST_F(RtMultiCall, ThePollAnswersWhatTheTaskReported) {
  struct Case {
    Report report;
    int16_t status;
  } cases[] = {{Report::kFailed, 44}, {Report::kEnded, 0}};
  int16_t id = 20;
  for (const Case& c : cases) {
    Record r(15, ++id, 30);
    r.Send();
    EXPECT_EQ(r.Status(), 0);
    EXPECT_EQ(r.Pending(), 1);
    EXPECT_EQ(r.Flags() & kRtCommandStarted, kRtCommandStarted);
    // This tick puts the posted slot on level 10 while the probe has nothing to report, so the
    // second send must still find the command pending.
    ticks_.TickN(1);
    r.Send();
    EXPECT_EQ(r.Pending(), 1) << "the task has not reported yet";
    gReport = c.report;
    ticks_.TickN(1);
    r.Send();
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Pending(), 0);
    gReport = Report::kNone;
    // The probe never leaves level 10 by itself. Left there, this slot would also be run during
    // the next case and take its report.
    RtPostTaskRemove(RtLevel::kCondition, gProbeSlot);
  }
}

TEST_F(RtMultiCall, ARestartAnswerAsksForANewStart) {
  gAskRestart = true;
  Record r(15, 30, 30);
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  // Both bits are masked but only the restart bit may be set. With the started bit clear, the next
  // send is a new start and not a poll.
  EXPECT_EQ(r.Flags() & (kRtCommandStarted | kRtCommandRestart), kRtCommandRestart);

  gAskRestart = false;
  r.Send();  // started anew
  EXPECT_EQ(r.Flags() & kRtCommandStarted, kRtCommandStarted);
  EXPECT_EQ(r.Pending(), 1);
  // No tick has run, so the queue still holds everything posted. One entry shows that the restart
  // answer posted nothing.
  EXPECT_EQ(Core().state->insertionQueue.count, 1) << "the second send started the task";
}

TEST_F(RtInterpreter, DwellEndsWhenTheDwellLevelHasCountedItDown) {
  std::atomic<uint32_t>& events = *Core().config->motionEventFlag;
  events.store(0);
  Record none(11, 3, 20);
  // A dwell of zero seconds ends within its first call: nothing is pending, yet the end event is
  // still raised.
  none.Set<double>(12, 0.0).Set<uint16_t>(6, 0);
  none.Send();
  EXPECT_EQ(none.Status(), 0);
  EXPECT_EQ(none.Pending(), 0);
  EXPECT_EQ(events.load() & kRtDwellEndedEvent, kRtDwellEndedEvent);
  events.store(0);

  Record dwell(11, 4, 20);
  dwell.Set<double>(12, 0.01);  // 10 cycles of 1 ms
  dwell.Send();
  EXPECT_EQ(dwell.Pending(), 1);
  const RtAxisHandleSlot& slot = *SlotOf(4);
  EXPECT_EQ(slot.dwellCycles, 10);
  EXPECT_NE(slot.handleFlags & kRtHandleDwellRunning, 0);
  int ticks = 0;
  // The same record is sent after each tick and carries its started flag along. The bound of 20
  // ends the loop if the dwell never finishes.
  while (dwell.Pending() == 1 && ticks < 20) {
    ticks_.TickN(1);
    ++ticks;
    dwell.Send();
  }
  EXPECT_EQ(ticks, 10) << "pending while level 14 counts the 10 cycles down";
  EXPECT_EQ(dwell.Status(), 0);
  EXPECT_EQ(slot.handleFlags & kRtHandleDwellRunning, 0);
  EXPECT_EQ(events.load() & kRtDwellEndedEvent, kRtDwellEndedEvent);
  EXPECT_EQ(slot.dwellCycles, 0);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kTimedWait)]->count, 0)
      << "level 14 let the slot go";
}

// Seconds become a 32-bit cycle count that is held at the type's limits instead of overflowing.
// NaN behaves like 0 and ends at once, while both infinities give a count other than 0 and so stay
// pending after the first call.
TEST_F(RtInterpreter, DwellSecondsThatAreNotFinite) {
  struct Case {
    double seconds;
    uint16_t pendingAfterFirst;
    int32_t cycles;
  } cases[] = {
      {std::nan(""), 0, 0},
      {std::numeric_limits<double>::infinity(), 1, std::numeric_limits<int32_t>::max()},
      {-std::numeric_limits<double>::infinity(), 1, std::numeric_limits<int32_t>::min()},
  };
  // The cases take identifiers 51, 52 and 53 in order. The follow-up call below relies on 53 being
  // the negative infinity, so a case added before it would shift that number.
  int16_t id = 50;
  for (const Case& c : cases) {
    Record r(11, ++id, 20);
    r.Set<double>(12, c.seconds);
    r.Send();
    EXPECT_EQ(r.Status(), 0) << c.seconds;
    EXPECT_EQ(r.Pending(), c.pendingAfterFirst) << c.seconds;
    if (c.cycles != 0) {
      EXPECT_EQ(SlotOf(id)->dwellCycles, c.cycles) << c.seconds;
    }
  }
  Record negative(11, 53, 20);  // the -infinity dwell ends at its next call
  // The loop's record is gone, so the started flag and the pending word are set by hand to make
  // this a poll of the dwell begun under 53.
  negative.Set<uint16_t>(4, kRtCommandStarted).Set<uint16_t>(6, 1);
  negative.Send();
  EXPECT_EQ(negative.Pending(), 0);
}

TEST_F(RtInterpreter, StartAndShutdownDriveTheOutputsAndEndTheCoreAfterFourTicks) {
  uint8_t area[0x40] = {};
  SetDriverSharedArea(area, sizeof area);
  // With flag 0x1 the core keeps its running byte at the end of the shared area, offset 0x3F of
  // these 0x40 bytes: 0x1A after the start and 0 after the shutdown.
  Record create = CreationRecord(1, 0x1);  // running byte in the shared area
  create.Set<uint16_t>(112, 7).Set<uint8_t>(114, 1);
  create.Send();
  ASSERT_EQ(create.Status(), 0);
  // The start checks the alive point before using it, so it must be declared. The calls then carry
  // 0x8007, which is point 7 with the top bit set.
  points_.DeclareOutput(7);
  points_.ClearCalls();

  Record start(-16, 0, 12);
  start.Send();
  EXPECT_EQ(start.Status(), 0);
  EXPECT_NE(Core().state->flags & kRtStarted, 0);
  EXPECT_EQ(area[0x3F], 0x1A);
  const std::vector<PointCall> started = {
      {PointCall::kCheck, 0, 0, 7}, {PointCall::kReset}, {PointCall::kSet, 1, 0, 0x8007}};
  EXPECT_EQ(points_.Calls(), started);

  points_.ClearCalls();
  // Counted before the extra block is allocated, so that an equal count after the shutdown means
  // the block was freed and not just forgotten.
  const size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  Core().config->poolBuffers[3] = AllocPool(600);  // a block the core took from the pool
  RtByteTable& registry = Core().pointTables;
  // The registry has ten bytes an entry. Filling it with a value other than zero makes the
  // clearing by the shutdown visible.
  std::memset(registry.data, 0x5A, registry.count * 10);
  Record shutdown(-15, 0, 12);
  shutdown.Send();
  EXPECT_EQ(shutdown.Status(), 0);
  EXPECT_EQ(Core().config->poolBuffers[3], nullptr);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore) << "given back";
  EXPECT_EQ(std::vector<uint8_t>(registry.data, registry.data + registry.count * 10),
            std::vector<uint8_t>(registry.count * 10, 0));
  EXPECT_FALSE(wdm::ProcessorInterruptsDisabled());
  EXPECT_EQ(Core().state->flags & kRtStarted, 0);
  EXPECT_EQ(area[0x3F], 0);
  const std::vector<PointCall> stopped = {{PointCall::kClear, 1, 0, 0x8007}, {PointCall::kReset}};
  EXPECT_EQ(points_.Calls(), stopped);

  ticks_.TickN(4);
  EXPECT_NE(RtCoreRoot(), nullptr) << "four more ticks";
  ticks_.TickN(1);
  EXPECT_EQ(RtCoreRoot(), nullptr) << "the fifth frees the core";
  Record after(-10, 0, 12);
  after.Send();
  EXPECT_EQ(after.Status(), 1003);
  // The area is a local array, so the driver must let go of it before the test returns.
  SetDriverSharedArea(nullptr, 0);
}

// The start replaces an alive point that fails its check by point 0 and polarity 2. The one bit
// call recorded carries these values, so point 9 is not driven.
TEST_F(RtInterpreter, AnInvalidAliveOutputIsDisabled) {
  Record create = CreationRecord();
  create.Set<uint16_t>(112, 9).Set<uint8_t>(114, 1);  // point 9 is not declared
  create.Send();
  Record(-16, 0, 12).Send();
  EXPECT_EQ(Core().config->alivePoint, 0);
  EXPECT_EQ(Core().config->alivePolarity, 2);
  EXPECT_EQ(points_.BitCalls(), (std::vector<PointCall>{{PointCall::kSet, 2, 0, 0}}));
}

TEST_F(RtInterpreter, UnbuiltCodesAnswer43AndCodesOutsideTheTableNothing) {
  // Every code of the table has its handling.
  const std::vector<int16_t> expected;
  // Gathers each row without handling, so a code that loses its handling is named in the failure.
  // With all rows built, the refusal checks in the loop body do not run.
  std::vector<int16_t> unbuilt;
  for (int16_t code = -23; code <= 32; ++code) {
    const RtCommandRow* row = RtFindCommandRow(code);
    ASSERT_NE(row, nullptr) << code << " has a row";
    if (row->Built()) continue;
    unbuilt.push_back(code);
    Record r(code, 60, 200);
    r.Set<uint16_t>(6, 1);
    r.Send();
    EXPECT_EQ(r.Status(), 43) << code;
    EXPECT_EQ(r.Pending(), 0) << code;
  }
  EXPECT_EQ(unbuilt, expected);
  EXPECT_EQ(SlotOf(60), nullptr) << "a refused code takes no slot";

  // Just beyond either end of the table, at -24 and 33, a code is answered with status 0 and
  // nothing pending, not with the 43 of a row without handling.
  for (int16_t code : {int16_t(40), int16_t(33), int16_t(-24)}) {
    Record r(code, 61, 12);
    r.Set<uint16_t>(6, 1);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0) << code;
    EXPECT_EQ(r.Pending(), 0) << code;
  }
}

TEST_F(RtInterpreter, NameEntries) {
  Record mask(13, 5, 15 + 16);  // read the axis mask of a name that is no axis
  mask.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x63).Entry(0, "X", 7.0);
  mask.Send();
  EXPECT_EQ(mask.Status(), 2);
  Record maskWrite(14, 5, 15 + 16);
  maskWrite.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x63).Entry(0, "X", 1.0);
  maskWrite.Send();
  EXPECT_EQ(maskWrite.Status(), 2);
  Record coupling(14, 5, 15 + 32);
  coupling.Set<uint16_t>(12, 2).Set<uint8_t>(14, 0x62).Entry(0, "X", 10.0).Entry(1, "C", 0);
  coupling.Send();
  EXPECT_EQ(coupling.Status(), 2);

  // Nine entries need 15 + 9 x 16 = 159 bytes, and the record has them. It is therefore refused
  // for its count, with 22, and not as malformed.
  Record nine(13, 5, 15 + 16 * 9);
  nine.Set<uint16_t>(12, 9).Set<uint8_t>(14, 0x63);
  for (int i = 0; i < 9; ++i) nine.Entry(i, "X", 7.0);
  nine.Send();
  EXPECT_EQ(nine.Status(), 22);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(nine.EntryValue(i), 7.0) << "nothing copied";

  // The value is a two-bit mask: 3 sets the low and the high absolute-move flag, 2 the high one
  // alone. Reading SYSTEM with sub-code 0x66 gives the slot's flags back as a double.
  Record absolute(14, 5, 15 + 16);
  absolute.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0).Entry(0, "ABS_MOV", 3.0);
  absolute.Send();
  EXPECT_EQ(absolute.Status(), 0);
  Record system(13, 5, 15 + 16);
  system.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x66).Entry(0, "SYSTEM", 0);
  system.Send();
  EXPECT_EQ(system.Status(), 0);
  EXPECT_EQ(system.EntryValue(0), double(kRtHandleAbsoluteMoveLow | kRtHandleAbsoluteMoveHigh));
  absolute.Entry(0, "ABS_MOV", 2.0).Send();
  // The low flag from the first write is gone, so a write replaces both bits and does not merely
  // add to them.
  EXPECT_EQ(SlotOf(5)->handleFlags, kRtHandleAbsoluteMoveHigh);

  Record registers(13, 5, 15 + 16);  // other sub-codes are axis registers: X is no axis here
  registers.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x10).Entry(0, "X", 0);
  registers.Send();
  EXPECT_EQ(registers.Status(), 16);
}

// The lengths lie just short of what each code needs: a dwell ends at 12 + 8 = 20 and gets 19, and
// the creation flags end at 115 + 4 = 119 and get 118.
TEST_F(RtInterpreter, ARecordTooShortForItsCodeIsMalformedAndLeftUnchanged) {
  struct Case {
    const char* what;
    Record record;
  } cases[] = {
      {"two entries in the room of one", Record(13, 5, 15 + 16)},
      {"no room for the count", Record(14, 5, 14)},
      {"dwell without its seconds", Record(11, 5, 19)},
      {"creation without its flags", Record(-11, 0, 118)},
      {"cycle info without room for the answer", Record(-14, 0, 31)},
      {"a refused code short of its fields", Record(-9, 0, 13)},
  };
  // The count claims two entries, which need 47 bytes, but the record has 31. The length must be
  // checked against the count inside the record and not only against a fixed minimum.
  cases[0].record.Set<uint16_t>(12, 2).Set<uint8_t>(14, 0x63);
  for (Case& c : cases) {
    // Pending 1 and status 77 are marks that an ordinary answer would overwrite, so equal bytes
    // show that nothing was written.
    c.record.Set<uint16_t>(6, 1).Set<int16_t>(8, 77);
    const std::vector<uint8_t> before = c.record.Bytes();
    EXPECT_EQ(c.record.Send(), CoreCommandAnswer::Malformed) << c.what;
    EXPECT_EQ(c.record.Bytes(), before) << c.what;
  }
  EXPECT_EQ(SlotOf(5), nullptr);
}

TEST_F(RtInterpreter, CycleInfoReportsTheTick) {
  RtStateBlock& state = *Core().state;
  // The stamps are set directly, without a tick, so the answer is exact: 2,000,000 ticks at 2000 a
  // microsecond are 1000 microseconds, and 500,000 busy ticks are 250.
  state.previousTickStart = 4'000'000;
  state.thisTickStart = 6'000'000;  // 2e6 ticks at 2000 MHz
  state.busyTicksLastFull = 500'000;
  state.overrunCount = 3;
  Record info(-14, 0, 32);
  info.Send();
  EXPECT_EQ(info.Status(), 0);
  EXPECT_DOUBLE_EQ(info.Get<double>(12), 1000.0);
  EXPECT_DOUBLE_EQ(info.Get<double>(20), 250.0);
  EXPECT_EQ(info.Get<uint32_t>(28), 3u);
}

TEST_F(RtInterpreter, ASizeQueryKeepsTheRunningCoreAndItsSlots) {
  Record(3, 5).Send();
  RtCoreDescriptor* running = RtCoreRoot();
  // Size 0 only asks. The size comes back in the same field, and the running core, its slots and
  // its ticking must be untouched.
  Record query = CreationRecord(0);
  query.Send();
  EXPECT_EQ(query.Status(), 0);
  EXPECT_EQ(query.Get<uint32_t>(16), 267633u) << "the default core's size";
  EXPECT_EQ(RtCoreRoot(), running);
  EXPECT_NE(SlotOf(5), nullptr);
  ticks_.TickN(1);
  EXPECT_EQ(running->state->cycleCount, 1u) << "still ticking";

  // A creation replaces the running core, which a tick in progress would still be using, so it is
  // refused with 10 and the old core stays.
  running->state->flags |= kRtInTick;  // as if called from inside a tick
  Record inTick = CreationRecord();
  inTick.Send();
  EXPECT_EQ(inTick.Status(), 10);
  EXPECT_EQ(RtCoreRoot(), running);
  // The flag must be cleared again, or the creation below would be refused in the same way.
  running->state->flags &= static_cast<uint16_t>(~kRtInTick);

  Record create = CreationRecord();
  create.Send();
  EXPECT_EQ(create.Status(), 0);
  EXPECT_EQ(SlotOf(5), nullptr) << "a creation frees every slot";
}

}  // namespace
