// The completion dispatcher and level 18, on a core of the tick harness with axes X, Y, Z:
// each end code's bookkeeping on real records of the core (words, counts, flags, events,
// free lists), then level 18 taking finished contexts within the tick.
#include "driver/core/levels/rt_completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisValues;

constexpr int16_t kUnwritten = 77;  // a word value no branch writes

// The tests act as level 18 themselves: they set up real records of the core, call Finish, which
// stores an end code and runs the completion task at once, then read back words, counts, flags and
// free lists. Nothing is queued or ticked on this path, so each result comes from exactly one
// dispatch. Only the level 18 test posts a context and lets the tick take it.
class Completion : public core_testing::AxisCoreTest {
 protected:
  void SetUp() override {
    AxisCoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the axis declarations would go on with a core that was not brought up.
    if (HasFatalFailure()) return;
    // The order fixes the numbering used throughout: Axis(0) is X, Axis(1) is Y and Axis(2) is Z,
    // and bit n of the axis masks in these tests means Axis(n).
    for (const char* name : {"X", "Y", "Z"}) {
      AxisValues v;
      v.name = name;
      axes_.push_back(&DeclareAxis(v));
    }
    ticks_.TickN(1);  // binds
    // Cleared after the binding tick, because the tests compare the whole event word for equality
    // and an event left over from the setup would fail them.
    Config().motionEventFlag->store(0);
  }

  RtConfigRecord& Config() { return *Core().config; }
  RtAxis& Axis(int i) { return *axes_[i]; }
  uint32_t Events() { return Config().motionEventFlag->load(); }

  // What level 18 does for one context, inside the core mutex.
  // A gear of axis 0 over axis 1 that signals word.
  RtGearRecord* GearOverAxisOne(int16_t* word, uint16_t state) {
    // The record comes from the core's own pool, so a test can follow it through the pool's free
    // count. Null is handed on for the caller to assert. The master's link back to the gear is not
    // set here; a test that needs it sets Axis(0).gear itself.
    RtGearRecord* gear = RtTakeGear(Core());
    if (gear == nullptr) return nullptr;
    gear->masterAxis = &Axis(0);
    gear->slaveAxis = &Axis(1);
    gear->statusWord = word;
    gear->state = state;
    return gear;
  }
  void Finish(void* context, uint16_t endCode) {
    // The lock covers both storing the end code and the dispatch. Callers must not hold it
    // already, since a spin lock cannot be taken twice by the same thread.
    wdm::SpinLockGuard lock(CoreRequestLock);
    SetEndCode(context, endCode);
    RtCompletionTask(context, Core().state->levels[LevelSlot(RtLevel::kCompletion)]);
  }
  void SetEndCode(void* context, uint16_t endCode) {
    // A context arrives untyped, and its first byte is its kind. The cast has to match that kind,
    // because the end code sits in a different record type for each one.
    switch (*static_cast<uint8_t*>(context)) {
      case 1:
        static_cast<RtTimingRecord*>(context)->endCode = endCode;
        break;
      case 3:
        static_cast<RtMotionBlock*>(context)->endCode = endCode;
        break;
      case 4:
        static_cast<RtAxis*>(context)->endCode = endCode;
        break;
      case 5:
        static_cast<RtTimedWait*>(context)->endCode = endCode;
        break;
      case 6:
        static_cast<RtGearRecord*>(context)->endCode = endCode;
        break;
      case 7:
        static_cast<RtCoordinationRecord*>(context)->endCode = endCode;
        break;
      case kRtHoldRequestKind:
        static_cast<RtHoldRequest*>(context)->endCode = endCode;
        break;
      case 10:
        static_cast<RtSpindle*>(context)->endCode = endCode;
        break;
      case kRtCompletionContextKind:
        static_cast<RtCompletionContext*>(context)->endCode = endCode;
        break;
      default:
        // FAIL returns from this helper only, so Finish still calls the completion task
        // afterwards, with whatever end code the context held before.
        FAIL() << "no end code for this kind";
    }
  }
  // A live timed wait held in field; its word is the test's.
  void StartWait(void** field, int16_t* word) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The service stores the new wait's address in *field. That field is the link a completion
    // later has to clear, so tests pass the address of the record's own member.
    ASSERT_EQ(RtStartTimedWait(Core(), 5.0, word, field), 0);
    ASSERT_NE(*field, nullptr);
  }
  // Cancelling leaves the record out of its free list but takes its word away, so a null word
  // tells a cancelled wait from a live one. The record returns to the list when it ends with code
  // 9.
  static bool Cancelled(const void* wait) {
    return static_cast<const RtTimedWait*>(wait)->word == nullptr;
  }

  std::vector<RtAxis*> axes_;
};

// ---- the multi-axis operations (end codes 1, 2, 4) -----------------------------------------

struct Operation {
  const char* name;
  uint16_t endCode;
  // Members are named by pointer and applied as c.*op.count, so one test body can check three
  // operations that keep their count, done word and wait in different fields.
  uint8_t RtConfigRecord::*count;
  int16_t* RtConfigRecord::*doneWord;
  void* RtConfigRecord::*wait;
  uint32_t event;
  int16_t axisWord;  // what the axis's own word gets
};

