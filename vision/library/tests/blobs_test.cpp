// GetAllBlobs in pixel mode: small pictures that show the labelling's rules, and seeded
// fields against OpenCV's connected components and erosion.
#include "vision/library/blobs.h"

#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <vector>

#include "vision/library/blob_steps.h"
#include "vision/library/edge_list.h"
#include "vision/library/neighbourhood.h"
#include "vision/library/shapes.h"
#include "vision/library/tests/blob_fixture.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

using testing::ListOf;
using testing::Pixels;
using testing::PixelSet;

// Checks GetAllBlobs in three ways: hand-counted small pictures, limits and bad input, and large
// fields compared with an independent OpenCV labelling. Results are read from the current blob
// list, which a later successful call replaces, so references taken from List or Blob should not
// be kept across calls.
class BlobsTest : public testing::PictureTest {
 protected:
  // The whole picture as a rectangle: the scan covers columns 2 ... width - 3.
  int Whole(int kind, int p1, int p2, int area, int contour = 0, int filter = 0,
            int byDistance = 0) {
    // Contour follows area in this helper, but precedes it in the call.
    const VisionState& state = State();
    return GetAllBlobs(X(0), Y(0), state.width, state.height, kind, p1, p2, contour, area, filter,
                       0, byDistance, 0, 0);
  }
  static const BlobList& List() { return *CurrentBlobList(); }
  static const BlobRecord& Blob(int i) { return *CurrentBlobList()->Blob(i); }
  void Fill(int left, int top, int width, int height, uint8_t value = 255) {
    for (int r = top; r < top + height; ++r)
      for (int c = left; c < left + width; ++c) At(c, r) = value;
  }
  // Folds each pixel of image 0 into one number, in storage order, so a changed value or two
  // swapped pixels show up as a different hash. The unsigned multiplication wraps by design of the
  // type.
  static uint64_t Hash() {
    const VisionState& state = State();
    uint64_t hash = 1469598103934665603ULL;
    for (size_t i = 0; i < state.PixelCount(); ++i)
      hash = (hash ^ state.images[0].pixels[i]) * 1099511628211ULL;
    return hash;
  }
};

