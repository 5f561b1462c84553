#pragma once
// The vision library's exports, by plain name (export_table.h holds their ordinals).
// Results are 1 for success and 0 for failure unless a comment says otherwise.
#include <cstdint>

#include "vision/library/canvas.h"

#define PIXORA_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opens the library at width x height (first open) or takes another slot (later opens);
// hands back the slot's buffer (bottom-up rows) and, when slotNumber is given, its number.
PIXORA_EXPORT int OpenCPixora(int width, int height, uint8_t** buffer, int slot, int* slotNumber);
// Frees the slot (count above 1) or everything (the last close); 0 when closed.
PIXORA_EXPORT int CloseCPixora(int slot);
PIXORA_EXPORT int SetOffsetCenterImage(double xOffset, double yOffset, int slot);
PIXORA_EXPORT int GetOffsetCenterImage(double* xOffset, double* yOffset, int slot);

// Display windows (numbers outside 0-15 are window 0): a window handle, offsets of the
// shown part from the centre and five pen colours; a shift of the shown part; a window's
// column and row of a picture position; the shown part's top-left; a slot drawn in the
// window through a palette type. A null window binds nothing and gives 0.
PIXORA_EXPORT int SetWindowParameters(const pixora::WindowRef* window, int xOffset, int yOffset,
                                      pixora::ColourRef colour1, pixora::ColourRef colour2,
                                      pixora::ColourRef colour3, int windowNumber,
                                      pixora::ColourRef colour4, pixora::ColourRef colour5);
PIXORA_EXPORT int ChangeWindowParameters(int dx, int dy, int windowNumber);
PIXORA_EXPORT double ToXRegion(double x, int windowNumber);  // 0.0 when closed
PIXORA_EXPORT double ToYRegion(double y, int windowNumber);
PIXORA_EXPORT int GetImageWindowBorder(int* left, int* top, int windowNumber);
PIXORA_EXPORT int PutImageOnWindow(pixora::Canvas* canvas, int paletteType, int windowNumber,
                                   int slot);

// An 8-bit bitmap file of the picture's size into the slot (0, slot unchanged, for any other
// file); the slot as an 8-bit grey bitmap file; a rectangle as a 1-bit TIFF file. Files are
// replaced whole or not at all.
PIXORA_EXPORT int LoadBmpImage(const char* fileName, int slot);
PIXORA_EXPORT int SaveBmpImage(int unused, const char* fileName, int slot);
PIXORA_EXPORT int SaveFileTiff(int x, int y, int s1, int s2, const char* fileName, int slot);

// Region pixel operations. A region (x, y, s1, s2) is shrink-clamped; filters, brightness
// and contrast work on its inner rectangle (or ring). An empty region gives 0.
// Filter types: 1-9 the smoothing kernels, 3 the sigma filter of tolerance filterValue; any
// other type leaves the pixels.
PIXORA_EXPORT int SetFilterOnRegion(int x, int y, int s1, int s2, int filterType, int filterValue,
                                    int slot);
PIXORA_EXPORT int SetBrightnessOnRegion(int x, int y, int s1, int s2, int offset, int slot);
PIXORA_EXPORT int SetContrastOnRegion(int x, int y, int s1, int s2, int percent, int slot);
// Step 1 starts the sum with the whole picture, 2-98 add the region, 99 adds, divides and
// writes the sums back; 0 for any other step or an add without a start.
PIXORA_EXPORT int IntegrationOfRegion(int x, int y, int s1, int s2, int step, int slot);
PIXORA_EXPORT int GetPixelValue(int x, int y, int slot);  // the nearest pixel inside
PIXORA_EXPORT int GetAveragePixelsOfRegion(int x, int y, int s1, int s2, int slot);
PIXORA_EXPORT int GetAveragePixelsCircleRegion(int x, int y, int radius, int slot);
PIXORA_EXPORT int GetAveragePixelsRectRegion(int x, int y, int halfWidth, int halfHeight, int slot);
// The largest local mean of a window around the region's pixels, its position centred.
PIXORA_EXPORT int GetPixelMaxLuxRegion(int x, int y, int s1, int s2, int windowWidth,
                                       int windowHeight, int* bestX, int* bestY, int slot);