class MultiAxisOperation : public Completion, public ::testing::WithParamInterface<Operation> {};

// Traces the shared count 3, 2, 1, 0: each axis gets its own word as it finishes, while the done
// word, the wait and the event change only with the third axis.
TEST_P(MultiAxisOperation, FinishesOnlyWithTheLastAxisAndNeverCountsBelowZero) {
  const Operation& op = GetParam();
  RtConfigRecord& c = Config();
  int16_t done = kUnwritten, waitWord = kUnwritten;
  int16_t words[3] = {kUnwritten, kUnwritten, kUnwritten};
  c.*op.count = 3;
  c.*op.doneWord = &done;
  StartWait(&(c.*op.wait), &waitWord);
  // Saved before the first completion, because the last one clears the configuration's field and
  // the record could then no longer be reached to check that it was cancelled.
  void* wait = c.*op.wait;
  for (int i = 0; i < 3; ++i) Axis(i).statusWord = &words[i];

  Finish(&Axis(0), op.endCode);
  Finish(&Axis(1), op.endCode);
  EXPECT_EQ(c.*op.count, 1);
  EXPECT_EQ(done, kUnwritten);
  EXPECT_EQ(Events(), 0u);
  EXPECT_EQ(words[0], op.axisWord);
  // The dispatch uses up the end code, so a context that is seen again without a new one has
  // nothing left to complete.
  EXPECT_EQ(Axis(0).endCode, 0);

  Finish(&Axis(2), op.endCode);
  EXPECT_EQ(c.*op.count, 0);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(c.*op.doneWord, nullptr);
  EXPECT_EQ(c.*op.wait, nullptr);
  EXPECT_TRUE(Cancelled(wait));
  EXPECT_EQ(Events(), op.event);

  // A late completion of an axis finishes nothing again.
  done = kUnwritten;
  Config().motionEventFlag->store(0);
  // The done word is armed again so that a second finish would show. The count is an unsigned byte
  // already at 0; one more decrement would wrap it to 255.
  c.*op.doneWord = &done;
  Finish(&Axis(0), op.endCode);
  EXPECT_EQ(c.*op.count, 0);
  EXPECT_EQ(done, kUnwritten);
  EXPECT_EQ(Events(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EndCodes, MultiAxisOperation,
    ::testing::Values(Operation{"Start", 1, &RtConfigRecord::startCount,
                                &RtConfigRecord::startDoneWord, &RtConfigRecord::startWait,
                                kRtEventAxesStarted, -1},
                      Operation{"ServoOn", 2, &RtConfigRecord::servoOnCount,
                                &RtConfigRecord::servoOnDoneWord, &RtConfigRecord::servoOnWait,
                                kRtEventServoOn, 0},
                      Operation{"Emergency", 4, &RtConfigRecord::emergencyCount,
                                &RtConfigRecord::emergencyDoneWord, &RtConfigRecord::emergencyWait,
                                kRtEventEmergencyDone, -1}),
    [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.name); });

TEST_F(Completion, TheFinishedOperationsSetTheirFlagsAndState) {
  RtConfigRecord& c = Config();
  // With a count of 1 a single axis finishes the whole operation. The three operations run in turn
  // on one configuration record, so each starts from the flags the previous one left.
  c.startCount = 1;
  Finish(&Axis(0), 1);
  EXPECT_NE(c.flags1 & kRtAxesStarted, 0);

  c.systemState = 8;
  c.flags2 = kRtGeneralEmergency | kRtPartialEmergency;
  c.flags1 = static_cast<uint16_t>(c.flags1 | 0x40 | kRtHoldComplete);
  c.servoOnCount = 1;
  Finish(&Axis(0), 2);
  EXPECT_EQ(c.systemState, 3);
  EXPECT_EQ(c.flags2 & (kRtGeneralEmergency | kRtPartialEmergency), 0);
  EXPECT_EQ(c.flags1 & (0x40 | kRtHoldComplete), 0);
  // Servo on and emergency mirror each other in the first flag word: servo on sets 0x2 and clears
  // 0x40, and the end of the emergency below clears 0x2 and sets 0x40.
  EXPECT_NE(c.flags1 & 0x2, 0);

  // The emergency's end: with no axis left on level 9 the machine is in general emergency.
  ASSERT_EQ(Core().state->levels[LevelSlot(RtLevel::kServo)]->count, 0);
  c.emergencyCount = 1;
  c.partialEmergencyMask = 0x2;
  c.flags1 = static_cast<uint16_t>(c.flags1 | kRtAxisHandleOpen);
  Finish(&Axis(0), 4);
  EXPECT_NE(c.flags2 & kRtGeneralEmergency, 0);
  EXPECT_EQ(c.partialEmergencyMask, 0u);
  EXPECT_EQ(c.flags1 & 0x2, 0);
  EXPECT_NE(c.flags1 & 0x40, 0);
}

TEST_F(Completion, AServoOffWritesTheEndCauseToTheAxisWord) {
  int16_t word = kUnwritten;
  Axis(1).statusWord = &word;
  Axis(1).errorCode = 4;
  // All bits start set so that the cleared ones show. The masks checked below are bits 7, 8, 9 and
  // 14 of the state flags and bits 8, 11, 12 and 13 of the handshake flags.
  Axis(1).stateFlags = 0xFFFF;
  Axis(1).handshakeFlags = 0xFFFF;
  Finish(&Axis(1), 4);
  // The axis's error code 4 reaches its word as it stands, in place of the -1 that the emergency
  // case above expects.
  EXPECT_EQ(word, 4);
  EXPECT_EQ(Axis(1).stateFlags & 0x4380, 0);
  EXPECT_EQ(Axis(1).handshakeFlags & 0x3900, 0);
}

TEST_F(Completion, AServoOnLinkedToARequestRecordFinishesThroughTheRecord) {
  RtConfigRecord& c = Config();
  // State 1 with two axes open. Each linked axis takes one off openCount, and the one that brings
  // it to 0 clears the state and finishes the servo-on. The configuration's own count stays at 0
  // throughout, so it cannot be what triggers the done word.
  RtRequestRecord request{1, 2};
  int16_t done = kUnwritten;
  c.servoOnCount = 0;
  c.servoOnDoneWord = &done;
  c.systemState = 8;
  Axis(0).requestLink = &request;
  Axis(1).requestLink = &request;
  Finish(&Axis(0), 2);
  EXPECT_EQ(request.openCount, 1);
  EXPECT_EQ(request.state, 1);
  EXPECT_EQ(c.systemState, 8);
  Finish(&Axis(1), 2);
  EXPECT_EQ(request.openCount, 0);
  EXPECT_EQ(request.state, 0);
  EXPECT_EQ(c.systemState, 3);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(c.servoOnCount, 0);
  EXPECT_EQ(Axis(0).requestLink, nullptr);
}

TEST_F(Completion, AServoOnWithHandshakeBit13OnlyWritesItsWord) {
  int16_t word = kUnwritten;
  Config().servoOnCount = 1;
  Axis(0).statusWord = &word;
  // Bit 13 keeps the completion out of the group's bookkeeping: the axis word still gets 0, but
  // the count stays at 1 and no event is raised, although this axis would have been the last.
  Axis(0).handshakeFlags = 1u << 13;
  Finish(&Axis(0), 2);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(Config().servoOnCount, 1);
  EXPECT_EQ(Events(), 0u);
}

TEST_F(Completion, EndCodesAboveFourteenActAsNone) {
  int16_t word = kUnwritten;
  // A count of 1 makes a wrong dispatch visible, since any path that treated code 15 as a start
  // would bring it to 0.
  Config().startCount = 1;
  Axis(0).statusWord = &word;
  Finish(&Axis(0), 15);
  EXPECT_EQ(Config().startCount, 1);
  EXPECT_EQ(word, kUnwritten);
  EXPECT_EQ(Events(), 0u);
  // The record of the last finished context still names the axis by kind and index, but holds end
  // code 0 instead of 15.
  EXPECT_EQ(Core().lastFinished->endCode, 0);
  EXPECT_EQ(Core().lastFinished->kind, 4);
  EXPECT_EQ(Core().lastFinished->index, Axis(0).header.index);

  // A context of a kind that carries no end code (an axis-handle slot) dispatches nothing.
  RtAxisHandleSlot slot{};
  slot.kind = kRtAxisHandleSlotKind;
  RtFinishedHeader header{};
  EXPECT_FALSE(RtReadFinishedHeader(&slot, &header));
  EXPECT_EQ(header.context, nullptr);
}

// ---- hold, reset ---------------------------------------------------------------------------

TEST_F(Completion, TheLastHeldAxisCompletesTheHold) {
  RtConfigRecord& c = Config();
  int16_t word = kUnwritten, waitWord = kUnwritten;
  // X and Z are held. Finishing Y leaves 0b101, X leaves 0b100, and Z leaves 0, which is the only
  // step that signals the hold's word and event.
  c.heldAxesMask = 0b101;
  c.holdStatusWord = &word;
  StartWait(&c.holdWait, &waitWord);
  void* wait = c.holdWait;
  Finish(&Axis(1), 5);  // Y is not held: nothing but its return position
  EXPECT_EQ(Axis(1).returnValid, 1);
  EXPECT_EQ(c.heldAxesMask, 0b101u);
  Finish(&Axis(0), 5);
  EXPECT_EQ(word, kUnwritten);
  Finish(&Axis(2), 5);
  EXPECT_EQ(c.heldAxesMask, 0u);
  EXPECT_NE(c.flags1 & kRtHoldComplete, 0);
  EXPECT_EQ(Events(), kRtEventHoldComplete);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(c.holdStatusWord, nullptr);
  EXPECT_TRUE(Cancelled(wait));
}

TEST_F(Completion, AQuietHoldRaisesNoEvent) {
  RtConfigRecord& c = Config();
  c.heldAxesMask = 0b1;
  c.flags1 = kRtQuietHold;
  Finish(&Axis(0), 5);
  EXPECT_NE(c.flags1 & kRtHoldComplete, 0);
  // The quiet flag is used up by the hold it silenced, so it does not carry over to the next one.
  EXPECT_EQ(c.flags1 & kRtQuietHold, 0);
  EXPECT_EQ(Events(), 0u);
}

class CompletionWithHandle : public Completion {
 protected:
  RtMotionHandle& DefineHandle() {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtHandleDefinition d;
    d.limits[0] = 1000;
    d.limits[1] = d.limits[2] = 100;
    d.overrides[0] = d.overrides[1] = d.overrides[2] = 100;
    RtDefineMotionHandle(Core(), d);
    EXPECT_EQ(d.status, RtHandleStatus::kOk);
    RtMotionHandle* h = RtFindMotionHandle(Core(), d.handle);
    EXPECT_NE(h, nullptr);
    // The option bit is set by hand so that the test of a closing handle can see it being cleared.
    h->optionFlags = static_cast<uint16_t>(h->optionFlags | kRtOptionsGiven);
    return *h;
  }
  // Blocks join the handle in the order of the calls, and the queued count is raised by hand to
  // match. The fourth flag word tells the completion how a block ends: in these tests bit 3 marks
  // a follower, bit 5 closes the handle and bit 14 marks the return move.
  RtMotionBlock& AddBlock(RtMotionHandle& h, int16_t* word, uint16_t fourth = 0) {
    RtMotionBlock* b = RtTakeMotionBlock(Core(), h);
    EXPECT_NE(b, nullptr);
    b->handle = &h;
    b->statusWord = word;
    b->flags[3] = fourth;
    ++h.queuedBlocks;
    return *b;
  }
  uint16_t FreeBlocks() { return Core().motionBlocks.freeCount; }
};

TEST_F(CompletionWithHandle, AWholeMachineResetReleasesEveryHandleWithItsBlocks) {
  RtConfigRecord& c = Config();
  RtMotionHandle& h = DefineHandle();
  // Taken after the handle is defined and before its blocks, so getting this value back means that
  // both blocks were returned.
  const uint16_t freeBefore = FreeBlocks();
  AddBlock(h, nullptr);
  AddBlock(h, nullptr);
  int16_t word = kUnwritten, waitWord = kUnwritten;
  c.stopStatusWord = &word;
  StartWait(&c.stopWait, &waitWord);
  c.systemState = 8;
  c.flags1 = 0x17C;  // bits 2-6 and 8
  // A bare context with no axis or block behind it: the reset works on the whole core and needs
  // only the kind and the end code.
  RtCompletionContext reset{kRtCompletionContextKind, 0, 0, nullptr};
  Finish(&reset, 6);
  EXPECT_EQ(FreeBlocks(), freeBefore);
  EXPECT_EQ(Core().motionHandleUseMask, 0u);
  EXPECT_EQ(c.flags1, 0);
  EXPECT_EQ(c.systemState, 3);
  EXPECT_EQ(Events(), kRtEventResetDone);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(c.stopWait, nullptr);
}

TEST_F(CompletionWithHandle, AGroupResetKeepsTheHandles) {
  RtMotionHandle& h = DefineHandle();
  AddBlock(h, nullptr);
  // A nonzero group mask marks the stop as one of a group. The same end code then clears the mask
  // and still sets system state 3, but the handle and its block stay.
  Config().stopGroupMask = 0x2;
  Finish(Core().timing, 6);  // the machine stop ends on the timing record
  EXPECT_EQ(Config().stopGroupMask, 0u);
  EXPECT_NE(Core().motionHandleUseMask, 0u);
  EXPECT_NE(h.firstBlock, nullptr);
  EXPECT_EQ(Config().systemState, 3);
}

// ---- motion blocks -------------------------------------------------------------------------

TEST_F(CompletionWithHandle, ABlockFreesTheFollowersThatEndWithItInOneDispatch) {
  RtMotionHandle& h = DefineHandle();
  const uint16_t freeBefore = FreeBlocks();
  int16_t w[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
  RtMotionBlock& first = AddBlock(h, &w[0]);
  // The completion walks on from the first block over those with bit 3 and stops at the first one
  // without it. Of four blocks taken, three go back, which leaves the free count one below its
  // start and the fourth block at the head.
  AddBlock(h, &w[1], 1u << 3);
  AddBlock(h, &w[2], 1u << 3);
  RtMotionBlock& fourth = AddBlock(h, &w[3]);  // starts a move of its own
  first.repeatCount = 2;
  h.targetCounter = 3;
  int16_t waitWord = kUnwritten;
  StartWait(&Config().cycleStartWait, &waitWord);
  Finish(&first, 3);
  EXPECT_EQ(w[0], -1);
  EXPECT_EQ(w[1], -1);
  EXPECT_EQ(w[2], -1);
  EXPECT_EQ(w[3], kUnwritten);
  EXPECT_EQ(FreeBlocks(), freeBefore - 1);
  EXPECT_EQ(h.firstBlock, &fourth);
  EXPECT_EQ(Events(), kRtEventBlockDone);
  EXPECT_EQ(h.doneCounter, 3u);
  EXPECT_NE(h.noticeBits & 0x2, 0);
  EXPECT_EQ(Config().cycleStartWait, nullptr);
}

TEST_F(CompletionWithHandle, TheReturnMoveWritesMinusTwoAndMarksTheReturnDone) {
  RtMotionHandle& h = DefineHandle();
  int16_t word = kUnwritten;
  RtMotionBlock& move = AddBlock(h, &word, 1u << 14);
  Config().flags1 = kRtHoldComplete;
  Finish(&move, 3);
  EXPECT_EQ(word, -2);
  // The comparison is for the whole word: hold complete is replaced by return done, not joined by
  // it.
  EXPECT_EQ(Config().flags1, kRtReturnDone);
}

TEST_F(CompletionWithHandle, ABlockWithAnEndOutputSwitchesItAndCountsItsRepeats) {
  RtMotionHandle& h = DefineHandle();
  uint8_t outputs = 0;
  RtMotionBlock& b = AddBlock(h, nullptr);
  b.endOutputPoint = RtBitByteTarget(&outputs);
  // The output is a byte of the test's own, so the switched bit 0x04 can be read directly. A
  // target of 0 is ruled out first, because the checks below rely on a real one.
  ASSERT_NE(b.endOutputPoint, 0u);
  b.endOutputBit = 0x04;
  b.flags[0] = 1u << 5;  // counts nothing when its end-output count is 0
  Finish(&b, 3);
  EXPECT_EQ(outputs, 0x04);
  EXPECT_EQ(Events(), kRtEventBlockDone | kRtEventBlockEndOutput);
  EXPECT_NE(h.noticeBits & 0x10, 0);
  EXPECT_EQ(h.doneCounter, 0u);
}

TEST_F(CompletionWithHandle, AStoppedBlockThatClosesItsHandleEndsTheHandlesWait) {
  RtMotionHandle& h = DefineHandle();
  // The handle owns X and Y only. Their commanded positions are copied to the held ones when the
  // handle closes, while Z's value of 7 must not be.
  h.axisMask = 0b011;
  Axis(0).commandedPosition = 1000;
  Axis(1).commandedPosition = -2000;
  Axis(2).commandedPosition = 7;
  int16_t blockWord = kUnwritten, handleWord = kUnwritten, waitWord = kUnwritten;
  h.endWord = &handleWord;
  StartWait(&h.endWait, &waitWord);
  RtMotionBlock& b = AddBlock(h, &blockWord, 1u << 5);
  Finish(&b, 7);
  EXPECT_EQ(blockWord, -1);
  EXPECT_EQ(handleWord, -1);
  EXPECT_EQ(h.endWord, nullptr);
  EXPECT_EQ(h.endWait, nullptr);
  EXPECT_EQ(h.optionFlags & kRtOptionsGiven, 0);
  EXPECT_NE(h.noticeBits & 0x40, 0);
  EXPECT_EQ(Axis(0).heldCommandPosition, 1000);
  EXPECT_EQ(Axis(1).heldCommandPosition, -2000);
  EXPECT_NE(Axis(2).heldCommandPosition, 7);  // not the handle's
  EXPECT_EQ(Events(), kRtEventBlockStopped);
}

TEST_F(CompletionWithHandle, EndCode13OnlyRaisesItsEvent) {
  RtMotionHandle& h = DefineHandle();
  int16_t word = kUnwritten;
  RtMotionBlock& b = AddBlock(h, &word);
  Finish(&b, 13);
  EXPECT_EQ(b.endCode, 0);
  EXPECT_EQ(word, kUnwritten);
  // The block stays at the head of its handle with its word unwritten, so code 13 does not end it;
  // a later end code still has to.
  EXPECT_EQ(h.firstBlock, &b);
  EXPECT_EQ(Events(), kRtEventBlockMarked);
}

// ---- timed waits, gears, 30- and 48-byte contexts, spindles --------------------------------

TEST_F(Completion, AnExpiredWaitSignalsAndGoesBackToItsList) {
  const uint16_t freeBefore = Core().timedWaits.freeCount;
  int16_t word = kUnwritten;
  void* field = nullptr;
  StartWait(&field, &word);
  ASSERT_EQ(Core().timedWaits.freeCount, freeBefore - 1);
  Finish(field, 9);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(Core().timedWaits.freeCount, freeBefore);
  EXPECT_EQ(Events(), kRtEventTimedWaitExpired);

  // A cancelled wait that ends goes back the same way, with no word and no event.
  Config().motionEventFlag->store(0);
  StartWait(&field, &word);
  // Reset after the start and before the cancel, so that a write by either the cancel or the
  // completion would be caught.
  word = kUnwritten;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtCancelTimedWait(Core(), field);
  }
  Finish(field, 9);
  EXPECT_EQ(word, kUnwritten);
  EXPECT_EQ(Core().timedWaits.freeCount, freeBefore);
  EXPECT_EQ(Events(), 0u);
}

TEST_F(Completion, AnEndedGantryGearFreesItsAxesAndGoesBack) {
  const uint16_t freeBefore = Core().gears.freeCount;
  int16_t word = kUnwritten;
  RtGearRecord* gear = GearOverAxisOne(&word, kRtGearStateRelease);
  ASSERT_NE(gear, nullptr);
  gear->flagWord = 0x4;  // gantry
  Axis(0).stateFlags = 1u << 11;
  // Bits 10, 11 and 12 are set, 0x1C00. Ending the gear clears 11 and 12 and leaves 0x400.
  Axis(1).stateFlags = (1u << 11) | (1u << 12) | (1u << 10);
  Axis(1).gantryOffset = 12.5f;
  Finish(gear, 10);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(Events(), kRtEventGearEnded);
  EXPECT_EQ(Axis(0).stateFlags & (1u << 11), 0);
  EXPECT_EQ(Axis(1).stateFlags, 1u << 10);  // bit 10 only with flag bit 14
  EXPECT_EQ(Axis(1).gantryOffset, 0.0f);
  EXPECT_EQ(Core().gears.freeCount, freeBefore);
}

TEST_F(Completion, AGearThatStillCouplesAnswersItsCommandAndStays) {
  const uint16_t freeBefore = Core().gears.freeCount;
  int16_t word = kUnwritten;
  RtGearRecord* gear = GearOverAxisOne(&word, 0);
  ASSERT_NE(gear, nullptr);
  gear->endCode = 10;
  // The master's link is set so that both halves can be checked: it survives while the gear still
  // couples, and is cleared when the record goes back to its pool, where it could be taken for
  // another gear.
  Axis(0).gear = gear;
  Axis(1).stateFlags = (1u << 11) | (1u << 12);
  Finish(gear, 10);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(Events(), kRtEventGearEnded);
  EXPECT_EQ(gear->statusWord, nullptr);
  EXPECT_EQ(gear->endCode, 10) << "ready for its release";
  EXPECT_EQ(Axis(1).stateFlags, (1u << 11) | (1u << 12));
  EXPECT_EQ(Axis(0).gear, gear);
  EXPECT_EQ(Core().gears.freeCount, freeBefore - 1);
  // Released, it ends, and the master keeps no link to the record.
  gear->state = kRtGearStateRelease;
  Finish(gear, 10);
  EXPECT_EQ(Core().gears.freeCount, freeBefore);
  EXPECT_EQ(Axis(0).gear, nullptr);
}

TEST_F(Completion, AQuietGearRaisesNoEventAndAMasterOfAnotherGearKeepsItsFlag) {
  RtGearRecord* other = RtTakeGear(Core());
  RtGearRecord* gear = RtTakeGear(Core());
  ASSERT_NE(gear, nullptr);
  other->masterAxis = &Axis(1);  // Y also masters Z
  other->slaveAxis = &Axis(2);
  gear->masterAxis = &Axis(0);
  gear->slaveAxis = &Axis(1);
  gear->state = kRtGearStateRelease;
  // 0x8 silences the event and 0x4000 lets bit 10 of the slave be cleared too. Y therefore goes
  // from 0x1C00 to 0x800: bit 11 stays because Y is still the master of the other gear.
  gear->flagWord = 0x8 | 0x4000;
  Axis(1).stateFlags = (1u << 11) | (1u << 12) | (1u << 10);
  Finish(gear, 10);
  EXPECT_EQ(Events(), 0u);
  EXPECT_EQ(Axis(1).stateFlags, 1u << 11);
  EXPECT_EQ(gear->flagWord & 0x8, 0);
}

TEST_F(Completion, AThirtyByteContextSetsItsOutputBitsAndGoesBack) {
  const uint16_t freeBefore = Core().coordination.freeCount;
  uint8_t output = 0x01;
  int16_t word = kUnwritten;
  struct Case {
    uint16_t flagWord;
    uint32_t event;
    int16_t word;
  };
  // Flag 0x2 suppresses the word and the event but not the output or the return to the pool. The
  // mask is ORed in, 0x01 with 0x30 giving 0x31, so bits of others in that byte survive.
  for (const Case& k : {Case{0, kRtEventCoordinationEnded, -1}, Case{0x2, 0, kUnwritten}}) {
    word = kUnwritten;
    Config().motionEventFlag->store(0);
    RtCoordinationRecord* r = RtTakeCoordinationRecord(Core());
    ASSERT_NE(r, nullptr);
    r->outputByte = &output;
    r->outputMask = 0x30;
    r->statusWord = &word;
    r->flagWord = k.flagWord;
    Finish(r, 11);
    EXPECT_EQ(output, 0x31);
    EXPECT_EQ(word, k.word) << k.flagWord;
    EXPECT_EQ(Events(), k.event) << k.flagWord;
    EXPECT_EQ(r->flagWord, 0);
    EXPECT_EQ(Core().coordination.freeCount, freeBefore);
  }
}

TEST_F(Completion, AFortyEightByteContextEndsItsSlotsAttachment) {
  RtHoldRequest* r = RtTakeHoldRequest(Core());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, kRtHoldRequestKind);
  RtAxisHandleSlot slot{};
  slot.handleFlags = kRtHandleAttached | kRtHandleMotionStarted;
  slot.coordination = r;
  int16_t word = kUnwritten, waitWord = kUnwritten;
  // Slot and request point at each other, and the completion must undo the slot's side; otherwise
  // the slot would keep pointing at a request that has ended. Of the slot's flags only the
  // attached bit goes.
  r->coordination = &slot;
  r->statusWord = &word;
  StartWait(&r->timedWait, &waitWord);
  void* wait = r->timedWait;
  Finish(r, 14);
  EXPECT_EQ(slot.handleFlags, kRtHandleMotionStarted);
  EXPECT_EQ(slot.coordination, nullptr);
  EXPECT_TRUE(Cancelled(wait));
  EXPECT_EQ(word, -1);
  EXPECT_EQ(r->statusWord, nullptr);
  EXPECT_EQ(Events(), kRtEventHoldRequestEnded);

  // A quiet one ends silently.
  Config().motionEventFlag->store(0);
  word = kUnwritten;
  r->statusWord = &word;
  r->flagWord = kRtHoldRequestQuiet;
  Finish(r, 14);
  EXPECT_EQ(word, kUnwritten);
  EXPECT_EQ(r->flagWord, 0);
  EXPECT_EQ(Events(), 0u);
  // The completion leaves the record with its holder: the test finishes the same one twice and has
  // to give it back itself.
  RtGiveBackHoldRequest(Core(), r);
}

