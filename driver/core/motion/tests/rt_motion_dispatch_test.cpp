// Motion command dispatch on a core of the tick harness with type-0 X, Y and Z. The motion
// codes are sent as the server sends them, through the interpreter's entry and its table; the
// translation is checked on the frame it fills, the polls on handles and blocks set up by hand
// and ended through the completion dispatcher, and one line runs to its end on level 11.
#include "driver/core/motion/rt_motion_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;

constexpr int16_t kId = 7;

using Entry = core_testing::MotionEntry;

// With the default count the record counts its own entries, so X and Y give a count of 2. An
// explicit count lets a test claim more or fewer than it supplies, or count only the axes of an
// arc, whose entries are two per axis.
CommandRecord Motion(int16_t code, double feed, const std::vector<Entry>& entries,
                     uint16_t count = 0xFFFF, uint32_t spare = 0) {
  return core_testing::MotionRecord(code, kId, feed, entries, count, spare);
}

// Three ways into the dispatcher share this fixture. Translate calls the translation directly and
// leaves its verdict in vet_. Records sent with Send go through the interpreter. HandOnSlot and
// EndBlock replace the planner and level 18, so a poll or stop can be tested at an exact block
// state without running ticks.
class MotionDispatch : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    // A fatal assertion in a called function only ends that function. The check stops the setup
    // here, and the tests repeat it after BringUp for the same reason.
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
  }
  // The slot of kId with a handle defined by hand (with or without options) and n blocks.
  RtMotionHandle& HandOnSlot(bool options, int blocks) {
    CommandRecord take(13, kId, 15);  // any slot code takes the slot
    take.Set<uint8_t>(14, 0x66);
    take.Send();
    RtAxisHandleSlot* slot = Slot(kId);
    EXPECT_NE(slot, nullptr);
    // The guard is taken after Send has returned and held to the end of the function, so the
    // handle, its blocks and the slot change as one step for whoever takes the same lock.
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtHandleDefinition d;
    // Overrides are percentages: the code -8 test below sends 50 and finds 0.5 in the handle, so
    // 100 leaves the speeds unscaled.
    d.overrides[0] = d.overrides[1] = d.overrides[2] = 100;
    RtDefineMotionHandle(Core(), d);
    RtMotionHandle* h = RtFindMotionHandle(Core(), d.handle);
    EXPECT_NE(h, nullptr);
    // This flag decides who releases the handle. Without it the end of the last block does; with
    // it the handle outlives its blocks until a poll or a stop lets it go.
    if (options) h->optionFlags = static_cast<uint16_t>(h->optionFlags | kRtOptionsGiven);
    for (int i = 0; i < blocks; ++i) {
      RtMotionBlock* b = RtTakeMotionBlock(Core(), *h);
      EXPECT_NE(b, nullptr);
      // The completion task is given only the block and its level, so the block must point back to
      // its handle, and queuedBlocks must equal the number of blocks taken.
      b->handle = h;
      ++h->queuedBlocks;
      ++h->targetCounter;  // as the planner counts a block it runs
    }
    // The slot then looks as a real start leaves it: a positive handle number and the started
    // flag. The field is signed while handle numbers are uint16_t, which is why lookups elsewhere
    // cast it back.
    slot->coreHandle = static_cast<int16_t>(d.handle);
    slot->handleFlags |= kRtHandleMotionStarted;
    handle_ = d.handle;
    // The reference holds only while the handle lives. After an EndBlock, poll or stop that may
    // release it, look it up again with Handle().
    return *h;
  }
  // Looks the handle up by number each time, so it gives null once the handle is released instead
  // of a stale pointer. It is meaningful only after HandOnSlot has set handle_.
  RtMotionHandle* Handle() { return RtFindMotionHandle(Core(), handle_); }

  // What level 18 does for one finished block.
  void EndBlock(RtMotionBlock& block, RtEndCode code) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The end code has to be in the block before the task runs, since the task takes the outcome
    // from there. Ending the last block of a handle without options also frees that handle, so
    // references to either are dead afterwards.
    block.endCode = static_cast<uint16_t>(code);
    RtCompletionTask(&block, Core().state->levels[LevelSlot(RtLevel::kCompletion)]);
  }

  // A poll: the record as the server sends it again after a start.
  static CommandRecord Poll(int16_t code = 5) {
    // One axis entry and a plain feed make the record well formed; what turns it into a poll is
    // the started bit written at offset 4.
    CommandRecord r = Motion(code, 100, {{"X", 1}});
    r.Set<uint16_t>(4, kRtCommandStarted);
    return r;
  }

  // Runs the translation alone, without the interpreter and without starting anything. The slot
  // must already be taken, because it is dereferenced here. Check vet_ before trusting the
  // returned frame.
  RtMotionFrame Translate(CommandRecord& r, uint32_t state = 0) {
    RtCommand command{
        r.Bytes().data(), static_cast<uint32_t>(r.Bytes().size()), {}, &Core(), Slot(kId), false};
    // The braces above leave the header empty, so it is filled from the same bytes the data
    // pointer refers to; otherwise header and record would disagree.
    std::memcpy(&command.header, r.Bytes().data(), sizeof command.header);
    RtMotionFrame frame;
    vet_ = RtTranslateMotionRecord(command, *command.slot, state, frame);
    return frame;
  }
  // Slot(kId) is null until a record has claimed the id. Tests that translate directly or preset
  // slot flags call this first.
  void TakeSlot() {
    CommandRecord take(13, kId, 15);
    take.Set<uint8_t>(14, 0x66);
    take.Send();
  }

  uint16_t handle_ = 0;
  // Starts as kOk, so it says something only after a call to Translate.
  RtMotionVet vet_ = RtMotionVet::kOk;
};