TEST_F(BlobsTest, LabellingRulesOnSmallPictures) {
  // Foreground pixels, the minimum area passed in, and the areas expected. An empty areas vector
  // means that no blob is kept.
  struct Case {
    const char* name;
    Pixels on;
    int area;
    std::vector<uint32_t> areas;  // in list order
  };
  Pixels u;  // a U: two arms from row 5, joined at row 12
  // Two arms of 8 pixels plus the 3 joining ones make 19. The arms meet only in the last row, so
  // they first receive separate labels.
  for (int r = 5; r <= 12; ++r) u.insert(u.end(), {{5, r}, {9, r}});
  for (int c = 6; c <= 8; ++c) u.emplace_back(c, 12);
  Pixels gap;  // 3 x 3 above an empty row, 3 x 7 below it, the same columns
  for (int r = 4; r <= 6; ++r)
    for (int c = 4; c <= 6; ++c) gap.emplace_back(c, r);
  // The lower block has 21 pixels and the upper 9. The upper one ends first, yet {21, 9} is
  // expected: the list is ordered by area, largest first.
  for (int r = 8; r <= 14; ++r)
    for (int c = 4; c <= 6; ++c) gap.emplace_back(c, r);
  const std::vector<Case> cases = {
      {"no foreground", {}, 0, {}},
      {"below the minimum", {{5, 5}, {6, 5}}, 3, {}},
      {"single pixel, minimum 0", {{5, 5}}, 0, {1}},
      {"single pixel, minimum 1", {{5, 5}}, 1, {1}},
      {"corner contact", {{5, 5}, {6, 6}}, 1, {2}},
      {"anti-diagonal contact", {{6, 5}, {5, 6}}, 1, {2}},
      {"U merges", u, 1, {19}},
      {"empty row between", gap, 1, {21, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(20, 20);
    for (auto [x, y] : c.on) At(x, y) = 200;
    EXPECT_EQ(Whole(1, 100, 0, c.area), static_cast<int>(c.areas.size()));
    // The list must exist even when it is empty, so a result of 0 is told apart from a call that
    // produced nothing.
    ASSERT_NE(CurrentBlobList(), nullptr);
    ASSERT_EQ(List().count, static_cast<int>(c.areas.size()));
    for (size_t i = 0; i < c.areas.size(); ++i) EXPECT_EQ(Blob(int(i) + 1).area, c.areas[i]);
    testing::CloseAll();
  }
}

TEST_F(BlobsTest, AMergedUKeepsTheLeftArmsRegionFirst) {
  Open(20, 20);
  for (int r = 5; r <= 12; ++r) At(5, r) = At(9, r) = 255;
  for (int c = 6; c <= 8; ++c) At(c, 12) = 255;
  ASSERT_EQ(Whole(1, 128, 0, 1), 1);
  const Pixels pixels = ListOf(Blob(1).pixels);
  ASSERT_EQ(pixels.size(), 19U);
  // The smaller label is the left arm's: its pixels lead, the right arm's follow.
  EXPECT_EQ(pixels[0], std::make_pair(5, 5));
  // Plain row order would put (9, 5) second. Getting (5, 6) shows that the two regions' lists are
  // joined end to end, not interleaved.
  EXPECT_EQ(pixels[1], std::make_pair(5, 6));
  EXPECT_EQ(PixelSet(pixels.begin(), pixels.end()).size(), 19U);
}

TEST_F(BlobsTest, The129thBlobStopsWithoutContours) {
  Open(64, 64);
  // Twelve 2 x 2 squares per row, five pixels apart, so none touch. The last, i = 128, lands in
  // column 43, row 53.
  for (int i = 0; i < 129; ++i) Fill(3 + (i % 12) * 5, 3 + (i / 12) * 5, 2, 2);
  // The count stops at 128 although 129 squares are present, and the blobs kept then have no
  // contours.
  EXPECT_EQ(Whole(1, 128, 0, 1), 128);
  for (int i = 1; i <= 128; ++i) EXPECT_EQ(Blob(i).contourCount, 0) << i;
  // 128 blobs exactly keep their contours.
  Fill(3 + (128 % 12) * 5, 3 + (128 / 12) * 5, 2, 2, 0);
  EXPECT_EQ(Whole(1, 128, 0, 1), 128);
  // Each pixel of a 2 x 2 square has a background neighbour, so all four are contour pixels.
  EXPECT_EQ(Blob(1).contourCount, 4);
}

TEST_F(BlobsTest, ProvisionalRegionsAreCompactedAndBounded) {
  // 1100 single pixels on consecutive rows, never touching: past 1024 the regions that ended
  // are finalised (discarded below the minimum of 2) and the square at the bottom is found.
  Open(20, 1120);
  // Columns 5 and 10 alternate from row to row, far enough apart that successive pixels do not
  // touch even at a corner.
  for (int r = 4; r < 1104; ++r) At(r % 2 == 0 ? 5 : 10, r) = 255;
  Fill(6, 1108, 3, 3);
  EXPECT_EQ(Whole(1, 128, 0, 2), 1);
  EXPECT_EQ(Blob(1).area, 9U);
  testing::CloseAll();
  // 1100 regions alive in one row pair: nothing to compact, the labelling stops.
  Open(2208, 8);
  for (int c = 4; c < 4 + 2 * 1100; c += 2) At(c, 4) = 255;
  // Each pixel would meet the minimum of 1, so the 0 comes from the limit on regions and not from
  // the area filter.
  EXPECT_EQ(Whole(1, 128, 0, 1), 0);
  EXPECT_EQ(List().count, 0);
}

TEST_F(BlobsTest, LocalThresholdsTakeTheAreasMagnitude) {
  Open(160, 160, 20);
  Fill(60, 60, 20, 20, 220);
  // Method 22, a negative area: the blob stays, with its edge pixels and not thinned. The
  // percent lifts the uniform windows' thresholds above their own level.
  ASSERT_EQ(GetAllBlobs(X(0), Y(0), 160, 160, 77, 1, 22, 0, -5, 0, 0, 0, 10, 0), 1);
  // The full 20 x 20 square is 400 pixels and its outline 4 * 20 - 4 = 76. A thinned result would
  // be far smaller.
  EXPECT_EQ(Blob(1).area, 400U);
  EXPECT_EQ(Blob(1).contourCount, 76);
}

TEST_F(BlobsTest, TheRectangleScanLeavesItsFrameOut) {
  Open(40, 30);
  // Region from (10, 5), 20 x 15: scanned columns 12 ... 28, rows 7 ... 18.
  for (int r = 5; r <= 20; ++r) At(10, r) = At(11, r) = At(29, r) = 255;
  for (int c = 10; c <= 30; ++c) At(c, 5) = At(c, 6) = At(c, 19) = 255;
  EXPECT_EQ(GetAllBlobs(X(10), Y(5), 20, 15, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(List().regionPixelCount, 17 * 12);
  // The box starts at the region's own corner but ends at the last scanned column and row, so it
  // is not the scanned rectangle itself.
  EXPECT_EQ(List().regionBox, (std::array<int16_t, 4>{10, 5, 28, 18}));
  // The first and last scanned pixels, at opposite corners, must each give a blob of their own.
  At(12, 7) = At(28, 18) = 255;
  EXPECT_EQ(GetAllBlobs(X(10), Y(5), 20, 15, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0), 2);
}

TEST_F(BlobsTest, SortingKeepsFinalisationOrderAndUsesTheOffsets) {
  Open(40, 40);
  Fill(5, 5, 3, 3);    // first finalised
  Fill(30, 30, 3, 3);  // same area, later
  ASSERT_EQ(Whole(1, 128, 0, 1), 2);
  EXPECT_EQ(Blob(1).minX, 5);
  EXPECT_EQ(Blob(2).minX, 30);
  // Nearest the origin first: the origin moved next to the second square.
  ASSERT_EQ(SetOffsetCenterImage(11.0, -11.0, 0), 1);
  // The corner is corrected by 11 each way, so the region still covers the whole picture after the
  // origin has moved.
  ASSERT_EQ(GetAllBlobs(X(0) - 11, Y(0) + 11, 40, 40, 1, 128, 0, 0, 1, 0, 0, 1, 0, 0), 2);
  EXPECT_EQ(Blob(1).minX, 30);
  ASSERT_EQ(SetOffsetCenterImage(-11.0, 11.0, 0), 1);
  ASSERT_EQ(GetAllBlobs(X(0) + 11, Y(0) - 11, 40, 40, 1, 128, 0, 0, 1, 0, 0, 1, 0, 0), 2);
  EXPECT_EQ(Blob(1).minX, 5);
}

TEST_F(BlobsTest, OnlyKind77ChangesThePictureAndOnlyInsideTheRegion) {
  OpenRandom(64, 48, 7);
  const int x = X(10), y = Y(8), s1 = 30, s2 = 20;
  const uint64_t before = Hash();
  // The filter is 5 in each pass, so even a filtered run must leave the stored pixels alone for
  // these kinds.
  for (int kind : {1, 2, 3, 4}) {
    GetAllBlobs(x, y, s1, s2, kind, 100, 180, 0, 1, 5, 0, 0, 0, 0);
    EXPECT_EQ(Hash(), before) << kind;
  }
  const cv::Mat original = AsMat();
  for (auto [method, filter] : {std::pair{21, 0}, std::pair{3, 5}, std::pair{22, 5}}) {
    // The previous pass may have rewritten the picture, so each pass starts again from the
    // original.
    FromMat(original);
    GetAllBlobs(x, y, s1, s2, 77, 1, method, 0, 1, filter, 0, 0, 0, 0);
    const cv::Mat after = AsMat();
    cv::Mat changed = after != original;
    EXPECT_GT(cv::countNonZero(changed), 0) << method;
    // Differences inside the region are allowed. They are blanked, and whatever is left lies
    // outside it.
    changed(cv::Rect(10, 8, s1, s2)).setTo(0);
    EXPECT_EQ(cv::countNonZero(changed), 0) << method;
  }
}

TEST_F(BlobsTest, BadInputGivesZero) {
  EXPECT_EQ(GetAllBlobs(0, 0, 10, 10, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0), 0);  // closed
  Open(32, 32);
  Fill(8, 8, 4, 4);
  ASSERT_EQ(Whole(1, 128, 0, 1), 1);
  // Kept to show that a bad slot number leaves the earlier result in place: the same list with its
  // one blob.
  const BlobList* previous = CurrentBlobList();
  EXPECT_EQ(GetAllBlobs(0, 0, 10, 10, 1, 128, 0, 0, 1, 0, 0, 0, 0, 16), 0);
  EXPECT_EQ(GetAllBlobs(0, 0, 10, 10, 1, 128, 0, 0, 1, 0, 0, 0, 0, 3), 0);  // empty slot
  EXPECT_EQ(CurrentBlobList(), previous);
  EXPECT_EQ(List().count, 1);
  // Unlike a bad slot, an unknown kind replaces the old result with an empty list.
  EXPECT_EQ(Whole(99, 10, 1, 1), 0);  // no such rule
  EXPECT_EQ(List().count, 0);
  // Far outside, zero and negative sizes: an empty or clamped region, never a crash.
  for (auto [x, y, s1, s2] :
       {std::array{100000, 100000, 10, 10}, std::array{-100000, 0, 0, 1}, std::array{0, 0, -5, 5},
        std::array{0, 0, 0, 0}, std::array{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX}}) {
    GetAllBlobs(x, y, s1, s2, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0);
    ASSERT_NE(CurrentBlobList(), nullptr);
    // The picture holds a single square, so however the region is clamped there can be one blob at
    // most.
    EXPECT_LE(List().count, 1);
  }
  // Blob numbers run from 1 to count; the numbers just outside that range give null.
  EXPECT_EQ(List().Blob(0), nullptr);
  EXPECT_EQ(List().Blob(List().count + 1), nullptr);
}

TEST_F(BlobsTest, AWholePictureBlobAndAWrappingGreySum) {
  Open(1024, 768, 255);
  ASSERT_EQ(Whole(1, 1, 0, 1), 1);
  // The scan covers columns 2 to 1021 and rows 2 to 765, hence 1020 x 764.
  EXPECT_EQ(Blob(1).area, 1020U * 764U);
  EXPECT_EQ(Blob(1).contourCount, 0);  // its neighbours outside the scan are foreground too
  // 500 x 400 of grey 255 at the right: the x-weighted grey sum passes 2^32.
  Fill(0, 0, 1024, 768, 0);
  Fill(520, 200, 500, 400, 255);
  ASSERT_EQ(Whole(1, 128, 0, 1), 1);
  const BlobRecord& blob = Blob(1);
  uint64_t xSum = 0;
  // The columns add up to 384750, and times 255 * 400 that is about 39 thousand million, some nine
  // times 2^32. A 32-bit sum would wrap and spoil the grey centroid too.
  for (int c = 520; c < 1020; ++c) xSum += uint64_t(c) * 255 * 400;
  EXPECT_EQ(blob.greyXSum, xSum);
  EXPECT_GT(blob.greyXSum, uint64_t{1} << 32);
  // With uniform grey the centroid is the middle of the block: (520 + 1019) / 2 = 769.5 and (200 +
  // 599) / 2 = 399.5.
  EXPECT_DOUBLE_EQ(blob.greyCentroidX, 769.5);
  EXPECT_DOUBLE_EQ(blob.greyCentroidY, 399.5);
}

// Seeded shapes: discs, ellipses, U's, pairs touching at a corner, some cut by the region.
cv::Mat SeededField(unsigned seed, int count) {
  std::mt19937 random(seed);
  cv::Mat field(768, 1024, CV_8U);
  // The background stays within 0 to 89 and the shapes within 140 to 255. The gap lets a threshold
  // of 140 select the shapes alone and one of 89 the background alone.
  cv::randu(field, 0, 90);
  auto level = [&] { return cv::Scalar(std::uniform_int_distribution<int>(140, 255)(random)); };
  std::uniform_int_distribution<int> cx(0, 1023), cy(0, 767), size(3, 30);
  for (int i = 0; i < count; ++i) {
    const cv::Point centre(cx(random), cy(random));
    switch (i % 4) {
      case 0:
        cv::circle(field, centre, size(random), level(), cv::FILLED);
        break;
      case 1:
        cv::ellipse(field, centre, cv::Size(size(random), size(random) / 2 + 1), i * 7.0, 0, 360,
                    level(), cv::FILLED);
        break;
      case 2: {
        // The arms are 3 columns wide and w is at least 9, so at least 6 columns separate them
        // until the bar joins them. This forces labels to merge.
        const int w = size(random) + 6, h = size(random) + 6;
        cv::rectangle(field, cv::Rect(centre.x, centre.y, 3, h), level(), cv::FILLED);
        cv::rectangle(field, cv::Rect(centre.x + w, centre.y, 3, h), level(), cv::FILLED);
        cv::rectangle(field, cv::Rect(centre.x, centre.y + h, w + 3, 3), level(), cv::FILLED);
        break;
      }
      default:
        // The squares meet only at a corner, so they form one blob under 8-connection and two
        // under 4-connection.
        cv::rectangle(field, cv::Rect(centre.x, centre.y, 4, 4), level(), cv::FILLED);
        cv::rectangle(field, cv::Rect(centre.x + 4, centre.y + 4, 4, 4), level(), cv::FILLED);
        break;
    }
  }
  return field;
}

// A component as OpenCV measures it, in picture coordinates, to be held against a BlobRecord.
struct OracleBlob {
  cv::Rect box;
  int area;
  double cx, cy;
};

// Connected components of the mask inside the scanned rectangle, in picture coordinates.
std::vector<OracleBlob> Components(const cv::Mat& mask, const cv::Rect& scan, int minimumArea) {
  cv::Mat labels, stats, centroids;
  // Labelling only the scanned part cuts shapes at its border, as the library's scan does. Box and
  // centroid are then relative to that part, so scan.x and scan.y are added back below.
  const int n = cv::connectedComponentsWithStats(mask(scan), labels, stats, centroids, 8, CV_32S);
  std::vector<OracleBlob> blobs;
  // Label 0 is the background.
  for (int i = 1; i < n; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (area < minimumArea) continue;
    blobs.push_back(
        {cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT) + scan.x,
                  stats.at<int>(i, cv::CC_STAT_TOP) + scan.y, stats.at<int>(i, cv::CC_STAT_WIDTH),
                  stats.at<int>(i, cv::CC_STAT_HEIGHT)),
         area, centroids.at<double>(i, 0) + scan.x, centroids.at<double>(i, 1) + scan.y});
  }
  return blobs;
}

// Every blob of the list against the oracle: count, area, box, centroid, grey sums from the
// picture, and the contour as the pixels the 3 x 3 cross erodes away from the whole
// picture's mask (scanned: the mask of the scanned pixels, where they are not a rectangle).
void ExpectAsOracle(const BlobList& list, const cv::Mat& picture, const cv::Mat& mask,
                    const cv::Rect& scan, int minimumArea, const cv::Mat& scanned = {}) {
  // The ASSERTs in this helper end only the helper; the calling test goes on.
  const std::vector<OracleBlob> oracle =
      Components(scanned.empty() ? mask : mask & scanned, scan, minimumArea);
  ASSERT_EQ(list.count, static_cast<int>(oracle.size()));
  ASSERT_LE(list.count, kMaxBlobs);
  // Erosion uses the uncut mask. Where the scan border cuts through a shape, the pixels along the
  // cut therefore do not count as contour, unlike in contour mode.
  const cv::Mat removed = mask & ~testing::Eroded(mask);
  for (int i = 1; i <= list.count; ++i) {
    const BlobRecord& blob = *list.Blob(i);
    const cv::Rect box(blob.minX, blob.minY, blob.maxX - blob.minX + 1, blob.maxY - blob.minY + 1);
    // The two lists are in different orders, so blobs are paired by their bounding box.
    const auto match = std::find_if(oracle.begin(), oracle.end(),
                                    [&](const OracleBlob& o) { return o.box == box; });
    ASSERT_NE(match, oracle.end()) << "blob " << i << " box " << box;
    EXPECT_EQ(blob.area, static_cast<uint32_t>(match->area));
    EXPECT_NEAR(blob.centroidX, match->cx, 1e-9);
    EXPECT_NEAR(blob.centroidY, match->cy, 1e-9);
    uint64_t greySum = 0, greyX = 0, greyY = 0;
    PixelSet edge;
    for (const BlobPoint* p = blob.pixels.first; p; p = p->next) {
      // Grey sums use the values of the picture passed in, even where a filtered copy decided what
      // is foreground.
      const uint64_t g = picture.at<uint8_t>(p->y, p->x);
      greySum += g;
      greyX += g * static_cast<uint64_t>(p->x);
      greyY += g * static_cast<uint64_t>(p->y);
      if (removed.at<uint8_t>(p->y, p->x)) edge.emplace(p->x, p->y);
    }
    EXPECT_EQ(blob.greySum, greySum);
    EXPECT_EQ(blob.greyXSum, greyX);
    EXPECT_EQ(blob.greyYSum, greyY);
    const Pixels contour = ListOf(blob.contour);
    // The list's length is checked before it becomes a set, because a set would hide a pixel
    // listed twice.
    EXPECT_EQ(contour.size(), static_cast<size_t>(blob.contourCount));
    EXPECT_EQ(PixelSet(contour.begin(), contour.end()), edge) << i;
  }
}

TEST_F(BlobsTest, SeededFieldsEqualConnectedComponents) {
  // One threshold rule: its kind, its two limits and the filter number.
  struct Kind {
    int kind, p1, p2, filter;
  };
  for (unsigned seed : {1U, 2U}) {
    const cv::Mat field = SeededField(seed, 120);
    // Bands test the 3 x 3 mean (filter 2) where a filter is chosen; bright and dark the raw
    // values whatever the filter.
    for (const Kind& k : {Kind{1, 140, 0, 2}, Kind{2, 89, 0, 0}, Kind{3, 150, 220, 0},
                          Kind{4, 30, 200, 0}, Kind{3, 120, 200, 2}}) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " kind " << k.kind << " filter " << k.filter);
      Open(1024, 768);
      FromMat(field);
      // A region cut into the shapes near its border.
      const cv::Rect region(37, 29, 950, 700);
      // Kinds 2 and 4 also accept dark background values, which can break into many small pieces.
      // The minimum of 400 drops those, as the comparison needs a count within kMaxBlobs.
      const int minimumArea = k.kind == 2 || k.kind == 4 ? 400 : 5;
      const int count = GetAllBlobs(X(region.x), Y(region.y), region.width, region.height, k.kind,
                                    k.p1, k.p2, 0, minimumArea, k.filter, 0, 0, 0, 0);
      cv::Mat tested = field;
      if (k.kind >= 3 && k.filter == 2) {
        cv::Mat sums;
        // The sums are left unscaled so that the division below truncates. A sum of 1079 gives
        // 119, under the lower limit of 120, where a rounded mean would give 120 and pass.
        cv::boxFilter(field, sums, CV_32S, cv::Size(3, 3), cv::Point(-1, -1), false,
                      cv::BORDER_REPLICATE);
        tested = cv::Mat(field.size(), CV_8U);
        for (int r = 0; r < sums.rows; ++r)
          for (int c = 0; c < sums.cols; ++c)
            tested.at<uint8_t>(r, c) = uint8_t(sums.at<int>(r, c) / 9);
      }
      cv::Mat mask;
      // Limits are inclusive for each kind. Kind 4 is the outside of a band: with 30 and 200 it
      // accepts values up to 30 and from 200.
      switch (k.kind) {
        case 1:
          mask = tested >= k.p1;
          break;
        case 2:
          mask = tested <= k.p1;
          break;
        case 3:
          mask = (tested >= k.p1) & (tested <= k.p2);
          break;
        default:
          mask = (tested >= k.p2) | (tested <= k.p1);
          break;
      }
      // The scan starts 2 pixels in and ends one short of the region's last column: 39 to 985 for
      // a region of 37 to 986.
      const cv::Rect scan(region.x + 2, region.y + 2, region.width - 3, region.height - 3);
      EXPECT_GT(count, 0);
      // The unfiltered field is passed for the grey sums, while the mask may come from the
      // filtered one.
      ExpectAsOracle(List(), field, mask, scan, minimumArea);
      testing::CloseAll();
    }
  }
}

