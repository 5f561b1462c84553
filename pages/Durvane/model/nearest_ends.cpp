#include "nearest_ends.h"

#include <algorithm>

#include "entity_geometry.h"

namespace durvane {

namespace {

constexpr uint32_t kLeafPoints = 8;

// No more than the distance PointDistance gives from (px, py) to any point of the box: each
// difference is rounded no larger than that to the point, and the same call sums them, so the
// bound never prunes a tie.
double LowerBound(double px, double py, double minX, double minY, double maxX, double maxY) {
  const double dx = px < minX ? minX - px : (px > maxX ? px - maxX : 0);
  const double dy = py < minY ? minY - py : (py > maxY ? py - maxY : 0);
  return PointDistance(0, 0, dx, dy);
}

}  // namespace

NearestEnds::NearestEnds(const std::vector<Ends>& ends) : removed_(ends.size(), false) {
  leafOf_.assign(2 * ends.size(), -1);
  for (size_t i = 0; i < ends.size(); ++i) {
    if (!ends[i].live) {
      removed_[i] = true;
      continue;
    }
    const auto key = static_cast<uint32_t>(2 * i);
    points_.push_back({ends[i].sx, ends[i].sy, key});
    points_.push_back({ends[i].ex, ends[i].ey, key + 1});
  }
  if (!points_.empty()) Build(0, static_cast<uint32_t>(points_.size()), -1);
}

int32_t NearestEnds::Build(uint32_t first, uint32_t last, int32_t parent) {
  Node node{
      points_[first].x, points_[first].y, points_[first].x, points_[first].y, first, last, -1, -1,
      parent,           last - first};
  for (uint32_t i = first; i < last; ++i) {
    node.minX = std::min(node.minX, points_[i].x), node.maxX = std::max(node.maxX, points_[i].x);
    node.minY = std::min(node.minY, points_[i].y), node.maxY = std::max(node.maxY, points_[i].y);
  }
  const auto index = static_cast<int32_t>(nodes_.size());
  nodes_.push_back(node);
  if (last - first <= kLeafPoints) {
    for (uint32_t i = first; i < last; ++i) leafOf_[points_[i].key] = index;
    return index;
  }
  // Halves along the wider side; spreads past the doubles compare as infinite.
  const bool alongX = node.maxX - node.minX >= node.maxY - node.minY;
  const uint32_t mid = first + (last - first) / 2;
  std::nth_element(
      points_.begin() + first, points_.begin() + mid, points_.begin() + last,
      [alongX](const Point& a, const Point& b) { return alongX ? a.x < b.x : a.y < b.y; });
  const int32_t left = Build(first, mid, index);
  const int32_t right = Build(mid, last, index);
  nodes_[static_cast<size_t>(index)].left = left;
  nodes_[static_cast<size_t>(index)].right = right;
  return index;
}

std::optional<NearestEnds::Found> NearestEnds::Nearest(double px, double py) const {
  std::optional<Found> best;
  uint32_t bestKey = 0;
  if (!nodes_.empty()) Search(0, px, py, best, bestKey);
  return best;
}

void NearestEnds::Search(int32_t index, double px, double py, std::optional<Found>& best,
                         uint32_t& bestKey) const {
  const Node& node = nodes_[static_cast<size_t>(index)];
  if (node.live == 0) return;
  if (node.left < 0) {
    for (uint32_t i = node.first; i < node.last; ++i) {
      const Point& p = points_[i];
      if (removed_[p.key / 2]) continue;
      // The same call as a scan of the list makes, so equal distances stay equal.
      const double d = PointDistance(px, py, p.x, p.y);
      if (!best || d < best->distance || (d == best->distance && p.key < bestKey)) {
        best = Found{p.key / 2, (p.key & 1) != 0, d};
        bestKey = p.key;
      }
    }
    return;
  }
  const Node& l = nodes_[static_cast<size_t>(node.left)];
  const Node& r = nodes_[static_cast<size_t>(node.right)];
  const double dl = LowerBound(px, py, l.minX, l.minY, l.maxX, l.maxY);
  const double dr = LowerBound(px, py, r.minX, r.minY, r.maxX, r.maxY);
  const bool leftFirst = dl <= dr;
  const std::pair<int32_t, double> order[2] = {
      leftFirst ? std::pair{node.left, dl} : std::pair{node.right, dr},
      leftFirst ? std::pair{node.right, dr} : std::pair{node.left, dl}};
  // A box only as near as the best may still hold an earlier element at that distance.
  for (const auto& [child, bound] : order)
    if (!best || !(bound > best->distance)) Search(child, px, py, best, bestKey);
}

void NearestEnds::Remove(size_t element) {
  if (element >= removed_.size() || removed_[element]) return;
  removed_[element] = true;
  for (size_t key : {2 * element, 2 * element + 1})
    for (int32_t n = leafOf_[key]; n >= 0; n = nodes_[static_cast<size_t>(n)].parent)
      --nodes_[static_cast<size_t>(n)].live;
}

}  // namespace durvane