// ---- translation ------------------------------------------------------------------------------

TEST_F(MotionDispatch, ALineBecomesAFrameOfItsAxesAndFeed) {
  TakeSlot();
  CommandRecord r = Motion(5, 6000, {{"X", 0.6}, {"Y", 0.8}});
  // Offsets 24 and 32 are filled on purpose: code 9 reads them as acceleration and deceleration
  // further down, while code 5 must leave both at 0.
  r.Set<double>(24, 11.0).Set<double>(32, 12.0).Set<uint16_t>(59, 0x8003).Set<uint8_t>(61, 1);
  // Bit 0x4000 selects the incremental kind, yet the whole word, 0x4001, must still arrive in the
  // options.
  r.Set<uint16_t>(12, 0x4001);
  const RtMotionFrame f = Translate(r);
  ASSERT_EQ(vet_, RtMotionVet::kOk);
  EXPECT_EQ(f.kind, uint32_t{kRtMotionIncremental});  // option 0x4000
  EXPECT_EQ(f.options, 0x4001u);
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.speed, 6000);
  EXPECT_EQ(f.acceleration, 0);  // code 5 reads no parameters
  EXPECT_EQ(f.deceleration, 0);
  EXPECT_EQ(f.statusWord, nullptr);
  EXPECT_EQ(f.endPoint, 0x8003);
  EXPECT_EQ(f.endPolarity, 1);
  EXPECT_STREQ(f.entries[0].name, "X");
  EXPECT_EQ(f.entries[1].value, 0.8);
  // An empty name marks the end of the list, so the entry after the last one must be cleared too.
  EXPECT_EQ(f.entries[2].name[0], 0);
}

TEST_F(MotionDispatch, KindAndOptionBitsFollowTheCodeFeedAndSlot) {
  TakeSlot();
  // handleFlags and kindFlags are preset on the slot, recordFlags goes into the record at offset
  // 4; kind and options are the exact words expected in the frame.
  struct Case {
    int16_t code;
    double feed;
    uint16_t handleFlags;
    uint16_t kindFlags;
    uint16_t recordFlags;
    uint32_t kind;
    uint32_t options;
  };
  const Case cases[] = {
      {6, 100, 0, 0, 0, kRtMotionInterpolated, 0},
      {6, -1, 0, 0, 0, 0, 0x40},  // a special feed is no interpolated move
      {5, -2, 0, 0, 0, 0, 0x80},
      {5, -7.5, 0, 0, 0, 0, 0xC0},
      {-8, 100, 0, 0, 0, kRtMotionDistances | kRtMotionInterpolated, 0},
      {7, 100, 0, 0, 0, kRtMotionCircular, 0},
      {8, 100, 0, 0, 0, kRtMotionCircular, 0x10},  // counter-clockwise
      {10, 100, 0, 0, 0, kRtMotionCircular, 0x10},
      {5, 100, kRtHandleAbsoluteMoveLow | kRtHandleStopWhileIdle, 0, 0, 0, 0x300},
      {5, 100, 0, 1, 0, 0, 0x20},               // attachment kind 1
      {5, 100, 0, 1, kRtCommandRestart, 0, 0},  // not after a restart
  };
  for (const Case& c : cases) {
    // All cases share one slot, so both flag words are assigned rather than or-ed, and nothing
    // carries over from the case before.
    RtAxisHandleSlot& slot = *Slot(kId);
    slot.handleFlags = c.handleFlags;
    slot.kindFlags = c.kindFlags;
    // One layout serves every code. A circular code needs two entries per counted axis, four for a
    // count of 2, and a line code accepts the spare pair.
    CommandRecord r = Motion(c.code, c.feed, {{"X", 1}, {"C", 0}, {"Y", 1}, {"C", 0}}, 2);
    r.Set<uint16_t>(4, c.recordFlags);
    const RtMotionFrame f = Translate(r);
    ASSERT_EQ(vet_, RtMotionVet::kOk) << c.code;
    EXPECT_EQ(f.kind, c.kind) << c.code << " feed " << c.feed;
    EXPECT_EQ(f.options, c.options) << c.code << " feed " << c.feed;
    // A negative feed is a selector and not a speed. It shows up only in the option bits, -1 as
    // 0x40 and -2 as 0x80, and the speed stays 0.
    EXPECT_EQ(f.speed, c.feed < 0 ? 0 : c.feed) << c.code;
  }
  // An axis name fills its 8 bytes only with its zero byte inside them.
  CommandRecord seven = Motion(5, 100, {{"ABCDEFG", 1}});
  Translate(seven);
  EXPECT_EQ(vet_, RtMotionVet::kOk);
  CommandRecord eight = Motion(5, 100, {{"ABCDEFGH", 1}});
  Translate(eight);
  EXPECT_EQ(vet_, RtMotionVet::kBadRequest);
  // The state argument stands for the handle's state. The same kind of line that had kind 0 in the
  // table becomes a queued move once the handle has options.
  CommandRecord queued = Motion(5, 100, {{"X", 1}});
  EXPECT_EQ(Translate(queued, kRtStateOptionsGiven).kind, uint32_t{kRtMotionQueued});
}