// The histogram of the inner rectangle (or ring) and its statistics; 1 when all were found
// (0 for an empty, all-black or one-level region, the histogram filled all the same).
PIXORA_EXPORT int LoadIstogramRegion(int x, int y, int s1, int s2, int* mean, int* upperMode,
                                     int* upperMean, int* maximum, int* lowerMode, int* lowerMean,
                                     int* minimum, int* histogram, int slot);
// The histogram as a grey ramp, level lines and markers at the top-left of the canvas.
PIXORA_EXPORT int DrawIstogram(pixora::Canvas* canvas, int mean, int upperMode, int upperMean,
                               int maximum, int lowerMode, int lowerMean, int minimum,
                               const int* histogram);
// The grey range of the background (the largest hill of the smoothed histogram) and of the
// range beyond it; 1 with all four at 0 when there is only one hill.
PIXORA_EXPORT int GetBackGroundLimits(int x, int y, int s1, int s2, int* farFirst, int* farLast,
                                      int* backgroundFirst, int* backgroundLast, int slot);

// The blobs of a region (shrink-clamped; a rectangle's scan leaves two columns and rows out
// at its start and one before its end) into the library's blob list, sorted by area (largest
// first) or by distance from the origin. Kinds: 1 bright >= p1, 2 dark <= p1, 3 inside
// p1 ... p2, 4 outside it, 77 automatic (p1 polarity, p2 method), 99 histogram rule p1 with
// factor p2, any other the background limits. |area| is the minimum area; a negative area
// fills and thins the blobs. The count, 0 to 128; 0 and the previous list for a bad slot.
PIXORA_EXPORT int GetAllBlobs(int x, int y, int s1, int s2, int kind, int p1, int p2,
                              int contourMode, int area, int filter, int filterTolerance,
                              int sortByDistance, int percent, int slot);

// Automatic thresholds of a shift-clamped region. Methods 0-10 (GetThreshold gives 0 for any
// other); SetThreshold binarises with them and gives the threshold, or 12 (moving average)
// and 13 (local intermeans) on rectangles: 1, 0 for a circle; other methods change nothing.
PIXORA_EXPORT int GetThreshold(int x, int y, int s1, int s2, int method, int correction, int slot);
PIXORA_EXPORT int SetThreshold(int x, int y, int s1, int s2, int method, int correction, int slot);
// Method 23: a rectangle against a map of local thresholds; any other method does nothing.
PIXORA_EXPORT int ConvertMultiThreshold(int x, int y, int s1, int s2, int method, int slot);

// An edge image of a shift-clamped region in place: edges 0, the rest 255. Method 0 Canny
// (high < low estimates both thresholds), 2 Marr-Hildreth at sigma - 0.8 and sigma + 0.8;
// any other method changes nothing and gives 1. A circle is worked as its bounding square
// and only its ring written.
PIXORA_EXPORT int EdgeDetection(int x, int y, int size1, int size2, int method, double sigma,
                                int low, int high, int slot);

// The dark outlines crossing a region's border (a shrink-clamped rectangle with both ends, or
// a circle or ring), traced into the region, 32 to 2561 points each, up to 256, most points
// first. Threshold by kind as GetAllBlobs' (1-4 value1; 77, 99 and the background limits).
// The queries give 0 for an index outside 1 ... count or no list: the point count and the
// extremes top, bottom, right, left; up to maxCount contour points.
PIXORA_EXPORT int GetAllIntersectedShapes(int x, int y, int sizeA, int sizeB, int kind, int value1,
                                          int value2, int filterType, int filterTolerance,
                                          int correction, int slot);
PIXORA_EXPORT int RemoveAllIntersectedShapes();
PIXORA_EXPORT int GetDimensionIntersectedShape(int index, double* points, double* topX,
                                               double* topY, double* bottomX, double* bottomY,
                                               double* rightX, double* rightY, double* leftX,
                                               double* leftY);
PIXORA_EXPORT int GetEdgeIntersectedShape(int index, int maxCount, int* count, int* xs, int* ys);