TEST_F(Completion, TheLastSpindleOfASpindleStopEndsTheStop) {
  RtSpindle* s = RtSpindleByIndex(Core(), 1);
  ASSERT_NE(s, nullptr) << "the core has no spindle record";
  s->kind = 10;  // as the spindle definition names it
  s->index = 1;
  RtConfigRecord& c = Config();
  int16_t word = kUnwritten, done = kUnwritten;
  s->statusWord = &word;
  s->targetSpeed = 0.0f;
  s->stateFlags = kRtSpindleRamping | kRtSpindleStarted | kRtSpindleCommandPending;
  // Spindle indexes count from 1, so spindle 1 is bit 0 and its end turns 0b11 into 0b10. The
  // other running spindle does not delay the end of the stop, which goes by the stopped-spindle
  // count of 1.
  c.runningSpindleMask = 0b11;
  c.flags1 = kRtSpindlesStopping;
  c.stoppedSpindles = 1;
  c.spindleStopWord = &done;
  Finish(s, 12);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(s->stateFlags, 0);
  EXPECT_EQ(c.runningSpindleMask, 0b10u);
  EXPECT_EQ(c.flags1 & kRtSpindlesStopping, 0);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(Events(), kRtEventSpindleStopDone);  // no ramp event while stopping
}