TEST_F(MotionDispatch, ARadiusArcHandsFourEntriesTheSecondNamedRadius) {
  TakeSlot();
  // The entries come in pairs per axis. The second one, X with 1000, carries the radius: the frame
  // renames it to RADIUS and keeps its value, while the other three keep their axis names.
  CommandRecord r = Motion(9, 100, {{"X", 0}, {"X", 1000}, {"Y", 1000}, {"Y", 0}}, 2);
  r.Set<double>(24, 5.0).Set<double>(32, 6.0);
  const RtMotionFrame f = Translate(r);
  ASSERT_EQ(vet_, RtMotionVet::kOk);
  EXPECT_EQ(f.count, 2);  // axes only
  EXPECT_STREQ(f.entries[1].name, "RADIUS");
  EXPECT_EQ(f.entries[1].value, 1000);
  EXPECT_STREQ(f.entries[2].name, "Y");
  EXPECT_STREQ(f.entries[3].name, "Y");
  // The terminator follows the four entries, not the two counted axes. A reader that stopped at
  // count would miss the Y pair.
  EXPECT_EQ(f.entries[4].name[0], 0);
  EXPECT_EQ(f.acceleration, 5.0);
  EXPECT_EQ(f.deceleration, 6.0);
  // The record keeps the server's names.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Bytes().data() + 98), 1), "X");
}

// ---- bad input --------------------------------------------------------------------------------

TEST_F(MotionDispatch, AMalformedRecordIsRefusedWithRecordAndCoreUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    CommandRecord record;
  };
  std::vector<Case> cases;
  // 81 bytes end one byte short of offset 82, where the entries begin.
  cases.push_back({"too short", CommandRecord(5, kId, 81)});
  cases.push_back({"entries past the record", Motion(5, 100, {{"X", 1}, {"Y", 1}}, 3)});
  // Two axes of a circle need four entries and only three are present. The same record would be
  // long enough for a line.
  cases.push_back(
      {"circle centres past the record", Motion(7, 100, {{"X", 1}, {"X", 0}, {"Y", 1}}, 2)});
  cases.push_back({"feed NaN", Motion(5, nan, {{"X", 1}})});
  cases.push_back({"entry infinite", Motion(5, 100, {{"X", 1}, {"Y", -inf}})});
  // The NaN sits in the fourth entry, beyond the count of 2, so the finite check has to cover the
  // centres as well as the counted axes.
  cases.push_back({"centre NaN", Motion(8, 100, {{"X", 1}, {"X", 0}, {"Y", 1}, {"Y", nan}}, 2)});
  CommandRecord parameter = Motion(6, 100, {{"X", 1}});
  parameter.Set<double>(32, inf);
  cases.push_back({"parameter infinite", parameter});
  CommandRecord overrides = Motion(-8, 100, {{"X", 1}});
  // For code -8 offset 24 holds an override and not an acceleration, and it must be finite all the
  // same.
  overrides.Set<double>(24, nan);
  cases.push_back({"override NaN", overrides});
  for (Case& c : cases) {
    // Both the bytes and the core are captured before the send, so even a status written into the
    // record would fail the case. Since the slot is given back, each case starts with the id
    // unclaimed.
    const std::vector<uint8_t> before = c.record.Bytes();
    const core_testing::CoreSnapshot core(Core());
    EXPECT_EQ(c.record.Send(), CoreCommandAnswer::Malformed) << c.what;
    EXPECT_EQ(c.record.Bytes(), before) << c.what;
    EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == core) << c.what;
    EXPECT_EQ(Slot(kId), nullptr) << c.what;  // the slot the lookup took is free again
  }
}