// Edges along a scan line from (x, y) along (dx, dy), averaged over the lines of the band
// (bx, by): type 2 four-sample differences, else two-sample ones; peaks refined to sub-pixel
// positions, strongest first. The number of samples, 0 for an empty band, a bad slot or a
// vector longer than twice the picture's width and height together; count and threshold
// (the rounded-up mean strength) are written only on success.
PIXORA_EXPORT int LineEdgeLocator(int x, int y, int dx, int dy, int bx, int by, int type,
                                  int* count, int* threshold, int slot);
// The n-th peak above threshold in line order; the n-th strongest edge; the first n sorted
// edges; the first n profile strengths with their positions. 0 for n outside the list.
PIXORA_EXPORT int GetEdgeByPosition(int n, int threshold, int* grey, int* x, int* y, int* strength,
                                    double* position, int slot);
PIXORA_EXPORT int GetEdgeBySize(int n, int* grey, int* x, int* y, int* strength, double* position,
                                int slot);
PIXORA_EXPORT int GetAllSortEdgeFind(int n, int* grey, int* x, int* y, int* strength,
                                     double* position, int slot);
PIXORA_EXPORT int GetAllEdgeFind(int n, int* strength, double* position);
// The point moved onto the nearest edge within a pixel in x and in y; unchanged without one.
PIXORA_EXPORT void SubPixelPosition(int x, int y, double* outX, double* outY, int slot);

// Frequency-domain filters. FFT2 takes the spectrum of a rectangle or ring that keeps off
// the picture's border into record 1-16 (1 with handle 0 when all are in use); iFFT2 writes
// its inverse, limited to 0-255, where FFT2 read; the filters change the spectrum only.
// Every export gives 0 for a handle outside 1-16 or a free record.
PIXORA_EXPORT int FFT2(int x, int y, int size1, int size2, int* handle, int slot);
PIXORA_EXPORT int iFFT2(int handle);
PIXORA_EXPORT int SetZeroPartialFFT2(int handle, int, int, int, int, int, int, int, int);
PIXORA_EXPORT int LoadMemoryFFT2(int handle, double base);
PIXORA_EXPORT int closeFFT2(int handle);
PIXORA_EXPORT int Filter_iFFT2(int handle, double a, double b, double c, double d, double e,
                               double f, double g, double h);
PIXORA_EXPORT int HigthLowPassFilter_iFFT2(int handle, double r1, double r2, int innerCut,
                                           int ringCut, int outerCut);
PIXORA_EXPORT int Multy_iFTT2(int handleA, int handleB);
PIXORA_EXPORT int GetFirsts3FrequencyFFT2(int handle, double* re1, double* im1, double* angle1,
                                          double* modulus1, int* column1, int* row1, double* re2,
                                          double* im2, double* angle2, double* modulus2,
                                          int* column2, int* row2, double* re3, double* im3,
                                          double* angle3, double* modulus3, int* column3,
                                          int* row3);
PIXORA_EXPORT int ClearBelowModulFFT2(int handle, double percent);

// A line (k, a, b: a·x − b·y + k = 0) or a circle fitted to the outline points of blob
// (kind 1) or intersected shape (kind 2) number index inside the rectangle from (x, y), in
// centred coordinates, refined by the tolerance (0: none); then the deviation and the
// smallest and largest residual. 0, nothing written, when the library is closed, there is
// no list or the index is outside it, the points fix no line or circle, or (for the line)
// they fill the 2560-point array.
PIXORA_EXPORT int GetBestEdgeLineOnRegion(int kind, int index, int x, int y, int width, int height,
                                          double tolerance, double* k, double* a, double* b,
                                          double* deviation, double* smallest, double* largest);
PIXORA_EXPORT int GetBestEdgeCircleOnRegion(int kind, int index, int x, int y, int width,
                                            int height, double tolerance, double* radius,
                                            double* cx, double* cy, double* deviation,
                                            double* smallest, double* largest);

// The line fitted, as the line above, to the outline points near the segment from
// (x1, y1) to (x2, y2) (centred): those within its span closer to it than their mean
// whole-pixel distance. 0 also for equal points, no point in the span or a span farther
// than 1500 pixels from the line. The two ints are not used.
PIXORA_EXPORT int GetBestLineNearTwoPoints(int kind, int index, double x1, double y1, double x2,
                                           double y2, double tolerance, int, int, double* k,
                                           double* a, double* b, double* deviation,
                                           double* smallest, double* largest);
