#pragma once
// The direct least-squares ellipse fit, the geometry of a conic as an ellipse, its outline
// samples and the small dense-matrix routines under them. Matrices are arrays of row
// pointers (AllocMatrix, or rows on the stack).
#include <array>

#include "vision/library/blobs.h"
#include "vision/library/fits.h"
#include "vision/library/neighbourhood.h"

namespace pixora {

// a·x² + b·x·y + c·y² + d·x + e·y + f = 0, as a unit vector.
using Conic = std::array<double, 6>;
// The conic's value at a point: positive outside the ellipses the fits give.
inline double ConicValue(const Conic& c, double x, double y) {
  return c[0] * x * x + c[1] * x * y + c[2] * y * y + c[3] * x + c[4] * y + c[5];
}
// An axis as q·y = r + p·x through the centre.
using AxisLine = std::array<double, 3>;

struct EllipseGeometry {
  double centreX = 0.0;
  double centreY = 0.0;
  AxisLine majorLine{};
  double majorAngle = 0.0;  // degrees, 0 to under 360
  double majorHalf = 0.0;
  AxisLine minorLine{};
  double minorAngle = 0.0;
  double minorHalf = 0.0;
  Point2 major1, major2, minor1, minor2;
};

// One conic of FindAllConicsByEdge: how many points it was fitted to, and its ellipse.
struct ConicResult {
  bool valid = false;
  int points = 0;
  Conic conic{};
  EllipseGeometry geometry;
};
constexpr int kConicResults = 64;
std::array<ConicResult, kConicResults>& ConicResults();
// Every open and every search clears the table.
void ClearConicResults();

// Orders the ends of each axis by the point list rather than by the reference point.
constexpr int kOrderByPoints = 0x100;

// The direct fit of the first n points; kNoConic, nothing written, below 6 points, for
// points that determine no ellipse (collinear, too few in general position) or values that
// are not finite. The conic has a + c > 0: positive outside the ellipse.
FitCode FitConicDirect(Conic* conic, int n, const FitPoint* points);
// The same, then the algebraic residuals of the points: extremes, range and where they are.
FitCode FitConicDirectWithResiduals(Conic* conic, int n, const FitPoint* points,
                                    FitExtremes* extremes);
// The ellipse of a conic: false, nothing written, for a conic that is not one.
bool ConicToEllipse(const Conic& conic, const BlobPoint* points, int options, double referenceX,
                    double referenceY, EllipseGeometry* out);
// 2·(count / 2) points of the outline into xs and ys; a direction without one gives
// (-1, -1) twice.
void SampleConicOutline(const Conic& conic, int count, double* xs, double* ys);

// Cyclic Jacobi on a symmetric n x n matrix (its upper triangle is consumed); eigenvalues
// in diagonal order, eigenvectors as columns. False for n outside 1 ... 16.
bool JacobiEigen(double** a, int n, double* values, double** vectors);
void JacobiRotate(double** a, double s, double tau, int i, int j, int k, int l);
// The lower factor; false when a pivot is not positive (the matrix is not positive
// definite), with the factor then undefined.
bool CholeskyLower(double** a, int n, double** lower);
// Gauss-Jordan with partial pivoting: 0, or -1 when singular.
int InvertMatrix(double** a, double** inverse, int n);
// out = A·B, A rows x inner, B inner x columns.
void MultiplyMatrices(double** a, double** b, double** out, int rows, int inner, int columns);
// out = Aᵀ·B, A inner x rows, B inner x columns.
void MultiplyTransposedLeft(double** a, double** b, double** out, int rows, int inner, int columns);
// out = A·Bᵀ, A rows x inner, B columns x inner.
void MultiplyTransposedRight(double** a, double** b, double** out, int rows, int inner,
                             int columns);

}  // namespace pixora