TEST_F(MotionDispatch, BadCountsAndUnterminatedNamesAnswer16WithoutAHandle) {
  // All 65 entries are really in the record, so it is the count that is refused and not a record
  // that is too short.
  std::vector<Entry> many(65, Entry{"X", 1});
  struct Case {
    const char* what;
    CommandRecord record;
  };
  std::vector<Case> cases;
  cases.push_back({"n = 0", Motion(5, 100, {{"X", 1}}, 0)});
  cases.push_back({"n = 65", Motion(5, 100, many)});
  // Eight letters leave no room for the zero byte. The bad name is in the second entry, so a check
  // of the first name alone would let it through.
  cases.push_back({"eight-byte name", Motion(5, 100, {{"X", 1}, {"XXXXXXXX", 2}})});
  for (Case& c : cases) {
    EXPECT_EQ(c.record.Send(), CoreCommandAnswer::Answered) << c.what;
    EXPECT_EQ(c.record.Status(), 16) << c.what;
    EXPECT_EQ(c.record.Pending(), 0) << c.what;
    // Unlike a malformed record, an answered one keeps its slot. The assertion is fatal because
    // the next line dereferences it.
    ASSERT_NE(Slot(kId), nullptr);
    EXPECT_EQ(Slot(kId)->coreHandle, 0) << c.what << ": nothing started";
  }
}

TEST_F(MotionDispatch, ABusySlotAsksForARestartAndStartsNothing) {
  TakeSlot();
  // A busy slot is no error: the status stays 0 and the record stays pending, marked for restart.
  // The flags are compared as a whole below, so the started bit must not be set as well.
  Slot(kId)->kindFlags |= kRtSlotBusy;
  CommandRecord r = Motion(5, 100, {{"X", 1}});
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_EQ(r.Get<uint16_t>(4), kRtCommandRestart);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
}

// ---- start --------------------------------------------------------------------------------------

TEST_F(MotionDispatch, ASpecialFeedRunsAsCode5AndClearsWhatTheCodeDoesNotRead) {
  BringUp();
  if (HasFatalFailure()) return;
  // Feed -2 selects a special move, for which the code in the record itself is rewritten from 6 to
  // 5. The fields at 48, 56 and 58 are filled first so that their clearing can be seen.
  CommandRecord r = Motion(6, -2, {{"X", 0.6}, {"Y", 0.8}});
  r.Set<double>(48, 9.0).Set<uint16_t>(56, 3).Set<uint8_t>(58, 1);
  r.Send();
  EXPECT_EQ(r.Get<int16_t>(0), 5);
  EXPECT_EQ(r.Get<double>(48), 0.0);
  EXPECT_EQ(r.Get<uint16_t>(56), 0);
  EXPECT_EQ(r.Get<uint8_t>(58), 0);
  // A first-joint direction without a virtual axis is refused by the motion command; the
  // slot keeps no handle that is gone.
  EXPECT_NE(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  const RtAxisHandleSlot& slot = *Slot(kId);
  EXPECT_TRUE(slot.coreHandle == 0 ||
              RtFindMotionHandle(Core(), static_cast<uint16_t>(slot.coreHandle)) != nullptr);
  EXPECT_EQ(slot.handleFlags & kRtHandleMotionStarted, 0);
}

TEST_F(MotionDispatch, AStartCreatesTheHandleAndQueuesTheLine) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord r = Motion(5, 6000, {{"X", 0.6}, {"Y", 0.8}});
  r.Send();
  const RtAxisHandleSlot& slot = *Slot(kId);
  ASSERT_GT(slot.coreHandle, 0) << "the slot keeps the handle it created";
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  // Only the started bit is tested, as the flag word may carry others. It travels in the record,
  // which is how the next send of the same bytes is told from a new start.
  EXPECT_EQ(r.Get<uint16_t>(4) & kRtCommandStarted, kRtCommandStarted);
  EXPECT_NE(slot.handleFlags & kRtHandleMotionStarted, 0);
  const RtMotionHandle* h = RtFindMotionHandle(Core(), static_cast<uint16_t>(slot.coreHandle));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->queuedBlocks, 1);
  // The next send is a poll: the block has not ended.
  r.Send();
  EXPECT_EQ(r.Pending(), 1);
  // Still one block: had the second send been taken for a start, the line would have been queued
  // twice.
  EXPECT_EQ(h->queuedBlocks, 1);
}