// The outline points in the rectangle within the tolerance of the best line of those points
// or of the line through two centred points, up to maxCount, centred; count is written only
// when a point qualifies. 0 for an empty outline or (best line) fewer than 2 points in it.
PIXORA_EXPORT int PointsFromBestEdgeLineAcrossEdgeOnRegion(int kind, int index, int x, int y,
                                                           int width, int height, int maxCount,
                                                           double tolerance, int* count, double* xs,
                                                           double* ys);
PIXORA_EXPORT int PointsFromLine2PointAcrossEdgeOnRegion(int kind, int index, int x, int y,
                                                         int width, int height, int x1, int y1,
                                                         int x2, int y2, int maxCount,
                                                         double tolerance, int* count, double* xs,
                                                         double* ys);
// For each stretch of those outline points on one side of the line (a residual beyond 1 on
// the other side starts the next), its farthest point with its residual and its point
// nearest the line, up to maxCount records.
PIXORA_EXPORT int MaximusFromBestEdgeLineAcrossEdgeOnRegion(int kind, int index, int x, int y,
                                                            int width, int height, int maxCount,
                                                            int* count, double* farX, double* farY,
                                                            double* farResidual, double* nearX,
                                                            double* nearY);
PIXORA_EXPORT int MaximusFromLine2PointAcrossEdgeOnRegion(int kind, int index, int x, int y,
                                                          int width, int height, int x1, int y1,
                                                          int x2, int y2, int maxCount, int* count,
                                                          double* farX, double* farY,
                                                          double* farResidual, double* nearX,
                                                          double* nearY);
// How many outline points lie in each of two regions (a rectangle from its corner for s2 at
// least 1, else a circle of radius |s1| round (x, y)), both, neither, and their per cents;
// draws the regions' outlines and crosses on request in the window's pens first.
PIXORA_EXPORT int EdgeOnMaskRegion(int kind, int index, int x1, int y1, int s11, int s21, int x2,
                                   int y2, int s12, int s22, int drawOutline1, int drawOutline2,
                                   int drawCross1, int drawCross2, pixora::Canvas* canvas,
                                   int* total, int* inFirst, int* inSecond, int* inNeither,
                                   int* inBoth, double* percentFirst, double* percentSecond,
                                   double* percentNeither, double* percentBoth, int window);

// A circle fitted to the first edge (strength from trunc(threshold)) on rays from radius r1
// to r2 around (cx, cy), one per degree over two angle ranges (trunc(|to − from|) rays
// each), refined by the tolerance; radius, centre, deviation, smallest and largest residual.
// 0 when the library is closed, a range is wider than 3600°, or 2 or fewer edges (or no
// circle) are found; the outputs are 0 then once the library was found open.
PIXORA_EXPORT int CircleByEdge(double cx, double cy, double r1, double r2, double from1, double to1,
                               double from2, double to2, double edgeThreshold, double tolerance,
                               double* radius, double* centreX, double* centreY, double* deviation,
                               double* smallest, double* largest, int slot);

// An ellipse fitted directly to the edges found as CircleByEdge finds them (the tenth
// value is not used); out gets 14 values: centre x, y, major angle, major half-length,
// minor angle, minor half-length, major ends 1 and 2, minor ends 1 and 2 (x, y). With draw
// set and a canvas, the outline and minor axis in pen 2 and the major axis with crosses at
// both ends 1 in pen 1 of the current window. 0 when the library is closed, 6 or fewer
// edges are found or they fix no ellipse; the outputs are 0 then once it was found open.
PIXORA_EXPORT int EllipseByEdge(double cx, double cy, double r1, double r2, double from1,
                                double to1, double from2, double to2, double edgeThreshold,
                                double unused, double* out, int draw, pixora::Canvas* canvas,
                                int slot);

