// Edges along a line: profiles laid into one picture row or column, their strengths, peaks,
// sub-pixel positions and the readers.
#include "vision/library/edge_list.h"

#include <climits>
#include <vector>

#include "vision/library/tests/picture_fixture.h"

namespace pixora {
namespace {

class EdgeListTest : public testing::PictureTest {
 protected:
  // Greys along row 10 from column 10 (the rest of the picture 0 or the last grey).
  void Row(const std::vector<int>& greys) {
    Open(64, 32);
    for (int c = 0; c < 64; ++c)
      for (int r = 0; r < 32; ++r)
        At(c, r) = static_cast<uint8_t>(c < 10                       ? greys.front()
                                        : c - 10 < int(greys.size()) ? greys[size_t(c - 10)]
                                                                     : greys.back());
  }
  const EdgeList& List() { return LibraryEdgeList(); }
};

TEST_F(EdgeListTest, PeaksOfStrengthProfiles) {
  struct Case {
    const char* name;
    std::vector<int> strengths;
    std::vector<int> peaks;
  };
  const std::vector<Case> cases = {
      {"a lone 1 falls", {0, 1, 0, 0}, {}},
      {"a 1 still rising at the end", {0, 0, 0, 1}, {3}},
      {"a plateau keeps its first sample", {0, 4, 7, 7, 7, 2, 0}, {2}},
      {"two peaks", {0, 3, 1, 0, 5, 0}, {1, 4}},
      {"the sample ending a rise keeps the peak", {0, 6, 4, 5, 1}, {1}},
      {"a rise out of a fall", {0, 6, 4, 3, 5, 1}, {1, 4}},
      {"2 is a peak", {0, 2, 1}, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(PickPeaks(c.strengths), c.peaks) << c.name;
}

TEST_F(EdgeListTest, SubPixelPositionsAndTheirSigns) {
  // Type 1 strengths 0, 10, 30, 20, 0, ...: the peak at sample 2 moves to 2 + 2/3.
  const std::vector<int> greys = {0, 0, 10, 30, 30, 30, 30, 30};
  Row(greys);
  int count = -1, threshold = -1;
  ASSERT_EQ(LineEdgeLocator(X(10), Y(10), 8, 0, 0, 1, 1, &count, &threshold, 0), 8);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(threshold, 30);
  EXPECT_NEAR(List().edges[0].position, 2.0 + 2.0 / 3.0, 1e-12);
  EXPECT_EQ(List().edges[0].x, 12);
  EXPECT_EQ(List().profile[5].position, 6.0);
  // The same edge scanned leftward from column 17: strengths 20, 30, 10 at samples 4, 5, 6.
  ASSERT_EQ(LineEdgeLocator(X(17), Y(10), -8, 0, 0, 1, 1, &count, &threshold, 0), 8);
  ASSERT_EQ(count, 1);
  EXPECT_NEAR(List().edges[0].position, -(5.0 + 1.0 / 3.0), 1e-12);
  EXPECT_EQ(List().profile[0].position, -1.0);
}

TEST_F(EdgeListTest, AnUpwardScanCountsNegative) {
  Open(32, 64);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 32; ++c) At(c, r) = r < 30 ? 200 : 20;
  int count = 0, threshold = 0;
  // Up from row 40 (centred y grows upward): the step between rows 30 and 29.
  ASSERT_EQ(LineEdgeLocator(X(16), Y(40), 0, 20, 3, 0, 1, &count, &threshold, 0), 20);
  ASSERT_EQ(count, 1);
  EXPECT_LT(List().edges[0].position, 0.0);
  EXPECT_EQ(List().edges[0].y, 30);  // the first of the plateau: samples at rows 30 and 29
  EXPECT_EQ(List().edges[0].x, 17);  // the band's middle line of three
  EXPECT_EQ(List().edges[0].strength, 180);
}

TEST_F(EdgeListTest, ThresholdsReadersAndOrder) {
  // Steps of 9, 5 and 2: plateaus of strength 9, 5, 2.
  Row({0, 0, 0, 0, 9, 9, 9, 9, 14, 14, 14, 14, 16, 16, 16, 16});
  int count = 0, threshold = 0;
  ASSERT_EQ(LineEdgeLocator(X(10), Y(10), 16, 0, 0, 1, 1, &count, &threshold, 0), 16);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(threshold, 6);
  int grey = 0, x = 0, y = 0, strength = 0;
  double position = 0;
  ASSERT_EQ(GetEdgeBySize(2, &grey, &x, &y, &strength, &position, 0), 1);
  EXPECT_EQ(strength, 5);
  EXPECT_EQ(x, X(10 + 7));
  EXPECT_EQ(y, Y(10));
  EXPECT_EQ(GetEdgeBySize(4, &grey, &x, &y, &strength, &position, 0), 0);
  EXPECT_EQ(GetEdgeBySize(0, &grey, &x, &y, &strength, &position, 0), 0);
  // A threshold equal to a peak does not count it.
  EXPECT_EQ(GetEdgeByPosition(1, 9, &grey, &x, &y, &strength, &position, 0), 0);
  ASSERT_EQ(GetEdgeByPosition(1, 8, &grey, &x, &y, &strength, &position, 0), 1);
  EXPECT_EQ(strength, 9);
  ASSERT_EQ(GetEdgeByPosition(2, 2, &grey, &x, &y, &strength, &position, 0), 1);
  EXPECT_EQ(strength, 5);
  EXPECT_EQ(GetEdgeByPosition(3, 2, &grey, &x, &y, &strength, &position, 0), 0);
  ASSERT_EQ(GetEdgeByPosition(3, 1, &grey, &x, &y, &strength, &position, 0), 1);
  EXPECT_EQ(strength, 2);

  std::vector<int> greys(20, -1), xs(20, -1), ys(20, -1), strengths(20, -1);
  std::vector<double> positions(20, -1);
  EXPECT_EQ(GetAllSortEdgeFind(20, greys.data(), xs.data(), ys.data(), strengths.data(),
                               positions.data(), 0),
            16);
  EXPECT_EQ(strengths[0], 9);
  EXPECT_EQ(strengths[1], 5);
  EXPECT_EQ(strengths[2], 2);
  EXPECT_EQ(strengths[3], 0);
  EXPECT_EQ(xs[3], X(0));  // the zero entries, converted like the others
  EXPECT_EQ(strengths[16], -1);
  EXPECT_EQ(GetAllEdgeFind(20, strengths.data(), positions.data()), 16);
  EXPECT_EQ(strengths[3], 9);
  EXPECT_EQ(positions[3], 4.0);
  EXPECT_EQ(strengths[0], 0);
}

TEST_F(EdgeListTest, EqualStrengthsKeepLineOrder) {
  Row({0, 0, 0, 0, 50, 50, 50, 50, 0, 0, 0, 0});
  int count = 0, threshold = 0;
  ASSERT_EQ(LineEdgeLocator(X(10), Y(10), 12, 0, 0, 1, 1, &count, &threshold, 0), 12);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(List().edges[0].x, 13);
  EXPECT_EQ(List().edges[1].x, 17);
}

TEST_F(EdgeListTest, BadScansGiveZeroAndAnEmptyList) {
  Row({0, 0, 0, 0, 50, 50, 50, 50});
  int count = -7, threshold = -7;
  ASSERT_EQ(LineEdgeLocator(X(10), Y(10), 8, 0, 0, 1, 1, &count, &threshold, 0), 8);
  for (auto [dx, dy, bx, by, slot] :
       {std::array{8, 0, 0, 0, 0}, std::array{INT_MAX, 0, 1, 0, 0}, std::array{0, INT_MIN, 1, 0, 0},
        std::array{8, 0, INT_MAX, 0, 0}, std::array{8, 0, 1, 0, 16}, std::array{8, 0, 1, 0, 5}}) {
    count = threshold = -7;
    EXPECT_EQ(LineEdgeLocator(X(10), Y(10), dx, dy, bx, by, 1, &count, &threshold, slot), 0);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(List().Samples(), 0);
    int grey = 0, x = 0, y = 0, strength = 0;
    double position = 0;
    EXPECT_EQ(GetEdgeBySize(1, &grey, &x, &y, &strength, &position, 0), 0);
    EXPECT_EQ(GetAllEdgeFind(5, &strength, &position), 0);
  }
  // A scan far outside the picture reads the border pixels.
  EXPECT_EQ(LineEdgeLocator(100000, -100000, 50, 50, 3, 3, 2, &count, &threshold, 0), 50);
  EXPECT_EQ(count, 0);
}

TEST_F(EdgeListTest, SubPixelPositionMovesOntoANearEdgeOnly) {
  Open(64, 64, 30);
  double x = 0, y = 0;
  SubPixelPosition(X(20), Y(20), &x, &y, 0);
  EXPECT_EQ(x, X(20));
  EXPECT_EQ(y, Y(20));
  // An uneven vertical ramp: the leftward scan's strengths 168, 273, 295, 220, 110 at its
  // samples 2-6 put the edge at column 25 - (4 + 22/97); y stays. The offset enters
  // unrounded.
  const std::array<int, 8> ramp = {30, 40, 60, 110, 180, 215, 228, 230};  // columns 17-24
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c)
      At(c, r) = uint8_t(c < 17 ? 30 : c > 24 ? 230 : ramp[size_t(c - 17)]);
  ASSERT_EQ(SetOffsetCenterImage(0.25, 0.0, 0), 1);
  SubPixelPosition(X(20), Y(20), &x, &y, 0);
  EXPECT_NEAR(x, 20 + 5 - (4.0 + 22.0 / 97.0) - 32 - 0.25, 1e-9);
  EXPECT_EQ(y, Y(20));
  SubPixelPosition(X(20), Y(20), &x, &y, 16);
  EXPECT_EQ(x, X(20));
}

}  // namespace
}  // namespace pixora