TEST_F(MotionDispatch, ALineRunsToItsEndThroughTheTableAndThePollFinishes) {
  BringUp();
  if (HasFatalFailure()) return;
  // The path is 1 unit long, from 0.6 and 0.8. A feed of 6000 units per minute is 0.1 unit per 1
  // ms tick, so the line takes about ten ticks plus its ramps.
  CommandRecord r = Motion(5, 6000, {{"X", 0.6}, {"Y", 0.8}});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  ASSERT_EQ(r.Pending(), 1);
  int ticks = 0;
  // Each round lets the core run one tick and then polls, as the server would. The bound of 5000
  // only turns a motion that never ends into a failure instead of a hang.
  for (; ticks < 5000 && r.Pending() != 0; ++ticks) {
    ticks_.TickN(1);
    r.Send();
  }
  EXPECT_EQ(r.Pending(), 0) << "after " << ticks << " ticks";
  EXPECT_EQ(r.Status(), 0);
  // Positions count 10^6 per unit, so 0.6 becomes 600000.
  EXPECT_EQ(X().commandedPosition, 600000);
  EXPECT_EQ(Y().commandedPosition, 800000);
  EXPECT_EQ(Slot(kId)->coreHandle, 0) << "the handle is released at the end";
}

TEST_F(MotionDispatch, ALineBehindAHandleWithOptionsIsAnsweredAtOnce) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 0);  // blend kind 0: options given
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  // With options on the handle the answer comes at queueing and not at the end of the block:
  // pending is 0 while queuedBlocks is still 1. The same line on a plain handle stays pending.
  CommandRecord r = Motion(5, 6000, {{"X", 0.6}, {"Y", 0.8}});
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  const uint16_t handle = static_cast<uint16_t>(Slot(kId)->coreHandle);
  const RtMotionHandle* h = RtFindMotionHandle(Core(), handle);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->queuedBlocks, 1);
}

TEST_F(MotionDispatch, AStopAskedForWhileIdleTakesTheNextMotionOnce) {
  BringUp();
  if (HasFatalFailure()) return;
  TakeSlot();
  // The flag is set after the slot is taken, since there is no slot to hold it before. The first
  // motion uses it up: it is answered as finished and clears the flag, so the second one starts
  // normally.
  Slot(kId)->handleFlags |= kRtHandleStopWhileIdle;
  CommandRecord r = Motion(5, 6000, {{"X", 0.6}});
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(Slot(kId)->handleFlags & kRtHandleStopWhileIdle, 0);
  CommandRecord next = Motion(5, 6000, {{"X", 0.6}});
  next.Send();
  EXPECT_EQ(next.Status(), 0);
  EXPECT_EQ(next.Pending(), 1) << "the next motion runs";
}

TEST_F(MotionDispatch, CodeMinus8CreatesItsHandleWithTheRecordsOverrides) {
  BringUp();
  if (HasFatalFailure()) return;
  TakeSlot();
  // For code -8 the feed field is the speed override in percent, so 50 becomes 0.5; the fields at
  // 24 and 32 give 0.4 and 0.3 in the same way.
  CommandRecord r = Motion(-8, 50, {{"X", 1}});
  r.Set<double>(24, 40.0).Set<double>(32, 30.0);
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  ASSERT_GT(Slot(kId)->coreHandle, 0);
  const RtMotionHandle* h =
      RtFindMotionHandle(Core(), static_cast<uint16_t>(Slot(kId)->coreHandle));
  ASSERT_NE(h, nullptr);
  EXPECT_FLOAT_EQ(h->speedOverride, 0.5f);
  EXPECT_FLOAT_EQ(h->accelerationOverride, 0.4f);
  EXPECT_FLOAT_EQ(h->decelerationOverride, 0.3f);
}

// ---- polls --------------------------------------------------------------------------------------

TEST_F(MotionDispatch, APollWaitsGivesTheSecondPhaseOnceAndEndsWithTheBlock) {
  RtMotionHandle& h = HandOnSlot(false, 1);
  CommandRecord poll = Poll();
  poll.Send();
  EXPECT_EQ(poll.Pending(), 1);
  EXPECT_EQ(poll.Status(), 0);
  h.firstBlock->flags[5] |= 0x8000;  // stop distance reached, the block still running
  poll.Send();
  // Pending 2 is given a single time. The second-phase bit noted in the record makes the next poll
  // fall back to 1, although the block's flag is still set.
  EXPECT_EQ(poll.Pending(), 2);
  EXPECT_NE(poll.Get<uint16_t>(4) & kRtCommandSecondPhase, 0);
  poll.Send();
  EXPECT_EQ(poll.Pending(), 1);
  EndBlock(*h.firstBlock, RtEndCode::kBlockDone);  // frees it and releases the handle
  // Fatal on purpose, and h must not be used from here on, because it refers to the released
  // handle.
  ASSERT_EQ(Handle(), nullptr);
  // For a poll, a handle that is gone means the motion has ended, so the status is 0. Code -21
  // answers 9 in the same situation.
  poll.Send();
  EXPECT_EQ(poll.Pending(), 0);
  EXPECT_EQ(poll.Status(), 0);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
  EXPECT_EQ(Slot(kId)->handleFlags & kRtHandleMotionStarted, 0);
}