// Up to 32 concentric ellipses, one per edge order along 8 x trunc(half span) rays (half
// span 1-45, else 0) from radius r2 in to r1 around (cx, cy) at the centre angle ± the span,
// into a table of 64 that every open and every search clears; the number found. Rays with
// fewer edges than the most (rounded down to even) are left out; an order with 6 or fewer
// points gives none. GetValueEllipseConicByEdge reads and draws entry 1-64 like
// EllipseByEdge; 0, its 14 outputs 0, for another number or an empty entry.
PIXORA_EXPORT int FindAllConicsByEdge(double cx, double cy, double r1, double r2, double halfSpan,
                                      double edgeThreshold, double centreAngle, int slot);
PIXORA_EXPORT int GetValueEllipseConicByEdge(int number, double* out, int draw, int unused,
                                             pixora::Canvas* canvas, int unused2);

// Frees the blob list: 0 when the library is not initialised, else 1.
PIXORA_EXPORT int RemoveAllBlobs();
// Blob index's centroid, area, contour count, grey centroid, grey sum, mean grey (integer
// division) and the mean grey of the scanned pixels outside it (0 when there are none), in
// centred coordinates with the unrounded offsets of the list's slot; the last two may be
// null. 0 when closed, without a list or for an index outside 1 ... count.
PIXORA_EXPORT int GetValueBlob(int index, double* x, double* y, double* area, double* contourCount,
                               double* greyX, double* greyY, double* greySum, double* meanGrey,
                               double* backgroundMean);

// The blob's ellipse from the direct fit of its contour, fitted once per variant and kept:
// flags 1 (or 0 or 256 alone) all points, 2 the points outside that fit, 4 those inside, 8
// refitted without outliers while the residual range is not below the tolerance; with
// several bits the last variant's values remain; bit 256 orders the axis ends by the points.
// A variant that cannot be fitted hands back the record's values (zeros). 0 when closed,
// without a list or for an index outside 1 ... count.
PIXORA_EXPORT int GetEllipseBlob(int index, double* centreX, double* centreY, double* majorAngle,
                                 double* majorHalf, double* minorAngle, double* minorHalf,
                                 double* major1X, double* major1Y, double* major2X, double* major2Y,
                                 double* minor1X, double* minor1Y, double* minor2X, double* minor2Y,
                                 int flags, double tolerance);
// The topmost, bottommost, rightmost and leftmost contour points moved onto the edge, and
// their projections onto the centroid's column and row; 0 also for an empty contour.
PIXORA_EXPORT int GetDimensionBlob(int index, double* topX, double* topY, double* bottomX,
                                   double* bottomY, double* rightX, double* rightY, double* leftX,
                                   double* leftY, double* topProjectionX, double* topProjectionY,
                                   double* bottomProjectionX, double* bottomProjectionY,
                                   double* rightProjectionX, double* rightProjectionY,
                                   double* leftProjectionX, double* leftProjectionY);
// The contour's circle refined by the tolerance (up to 0.1 a form error, above it the
// expected radius), fitted once and kept, and the share of contour points within 2 pixels
// of it; with plainFits the circles of all points, of those outside it and of those inside
// it (each optional). Radius, centre and coverage are 0 first.
PIXORA_EXPORT int GetCircleBlob(int index, double tolerance, double* radius, double* centreX,
                                double* centreY, double* coverage, int plainFits,
                                double* outerRadius, double* outerX, double* outerY,
                                double* innerRadius, double* innerX, double* innerY,
                                double* allRadius, double* allX, double* allY);
// Up to n of the blob's pixels (a contour-mode blob's from its interior, filled on the
// first request) or contour points as integer centred positions; count is 0 first.
PIXORA_EXPORT int GetAllPixelsBlob(int index, int n, int* count, int* xs, int* ys);
PIXORA_EXPORT int GetEdgeBlob(int index, int n, int* count, int* xs, int* ys);

// The blob's extent along the axes: two sides through its extreme contour points moved onto
// the edge, two from lines fitted to its halves moved onto the grey edge nearby. X: corners
// bottom-left, bottom-right, top-left, top-right, the right and left mid-points, the
// height; Y: corners top-right, bottom-right, top-left, bottom-left, the bottom and top
// mid-points, the width; XY: the Y corners only. 1 with nothing written when a half has
// fewer than 2 or 2560 points or more; 0 when closed, without a list or for a bad index.
PIXORA_EXPORT int GetXAxesRectBlob(int index, double tolerance, double* bottomLeftX,
                                   double* bottomLeftY, double* bottomRightX, double* bottomRightY,
                                   double* topLeftX, double* topLeftY, double* topRightX,
                                   double* topRightY, double* rightX, double* rightY, double* leftX,
                                   double* leftY, double* height);
