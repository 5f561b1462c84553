// The geometry the drawing's users share: built-in arrowheads, a linear dimension's graphics
// (one construction, whose primitives the store puts in a "*D" block and the writer writes),
// a DIMENSION's bounding box and the distance of two points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drawing_store.h"

namespace durvane {

struct ArrowheadShape {
  const char* name;
  int endIndex;
  uint16_t kind;  // ENT_SOLID or ENT_LINE
  double points[4][2];
};
extern const ArrowheadShape kArrowheadShapes[4];

// One primitive of a construction: a POINT (corner[0]), a LINE (corner[0] to corner[1]), a
// SOLID (four corners) or a TEXT at corner[0].
struct Primitive {
  uint16_t kind;
  int16_t colour;
  Point3 corner[4];
  double height = 0, rotation = 0;
  uint32_t styleId = 0;
  const char* text = nullptr;  // the dimension's own text
};

// Appends the arrowhead's primitives (none for a name not in the table).
void DrawArrowhead(std::vector<Primitive>& out, double x, double y, double rotation, double size,
                   const char* name, int endIndex, int16_t colour);

// The dimension's primitives in order: its two points, dimension line, text, arrowheads and
// extension lines. False, with out empty, when the input is degenerate (E1 = E2, a slope of
// 0/0) or any result is not finite.
bool BuildDimensionGeometry(const DimensionData& d, const DimStyleRecord& style, int16_t colour,
                            std::vector<Primitive>& out);

// Top, left, bottom, right of E1, E2 and the dimension-line point, widened by gap + text height
// when the style exists.
void DimensionExtents(const DimensionData& d, const DimStyleRecord* style, double box[4]);

double PointDistance(double x1, double y1, double x2, double y2);

// How deep INSERTs may nest in blocks that are drawn, converted or measured.
inline constexpr size_t kMaxBlockNesting = 32;
// How many entities one paint, fit or conversion reaches through blocks: a few KB of blocks
// that insert each other many times over would otherwise stall it.
inline constexpr uint64_t kMaxBlockEntities = 1000000;
// What a walk stopped at that budget says.
inline constexpr const char* kBlockBudgetMessage = "more than 1000000 entities through blocks";

// The blocks one paint, fit or conversion is inside and how many block entities it has
// reached: the nesting limit and the budget, kept the same way by all three.
class BlockWalk {
 public:
  enum class Refusal { None, Nested, Budget };
  // Why the block cannot be opened now: nested too deep or inside itself, or the budget spent.
  Refusal Check(uint32_t blockId) const;
  void Open(uint32_t blockId) { open_.push_back(blockId); }
  void Close() { open_.pop_back(); }
  // Counts one entity reached inside a block; false once the budget is spent.
  bool Reach() { return ++reached_ <= kMaxBlockEntities; }
  bool Spent() const { return reached_ >= kMaxBlockEntities; }
  size_t depth() const { return open_.size(); }
  // Where the block stands among the open ones, outermost 0; depth() when it is not open.
  size_t Position(uint32_t blockId) const;

 private:
  std::vector<uint32_t> open_;
  uint64_t reached_ = 0;
};

// Where a block's drawing coordinates land: x' = a·x + b·y + e, y' = c·x + d·y + f. The
// identity for the main list; INSERTs compose onto it.
struct BlockPlacement {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  double scaleX = 1;      // |x scale| through the nesting
  bool uniform = true;    // |x scale| equals |y scale| at every level
  bool mirrored = false;  // arcs turn the other way

  void Apply(double x, double y, double& px, double& py) const {
    px = a * x + b * y + e;
    py = c * x + d * y + f;
  }
};

// An INSERT's block: its base point to the origin, scaled, turned, moved to the insertion
// point, then placed as the INSERT itself is.
BlockPlacement InsertPlacement(const BlockPlacement& outer, const InsertData& insert,
                               const Point3& base);

}  // namespace durvane
