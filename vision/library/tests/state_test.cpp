#include "vision/library/state.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "vision/library/region.h"
#include "vision/library/tests/library_fixture.h"

namespace pixora {
namespace {

using testing::LibraryTest;
using PixelSet = std::set<std::pair<int, int>>;

TEST_F(LibraryTest, OpensSlotsAndClosesThemInTurn) {
  uint8_t* first = nullptr;
  int slot = -9;
  ASSERT_EQ(OpenCPixora(768, 575, &first, -1, &slot), 1);
  EXPECT_EQ(slot, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(State().PixelCount(), 441600u);
  first[441599] = 7;  // the whole buffer is ours (ASan checks)
  uint8_t* second = nullptr;
  ASSERT_EQ(OpenCPixora(100, 100, &second, -1, &slot), 1);
  EXPECT_EQ(slot, 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(State().width, 768);  // a later open keeps the first size
  EXPECT_EQ(CloseCPixora(1), 1);
  EXPECT_TRUE(State().initialised);
  EXPECT_EQ(State().images[1].pixels, nullptr);
  EXPECT_EQ(State().currentImage, first);
  // The count is 1 and slot 5 is empty: the close frees everything all the same.
  EXPECT_EQ(CloseCPixora(5), 1);
  EXPECT_FALSE(State().initialised);
  EXPECT_EQ(State().images[0].pixels, nullptr);
  EXPECT_EQ(State().currentImage, nullptr);
  EXPECT_EQ(CloseCPixora(0), 0);
}

TEST_F(LibraryTest, LaterOpensTakeTheSlotTheyAreGiven) {
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora(64, 32, &buffer, 3, nullptr), 1);
  uint8_t* kept = buffer;
  kept[0] = 42;
  int slot = -9;
  // A full slot keeps its buffer and pixels.
  ASSERT_EQ(OpenCPixora(64, 32, &buffer, 3, &slot), 1);
  EXPECT_EQ(buffer, kept);
  EXPECT_EQ(buffer[0], 42);
  EXPECT_EQ(slot, 3);
  // Slot -1 without a slot-number address means slot 0 and allocates nothing: the lowest
  // filled slot's buffer comes back.
  ASSERT_EQ(OpenCPixora(64, 32, &buffer, -1, nullptr), 1);
  EXPECT_EQ(buffer, kept);
  EXPECT_EQ(State().images[0].pixels, nullptr);
  // Outside 0-15 is slot 0, which gets a buffer.
  ASSERT_EQ(OpenCPixora(64, 32, &buffer, 99, &slot), 1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(buffer, State().images[0].pixels.get());
  // With every slot full, -1 allocates nothing and hands back slot 0's buffer.
  for (int i = 0; i < kSlotCount; ++i) OpenCPixora(64, 32, &buffer, i, nullptr);
  ASSERT_EQ(OpenCPixora(64, 32, &buffer, -1, &slot), 1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(buffer, State().images[0].pixels.get());
}

TEST_F(LibraryTest, FirstOpenWithSlotSevenMakesItTheDefault) {
  uint8_t* buffer = nullptr;
  int slot = -1;
  ASSERT_EQ(OpenCPixora(768, 575, &buffer, 7, &slot), 1);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(ChooseSlot(-1), 7);
  EXPECT_EQ(State().currentImage, buffer);
  EXPECT_EQ(SetOffsetCenterImage(1.0, 2.0, -1), 1);
  EXPECT_EQ(State().images[7].xOffset, 1.0);
  EXPECT_EQ(ChooseSlot(0), std::nullopt);
  EXPECT_EQ(ChooseSlot(16), std::nullopt);
}

TEST_F(LibraryTest, RefusesSizesOutsideItsRows) {
  uint8_t* buffer = nullptr;
  const std::pair<int, int> sizes[] = {{8192, 10}, {0, 10}, {10, 0}, {-4, 10}, {10, 32768}};
  for (auto [width, height] : sizes) {
    EXPECT_EQ(OpenCPixora(width, height, &buffer, 0, nullptr), 0) << width << "x" << height;
    EXPECT_FALSE(State().initialised);
    EXPECT_EQ(State().openCount, 0);
  }
  EXPECT_EQ(OpenCPixora(8191, 1, &buffer, 0, nullptr), 1);
}

TEST_F(LibraryTest, OffsetsOfAnEmptySlotAreNotHandedBack) {
  double x = 5.0, y = 6.0;
  EXPECT_EQ(GetOffsetCenterImage(&x, &y, 0), 0);  // closed: every slot is empty
  EXPECT_EQ(SetOffsetCenterImage(1.0, 1.0, -1), 0);
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora(768, 575, &buffer, 0, nullptr), 1);
  EXPECT_EQ(GetOffsetCenterImage(&x, &y, 4), 0);
  EXPECT_EQ(x, 5.0);
  EXPECT_EQ(y, 6.0);
  ASSERT_EQ(SetOffsetCenterImage(10.5, -2.5, 0), 1);
  ASSERT_EQ(GetOffsetCenterImage(&x, &y, 0), 1);
  EXPECT_EQ(x, 10.5);  // stored unrounded
  EXPECT_EQ(y, -2.5);
}

TEST(RoundHalfAway, HalvesGoAwayFromZeroAndExtremesSaturate) {
  const std::pair<double, int> cases[] = {{2.5, 3},
                                          {-2.5, -3},
                                          {2.4, 2},
                                          {-2.6, -3},
                                          {0.5, 1},
                                          {-0.5, -1},
                                          {0.0, 0},
                                          {1e300, std::numeric_limits<int>::max()},
                                          {-1e300, std::numeric_limits<int>::min()},
                                          {std::nan(""), 0},
                                          {2147483647.4, 2147483647}};
  for (auto [value, expected] : cases) EXPECT_EQ(RoundHalfAway(value), expected) << value;
}

TEST_F(LibraryTest, OffsetsShiftTheCentreBothWays) {
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora(768, 575, &buffer, 0, nullptr), 1);
  const VisionState& state = State();
  EXPECT_EQ(ToPixel(state, 0, 0, 0).column, 384);
  EXPECT_EQ(ToPixel(state, 0, 0, 0).row, 287);
  ASSERT_EQ(SetOffsetCenterImage(10.5, -2.5, 0), 1);
  const PixelPoint at = ToPixel(state, 0, 0, 0);
  EXPECT_EQ(at.column, 395);
  EXPECT_EQ(at.row, 290);
  int x = 1, y = 1;
  ToCentred(state, 0, 395, 290, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  ToCentred(state, 0, 400, 280, &x, &y);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 10);
  // The byte of a pixel: rows are stored bottom-up.
  EXPECT_EQ(state.IndexOf(0, 574), 0u);
  EXPECT_EQ(state.IndexOf(5, 0), 574u * 768u + 5u);
}

class RegionTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    uint8_t* buffer = nullptr;
    ASSERT_EQ(OpenCPixora(768, 575, &buffer, 0, nullptr), 1);
  }
  // The pixels visited, each checked to lie inside the picture.
  static size_t Count(const Region& region) {
    size_t count = 0;
    bool inside = true;
    region.ForEach([&](int column, int row) {
      inside = inside && column >= 0 && column < 768 && row >= 0 && row < 575;
      ++count;
    });
    EXPECT_TRUE(inside);
    return count;
  }
  static PixelSet Pixels(const Region& region) {
    PixelSet pixels;
    region.ForEach([&](int column, int row) {
      EXPECT_TRUE(column >= 0 && column < 768 && row >= 0 && row < 575) << column << "," << row;
      pixels.insert({column, row});
    });
    return pixels;
  }
  static PixelSet Read(int x, int y, int s1, int s2, Clamp clamp = Clamp::Shrink) {
    return Pixels(ReadRegion(State(), 0, x, y, s1, s2, clamp));
  }
};

TEST_F(RegionTest, DiscsAndRings) {
  const PixelSet disc = Read(10, 20, 20, 0);
  const PixelSet ring = Read(10, 20, 20, -5);
  const PixelSet small = Read(10, 20, 5, -20);  // the hole is larger: dropped
  EXPECT_EQ(small, Read(10, 20, 5, 0));
  // The disc of 20 minus the ring is exactly the hole, itself a disc of 5.
  PixelSet hole;
  for (const auto& pixel : disc) {
    if (!ring.count(pixel)) hole.insert(pixel);
  }
  for (const auto& pixel : ring) EXPECT_TRUE(disc.count(pixel));
  EXPECT_EQ(hole, small);
  // Centre (10, 20) is column 394, row 267; the chord rule keeps both ends open.
  EXPECT_TRUE(disc.count({394, 267}));
  EXPECT_TRUE(disc.count({394 + 19, 267}));
  EXPECT_FALSE(disc.count({394 + 20, 267}));
  EXPECT_FALSE(disc.count({394 - 20, 267}));
  EXPECT_TRUE(disc.count({394, 267 - 19}));
  EXPECT_FALSE(disc.count({394, 267 - 20}));  // E = 0 on the top row of the box
  EXPECT_FALSE(ring.count({394, 267}));
  size_t expected = 0;  // rows of 2E - 1 pixels, E the integer half chord
  for (int d = -20; d < 20; ++d) {
    const int e = static_cast<int>(std::sqrt(400.0 - d * d));
    if (e > 0) expected += 2 * e - 1;
  }
  EXPECT_EQ(disc.size(), expected);
}

TEST_F(RegionTest, RectanglesRunDownFromTheirCorner) {
  const PixelSet box = Read(0, 0, 3, 2);
  const PixelSet expected = {{384, 287}, {385, 287}, {386, 287},
                             {384, 288}, {385, 288}, {386, 288}};
  EXPECT_EQ(box, expected);
  EXPECT_EQ(Read(0, 0, 3, 2, Clamp::Shift), expected);
  // Shift keeps the size and moves the corner in from the right edge.
  const Region moved = ReadRegion(State(), 0, 380, 0, 10, 2, Clamp::Shift);
  EXPECT_EQ(moved.left, 768 - 10 - 1);
  EXPECT_EQ(moved.right - moved.left, 10);
  // Shrink limits the end instead.
  const Region cut = ReadRegion(State(), 0, 380, 0, 10, 2, Clamp::Shrink);
  EXPECT_EQ(cut.left, 764);
  EXPECT_EQ(cut.right, 767);
  EXPECT_TRUE(Read(0, 0, -5, 3).empty());
}

TEST_F(RegionTest, NothingOutsideThePictureWhateverTheRegion) {
  struct Case {
    int x, y, s1, s2;
  };
  constexpr int big = std::numeric_limits<int>::max();
  const Case cases[] = {{-1000, 1000, 2000, 2000},
                        {-380, 280, 400, 0},
                        {-380, 280, 400, -50},
                        {big, big, big, big},
                        {-big, -big, big, 0},
                        {big, -big, -big, -big},
                        {0, 0, big, 1},
                        {-big, big, 1, big},
                        {500, -400, 30, 0}};
  for (double offset : {0.0, 1e300, -1e300}) {
    ASSERT_EQ(SetOffsetCenterImage(offset, -offset, 0), 1);
    for (const Case& c : cases) {
      for (Clamp clamp : {Clamp::Shrink, Clamp::Shift}) {
        SCOPED_TRACE(::testing::Message()
                     << c.x << "," << c.y << "," << c.s1 << "," << c.s2 << " offset " << offset);
        const Region region = ReadRegion(State(), 0, c.x, c.y, c.s1, c.s2, clamp);
        const bool inside =
            region.left >= 0 && region.top >= 0 && region.right <= 768 && region.bottom <= 575;
        EXPECT_TRUE(inside) << region.left << ".." << region.right << " x " << region.top << ".."
                            << region.bottom;
        if (inside) Count(region);
      }
    }
  }
  // The 2000-square rectangle covers the picture rather than running past its rows.
  ASSERT_EQ(SetOffsetCenterImage(0, 0, 0), 1);
  EXPECT_EQ(Count(ReadRegion(State(), 0, -1000, 1000, 2000, 2000, Clamp::Shift)), 768u * 575u);
  EXPECT_GT(Count(ReadRegion(State(), 0, -380, 280, 400, 0, Clamp::Shift)), 0u);
}

}  // namespace
}  // namespace pixora
