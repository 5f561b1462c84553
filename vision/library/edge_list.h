#pragma once
// Grey-level edges along a scan line or a band of parallel lines: the library's edge list
// and the private one of the sub-pixel search.
#include <cstdint>
#include <vector>

#include "vision/library/state.h"

namespace pixora {

struct EdgeEntry {
  double position = 0.0;  // +-(sample + 1), or the refined value
  int strength = 0;
  int grey = 0;
  int x = 0;  // column and picture row of the sample on the band's middle line
  int y = 0;
};

struct EdgeList {
  std::vector<EdgeEntry> profile;  // one entry per sample
  std::vector<EdgeEntry> edges;    // strongest first; as many entries as samples, zero from n on
  int n = 0;
  int threshold = 0;

  int Samples() const { return static_cast<int>(profile.size()); }
  void Clear() {
    profile = {};
    edges = {};
    n = threshold = 0;
  }
};

// The library's list, rebuilt by LineEdgeLocator.
EdgeList& LibraryEdgeList();
// Frees both lists (the last close).
void FreeEdgeLists();

// Samples the profile from the pixel (px, py) along the centred vector (dx, dy), averaged
// over the lines of the band (bx, by), and finds its edges. False, the list empty, for an
// empty band, more samples or lines than any line across the picture needs, or no memory.
bool BuildEdgeList(const VisionState& state, EdgeList& list, int64_t px, int64_t py, int dx, int dy,
                   int bx, int by, int type);

// The peaks of a strength profile as sample indices, in line order.
std::vector<int> PickPeaks(const std::vector<int>& strengths);

// The sub-pixel search around the pixel (px, py): the nearest edge within a pixel in x and
// in y, in picture coordinates; a coordinate without an edge keeps the pixel's.
struct SubPixel {
  double column, row;
  bool columnFound, rowFound;
};
SubPixel SubPixelSearch(const VisionState& state, int64_t px, int64_t py);

}  // namespace pixora