TEST_F(MotionDispatch, APollReleasesAHandleWithOptionsOnceItsBlocksAreDoneOrStopped) {
  for (RtEndCode end : {RtEndCode::kBlockDone, RtEndCode::kBlockStopped}) {
    // Each round defines a new handle on the same slot, which works because the poll at the end of
    // the round before has released the old one and cleared coreHandle.
    RtMotionHandle& h = HandOnSlot(true, 1);
    CommandRecord poll = Poll(8);
    poll.Send();
    EXPECT_EQ(poll.Pending(), 1);
    EndBlock(*h.firstBlock, end);
    ASSERT_NE(Handle(), nullptr) << "options keep the handle";
    // Reading the end and releasing the handle happen in the same poll, so the slot is free for
    // the next motion as soon as the server sees pending 0.
    poll.Send();
    EXPECT_EQ(poll.Pending(), 0) << static_cast<int>(end);
    EXPECT_EQ(poll.Status(), 0);
    EXPECT_EQ(Handle(), nullptr) << "released by the poll";
    EXPECT_EQ(Slot(kId)->coreHandle, 0);
  }
}

TEST_F(MotionDispatch, APollOfASlotWithoutHandleFinishes) {
  TakeSlot();
  // The record says started but the slot has no handle to wait for. Finishing with status 0 keeps
  // the server from polling forever.
  CommandRecord poll = Poll();
  poll.Send();
  EXPECT_EQ(poll.Pending(), 0);
  EXPECT_EQ(poll.Status(), 0);
}

// ---- handle state and -21 ---------------------------------------------------------------------

TEST_F(MotionDispatch, TheStateMapsTheHandlesWords) {
  RtMotionHandle& h = HandOnSlot(false, 1);
  // A member pointer lets one loop set any of the handle's flag words; bits is the value of the
  // whole word during the case.
  struct Case {
    uint16_t RtMotionHandle::*field;
    uint16_t bits;
    uint32_t state;
  };
  const Case cases[] = {
      {&RtMotionHandle::noticeBits, 0x2, kRtStateTargetReached},
      {&RtMotionHandle::noticeBits, 0x10, kRtStateBlockWithoutCount},
      {&RtMotionHandle::noticeBits, 0x40, kRtStateBlockStopped},
      {&RtMotionHandle::optionMark, 0x1, kRtStateConditionMet},
      {&RtMotionHandle::optionMark, 0x4, kRtStateMetNegative},
      {&RtMotionHandle::optionMark, 0x8, kRtStateProbe},
      {&RtMotionHandle::optionMark, 0x20, kRtStateConditionLevel},
      {&RtMotionHandle::optionMark, 0x8000, kRtStateHoldOnCondition},
      {&RtMotionHandle::optionFlags, 0x4, kRtStateOptionsGiven},
      {&RtMotionHandle::optionFlags, 0x1, kRtStateFromMotion0},
      {&RtMotionHandle::flagsA, 0x10, kRtStateFlagA4},
      {&RtMotionHandle::flagsA, 0x20, kRtStateFlagA5},
      {&RtMotionHandle::flagsA, 0x40, kRtStateFlagA6},
      {&RtMotionHandle::flagsA, 0x100, kRtStateMovementReady},
  };
  // Each word is replaced and then put back from this copy. The comparison is for the exact state,
  // so it also proves that the rest of the handle adds no bits of its own.
  const RtMotionHandle saved = h;
  for (const Case& c : cases) {
    h.*c.field = c.bits;
    EXPECT_EQ(RtQueryHandleState(Core(), handle_).state, c.state) << std::hex << c.bits;
    h.*c.field = saved.*c.field;
  }
  // This bit comes from the first block and not from a word of the handle, so the state depends on
  // the queue as well.
  h.firstBlock->flags[5] = 0x8000;
  EXPECT_EQ(RtQueryHandleState(Core(), handle_).state, kRtStateStopDistance);
  EXPECT_EQ(RtQueryHandleState(Core(), static_cast<uint16_t>(handle_ + 0x100)).status, 9);
}