TEST_F(BlobsTest, ARingScansItsOwnPixelsOnly) {
  const cv::Mat field = SeededField(4, 120);
  Open(1024, 768);
  FromMat(field);
  const int centreColumn = 500, centreRow = 380, radius = 300, hole = 80;
  // A negative second size makes the region a ring, with its magnitude as the radius of the hole.
  ASSERT_GT(
      GetAllBlobs(X(centreColumn), Y(centreRow), radius, -hole, 1, 140, 0, 0, 5, 0, 0, 0, 0, 0), 0);
  // The same ring is built by hand so that its ForEach can mark the scanned pixels, since a ring
  // cannot be described by the rectangle alone.
  Region ring;
  ring.circle = true;
  ring.centreColumn = centreColumn, ring.centreRow = centreRow;
  ring.radius = radius, ring.hole = hole;
  ring.left = centreColumn - radius, ring.right = centreColumn + radius;
  ring.top = centreRow - radius, ring.bottom = centreRow + radius;
  cv::Mat scanned(field.size(), CV_8U, cv::Scalar(0));
  ring.ForEach([&](int c, int r) { scanned.at<uint8_t>(r, c) = 255; });
  EXPECT_EQ(List().regionPixelCount, cv::countNonZero(scanned));
  EXPECT_TRUE(List().ring);
  const cv::Rect box(centreColumn - radius, centreRow - radius, 2 * radius, 2 * radius);
  // The full mask decides the contours and the scanned mask the components, so pixels along the
  // ring's own border are contour only where the shape itself ends.
  ExpectAsOracle(List(), field, field >= 140, box, 5, scanned);
}

