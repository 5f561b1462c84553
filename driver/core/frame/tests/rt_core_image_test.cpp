/*
 * Creates real cores from hand-filled creation records and inspects the memory image that results:
 * counts, free chains, spare room, reported size and whether the image lies in the static area or
 * in pool. Each test writes fields at byte offsets into a CreateRecord, which ReadCreateParams
 * decodes before the fixture's Create passes it to RtCreateCore. The result is then read through
 * RtCoreRoot, the single global root, so a creation replaces the core before it. The fixture
 * compares the pool block count before and after each test to show that no image stays allocated.
 */
#include "driver/core/frame/rt_core_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "driver/core_services.h"
#include "driver/driver_utilities.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/pool.h"

namespace {

using driver_testing::KernelScope;

// A -11 record of the given length, every count 0 unless set.
class CreateRecord {
 public:
  explicit CreateRecord(uint32_t length = 159) : bytes_(length, 0) {
    Set<uint32_t>(16, 1);  // not a size query
  }
  // The type of the value decides how many bytes are written, which is why callers spell out the
  // template argument. Offsets such as 151 are unaligned, so the bytes are copied with memcpy. The
  // caller keeps offset plus size within the record's length.
  template <typename T>
  CreateRecord& Set(uint32_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  RtCreateParams Params() const {
    RtCreateParams p;
    // The length goes along with the bytes because it decides which trailing fields are read and
    // which keep their defaults.
    EXPECT_TRUE(ReadCreateParams(bytes_.data(), static_cast<uint32_t>(bytes_.size()), &p));
    return p;
  }

 private:
  std::vector<uint8_t> bytes_;
};

constexpr uint32_t kDefaultImageBytes = 267633;  // summed by hand in the sizing tests

class RtCoreImage : public ::testing::Test {
 protected:
  // The baseline is taken before a test creates anything, so blocks already in use under the tag
  // do not count against it.
  void SetUp() override { poolBlocksBefore_ = Blocks(); }
  void TearDown() override {
    // The core goes first, because a pool image is released here and would otherwise still be in
    // the count compared below.
    RtDestroyCore();
    if (wdm::ProcessorInterruptsDisabled()) EnableInterrupts();
    EXPECT_EQ(Blocks(), poolBlocksBefore_) << "a pool image outlived its core";
  }
  static size_t Blocks() { return wdm::PoolUsageOfTag(kDriverPoolTag).blocks; }

  // Creates with a given TSC rate unless the record measures; counts calibration waits.
  RtCreateResult Create(const CreateRecord& record) {
    // The callback replaces the real delay of a TSC calibration. It moves the fake clock on by 2
    // ms, so that time passes between the readings, and waits_ shows whether creation measured at
    // all.
    return RtCreateCore(record.Params(), [this] {
      ++waits_;
      kernel_.Clock().AdvanceMs(2);
    });
  }

