// The conversion's nearest-end lookup: the start and end points of the elements still to be
// chained in a k-d tree, so that chaining a drawing of tens of thousands of elements does not
// scan every element for every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace durvane {

class NearestEnds {
 public:
  // One element of the work list, in list order: its ends in the stored direction; an element
  // that is not live (used, or without ends) is never found.
  struct Ends {
    double sx, sy, ex, ey;
    bool live;
  };
  struct Found {
    size_t element;
    bool reversed;  // its end is the nearer one
    double distance;
  };

  explicit NearestEnds(const std::vector<Ends>& ends);

  // The live element whose start or end lies nearest (px, py) by PointDistance, as a scan of
  // the list in order finds it: a tie goes to the earlier element, and an element's start to
  // its end. The first element counts at any distance, an infinite one too.
  std::optional<Found> Nearest(double px, double py) const;

  // The element is no longer found.
  void Remove(size_t element);

 private:
  struct Point {
    double x, y;
    uint32_t key;  // 2 × element + 1 for its end: the order a scan meets it
  };
  struct Node {
    double minX, minY, maxX, maxY;
    uint32_t first, last;  // its points
    int32_t left = -1, right = -1, parent = -1;
    uint32_t live;
  };
  int32_t Build(uint32_t first, uint32_t last, int32_t parent);
  void Search(int32_t node, double px, double py, std::optional<Found>& best,
              uint32_t& bestKey) const;

  std::vector<Point> points_;
  std::vector<Node> nodes_;
  std::vector<int32_t> leafOf_;  // by key: the leaf that holds the point, -1 for none
  std::vector<bool> removed_;    // by element
};

}  // namespace durvane
