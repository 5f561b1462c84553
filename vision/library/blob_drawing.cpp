// A blob and its measurements over the shown picture: the searched region, the blob's pixels
// and contour, markers on its centroids and extremes, its circles, ellipses and axis
// rectangles. A measurement the record lacks is computed first and stays in the record.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "vision/library/blob_measures.h"
#include "vision/library/conic.h"
#include "vision/library/overlay.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// Draws one blob in layers, so that later ones lie over earlier ones: region, pixels, contour,
// centroids, extremes, circles, ellipses, then the two axis rectangles. DrawBlob picks the window
// and the record and passes them to one helper per layer. Whole picture positions go through
// WindowMapping and fractional ones through PictureMapping. Where a done flag is unset, the helper
// calls the measuring function for the same index, then reads the flag again and skips the shape
// if it is still unset. Pens and brushes are held by scope objects, so their blocks decide which
// strokes they apply to.
constexpr ColourRef kYellow = Rgb(255, 255, 0), kGreen = Rgb(0, 255, 0), kRed = Rgb(255, 0, 0);
constexpr ColourRef kCyan = Rgb(0, 255, 255), kMagenta = Rgb(255, 0, 255), kBlue = Rgb(0, 0, 255);

// Picture positions held as doubles, rounded, then less the window's shown corner.
struct PictureMapping {
  WindowMapping window;
  CanvasPoint At(double column, double row) const {
    return {window.X(RoundHalfAway(column)), window.Y(RoundHalfAway(row))};
  }
};

// Draws the ellipse that fits the given box, not the box itself; a square box gives a circle.
void DrawBox(Canvas& canvas, const PictureMapping& at, double left, double top, double right,
             double bottom) {
  canvas.Ellipse({at.window.X(RoundHalfAway(left)), at.window.Y(RoundHalfAway(top)),
                  at.window.X(RoundHalfAway(right)), at.window.Y(RoundHalfAway(bottom))});
}