TEST_F(BlobsTest, CoinsAtMethod3EqualConnectedComponents) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  ASSERT_TRUE(OpenPicture(path));
  const cv::Mat coins = AsMat();
  const int w = coins.cols, h = coins.rows;
  // The threshold is asked for separately over the same rectangle; the list must report this value
  // as low.
  const int threshold = GetThreshold(X(0), Y(0), w, h, 3, 0, 0);
  const int count = Whole(77, 1, 3, 30);
  EXPECT_GT(count, 10);
  const cv::Rect scan(2, 2, w - 3, h - 3);
  ExpectAsOracle(List(), coins, coins >= threshold, scan, 30);
  EXPECT_EQ(List().low, threshold);
  // Sorted by area, largest first.
  for (int i = 2; i <= List().count; ++i) EXPECT_GE(Blob(i - 1).area, Blob(i).area);
}

TEST_F(BlobsTest, TheLastCloseFreesEveryResultList) {
  Open(64, 64);
  Fill(20, 20, 10, 10);
  ASSERT_EQ(Whole(1, 128, 0, 1), 1);
  int count = 0, threshold = 0;
  ASSERT_EQ(LineEdgeLocator(X(10), Y(25), 40, 0, 0, 1, 1, &count, &threshold, 0), 40);
  // No shape is found, but the call still creates a list. Without it the null check after closing
  // would prove nothing.
  ASSERT_EQ(GetAllIntersectedShapes(X(5), Y(5), 50, 50, 1, 100, 0, 0, 0, 0, 0), 0);
  ASSERT_NE(CurrentShapeList(), nullptr);
  ASSERT_EQ(CloseCPixora(0), 1);
  EXPECT_EQ(CurrentBlobList(), nullptr);
  EXPECT_EQ(CurrentShapeList(), nullptr);
  EXPECT_EQ(LibraryEdgeList().Samples(), 0);
  int strength = 0;
  double position = 0;
  // With the edge samples gone, a query for an edge finds nothing.
  EXPECT_EQ(GetAllEdgeFind(5, &strength, &position), 0);
}

TEST_F(BlobsTest, TheSlidingLocalThresholdsEqualTheWindowsThemselves) {
  OpenRandom(200, 150, 11);
  // The map holds one threshold per pixel of a 50 x 40 area whose corner is column 140, row 100,
  // stored row by row.
  std::vector<uint8_t> map(50 * 40);
  LocalThresholdMap(State(), 140, 100, 50, 40, 25, map.data());
  // The first and last entries and one inside are checked: column 163, row 117 is entry 17 * 50 +
  // 23 = 873. The last, 189 and 139, is entry 1999.
  for (auto [c, r] : {std::pair{140, 100}, std::pair{189, 139}, std::pair{163, 117}})
    EXPECT_EQ(map[size_t((r - 100) * 50 + c - 140)], LocalThreshold(State(), c, r, 25)) << c;
}

}  // namespace
}  // namespace pixora
