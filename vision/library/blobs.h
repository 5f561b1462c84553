#pragma once
// The blob family's result list: point lists drawn from an arena the list owns, one record
// per blob, the provisional regions and the two label rows of the labelling.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vision/library/canvas.h"
#include "vision/library/state.h"

namespace pixora {

constexpr int kMaxBlobs = 128;
constexpr int kMaxRegions = 1024;
constexpr int kLabelColumns = 8192;

struct BlobPoint {
  int16_t x = 0;
  int16_t y = 0;
  int16_t grey = 0;
  BlobPoint* next = nullptr;
};

// A singly linked list by its first and last node; the nodes belong to an arena.
struct PointList {
  BlobPoint* first = nullptr;
  BlobPoint* last = nullptr;

  bool Empty() const { return first == nullptr; }
  void Append(BlobPoint* node) {
    node->next = nullptr;
    if (last)
      last->next = node;
    else
      first = node;
    last = node;
  }
  // Moves every node of other behind this list's last one.
  void Splice(PointList& other) {
    if (other.Empty()) return;
    if (last)
      last->next = other.first;
    else
      first = other.first;
    last = other.last;
    other = PointList{};
  }
};

// Nodes in blocks that double in size: a few allocations per extraction, none per pixel.
// Every node lives until the arena is cleared or destroyed.
class PointArena {
 public:
  // A new node, or null when memory is exhausted.
  BlobPoint* New(int x, int y) noexcept;
  void Clear() noexcept;
  int BlockCount() const { return blocks_; }

 private:
  static constexpr int kMaxBlocks = 40;
  static constexpr size_t kFirstBlock = 4096;
  std::array<std::unique_ptr<BlobPoint[]>, kMaxBlocks> block_;
  std::array<size_t, kMaxBlocks> size_{};
  int blocks_ = 0;
  size_t used_ = 0;  // nodes handed out from the newest block
};

struct BlobCircle {
  double centreX = 0.0, centreY = 0.0, spare = 0.0, radius = 0.0;
};

struct BlobEllipseFit {
  int16_t done = 0;
  std::array<double, 6> conic{};
  int32_t pointCount = 0;
  double centreX = 0.0, centreY = 0.0;
  std::array<double, 3> majorLine{};
  double majorAngle = 0.0, semiMajor = 0.0;
  std::array<double, 3> minorLine{};
  double minorAngle = 0.0, semiMinor = 0.0;
  std::array<double, 8> axisEnds{};
};

// One blob. Coordinates are pixel columns and picture rows. The position and grey sums are
// 64-bit: a bright blob of a few hundred thousand pixels overflows 32 bits.
struct BlobRecord {
  int16_t minX = 0, minY = 0, maxX = 0, maxY = 0;
  int32_t contourCount = 0;
  double centroidX = 0.0, centroidY = 0.0;
  uint32_t area = 0;
  uint64_t sumX = 0, sumY = 0;
  double greyCentroidX = 0.0, greyCentroidY = 0.0;
  uint64_t greySum = 0;
  uint32_t greyCount = 0;
  uint64_t greyXSum = 0, greyYSum = 0;
  double circleCoverage = 0.0;
  int16_t chainCount = 0, firstRow = 0, lastRow = 0;
  PointList pixels;
  PointList contour;
  std::array<BlobEllipseFit, 4> ellipses{};  // all points, robust, outer, inner
  int16_t innerFitDone = 0, outerFitDone = 0, toleranceFitDone = 0, allFitDone = 0;
  BlobCircle toleranceCircle, allCircle, innerCircle, outerCircle;
  double toleranceFormError = 0.0;
  int16_t extremesDone = 0;
  std::array<double, 8> extremePoints{};
  std::array<double, 8> extremeProjections{};
  int16_t xRectangleDone = 0;
  std::array<double, 13> xRectangle{};
  int16_t yRectangleDone = 0;
  std::array<double, 13> yRectangle{};
};

// Foreground tests of the list's test field.
enum class BlobTest : int16_t { Bright = 0, Dark = 1, InsideBand = 2, OutsideBand = 3 };

struct BlobList {
  int slot = 0;
  int16_t count = 0;
  std::array<std::unique_ptr<BlobRecord>, kMaxBlobs> blobs;
  ColourRef cyanPen = Rgb(0, 255, 255);
  ColourRef greenPen = Rgb(0, 192, 0);
  ColourRef bluePen = Rgb(0, 0, 192);
  int16_t circular = 0;
  int16_t ring = 0;
  std::array<int16_t, 4> holeBox{};
  std::array<int16_t, 4> regionBox{};  // first column, first row, last column, last row
  int64_t regionPixelCount = 0;
  int64_t regionGreySum = 0;
  uint8_t low = 0, high = 0;
  BlobTest test = BlobTest::Bright;
  int16_t currentColumn = 0, currentRow = 0;
  int64_t minimumArea = 0;
  std::unique_ptr<uint8_t[]> workBuffer;
  int16_t regionCount = 0;
  std::array<std::unique_ptr<BlobRecord>, kMaxRegions> regions;
  std::array<int16_t, kLabelColumns> previousLabels{};
  std::array<int16_t, kLabelColumns> currentLabels{};
  PointArena arena;

  // Blob i, 1-based; null outside 1 ... count.
  BlobRecord* Blob(int index) const {
    if (index < 1 || index > count) return nullptr;
    return blobs[static_cast<size_t>(index - 1)].get();
  }
  // Frees the blobs, the provisional regions and their points; zeroes both label rows.
  void ClearForExtraction();
};

struct ChainList;

// One open or closed contour chain of the contour mode.
struct ContourChain {
  ContourChain* older = nullptr;
  ContourChain* newer = nullptr;
  ChainList* owner = nullptr;
  int16_t count = 0;
  int16_t minX = 0, maxX = 0;
  int16_t firstRow = 0, lastRow = 0;
  PointList points;
};

// Chains from the oldest (position 1) to the newest (position count); the list owns them.
struct ChainList {
  int16_t count = 0;
  ContourChain* oldest = nullptr;
  ContourChain* newest = nullptr;
  int cursorPosition = 0;
  ContourChain* cursor = nullptr;

  ChainList() = default;
  ChainList(const ChainList&) = delete;
  ChainList& operator=(const ChainList&) = delete;
  ~ChainList();

  // A new empty chain as the newest; null when memory is exhausted.
  ContourChain* AddNewest() noexcept;
  // The chain at a 1-based position, walking from the cursor; null outside 1 ... count.
  ContourChain* At(int position);
  void Free(ContourChain* chain);
  void MoveToNewest(ContourChain* chain, ChainList& other);
  void FreeOldest();
  void Clear();

 private:
  void Link(ContourChain* chain);
  void Unlink(ContourChain* chain);
};

// A new record zeroed whole, or null when memory is exhausted.
std::unique_ptr<BlobRecord> NewBlobRecord() noexcept;

// The library's list: null when there is none.
BlobList* CurrentBlobList();
// Frees the list (RemoveAllBlobs, the next GetAllBlobs, the last close).
void FreeBlobList();
// Frees the list and puts a new, empty one for the slot in its place; null, with no list,
// when memory is short.
BlobList* NewBlobList(int slot);

}  // namespace pixora