// The box arrays hold left, top, right and bottom. The hole is drawn just for a ring, even when it
// is asked for.
void DrawRegion(Canvas& canvas, const DisplayWindow& window, const BlobList& list, bool region,
                bool hole, bool cross) {
  const WindowMapping at{window};
  const std::array<int16_t, 4>& box = list.regionBox;
  if (region) {
    const PenScope pen(canvas, window, 5);
    if (list.circular) {
      const HollowBrushScope brush(canvas);
      canvas.Ellipse({at.X(box[0]), at.Y(box[1]), at.X(box[2]), at.Y(box[3])});
    } else {
      DrawBoxOutline(canvas, at, box[0], box[1], box[2], box[3]);
    }
  }
  if (hole && list.ring) {
    const PenScope pen(canvas, window, 5);
    const HollowBrushScope brush(canvas);
    const std::array<int16_t, 4>& h = list.holeBox;
    canvas.Ellipse({at.X(h[0]), at.Y(h[1]), at.X(h[2]), at.Y(h[3])});
  }
  if (cross) {
    const PenScope pen(canvas, window, 4);
    // Integer halves: a box from column 100 to 205 puts the cross at 152.
    DrawPictureCross(canvas, at, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
  }
}

void DrawExtremes(Canvas& canvas, const DisplayWindow& window, int index, const BlobRecord& blob) {
  // Called for its effect on the record, with null for all the results. The blob must be the
  // record at this index, or the flag tested next would not change.
  if (!blob.extremesDone)
    GetDimensionBlob(index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!blob.extremesDone) return;
  const PictureMapping at{{window}};
  const std::array<double, 8>& e = blob.extremePoints;       // top, bottom, left, right
  const std::array<double, 8>& p = blob.extremeProjections;  // the same order
  for (size_t i = 0; i < 8; i += 2) DrawMarker(canvas, at.At(e[i], e[i + 1]), kRed, kRed);
  for (size_t i = 0; i < 8; i += 2) DrawMarker(canvas, at.At(p[i], p[i + 1]), kYellow, kRed);
  // The bounding rectangle takes its rows from the top and bottom projections and its columns from
  // the left and right ones. The 0 fills the coordinate that is not used.
  const int top = at.At(0, p[1]).y, bottom = at.At(0, p[3]).y;
  const int left = at.At(p[4], 0).x, right = at.At(p[6], 0).x;
  const PenScope pen(canvas, window, 1);
  const CanvasPoint path[5] = {
      {left, top}, {left, bottom}, {right, bottom}, {right, top}, {left, top}};
  canvas.Polyline(path);
}

void DrawCircles(Canvas& canvas, const DisplayWindow& window, int circles, BlobRecord& blob) {
  const PictureMapping at{{window}};
  const struct {
    int bit;
    // A reference, not a copy, so that the test after EnsurePlainCircles sees the flag it may have
    // set.
    const int16_t& done;
    const BlobCircle& circle;
  } fits[] = {{0x10, blob.toleranceFitDone, blob.toleranceCircle},
              {0x01, blob.toleranceFitDone, blob.toleranceCircle},
              {0x02, blob.innerFitDone, blob.innerCircle},
              {0x04, blob.outerFitDone, blob.outerCircle},
              {0x08, blob.allFitDone, blob.allCircle}};
  for (const auto& fit : fits) {
    if (!(circles & fit.bit)) continue;
    if (!fit.done) EnsurePlainCircles(blob);
    if (!fit.done) continue;
    const BlobCircle& c = fit.circle;
    // Bits 0x10 and 0x01 share the tolerance fit: this one marks its centre, the other draws its
    // circle.
    if (fit.bit == 0x10) {
      const CanvasPoint centre = at.At(c.centreX, c.centreY);
      canvas.SetPixel(centre.x, centre.y, kYellow);
      DrawMarker(canvas, centre, kRed, kRed);
      continue;
    }
    const PenScope pen(canvas, window, 2);
    const HollowBrushScope brush(canvas);
    // Keeps the box's sides in order if the radius is negative: centre 100 and radius -20 give 80
    // to 120.
    const double r = std::fabs(c.radius);
    DrawBox(canvas, at, c.centreX - r, c.centreY - r, c.centreX + r, c.centreY + r);
  }
}

// The fit's outline sampled as many times as it had points (a direction without a sample
// skips its segments), its axes and the crosses at both ends 1 on request.
void DrawEllipseFit(Canvas& canvas, const DisplayWindow& window, int ellipses,
                    const BlobEllipseFit& fit) {
  const PictureMapping at{{window}};
  const auto segment = [&](double x1, double y1, double x2, double y2) {
    const CanvasPoint from = at.At(x1, y1), to = at.At(x2, y2);
    canvas.MoveTo(from.x, from.y);
    canvas.LineTo(to.x, to.y);
  };
  const int n = std::min(fit.pointCount, kFitPointCapacity);
  // Static, so the two arrays take no stack space, but calls share them and must not overlap.
  static std::array<double, kFitPointCapacity> xs, ys;
  const int produced = 2 * (n / 2);
  SampleConicOutline(fit.conic, n, xs.data(), ys.data());
  // A sample that was not produced (the last of an odd count) counts as present.
  const auto exists = [&](int i) { return i >= produced || xs[size_t(i)] != -1.0; };
  {
    const PenScope pen(canvas, window, 2);
    for (int i = 0; i + 1 < n; ++i) {
      if (!exists(i) || !exists(i + 1)) continue;
      // The last segment runs from sample n - 2 back to sample 0, which closes the outline without
      // using sample n - 1. With n = 7, six samples are produced: the step at i = 5 joins sample 5
      // to sample 0, and it is drawn because the missing sample 6 counts as present.
      const int next = i == n - 2 ? 0 : i + 1;
      segment(xs[size_t(i)], ys[size_t(i)], xs[size_t(next)], ys[size_t(next)]);
    }
    // One axis shares the outline's pen; the other is drawn below with the second pen, once this
    // block has released the first.
    if (ellipses & 0x20)
      segment(fit.axisEnds[4], fit.axisEnds[5], fit.axisEnds[6], fit.axisEnds[7]);
  }
  const PenScope pen(canvas, window, 1);
  if (ellipses & 0x20) segment(fit.axisEnds[0], fit.axisEnds[1], fit.axisEnds[2], fit.axisEnds[3]);
  if (!(ellipses & 0x40)) return;
  // Offsets 0 and 4 are the first end of either axis. The arms reach 7 picture pixels: for y = 100
  // the line goes from 100 to 93, then back through the centre to 107.
  for (const size_t end : {size_t{0}, size_t{4}}) {
    const double x = fit.axisEnds[end], y = fit.axisEnds[end + 1];
    const CanvasPoint c = at.At(x, y);
    canvas.MoveTo(c.x, c.y);
    canvas.LineTo(c.x, at.At(x, y - 7).y);
    canvas.LineTo(c.x, at.At(x, y + 7).y);
    canvas.MoveTo(c.x, c.y);
    canvas.LineTo(at.At(x - 7, y).x, c.y);
    canvas.LineTo(at.At(x + 7, y).x, c.y);
  }
}

void DrawEllipses(Canvas& canvas, const DisplayWindow& window, int index, int ellipses,
                  const BlobRecord& blob) {
  // The table sets the drawing order, which is not the order of the bits: the inner fit comes last
  // and lies on top.
  const std::pair<int, EllipseVariant> order[] = {
      {0x01, kAllPoints}, {0x08, kRobust}, {0x02, kOuter}, {0x04, kInner}};
  for (const auto& [bit, variant] : order) {
    if (!(ellipses & bit)) continue;
    const BlobEllipseFit& fit = blob.ellipses[size_t(variant)];
    // The whole mask is passed on, not just this bit, and fit refers into the record, so a result
    // stored there is seen by the next test.
    if (!fit.done)
      GetEllipseBlob(index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ellipses, 0.001);
    // A fit can be done and still have no points, which leaves no outline to sample.
    if (!fit.done || fit.pointCount == 0) continue;
    DrawEllipseFit(canvas, window, ellipses, fit);
  }
}

// Markers at the rectangle's six points and its outline through the corners in `path`.
void DrawRectangle(Canvas& canvas, const DisplayWindow& window, const std::array<double, 13>& r,
                   ColourRef ring, ColourRef arms, const std::array<size_t, 5>& path) {
  const PictureMapping at{{window}};
  // The first twelve values are six x, y pairs; the thirteenth is not drawn.
  for (size_t i = 0; i < 12; i += 2) DrawMarker(canvas, at.At(r[i], r[i + 1]), ring, arms);
  std::array<CanvasPoint, 5> points;
  // The path holds point numbers, not array offsets: point 2 is r[4], r[5]. The paths used here
  // name points 0 to 3, so points 4 and 5 get markers but no line.
  for (size_t i = 0; i < 5; ++i) points[i] = at.At(r[2 * path[i]], r[2 * path[i] + 1]);
  const PenScope pen(canvas, window, 1);
  canvas.Polyline(points);
}

}  // namespace
}  // namespace pixora