PIXORA_EXPORT int GetYAxesRectBlob(int index, double tolerance, double* topRightX,
                                   double* topRightY, double* bottomRightX, double* bottomRightY,
                                   double* topLeftX, double* topLeftY, double* bottomLeftX,
                                   double* bottomLeftY, double* bottomX, double* bottomY,
                                   double* topX, double* topY, double* width);
PIXORA_EXPORT int GetXYAxesRectBlob(int index, double tolerance, double* topRightX,
                                    double* topRightY, double* bottomRightX, double* bottomRightY,
                                    double* topLeftX, double* topLeftY, double* bottomLeftX,
                                    double* bottomLeftY, double*, double*, double*, double*,
                                    double*, double*, double*, double*, double*, double*, double*,
                                    double*, double*, double*, double*, double*, double*, double*,
                                    double*, double*);

// Pattern matching. PMFind searches a slot (negative: the lowest filled) for the learnt
// template over a rectangle from its corner (height below 1: the square round the circle of
// radius |width|) at the angles startAngle ... endAngle, drawing through the canvas (may be
// null): the number of matches; -1 closed, -2 no template, -3 slot above 15, -4 empty slot.
// PMCreateTemplate learns a rectangle wholly inside the picture (else 0, the old template
// kept); PMLoadTemplate reads an 8-bit bitmap file (any other file: 0, the old template
// kept); PMSaveTemplate writes one. PMGetMatchingData gives match n (1-based): centre, angle,
// score, box and the four turned corners, centred; for no match n all 0 and 0.
// PMGetParameter and PMGetDefaultParameter give parameter 1-47 and its name (a buffer of
// 38 bytes); PMSetParameter refuses (0) a value that is not finite, an angle step below 0.01
// or a position step below 1; other numbers change and write nothing (1). PMGetTemplateImage
// gives the template's bytes (rows bottom-up) or null. PMDraw draws match n in a colour.
PIXORA_EXPORT int PMFind(int x, int y, int width, int height, double startAngle, double endAngle,
                         double minimumScore, pixora::Canvas* canvas, int slot);
PIXORA_EXPORT int PMCreateTemplate(int x, int y, int width, int height, int slot);
PIXORA_EXPORT int PMLoadTemplate(const char* path);
PIXORA_EXPORT int PMSaveTemplate(const char* path);
PIXORA_EXPORT int PMGetMatchingData(int n, int* x, int* y, double* angle, double* score, int* left,
                                    int* top, int* right, int* bottom, int* x1, int* y1, int* x2,
                                    int* y2, int* x3, int* y3, int* x4, int* y4);
PIXORA_EXPORT int PMGetParameter(int number, double* value, char* name);
PIXORA_EXPORT int PMSetParameter(int number, double value);
PIXORA_EXPORT int PMGetDefaultParameter(int number, double* value, char* name);
PIXORA_EXPORT const uint8_t* PMGetTemplateImage(int* width, int* height);
PIXORA_EXPORT int PMDraw(int n, pixora::ColourRef colour, pixora::Canvas* canvas, int window);

// Blob index over the shown picture in a window (outside 0-15 window 0, which becomes
// current): the searched region (pen 5), a ring's hole (pen 5), a cross through the region
// box's centre (pen 4), then the blob's pixels (a contour-mode blob's filled first) and
// contour in their colours, and on request markers on its centroids (centres bits 1, 2), its
// extremes and projections with their rectangle, its circles (bit 0x10 the tolerance circle's
// centre, 0x01 that circle, 0x02 inner, 0x04 outer, 0x08 all points), its ellipse fits
// (0x01 all points, 0x08 robust, 0x02 outer, 0x04 inner; 0x20 the axes, 0x40 crosses at the
// ends 1) and its axis rectangles. A measurement not yet in the record is computed (the
// tolerance circle only by GetCircleBlob); one that cannot be is not drawn. 0 when closed,
// without a list or canvas, or (after the region) for an index outside 1 ... count.
PIXORA_EXPORT int DrawBlob(int index, int drawPixels, pixora::ColourRef pixelColour,
                           int drawContour, pixora::ColourRef contourColour, int centres,
                           int extremes, int circles, int xRectangle, int yRectangle,
                           pixora::Canvas* canvas, int window, int drawRegion, int drawHole,
                           int drawCross, int ellipses);