// ---- level 18 within the tick --------------------------------------------------------------

TEST_F(Completion, Level18CompletesWhatALevelPostedInTheSameTick) {
  int16_t done = kUnwritten;
  Config().startCount = 1;
  Config().startDoneWord = &done;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The end code is stored before the axis is posted, both under one lock, so level 18 cannot
    // meet the axis without its code.
    Axis(2).endCode = 1;
    RtPostTaskInsert(*Core().state, RtLevel::kCompletion, &Axis(2));
  }
  ticks_.TickN(1);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(Axis(2).endCode, 0);
  ticks_.TickN(1);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kCompletion)]->count, 0);
}

}  // namespace

namespace {

TEST_F(CompletionWithHandle, AHomingBlockStoppedByItsSwitchBecomesTheReleaseMove) {
  RtMotionHandle& h = DefineHandle();
  int16_t word = kUnwritten;
  RtMotionBlock& b = AddBlock(h, &word, 0xFFFF);
  RtBlockAxisChunk* chunk = RtTakeAxisChunk(Core(), b);
  ASSERT_NE(chunk, nullptr);
  chunk->used = 1;
  chunk->entries[0] = RtBlockAxisEntry{};
  chunk->entries[0].target = -90000;
  chunk->entries[0].cosine = -1.0;
  chunk->entries[0].axis = &Axis(0);
  // The release runs from where the search stopped, against its direction. The cosine turns from
  // -1 to 1, the length is the micro-switch distance 250, and the target becomes -4000 + 250 =
  // -3750. The speed drops from 20 to the marker speed 3.
  Axis(0).commandedPosition = -4000;
  Axis(0).homingRelease[0] = 250.0f;   // micro-switch
  Axis(0).homingRelease[1] = 1500.0f;  // marker
  Axis(0).markerSpeed = 3.0f;
  b.speed = 20.0f;
  b.flags[0] = 0x10 | kRtBlockProfileValid | kRtBlockPlanned;
  b.flags[1] = 0xFFF6;  // bit 3 clear: the release has not run
  // Words preset to ones make the exact results tell which bits are cleared; the fourth, also
  // 0xFFFF from AddBlock, must come out as 0x140.
  b.flags[2] = 0xFFFF;
  b.flags[4] = 0;
  b.flags[5] = 0xFFFF;
  h.optionFlags = static_cast<uint16_t>(h.optionFlags | 0x10);
  h.startedBlocks = 4;
  const uint16_t freeBefore = FreeBlocks();
  Finish(&b, 7);
  EXPECT_EQ(FreeBlocks(), freeBefore) << "not freed";
  EXPECT_EQ(word, kUnwritten);
  EXPECT_EQ(Events(), 0u);
  EXPECT_EQ(b.flags[0], 0x410);
  EXPECT_EQ(b.flags[1], 0);
  EXPECT_EQ(b.flags[2], 0);
  EXPECT_EQ(b.flags[3], 0x140);
  EXPECT_EQ(b.flags[5], 0x0E0F);
  EXPECT_EQ(b.taskLevel, LevelNumber(RtLevel::kHoming));
  EXPECT_EQ(b.plannedLength, 250.0);
  EXPECT_EQ(b.speed, 3.0f);
  EXPECT_EQ(chunk->entries[0].cosine, 1.0);
  EXPECT_EQ(chunk->entries[0].target, -3750);
  EXPECT_EQ(h.optionFlags & 0x10, 0);
  EXPECT_EQ(h.startedBlocks, 0);

  // A search whose own second flag bit 3 (the speed plan's) is set turns as well.
  b.flags[0] = 0x10;
  b.flags[1] = 0x8;
  b.flags[3] = 0;
  // Bit 3 is set this time, yet the block turns again because it is back on the condition level.
  // It is the task level that tells a search from a release move.
  b.taskLevel = LevelNumber(RtLevel::kCondition);
  Finish(&b, 7);
  EXPECT_EQ(word, kUnwritten);
  EXPECT_EQ(b.taskLevel, LevelNumber(RtLevel::kHoming));
  // Stopped while the hold has every axis at rest (the configuration's second flag word
  // bit 3), a search ends; so does a stopped release move.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    int16_t w = kUnwritten;
    RtMotionBlock& other = AddBlock(h, &w, 0xFFFF);
    RtBlockAxisChunk* c = RtTakeAxisChunk(Core(), other);
    ASSERT_NE(c, nullptr);
    c->used = 1;
    c->entries[0] = RtBlockAxisEntry{};
    c->entries[0].cosine = 1.0;
    c->entries[0].axis = &Axis(0);
    other.flags[0] = 0x10;
    other.flags[3] = 0;
    // Level 10 makes the block a search, which ends here only because the hold flag is set; level
    // 6 makes it a release move, which ends without that flag.
    other.taskLevel = held ? 10 : 6;
    if (held) Core().config->flags2 |= kRtHoldAllAtRest;
    const uint16_t free = FreeBlocks();
    Finish(&other, 7);
    // Cleared in both passes, so that the second one shows the release move ending without the
    // hold flag.
    Core().config->flags2 &= static_cast<uint16_t>(~kRtHoldAllAtRest);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(FreeBlocks(), free + 1);
    // Although the end code is 7, a homing block that ends here raises the block-done event, not
    // the block-stopped event of an ordinary stopped block.
    EXPECT_EQ(Events(), kRtEventBlockDone);
  }
  EXPECT_EQ(FreeBlocks(), freeBefore);
}

}  // namespace