extern "C" {

// Returns 0 if the library is not initialised, or if there is no blob list, canvas or blob at the
// index. The region is drawn before the index is looked up, so a call with an unknown index can
// still show it. Once the blob is found the result is 1, even if a requested measurement could not
// be made and its shape was skipped.
int DrawBlob(int index, int drawPixels, pixora::ColourRef pixelColour, int drawContour,
             pixora::ColourRef contourColour, int centres, int extremes, int circles,
             int xRectangle, int yRectangle, pixora::Canvas* canvas, int window, int drawRegion,
             int drawHole, int drawCross, int ellipses) {
  using namespace pixora;
  if (!State().initialised) return 0;
  const DisplayWindow& display = ChooseDrawingWindow(window);
  BlobList* list = CurrentBlobList();
  if (!list || !canvas) return 0;
  DrawRegion(*canvas, display, *list, drawRegion, drawHole, drawCross);
  BlobRecord* blob = list->Blob(index);
  if (!blob) return 0;
  const WindowMapping at{display};
  if (drawPixels) {
    // The record may not hold its pixels yet, so the list is filled before it is walked.
    FillPixelList(*list, *blob);
    for (const BlobPoint* p = blob->pixels.first; p; p = p->next)
      canvas->SetPixel(at.X(p->x), at.Y(p->y), pixelColour);
  }
  if (drawContour)
    for (const BlobPoint* p = blob->contour.first; p; p = p->next)
      canvas->SetPixel(at.X(p->x), at.Y(p->y), contourColour);
  const PictureMapping picture{at};
  // Bit 1 marks the centroid and bit 2 the grey-weighted one; 3 marks both, in the same colours.
  if (centres & 1)
    DrawMarker(*canvas, picture.At(blob->centroidX, blob->centroidY), kYellow, kGreen);
  if (centres & 2)
    DrawMarker(*canvas, picture.At(blob->greyCentroidX, blob->greyCentroidY), kYellow, kGreen);
  if (extremes) DrawExtremes(*canvas, display, index, *blob);
  if (circles) DrawCircles(*canvas, display, circles, *blob);
  if (ellipses) DrawEllipses(*canvas, display, index, ellipses, *blob);
  if (xRectangle) {
    if (!blob->xRectangleDone)
      GetXAxesRectBlob(index, 2.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Top-left, bottom-left, bottom-right, top-right, top-left.
    if (blob->xRectangleDone)
      DrawRectangle(*canvas, display, blob->xRectangle, kCyan, kGreen, {2, 0, 1, 3, 2});
  }
  if (yRectangle) {
    if (!blob->yRectangleDone)
      GetYAxesRectBlob(index, 2.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // P3, P1, P2, P4, P3.
    if (blob->yRectangleDone)
      DrawRectangle(*canvas, display, blob->yRectangle, kMagenta, kBlue, {2, 0, 1, 3, 2});
  }
  return 1;
}

}  // extern "C"