// Measuring results over the shown picture of a slot in a window (outside 0-15 window 0;
// the slot and the window become current), positions centred: a line element clipped to the
// picture (pen 1), a circle element of radius |radius| (pen 2), a segment (pen 1), two line
// elements (pen 1) and, for a mode other than 0, the arc of radius |arcRadius| at their
// crossing between their points on it (pen 3; mode 2: A2 to B2, 3: A1 to B1, 4: A2 to B1,
// others A1 to B2). 0 when closed, for a bad slot, without a canvas, for a window never bound
// (it has no pens) or a (first) line that misses the picture.
PIXORA_EXPORT int DrawElementLine(double k, double a, double b, pixora::Canvas* canvas, int window,
                                  int slot);
PIXORA_EXPORT int DrawElementCircle(double radius, double cx, double cy, pixora::Canvas* canvas,
                                    int window, int slot);
PIXORA_EXPORT int DrawLine(double x1, double y1, double x2, double y2, pixora::Canvas* canvas,
                           int window, int slot);
PIXORA_EXPORT int Draw2ElementsLine(double k1, double a1, double b1, double k2, double a2,
                                    double b2, int mode, double arcRadius, pixora::Canvas* canvas,
                                    int window, int slot);
// A text at (x, y): the text, then the value (" %w.pf", or as sign, degrees, minutes and
// seconds), the second and third values, each when its flag is set. Width 0 means 7 and
// precision -1 means 3; other widths are held to 1-60 and precisions to 0-15. Font 1, 2, 3:
// 16, 20, 32 pixels high, others 12. 0 when closed, for a bad slot or without a canvas.
PIXORA_EXPORT int DrawTextOnVideo(double x, double y, int textFlag, const char* text, int valueFlag,
                                  int angleFlag, double value, int secondFlag, double second,
                                  int thirdFlag, double third, int font, pixora::ColourRef colour,
                                  pixora::Canvas* canvas, int width, int precision, int window,
                                  int slot);

// Over the shown picture in a window (outside 0-15 window 0, which becomes current): the
// searched region's outline (pen 5) and a cross through its centre (pen 4), then shape
// index's contour points in contourColour and yellow and green markers round its extreme
// points with their bounding rectangle (pen 1). 0 when closed, without a shape list or a
// canvas, or (after the region and the cross) for an index outside 1 ... count.
PIXORA_EXPORT int DrawIntersectedShape(int index, int drawContour, pixora::ColourRef contourColour,
                                       int drawExtremes, pixora::Canvas* canvas, int window,
                                       int unused, int drawRegion, int drawCross);

// Measuring elements: kind 1 a line (k, a, b) with a·x − b·y + k = 0, kind 2 a circle
// (radius, centre x, centre y). PointsAcross2Elements gives 0 for another kind, else 1 with
// the count of valid points (0-2) and their distance; PointFromLineAcrossLine 0 with (0, 0)
// for parallel lines; Points2FromLineAcrossRegion 0, outputs untouched, when the line misses
// the rectangle from the corner (x, y) to (x + width, y − |height|).
PIXORA_EXPORT int PointsAcross2Elements(int kind1, double p1, double p2, double p3, int kind2,
                                        double q1, double q2, double q3, int* count, double* x1,
                                        double* y1, double* x2, double* y2, double* distance);
PIXORA_EXPORT int PointFromLineAcrossLine(double k1, double a1, double b1, double k2, double a2,
                                          double b2, double* x, double* y);
PIXORA_EXPORT int Points2FromLineAcrossRegion(double k, double a, double b, int x, int y, int width,
                                              int height, double* x1, double* y1, double* x2,
                                              double* y2);

}  // extern "C"