TEST_F(MotionDispatch, CodeMinus21AnswersTheStateAt22AndTheSpeedAt26) {
  RtMotionHandle& h = HandOnSlot(true, 1);
  // Matches the target counter, which HandOnSlot raised to 1 for its single block.
  h.doneCounter = 1;
  h.noticeBits = 0x2;
  CommandRecord r(-21, kId, 30);
  // The filler shows that a speed of 0 is really written and not just left over in the record.
  r.Set<uint32_t>(26, 0xDEADBEEF);
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Get<uint32_t>(14), 1u);  // target counter
  EXPECT_EQ(r.Get<uint32_t>(18), 1u);  // done counter
  EXPECT_EQ(r.Get<uint32_t>(22), kRtStateTargetReached | kRtStateOptionsGiven);
  EXPECT_EQ(r.Get<float>(26), 0.0f);
  // The speed is the first block's step per cycle in units per minute (R = 10^6, 1 ms).
  h.firstBlock->cycleStep = 5000;
  h.firstBlock->pathSpeed = 1;
  r.Send();
  EXPECT_FLOAT_EQ(r.Get<float>(26), 300.0f);
  EXPECT_EQ(r.Get<uint32_t>(22), kRtStateTargetReached | kRtStateOptionsGiven | kRtStateCreeping);
  // A handle that is gone answers 9.
  Slot(kId)->coreHandle = static_cast<int16_t>(handle_ + 0x100);
  r.Send();
  EXPECT_EQ(r.Status(), 9);
  EXPECT_EQ(r.Pending(), 0);
  // No handle: nothing written.
  CommandRecord none(-21, 99, 30);
  none.Set<uint32_t>(22, 0x5A5A5A5A);
  none.Send();
  EXPECT_EQ(none.Status(), 0);
  EXPECT_EQ(none.Get<uint32_t>(22), 0x5A5A5A5Au);
}

// ---- stop ---------------------------------------------------------------------------------------

TEST_F(MotionDispatch, AStopOfAnIdleHandleReleasesItAtOnce) {
  // With no blocks queued there is nothing to wait for, so the stop releases the handle within the
  // same send.
  HandOnSlot(false, 0);
  CommandRecord stop(4, kId, 12);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
  // Without a handle, a started motion leaves the stop-while-idle flag.
  Slot(kId)->handleFlags = kRtHandleMotionStarted;
  CommandRecord again(4, kId, 12);
  again.Send();
  EXPECT_EQ(again.Pending(), 0);
  EXPECT_NE(Slot(kId)->handleFlags & kRtHandleStopWhileIdle, 0);
}

TEST_F(MotionDispatch, AStopLetsTheQueueRunOutThenFinishes) {
  RtMotionHandle& h = HandOnSlot(false, 2);
  // Both blocks are picked out now, because ending the first one frees it and changes what the
  // handle calls first.
  RtMotionBlock& first = *h.firstBlock;
  RtMotionBlock& last = *h.lastBlock;
  CommandRecord stop(4, kId, 12);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1);
  // Closing the queue marks its last block and leaves the first to run normally; the stop stays
  // pending while either is unfinished.
  EXPECT_NE(last.flags[0] & kRtBlockLast, 0) << "the queue is closed";
  EXPECT_NE(Handle(), nullptr);
  EndBlock(first, RtEndCode::kBlockDone);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1);
  EndBlock(last, RtEndCode::kBlockDone);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
}

TEST_F(MotionDispatch, AStopThatOnlyClosesTheQueueStaysPendingInsteadOfSpinning) {
  RtMotionHandle& h = HandOnSlot(false, 1);
  h.optionFlags = static_cast<uint16_t>(h.optionFlags | kRtOptionFromMotion0);
  CommandRecord stop(4, kId, 12);
  // Nothing ends the block here, so every send finds the same state. Each must return with pending
  // 1 rather than retry inside the call, and the handle must survive all three.
  for (int i = 0; i < 3; ++i) {
    stop.Send();
    EXPECT_EQ(stop.Pending(), 1);
    EXPECT_EQ(stop.Status(), 0);
  }
  EXPECT_NE(Handle(), nullptr);
}

// ---- axis status --------------------------------------------------------------------------------