namespace {

TEST_F(Completion, AnEndedServoRequestPutsTheServoOutputAsTheStateFlagsSay) {
  struct Case {
    uint16_t stateFlags;
    bool outputOn;
    bool servoOnKept;
  };
  // Bit 7 decides first. When it is clear the output goes on and bit 3 stays. When it is set bit 3
  // is dropped, and bit 6 decides the output: on if set, off if clear.
  const Case cases[] = {
      {1u << 3, true, true},  // bit 7 clear: back on
      {(1u << 3) | (1u << 7) | (1u << 6), true, false},
      {(1u << 3) | (1u << 7), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stateFlags);
    uint8_t outputs = 0;
    RtAxis& a = Axis(0);
    // The switch points at a byte that lives for one pass only, so it is set anew for each case.
    a.servoSwitch = RtSwitch{RtBitByteTarget(&outputs), 0x01, 1};
    a.stateFlags = k.stateFlags;
    a.handshakeFlags = 1u << 11;
    Finish(&a, 8);
    EXPECT_EQ(outputs, k.outputOn ? 0x01 : 0x00);
    // Handshake bit 8 follows the output, and bit 11, set before the call, is cleared in every
    // case.
    EXPECT_EQ((a.handshakeFlags >> 8) & 1, k.outputOn ? 1 : 0);
    EXPECT_EQ((a.stateFlags >> 3) & 1, k.servoOnKept ? 1 : 0);
    EXPECT_EQ(a.handshakeFlags & (1u << 11), 0);
  }
}

TEST_F(Completion, AnEndedServoRequestSignalsItsWordUnlessThePhasingFailed) {
  int16_t waitWord = kUnwritten;
  // Cause 34 leaves everything pending: both words unwritten, the request word and the wait still
  // linked, no event. It runs second because its wait stays live in the axis's field.
  for (uint8_t cause : {uint8_t{0}, uint8_t{34}}) {
    SCOPED_TRACE(int{cause});
    Config().motionEventFlag->store(0);
    int16_t axisWord = kUnwritten, requestWord = kUnwritten;
    RtAxis& a = Axis(1);
    a.statusWord = &axisWord;
    a.requestWord = &requestWord;
    a.handshakeFlags = 1u << 1;  // the enable had been reported
    a.errorCode = cause;
    StartWait(&a.pendingWait, &waitWord);
    Finish(&a, 8);
    // 0x8000 in a signed 16-bit word reads as -32768, so the axis word differs from the -1 given
    // to the request word.
    EXPECT_EQ(axisWord, cause == 34 ? kUnwritten : static_cast<int16_t>(0x8000));
    EXPECT_EQ(requestWord, cause == 34 ? kUnwritten : -1);
    EXPECT_EQ(a.requestWord == nullptr, cause != 34);
    EXPECT_EQ(Events(), cause == 34 ? 0u : kRtEventServoRequestEnded);
    EXPECT_EQ(a.pendingWait == nullptr, cause != 34);
  }
}

}  // namespace
