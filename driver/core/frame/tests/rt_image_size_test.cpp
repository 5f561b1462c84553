/*
 * Checks the arithmetic that comes before a core is built, without creating one. A raw record is
 * decoded according to its length, its counts are resolved to defaults or refused, the table sizes
 * are summed, and the image is placed in the static area or in pool. SizeOf runs these steps in
 * that order and stops when the counts are refused. Expected sizes come from a sum written out by
 * hand, so a change in a table's layout shows up as a difference in bytes.
 */
#include "driver/core/frame/rt_image_size.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "driver/core/frame/rt_create_params.h"

namespace {

// A -11 record of the given length, every count 0 unless set.
class CreateRecord {
 public:
  explicit CreateRecord(uint32_t length = 159) : bytes_(length, 0) {}
  // Copies the value byte by byte because many fields are unaligned, such as the doubles at 127
  // and 151. The value's type sets the width, and the field must end within the record.
  template <typename T>
  CreateRecord& Set(uint32_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// When the counts are refused, needed stays 0 and the placement is empty. When only the placement
// fails, needed still holds the computed size.
struct Sized {
  RtCreateStatus status;
  uint64_t needed;
  RtPlacement placement;
};

Sized SizeOf(const CreateRecord& record) {
  RtCreateParams params;
  EXPECT_TRUE(ReadCreateParams(record.data(), record.size(), &params));
  RtCoreCounts counts{};
  Sized out{ResolveCoreCounts(params, &counts), 0, {}};
  // Refused counts must not reach the size sum, so the result goes back as it is.
  if (out.status != RtCreateStatus::kOk) return out;
  out.needed = RtNeededImageSize(counts);
  out.status = RtPlaceImage(params, counts, out.needed, &out.placement);
  return out;
}

// The default image, table by table (wire sizes), summed by hand.
constexpr uint64_t kDefaultImageBytes =
    (112 + 625 + 34)                                          // pointer row, configuration, timing
    + (9 + 64 * 148)                                          // motion handles
    + (35 + 64 * 809)                                         // axes
    + (2 + 64 * 12)                                           // axis names
    + (12 + 128 * 279) + (12 + 128 * 177) + (12 + 128 * 120)  // blocks, chunks, extras
    + 14                                                      // last-finished block
    + (20 + 64 * 28) + (20 + 64 * 97) + (20 + 64 * 30)        // waits, gears, coordination
    + (532 + 109 + 256 * 8)                                   // digital I/O
    + (20 + 12 + 2 * 9)                                       // analog I/O
    + (2 + 64 * 12) + (19 + 64 * 140)                         // spindle names, spindles
    + (12 + 16 * 35)                                          // timers
    + 38126 + 26                                              // state block, scratch
    + 64 * 395 + 1154                                         // position records, board ports
    + (8 + (20 * 16 + 26) * 64)                               // correction area
    + (2 + 500) + (2 + 3136) + (2 + 768) + (2 + 16832);
// Holds the table-by-table sum to its total at compile time, so an edit to one term cannot quietly
// move the expected size.
static_assert(kDefaultImageBytes == 267633);

TEST(RtImageSize, EveryCountZeroGivesTheDefaultCountsAndSize) {
  RtCreateParams params;
  CreateRecord record;
  ASSERT_TRUE(ReadCreateParams(record.data(), record.size(), &params));
  RtCoreCounts c{};
  ASSERT_EQ(ResolveCoreCounts(params, &c), RtCreateStatus::kOk);
  EXPECT_EQ(c.motionHandles, 64u);
  EXPECT_EQ(c.axes, 64u);
  // Position records have a default that follows the number of axes, 64 here.
  EXPECT_EQ(c.positionRecords, 64u);
  EXPECT_EQ(c.motionBlocks, 128u);
  EXPECT_EQ(c.digitalModules, 1u);
  EXPECT_EQ(c.digitalInputs, 128u);
  EXPECT_EQ(c.analogOutputs, 1u);
  EXPECT_EQ(c.spindles, 64u);
  EXPECT_EQ(c.correctionEntries, 20u);
  EXPECT_EQ(c.softwareTimers, 16u);
  EXPECT_EQ(c.subCycles, 1);
  // A period of 0 in the record is resolved to 10 ms.
  EXPECT_EQ(c.periodUs, 10000);
  EXPECT_EQ(RtNeededImageSize(c), kDefaultImageBytes);
}

TEST(RtImageSize, ShortRecordKeepsTrailingDefaults) {
  // 119 bytes: no trailing field; 126 bytes: the timer count but not the whole period.
  struct Case {
    uint32_t length;
    int32_t timers, period;
  } cases[] = {{119, 16, 1}, {122, 16, 1}, {126, 9, 1}, {127, 9, 7}};
  // A trailing field counts only if all its bytes are present. The timer count occupies 119 to 122
  // and the period 123 to 126, so length 122 keeps both defaults, 126 takes the count of 9 but
  // keeps period 1, and 127 takes both.
  for (const Case& k : cases) {
    CreateRecord record(k.length);
    if (k.length >= 123) record.Set<int32_t>(119, 9);
    // A negative period is stored as its magnitude, so -7 is expected back as 7.
    if (k.length >= 127) record.Set<int32_t>(123, -7);
    RtCreateParams p;
    ASSERT_TRUE(ReadCreateParams(record.data(), record.size(), &p));
    EXPECT_EQ(p.softwareTimers, k.timers) << k.length;
    RtCoreCounts c{};
    ASSERT_EQ(ResolveCoreCounts(p, &c), RtCreateStatus::kOk);
    EXPECT_EQ(c.timerPeriod, static_cast<uint32_t>(k.period)) << k.length;
    EXPECT_EQ(p.tscMhz, 0.0);
  }
  RtCreateParams p;
  // The fixed part of a record is 119 bytes; one byte less and reading fails as a whole.
  CreateRecord tooShort(118);
  EXPECT_FALSE(ReadCreateParams(tooShort.data(), tooShort.size(), &p));
}

TEST(RtImageSize, DefaultImageFitsTheStaticArea) {
  Sized s = SizeOf(CreateRecord(159));
  ASSERT_EQ(s.status, RtCreateStatus::kOk);
  EXPECT_EQ(s.needed, kDefaultImageBytes);
  EXPECT_FALSE(s.placement.pool);
  // The static area leaves 32367 bytes over. This is the full remainder, 4 bytes more than the
  // spare area a created core reports.
  EXPECT_EQ(s.placement.spareBytes, 300000 - kDefaultImageBytes);
}

// Grows the image to exactly `target` bytes with analog (9 bytes) and digital (8 bytes)
// inputs, which reach every size above the default by a few tens of bytes.
CreateRecord RecordOfSize(uint64_t target) {
  CreateRecord base;
  // Starts from one input of each kind, which is 127 digital inputs or 1016 bytes below the
  // default image, and lets SizeOf measure that base instead of assuming it.
  base.Set<int32_t>(68, 1).Set<int32_t>(80, 1);
  const uint64_t baseSize = SizeOf(base).needed;
  // The target must be at least the base size of 266617 bytes, as the difference is unsigned.
  const uint64_t delta = target - baseSize;
  // Each analog input shifts the remainder modulo 8 by one, so at most 7 extra are needed before
  // digital inputs fit the rest exactly. For 300000 the difference is 33383: 7 analog inputs take
  // 63 bytes and 4165 digital ones take 33320.
  for (uint64_t analog = 0; analog < 8; ++analog) {
    if (delta >= analog * 9 && (delta - analog * 9) % 8 == 0) {
      base.Set<int32_t>(80, static_cast<int32_t>(1 + analog));
      base.Set<int32_t>(68, static_cast<int32_t>(1 + (delta - analog * 9) / 8));
      return base;
    }
  }
  ADD_FAILURE() << "no combination";
  return base;
}

TEST(RtImageSize, StaticAreaHoldsAtMost300000Bytes) {
  Sized fits = SizeOf(RecordOfSize(300000));
  EXPECT_EQ(fits.needed, 300000u);
  EXPECT_EQ(fits.status, RtCreateStatus::kOk);
  EXPECT_EQ(fits.placement.spareBytes, 0u);

  Sized over = SizeOf(RecordOfSize(300001));
  // The size is still reported although the image was not placed, so a caller can tell how much
  // was asked for.
  EXPECT_EQ(over.needed, 300001u);
  EXPECT_EQ(over.status, RtCreateStatus::kFailed);

  // The same image in pool memory fits, with the per-cycle surplus: P 1000 -> 120000 + 1000.
  CreateRecord pooled = RecordOfSize(300001);
  // The word at offset 12 selects pool memory and, unlike the pool flag at 115, leaves the number
  // of correction entries alone, so the needed size stays 300001.
  pooled.Set<uint32_t>(12, 1).Set<int32_t>(20, 1000);
  Sized p = SizeOf(pooled);
  ASSERT_EQ(p.status, RtCreateStatus::kOk);
  EXPECT_TRUE(p.placement.pool);
  EXPECT_EQ(p.placement.imageBytes, 300001u + 121000u);
}

TEST(RtImageSize, NonPositivePeriodMeansTenMilliseconds) {
  for (int32_t period : {0, -5, INT32_MIN}) {
    CreateRecord record;
    record.Set<uint32_t>(115, kRtCreatePoolMemory).Set<int32_t>(20, period);
    Sized s = SizeOf(record);
    ASSERT_EQ(s.status, RtCreateStatus::kOk) << period;
    // The surplus is 120 bytes for each cycle in a second plus 1000. At 10 ms there are 100 cycles
    // in a second, which gives 13000 bytes.
    EXPECT_EQ(s.placement.spareBytes, 120u * 100 + 1000) << period;
  }
}

TEST(RtImageSize, PoolFlagGivesHundredCorrectionEntries) {
  CreateRecord record;
  record.Set<uint32_t>(115, kRtCreatePoolMemory);
  Sized s = SizeOf(record);
  ASSERT_EQ(s.status, RtCreateStatus::kOk);
  // The flag raises the default from 20 to 100 entries: 80 more of 16 bytes for each of 64 axes
  // add 81920 bytes.
  EXPECT_EQ(s.needed, kDefaultImageBytes + 80u * 16 * 64);
}

TEST(RtImageSize, CountsBeyondTheirFieldsFail) {
  struct Case {
    const char* what;
    uint32_t offset;
    int32_t value;
    RtCreateStatus status;
  } cases[] = {
      {"64 axes", 32, 64, RtCreateStatus::kOk},
      {"65 axes", 32, 65, RtCreateStatus::kFailed},
      {"65 motion handles", 28, 65, RtCreateStatus::kFailed},
      {"65 spindles", 88, 65, RtCreateStatus::kFailed},
      {"255 timers", 119, 255, RtCreateStatus::kOk},
      {"256 timers", 119, 256, RtCreateStatus::kFailed},
      {"32768 motion blocks", 40, 32768, RtCreateStatus::kFailed},
      {"32768 digital inputs", 68, 32768, RtCreateStatus::kFailed},
      {"32768 sub-cycles", 24, 32768, RtCreateStatus::kFailed},
      {"INT32_MIN sub-cycles", 24, INT32_MIN, RtCreateStatus::kFailed},
      {"-4 sub-cycles", 24, -4, RtCreateStatus::kOk},
      {"INT32_MIN timer period", 123, INT32_MIN, RtCreateStatus::kFailed},
  };
  // Each case sets a single count, so a refusal can only come from that field. The edges are 64
  // for axes, handles and spindles, 255 for timers and 32767 for the 16-bit counts. INT32_MIN is
  // refused because its magnitude does not fit an int32_t, while -4 sub-cycles are accepted.
  for (const Case& k : cases) {
    CreateRecord record;
    record.Set<uint32_t>(115, kRtCreatePoolMemory).Set<int32_t>(k.offset, k.value);
    RtCreateParams p;
    ASSERT_TRUE(ReadCreateParams(record.data(), record.size(), &p));
    RtCoreCounts c{};
    EXPECT_EQ(ResolveCoreCounts(p, &c), k.status) << k.what;
  }
}

TEST(RtImageSize, LargestCountsStillSumInsideThirtyTwoBits) {
  // Every 16-bit total at its limit and E at its limit: the 64-bit sum is far above any
  // static area but fits a 32-bit size; the pool placement then adds its surplus.
  CreateRecord record;
  record.Set<uint32_t>(115, kRtCreatePoolMemory);
  // Handles at 28 and axes at 32 are left at their default of 64, which is also their limit. The
  // spindle count at 88 stops at 64 as well, so it is skipped and 92 is set on its own.
  for (uint32_t offset = 36; offset <= 84; offset += 4) record.Set<int32_t>(offset, 32767);
  record.Set<int32_t>(92, 32767);
  Sized s = SizeOf(record);
  EXPECT_GT(s.needed, uint64_t{300000});
  EXPECT_LT(s.needed, uint64_t{UINT32_MAX});
  EXPECT_EQ(s.status, RtCreateStatus::kOk);
}

TEST(RtImageSize, NonFiniteParametersFail) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (uint32_t offset : {96u, 104u, 127u, 135u, 143u, 151u}) {
    for (double value : bad) {
      CreateRecord record;
      record.Set<double>(offset, value);
      RtCreateParams p;
      // Reading only decodes the bytes and accepts any double; it is ResolveCoreCounts that
      // refuses NaN and infinity, for each of the six floating-point fields.
      ASSERT_TRUE(ReadCreateParams(record.data(), record.size(), &p));
      RtCoreCounts c{};
      EXPECT_EQ(ResolveCoreCounts(p, &c), RtCreateStatus::kFailed) << offset;
    }
  }
}

TEST(RtImageSize, ResolutionFromRequest) {
  struct Case {
    double request;
    int32_t period;
    double resolution;
  } cases[] = {{-1, 2000, 10000000}, {-1, 100, 1000000000}, {-1, 500, 100000000},
               {-1, 2501, 1000000},  {-1, 0, 1000000},      {0, 100, 100000000},
               {1234.5, 100, 1234.5}};
  // A request of -1 derives the resolution from the period, finer for shorter cycles: 100 us gives
  // 1e9, 500 us 1e8, 2000 us 1e7 and 2501 us 1e6. Period 0 lands with the slow cycles, in keeping
  // with its meaning of 10 ms. A request of 0 gives 1e8 even at 100 us, and a positive request is
  // taken as it is.
  for (const Case& k : cases) {
    EXPECT_EQ(RtResolutionFromRequest(k.request, k.period), k.resolution)
        << k.request << " " << k.period;
  }
}

}  // namespace