  KernelScope kernel_;
  int waits_ = 0;
  size_t poolBlocksBefore_ = 0;
};

// Every record of the image and the whole spare area can be written (ASan checks bounds).
void TouchEverything(RtCoreDescriptor& d) {
  // Position records take 395 bytes each, the same size the image sum uses. The fill wipes out the
  // contents of the core, so tests call this only after their last look at them; replacing or
  // destroying the core may still follow.
  std::memset(d.positions.data, 0x5A, d.positions.count * 395);
  std::memset(d.kinematicGroups, 0x5A, kRtGroupCount * sizeof(RtKinematicGroup));
  std::memset(d.correction.begin, 0x5A, d.correction.end - d.correction.begin);
  if (d.spare.bytes > 0) std::memset(d.spare.data, 0x5A, d.spare.bytes);
}

TEST_F(RtCoreImage, EveryCountZeroBuildsTheDefaultCore) {
  CreateRecord record;
  record.Set<double>(151, 2400.0);
  const RtCreateResult r = Create(record);
  ASSERT_EQ(r.status, RtCreateStatus::kOk);
  EXPECT_EQ(r.imageBytes, kDefaultImageBytes);
  RtCoreDescriptor* d = RtCoreRoot();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->counts.axes, 64u);
  EXPECT_EQ(d->motionBlocks.total, 128);
  EXPECT_EQ(d->motionBlocks.freeCount, 128);
  EXPECT_EQ(d->gears.freeCount, 64);
  EXPECT_EQ(d->timers.capacity, 16);
  EXPECT_EQ(d->timers.period, 0u) << "a full record's period 0 stands";
  // Each of the 64 axes gets 20 entries of 16 bytes plus 26 bytes, 346 together, which makes 22144
  // bytes.
  EXPECT_EQ(d->correction.end - d->correction.begin, (20 * 16 + 26) * 64);
  // The spare area is what the static area has left, less 4 bytes: 300000 - 267633 - 4 = 32363.
  EXPECT_EQ(d->spare.bytes, 300000u - kDefaultImageBytes - 4);
  EXPECT_EQ(d->timing->header.kind, 1);
  EXPECT_FLOAT_EQ(d->timing->periodMs, 10.0f);
  EXPECT_EQ(d->config->aliveBitMask, 0xFF);
  EXPECT_EQ(d->config->runningValue, 0x1A);
  EXPECT_DOUBLE_EQ(d->config->resolution.countsPerUnit, 100000000.0);
  EXPECT_EQ(d->state->flags & kRtRun, kRtRun);
  // The record gives the rate in MHz and the state block keeps ticks per second: 2400.0 becomes 2
  // 400 000 000, which still fits 32 unsigned bits.
  EXPECT_EQ(d->state->tscTicksPerSecond, 2'400'000'000u);
  EXPECT_EQ(waits_, 0) << "a given TSC rate needs no calibration";
  TouchEverything(*d);
}

TEST_F(RtCoreImage, FreeListsAreChainedInAddressOrderWithKindAndIndex) {
  ASSERT_EQ(Create(CreateRecord{}).status, RtCreateStatus::kOk);
  RtCoreDescriptor& d = *RtCoreRoot();
  const RtRecordList<RtGearRecord>& gears = d.gears;
  EXPECT_EQ(gears.firstFree, &gears.records[0]);
  EXPECT_EQ(gears.lastFree, &gears.records[63]);
  EXPECT_EQ(gears.firstActive, nullptr);
  // Indexes count from 1, so record i carries i + 1, and the null links at both ends close the
  // chain. The other tables are only sampled at one record each, mostly the last, where a wrong
  // count or stride would show.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(gears.records[i].header.kind, 6);
    EXPECT_EQ(gears.records[i].header.index, i + 1);
    EXPECT_EQ(gears.records[i].next, i < 63 ? &gears.records[i + 1] : nullptr);
    EXPECT_EQ(gears.records[i].previous, i > 0 ? &gears.records[i - 1] : nullptr);
  }
  EXPECT_EQ(d.motionBlocks.records[127].header.kind, 3);
  EXPECT_EQ(d.timedWaits.records[0].header.kind, 5);
  EXPECT_EQ(d.coordination.records[63].header.index, 64);
  EXPECT_EQ(d.coordination.records[63].endCode, 11);
  EXPECT_EQ(d.axes[63].header.index, 64);
  EXPECT_EQ(d.axisChunks.records[127].previous, &d.axisChunks.records[126]);
}

TEST_F(RtCoreImage, SizeQueryAnswersTheSizeAndLeavesARunningCoreAlone) {
  CreateRecord record;
  record.Set<double>(151, 1000.0);
  ASSERT_EQ(Create(record).status, RtCreateStatus::kOk);
  RtCoreDescriptor* running = RtCoreRoot();
  // A mark in the live state block, which shows below that the query did not rebuild the core.
  running->state->cycleCount = 77;

  CreateRecord query;
  // A zero word at offset 16 turns the record into a size query. With 8 axes instead of 64, the
  // position records shrink too, since their default follows the axis count, while motion handles
  // and spindles keep their own 64. Each axis saves 809 + 12 + 395 + 320 + 26 = 1562 bytes, so 56
  // fewer save 87472 and the answer is 180161.
  query.Set<uint32_t>(16, 0).Set<int32_t>(32, 8);  // another shape, size 0
  const RtCreateResult r = Create(query);
  EXPECT_EQ(r.status, RtCreateStatus::kOk);
  // 56 axes fewer: their records, names, position records and correction room.
  EXPECT_EQ(r.imageBytes, kDefaultImageBytes - 56 * (809 + 12 + 395 + 20 * 16 + 26));
  EXPECT_EQ(RtCoreRoot(), running);
  EXPECT_EQ(running->state->cycleCount, 77u);
  EXPECT_EQ(running->counts.axes, 64u);
}

// Grows the image to exactly `target` wire bytes with analog (9) and digital (8) inputs.
CreateRecord RecordOfSize(uint32_t target, uint32_t memoryMode = 0) {
  // The target must not lie below the default size, or the unsigned difference wraps.
  uint32_t delta = target - kDefaultImageBytes;
  // Nine leaves remainder 1 when divided by 8, so 0 to 7 extra analog inputs reach each remainder
  // and digital inputs fill the rest. For 300000 the difference is 32367: 7 analog inputs take 63
  // bytes and 4038 digital ones the other 32304. For 300001 it is 32368, which is 4046 digital
  // inputs and no analog one.
  for (uint32_t analog = 0; analog < 8; ++analog) {
    if (delta >= analog * 9 && (delta - analog * 9) % 8 == 0) {
      CreateRecord r;
      r.Set<uint32_t>(12, memoryMode).Set<double>(151, 1000.0);
      // The default image already holds 1 analog and 128 digital inputs, so the extra ones are
      // added to those counts.
      r.Set<int32_t>(80, static_cast<int32_t>(1 + analog));
      r.Set<int32_t>(68, static_cast<int32_t>(128 + (delta - analog * 9) / 8));
      return r;
    }
  }
  ADD_FAILURE() << "no combination";
  return CreateRecord{};
}

TEST_F(RtCoreImage, StaticAreaTakesImagesUpTo300000Bytes) {
  const RtCreateResult over = Create(RecordOfSize(300001));
  EXPECT_EQ(over.status, RtCreateStatus::kFailed);
  EXPECT_EQ(RtCoreRoot(), nullptr);

  const RtCreateResult fits = Create(RecordOfSize(300000));
  ASSERT_EQ(fits.status, RtCreateStatus::kOk);
  EXPECT_EQ(fits.imageBytes, 300000u);
  ASSERT_NE(RtCoreRoot(), nullptr);
  // With nothing left over, the 4 bytes taken off the spare area elsewhere must not push the size
  // below zero.
  EXPECT_EQ(RtCoreRoot()->spare.bytes, 0u);
  EXPECT_EQ(Blocks(), poolBlocksBefore_) << "the static area needs no pool";
  TouchEverything(*RtCoreRoot());
}

TEST_F(RtCoreImage, PoolImageIsOneBlockWithItsSurplusAndIsFreedAtTeardown) {
  CreateRecord record = RecordOfSize(300001, 1);
  // The factor 1000 is the number of cycles in a second, 1 000 000 / 1000 us, and not the period
  // itself; the two only happen to be equal at 1 ms.
  record.Set<int32_t>(20, 1000);  // 1 ms: surplus 120 x 1000 + 1000
  const RtCreateResult r = Create(record);
  ASSERT_EQ(r.status, RtCreateStatus::kOk);
  EXPECT_EQ(r.imageBytes, 300001u + 121000u);
  EXPECT_EQ(Blocks(), poolBlocksBefore_ + 1);
  ASSERT_NE(RtCoreRoot(), nullptr);
  EXPECT_EQ(RtCoreRoot()->spare.bytes, 121000u - 4);
  TouchEverything(*RtCoreRoot());

  // A new core replaces the old one and frees its block first.
  ASSERT_EQ(Create(CreateRecord{}).status, RtCreateStatus::kOk);
  // The replacement is a default core in the static area, so the count falls back to the baseline
  // instead of staying one above it.
  EXPECT_EQ(Blocks(), poolBlocksBefore_);
  RtDestroyCore();
  EXPECT_EQ(RtCoreRoot(), nullptr);
  // Creation, replacement and teardown must each leave the processor's interrupts enabled when
  // they return.
  EXPECT_FALSE(wdm::ProcessorInterruptsDisabled());
}

TEST_F(RtCoreImage, RecordLengthDecidesTheTrailingFields) {
  struct Case {
    uint32_t length;
    uint8_t timers;
    uint32_t period;
    int waits;  // a calibration ran
  } cases[] = {{119, 16, 1, 1}, {127, 20, 3, 1}, {159, 20, 3, 0}};
  // The three lengths end after different fields: 119 has no trailing field, 127 holds the timer
  // count and period, and 159 adds the time limits and the TSC rate. A period of -3 is stored as
  // 3.
  for (const Case& k : cases) {
    CreateRecord record(k.length);
    if (k.length >= 127) record.Set<int32_t>(119, 20).Set<int32_t>(123, -3);
    if (k.length >= 135) record.Set<double>(127, 1.0).Set<double>(151, 2400.0);
    // The counter runs on over the whole test, so it is cleared for each case.
    waits_ = 0;
    // The clock runs at a rate other than the record's 2400 MHz, so the stored value tells whether
    // it was measured or given.
    kernel_.Clock().SetTscRate(1'800'000'000);
    ASSERT_EQ(Create(record).status, RtCreateStatus::kOk) << k.length;
    const RtCoreDescriptor& d = *RtCoreRoot();
    EXPECT_EQ(d.timers.capacity, k.timers) << k.length;
    EXPECT_EQ(d.timers.period, k.period) << k.length;
    EXPECT_EQ(waits_, k.waits) << k.length;
    EXPECT_EQ(d.state->tscTicksPerSecond, k.waits ? 1'800'000'000u : 2'400'000'000u);
    // A limit of 1.0 s at the default 10 ms period is 100 cycles.
    EXPECT_EQ(d.config->timeLimit1Cycles, k.length >= 135 ? 100 : 0) << k.length;
    EXPECT_EQ(d.config->timeLimit2Cycles, 0u);
  }
}

TEST_F(RtCoreImage, BadParametersCreateNoCore) {
  // A working core is created first, so that the null root below can only come from the failed
  // creation.
  ASSERT_EQ(Create(CreateRecord{}).status, RtCreateStatus::kOk);
  CreateRecord axes65;
  axes65.Set<int32_t>(32, 65);
  EXPECT_EQ(Create(axes65).status, RtCreateStatus::kFailed);
  EXPECT_EQ(RtCoreRoot(), nullptr) << "a creation replaces the core, also when it fails";

  CreateRecord nan;
  nan.Set<double>(104, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Create(nan).status, RtCreateStatus::kFailed);

  CreateRecord tooLarge;
  tooLarge.Set<int32_t>(36, 32767);  // 32767 position records: far beyond the static area
  EXPECT_EQ(Create(tooLarge).status, RtCreateStatus::kFailed);
  EXPECT_EQ(RtCoreRoot(), nullptr);
}

TEST_F(RtCoreImage, PostsGoThroughTheRootAndAreDroppedWithoutACore) {
  int context = 0;
  RtPostTaskInsert(RtLevel::kFeedback, &context);  // no core: nothing to reach, nothing happens
  ASSERT_EQ(Create(CreateRecord{}).status, RtCreateStatus::kOk);
  RtStateBlock& state = *RtCoreRoot()->state;
  RtPostTaskInsert(RtLevel::kFeedback, &context);
  RtPostTaskRemove(RtLevel::kCorrection, &context);
  EXPECT_EQ(state.insertionQueue.count, 1);
  EXPECT_EQ(state.insertionQueue.entries[0].context, &context);
  // A post does two things: it fills the queue and raises the count of the insertion level, not of
  // the feedback level named in the call. Removal works the same way with its own queue and level.
  EXPECT_EQ(state.levels[LevelSlot(RtLevel::kInsertion)]->count, 1);
  EXPECT_EQ(state.removalQueue.count, 1);
  EXPECT_EQ(state.levels[LevelSlot(RtLevel::kRemoval)]->count, 1);
}

}  // namespace