TEST_F(MotionDispatch, AxisStatusOfServoOnXFollowsItsBlock) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxisStatusFrame f;
  // Two bytes copy the letter together with its zero byte.
  std::memcpy(f.name, "X", 2);
  RtAxisStatus(Core(), f);
  ASSERT_EQ(f.status, 0);
  EXPECT_NE(f.wordA & 0x400, 0u) << "servo on";
  EXPECT_EQ(f.wordA & 0x80000, 0u);
  RtMotionHandle& h = HandOnSlot(false, 1);
  // The block is hung on the axis by hand, as no planner has run; the status words take their
  // motion bits from it.
  X().interpolationBlock = h.firstBlock;
  // The pairs give the block's fifth flag word and the one phase bit it must produce in wordB. The
  // mask 0xE000 covers all three phases, so a second bit set by mistake fails as well.
  const std::pair<uint16_t, uint32_t> phases[] = {{0x8, 0x2000}, {0x10, 0x4000}, {0, 0x8000}};
  for (const auto& [fifth, bit] : phases) {
    h.firstBlock->flags[4] = fifth;
    RtAxisStatus(Core(), f);
    EXPECT_NE(f.wordA & 0x80000, 0u);
    EXPECT_EQ(f.wordB & 0xE000, bit) << std::hex << fifth;
  }
  h.firstBlock->pathSpeed = 1;  // creeping: no phase
  RtAxisStatus(Core(), f);
  EXPECT_NE(f.wordA & 0x200000, 0u);
  EXPECT_EQ(f.wordB & 0xE000, 0u);
  // Without a block the bits 0x80000 and 0x200000 must both go, which the mask 0x280000 checks
  // together, and the in-window bit is reported.
  X().interpolationBlock = nullptr;
  X().inWindow = 1;
  RtAxisStatus(Core(), f);
  EXPECT_NE(f.wordA & 0x80, 0u);
  EXPECT_EQ(f.wordA & 0x280000, 0u);
  // The frame is reused from the calls before, so a wordA of 0 shows that an unknown name clears
  // old results besides setting status 2.
  std::memcpy(f.name, "Q", 2);
  RtAxisStatus(Core(), f);
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.wordA, 0u);
}

TEST_F(MotionDispatch, AxisStatusReportsATargetBeyondTheTravel) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxis& x = X();
  x.stateFlags |= kRtStateReferenced;
  x.groupFlags = static_cast<uint16_t>(x.groupFlags & ~(1u << 15));
  const float upper = x.upperLimit, lower = x.lowerLimit;
  // At 10^6 per unit the limit lies 0.1 above position 0, and the 0.25 margin reaches past it. The
  // lower limit is 10 units away, so its bit must stay clear.
  x.upperLimit = static_cast<float>(x.offsets[0] + 1e5);  // 0.1 units above the offset
  x.lowerLimit = static_cast<float>(x.offsets[0] - 1e7);
  RtAxisStatusFrame f;
  std::memcpy(f.name, "X", 2);
  RtAxisStatus(Core(), f);
  EXPECT_NE(f.wordA & 0x4000000, 0u) << "0.25 units of margin put 0 above the limit";
  EXPECT_EQ(f.wordA & 0x8000000, 0u);
  x.upperLimit = upper;
  x.lowerLimit = lower;
}

}  // namespace

namespace {

// A virtual abscissa reports its own bits and, once both its physical axes are referenced,
// those of its first physical axis; the interface values stay 0.
TEST_F(MotionDispatch, AxisStatusOfAVirtualAxisTakesItsPhysicalAxisOfTheRole) {
  RtAxis& v = X();
  v.compositeFlags = 0x1 | 0x2;
  v.physical[0] = &Y();
  v.physical[1] = &Z();
  v.inWindow = 1;
  // Y has its servo on but neither physical axis is referenced. Comparing the whole word below
  // proves that Y's 0x400 is held back until both are.
  Y().stateFlags = kRtStateServoOn;
  Z().stateFlags = 0;
  RtAxisStatusFrame f;
  std::memcpy(f.name, "X", 2);
  RtAxisStatus(Core(), f);
  EXPECT_EQ(f.wordA, 0x400000u | 0x80u) << "stops before the physical axis's bits";
  EXPECT_EQ(f.wordB, 0u);
  Y().stateFlags = kRtStateServoOn | kRtStateReferenced;
  // Z is referenced but has no servo bit, so the 0x400 seen afterwards can only come from Y, the
  // first physical axis.
  Z().stateFlags = kRtStateReferenced;
  RtAxisStatus(Core(), f);
  EXPECT_NE(f.wordA & 0x400000, 0u);
  EXPECT_NE(f.wordA & 0x400, 0u) << "Y's servo on";
  EXPECT_NE(f.wordA & 0x4, 0u);
  // The mask joins the upper and lower travel bits, 0x4000000 and 0x8000000, of the test before.
  EXPECT_EQ(f.wordA & 0xC000000, 0u) << "no travel bits of the pair";
  EXPECT_EQ(f.values[0] | f.values[1] | f.values[2], 0u);
  v.compositeFlags = 0;
  v.physical[0] = v.physical[1] = nullptr;
}

}  // namespace
