#pragma once
// Intersected shapes: dark outlines traced from the crossings on a region's border.
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pixora {

constexpr int kMaxShapes = 256;
constexpr int kMaxTraceSteps = 2560;
constexpr size_t kMinShapePoints = 32;

struct ShapePoint {
  int16_t x = 0;  // column
  int16_t y = 0;  // picture row
  bool operator==(const ShapePoint&) const = default;
};

struct IntersectedShape {
  std::vector<ShapePoint> points;  // in trace order, the start on the region's border first
  // Sub-pixel extremes in picture coordinates: top, bottom, left, right, each (x, y).
  std::array<double, 8> extremes{};
  uint8_t threshold = 0;
};

struct IntersectedShapeList {
  int slot = 0;
  bool circle = false;
  bool ring = false;
  std::array<int16_t, 4> scanBox{};
  std::array<int16_t, 4> outlineBox{};
  std::array<int16_t, 4> innerBox{};
  int cx = 0, cy = 0, radius = 0, inner = 0;
  uint8_t threshold = 0;
  // Pixels that may no longer start a shape, keyed by position.
  std::unordered_set<uint32_t> excluded;
  std::vector<std::unique_ptr<IntersectedShape>> shapes;

  int Count() const { return static_cast<int>(shapes.size()); }
  const IntersectedShape* Shape(int index) const {
    if (index < 1 || index > Count()) return nullptr;
    return shapes[static_cast<size_t>(index - 1)].get();
  }
};

// The library's list; null when there is none.
IntersectedShapeList* CurrentShapeList();
void FreeShapeList();

}  // namespace pixora
