#pragma once
// The value types and kinds that cross the chart library's interface.
#include <cstdint>

namespace diagrex {

using COLORREF = uint32_t;  // 0x00BBGGRR

// Given as a pen or brush colour, it selects the null pen or brush.
inline constexpr COLORREF COLOR_NONE = 987654321u;

// A point in value coordinates (the axes' units) or in internal ones (fractions of the net
// rectangle: x 0 at its left, 1 at its right; y 0 at its bottom, 1 at its top).
struct CCoord {
  double x = 0, y = 0;
  bool operator==(const CCoord&) const = default;
};

// A device point (pixels of the drawing pass, origin top-left).
struct CPoint {
  int x = 0, y = 0;
  bool operator==(const CPoint&) const = default;
};

// A value rectangle: x from, x to, y from, y to.
struct CZone {
  double xFrom = 0, xTo = 0, yFrom = 0, yTo = 0;
  bool operator==(const CZone&) const = default;
};

// A value displacement.
struct CExtent {
  double dx = 0, dy = 0;
  bool operator==(const CExtent&) const = default;
};

// An x range.
struct CInterval {
  double from = 0, to = 0;
  bool operator==(const CInterval&) const = default;
};

// Where a device point lies on a chart.
enum EGraphZone : int { ZoneMarker = 0, ZoneCursor = 1, ZoneGraph = 2, ZoneOutside = 3 };

// The kind of chart a surface draws.
enum EGraphType : int { GraphCartesian = 0, GraphPolar = 1, GraphLogarithmic = 2 };

// The kind of a line; 7 (closed figure) is never built, 0 is no line.
enum ELineType : int {
  LineNone = 0,
  LineStraight = 1,
  LinePoints = 2,
  LineFunction = 3,
  LineHorizontal = 4,
  LineVertical = 5,
  LineTime = 6,
  LineClosed = 7,
  LineRectangular = 8,
  LineElliptical = 9,
  LineFunctionEx = 10,
};

// The kind of a drawing pass.
enum EDrawType : int {
  DrawWindow = 0,       // full redraw on the window
  DrawWindowLines = 1,  // the lines updated on the window
  DrawBitmap = 2,       // full redraw into the graph's memory bitmap
  DrawBitmapLines = 3,  // the lines updated in the memory bitmap
  DrawPrint = 4,
};

}  // namespace diagrex
