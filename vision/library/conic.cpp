/*
 * Fits an ellipse to points as a conic a·x² + b·x·y + c·y² + d·x + e·y + f = 0, turns such a conic
 * into centre, axes and angles, and samples its outline. The fit gathers moments into a 6×6
 * scatter matrix, solves an eigenproblem on it, falls back to the matrix's null vector, and maps
 * the result back to pixel coordinates. The geometry step starts from the eigenvectors of the
 * conic's quadratic part. Both rest on the small dense matrix routines at the end, which take row
 * pointers and work on the stack, so calls share no state.
 */
#include "vision/library/conic.h"

#include <cmath>

namespace pixora {
namespace {

// Sizes the stack arrays of JacobiEigen and InvertMatrix; both refuse a larger n.
constexpr int kMaxJacobi = 16;

// A small matrix on the stack behind row pointers, zero-filled: the fits allocate nothing.
template <int Rows, int Columns>
struct StackMatrix {
  double cells[Rows][Columns] = {};
  // These point into this object's own cells, so a matrix must be handed on by its row pointers
  // and not copied.
  double* rows[Rows];
  StackMatrix() {
    for (int r = 0; r < Rows; ++r) rows[r] = cells[r];
  }
  operator double**() { return rows; }
};

using Matrix6 = StackMatrix<6, 6>;

bool AllFinite(const Conic& c) {
  for (double v : c)
    if (!std::isfinite(v)) return false;
  return true;
}

// Strict, so parabolas (zero) and hyperbolas (negative) fail: x² + y² − 1 gives 4, x·y − 1 gives
// −1. The constant term plays no part, so x² + y² + 1, which has no real points, passes too.
bool IsEllipse(const Conic& c) { return 4.0 * c[0] * c[2] - c[1] * c[1] > 0.0; }

// Exponents of x and y in the design row (x², x·y, y², x, y, 1).
constexpr int kPowX[6] = {2, 1, 0, 1, 0, 0};
constexpr int kPowY[6] = {0, 1, 2, 0, 1, 0};

// Points exactly on one conic (six of an ellipse) leave the scatter matrix singular: its
// one null vector is then the fit. Two or more null vectors (collinear points) are none.
bool NullSpaceConic(double** scatter, Conic* out) {
  Matrix6 copy, vectors;
  // JacobiEigen overwrites its input, so it gets a copy.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) copy.rows[i][j] = scatter[i][j];
  double values[6];
  if (!JacobiEigen(copy, 6, values, vectors)) return false;
  double largest = 0.0;
  // The limit is relative to the largest eigenvalue, so it does not depend on the number of
  // points. A null eigenvalue that rounding made slightly negative still counts.
  for (double v : values) largest = std::fmax(largest, std::fabs(v));
  int nulls = 0, column = 0;
  for (int i = 0; i < 6; ++i)
    if (values[i] <= 1e-10 * largest) {
      ++nulls;
      column = i;
    }
  if (nulls != 1) return false;
  for (int i = 0; i < 6; ++i) (*out)[size_t(i)] = vectors.rows[i][column];
  return IsEllipse(*out);
}

// The direct fit's eigenproblem on the Cholesky factor of the scatter matrix.
bool DirectSolution(double** scatter, Conic* out) {
  // Solves C·u = λ·S·u for scatter matrix S = L·Lᵀ by putting u = L⁻ᵀ·v, which leaves the ordinary
  // symmetric problem M·v = λ·v with M = L⁻¹·C·L⁻ᵀ.
  Matrix6 lower, inverse, constraint, right, m, vectors, solutions;
  if (!CholeskyLower(scatter, 6, lower)) return false;
  // A pivot lost in rounding means a singular matrix, whatever its sign came out as.
  for (int i = 0; i < 6; ++i)
    if (lower.rows[i][i] * lower.rows[i][i] <= 1e-13 * scatter[i][i]) return false;
  if (InvertMatrix(lower, inverse, 6) != 0) return false;
  // With these entries uᵀ·C·u is b² − 4ac. For a unit eigenvector v it equals λ, so a negative λ
  // means an ellipse.
  constraint.rows[0][2] = -2.0;
  constraint.rows[1][1] = 1.0;
  constraint.rows[2][0] = -2.0;
  MultiplyTransposedRight(constraint, inverse, right, 6, 6, 6);
  MultiplyMatrices(inverse, right, m, 6, 6, 6);
  double values[6];
  if (!JacobiEigen(m, 6, values, vectors)) return false;
  // Takes the eigenvectors v back to conics u = L⁻ᵀ·v, one per column.
  MultiplyTransposedLeft(inverse, vectors, solutions, 6, 6, 6);
  // The constraint has one negative eigenvalue, so M has one: the ellipse.
  int chosen = -1;
  for (int i = 0; i < 6; ++i)
    if (values[i] < 0.0 && std::fabs(values[i]) > 1e-19) chosen = i;
  if (chosen < 0) return false;
  for (int i = 0; i < 6; ++i) (*out)[size_t(i)] = solutions.rows[i][chosen];
  return true;
}

// Scales to unit length with a + c not negative. An ellipse has a and c of one sign, so its conic
// value is then negative inside: −x² − y² + 1 becomes (x² + y² − 1)/√3. An all-zero conic turns
// into NaN, which the caller's finite check refuses.
void Normalise(Conic* c) {
  double length = 0.0;
  for (double v : *c) length += v * v;
  length = std::sqrt(length);
  const double sign = (*c)[0] + (*c)[2] < 0.0 ? -1.0 : 1.0;
  for (double& v : *c) v = sign * v / length;
}

struct AxisEnds {
  AxisLine line{};
  Point2 end1, end2;
};

// The axis through the centre along the eigenvector of one eigenvalue, met with the conic.
AxisEnds Axis(const Conic& c, double lambda, double vx, double vy, double x0, double y0) {
  const double a = c[0], b = c[1], cc = c[2], d = c[3], e = c[4], f = c[5];
  AxisEnds out;
  // (a − λ, b/2) is a row of Q − λI and so perpendicular to the eigenvector, which makes (q, p)
  // the axis direction. The line reads p·x − q·y + r = 0, with a minus before q.
  const double n = std::hypot(a - lambda, 0.5 * b);
  double p = 0.0, q = 0.0;
  if (n != 0.0) {
    p = (a - lambda) / n;
    q = -(0.5 * b) / n;
  }
  // With b = 0 the slope p/q does not exist or is undefined, so the eigenvector passed in tells
  // the two axes apart. For x² + 4y² = 4, λ = 4 has vector (0, 1) and gives the ends (0, 1) and
  // (0, −1).
  if (q == 0.0) {
    // An axis-parallel conic: the coordinate axes through the centre.
    if (vx == 0.0 || std::fabs(vy) > std::fabs(vx)) {
      out.line = {1.0, 0.0, -x0};  // x = x0
      const double v = cc, u = b * x0 + e, w = x0 * (a * x0 + d) + f;
      const double root = std::sqrt(u * u - 4.0 * v * w);
      out.end1 = {x0, (-u + root) / (2.0 * v)};
      out.end2 = {x0, (-u - root) / (2.0 * v)};
      return out;
    }
    p = 0.0;
    q = 1.0;
  }
  const double r = q * y0 - p * x0;
  out.line = {p, q, r};
  const double o = p / q, s = r / q;
  // Puts y = o·x + s into the conic, leaving v·x² + u·x + w = 0 for the two ends. A conic without
  // real points gives a NaN root, which ConicToEllipse refuses at its end.
  const double v = a + o * (b + o * cc);
  const double u = s * (b + 2.0 * cc * o) + e * o + d;
  const double w = s * (e + cc * s) + f;
  const double root = std::sqrt(u * u - 4.0 * v * w);
  const double x1 = (-u + root) / (2.0 * v), x2 = (-u - root) / (2.0 * v);
  out.end1 = {x1, s + o * x1};
  out.end2 = {x2, s + o * x2};
  return out;
}

double Squared(Point2 p, double x, double y) {
  return (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y);
}

double MeanSquaredTo(Point2 p, const BlobPoint* points) {
  double sum = 0.0;
  int count = 0;
  for (const BlobPoint* q = points; q; q = q->next, ++count) sum += Squared(p, q->x, q->y);
  return count ? sum / count : 0.0;
}

// Degrees, negative values raised by 360, taken from the direction end to centre with the sign
// turned. An end at larger x than the centre gives 180, one at smaller x gives 0, one at larger y
// gives 90.
void HalfAndAngle(Point2 end, double x0, double y0, double* half, double* angle) {
  const double distance = std::hypot(end.x - x0, end.y - y0);
  if (distance == 0.0) {
    *half = 0.0;
    *angle = 0.0;
    return;
  }
  *half = distance;
  *angle = -std::atan2(y0 - end.y, x0 - end.x) * 57.29577951308232;
  if (*angle < 0.0) *angle += 360.0;
}

}  // namespace

FitCode FitConicDirect(Conic* conic, int n, const FitPoint* points) {
  if (!conic || !points || n < 6) return FitCode::kNoConic;
  // Shifted to the mean and scaled to unit spread: in raw coordinates the scatter matrix of
  // a small ellipse far from the origin is too ill-conditioned for doubles.
  double mx = 0.0, my = 0.0;
  for (int i = 0; i < n; ++i) {
    mx += points[i].x;
    my += points[i].y;
  }
  mx /= n;
  my /= n;
  double moment[5][5] = {};  // Σ u^p v^q, p + q ≤ 4
  for (int i = 0; i < n; ++i) {
    const double u = points[i].x - mx, v = points[i].y - my;
    const double u2 = u * u, v2 = v * v;
    moment[0][0] += 1.0;
    moment[1][0] += u;
    moment[0][1] += v;
    moment[2][0] += u2;
    moment[1][1] += u * v;
    moment[0][2] += v2;
    moment[3][0] += u2 * u;
    moment[2][1] += u2 * v;
    moment[1][2] += u * v2;
    moment[0][3] += v2 * v;
    moment[4][0] += u2 * u2;
    moment[3][1] += u2 * u * v;
    moment[2][2] += u2 * v2;
    moment[1][3] += u * v2 * v;
    moment[0][4] += v2 * v2;
  }
  // Root mean square offset per coordinate: points evenly round a circle of radius 10 give 7.07.
  // The negated test below refuses both coinciding points and NaN.
  const double spread = std::sqrt((moment[2][0] + moment[0][2]) / (2.0 * n));
  if (!(spread > 0.0) || !std::isfinite(spread)) return FitCode::kNoConic;
  const double k = 1.0 / spread;
  Matrix6 scatter;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // The product of two design entries is one monomial of degree 4 at most: x·y times y² reads
      // moment[1][3]. Scaling by k to that degree spares a second pass over the points.
      const int px = kPowX[i] + kPowX[j], py = kPowY[i] + kPowY[j];
      scatter.rows[i][j] = moment[px][py] * std::pow(k, px + py);
    }
  Conic unit{};
  // The fallback can use the same scatter matrix because DirectSolution only reads it.
  if (!DirectSolution(scatter, &unit) && !NullSpaceConic(scatter, &unit)) return FitCode::kNoConic;
  // Back from U = k·(x − mx), V = k·(y − my).
  const double k2 = k * k;
  const double a = unit[0] * k2, b = unit[1] * k2, c = unit[2] * k2;
  const double d = unit[3] * k, e = unit[4] * k;
  // Expands the shifted squares. For U² + V² − 1 with k = 0.5, mx = 10, my = 0 this gives 0.25x² +
  // 0.25y² − 5x + 24, the circle of radius 2 about (10, 0).
  Conic out{a,
            b,
            c,
            d - 2.0 * a * mx - b * my,
            e - 2.0 * c * my - b * mx,
            a * mx * mx + b * mx * my + c * my * my - d * mx - e * my + unit[5]};
  Normalise(&out);
  // DirectSolution does not test its own result, so this does; the caller's conic is written only
  // after it passes.
  if (!AllFinite(out) || !IsEllipse(out)) return FitCode::kNoConic;
  *conic = out;
  return FitCode::kOk;
}

FitCode FitConicDirectWithResiduals(Conic* conic, int n, const FitPoint* points,
                                    FitExtremes* extremes) {
  const FitCode code = FitConicDirect(conic, n, points);
  // On a failed fit the extremes keep their old contents.
  if (code != FitCode::kOk || !extremes) return code;
  *extremes =
      ResidualExtremes(n, [&](int i) { return ConicValue(*conic, points[i].x, points[i].y); });
  return code;
}

bool ConicToEllipse(const Conic& conic, const BlobPoint* points, int options, double referenceX,
                    double referenceY, EllipseGeometry* out) {
  if (!out || !AllFinite(conic) || !IsEllipse(conic)) return false;
  const double a = conic[0], b = conic[1], c = conic[2], d = conic[3], e = conic[4];
  StackMatrix<2, 2> q, vectors;
  q.rows[0][0] = a;
  q.rows[0][1] = q.rows[1][0] = 0.5 * b;
  q.rows[1][1] = c;
  double values[2];
  if (!JacobiEigen(q, 2, values, vectors)) return false;
  // The centre is where both derivatives vanish: 2a·x + b·y + d = 0 and b·x + 2c·y + e = 0. For x²
  // + y² − 20x + 96 it is (10, 0).
  const double delta = a * c - 0.25 * b * b;
  const double x0 = delta == 0.0 ? 0.0 : (0.25 * b * e - 0.5 * c * d) / delta;
  const double y0 = delta == 0.0 ? 0.0 : (0.25 * b * d - 0.5 * a * e) / delta;
  AxisEnds axes[2];
  for (int k = 0; k < 2; ++k) {
    axes[k] = Axis(conic, values[k], vectors.rows[0][k], vectors.rows[1][k], x0, y0);
    AxisEnds& axis = axes[k];
    double v1 = 0.0, v2 = 0.0;
    bool order = false;
    // End 1 becomes the end farther from the reference: with reference (0, 0) and ends (8, 0) and
    // (12, 0), it is (12, 0). Both ends lie equally far from the centre, so a reference close to
    // it (squared distance under 1.41) cannot order them, and the mean squared distance to the
    // points decides. Without points the order from Axis stays.
    if (Squared({x0, y0}, referenceX, referenceY) >= 1.41 && !(options & kOrderByPoints)) {
      v1 = Squared(axis.end1, referenceX, referenceY);
      v2 = Squared(axis.end2, referenceX, referenceY);
      order = true;
    } else if (points) {
      v1 = MeanSquaredTo(axis.end1, points);
      v2 = MeanSquaredTo(axis.end2, points);
      order = true;
    }
    if (order && v2 > v1) std::swap(axis.end1, axis.end2);
  }
  const auto length = [](const AxisEnds& axis) {
    return std::hypot(axis.end1.x - axis.end2.x, axis.end1.y - axis.end2.y);
  };
  // On equal lengths, as for a circle, the first axis counts as the major one.
  const bool secondMajor = length(axes[1]) > length(axes[0]);
  const AxisEnds& major = axes[secondMajor ? 1 : 0];
  const AxisEnds& minor = axes[secondMajor ? 0 : 1];
  EllipseGeometry g;
  g.centreX = x0;
  g.centreY = y0;
  g.majorLine = major.line;
  g.minorLine = minor.line;
  g.major1 = major.end1;
  g.major2 = major.end2;
  g.minor1 = minor.end1;
  g.minor2 = minor.end2;
  // Measured at end 1, so the ordering above decides between an angle and its opposite.
  HalfAndAngle(g.major1, x0, y0, &g.majorHalf, &g.majorAngle);
  HalfAndAngle(g.minor1, x0, y0, &g.minorHalf, &g.minorAngle);
  for (double v : {g.major1.x, g.major1.y, g.major2.x, g.major2.y, g.minor1.x, g.minor1.y,
                   g.minor2.x, g.minor2.y, g.majorHalf, g.minorHalf, x0, y0})
    if (!std::isfinite(v)) return false;
  *out = g;
  return true;
}

// Writes count / 2 pairs of opposite points, so an odd count leaves the last element untouched.
// Point j is where the conic's gradient points along angle j·π/m; steps are equal in the normal's
// direction, not in arc length.
void SampleConicOutline(const Conic& conic, int count, double* xs, double* ys) {
  const int m = count / 2;
  if (m < 1 || !xs || !ys) return;
  const double a = conic[0], hb = 0.5 * conic[1], c = conic[2], d = conic[3], e = conic[4];
  const double det = a * c - hb * hb;
  // Q⁻¹ of Q = [[a, b/2], [b/2, c]].
  const double i00 = c / det, i01 = -hb / det, i11 = a / det;
  const double gQg = d * (i00 * d + i01 * e) + e * (i01 * d + i11 * e);
  for (int j = 0; j < m; ++j) {
    const double t = j * M_PI / m, ux = std::cos(t), uy = std::sin(t);
    const double uQu = ux * (i00 * ux + i01 * uy) + uy * (i01 * ux + i11 * uy);
    // From a gradient s·u at the outline: for x² + y² − 1, s² is 4 and the sample is u itself.
    const double s2 = (gQg - 4.0 * conic[5]) / uQu;
    // Negated so that NaN fails as well; both points of the pair are then marked (−1, −1).
    if (!(s2 >= 0.0) || det == 0.0 || !std::isfinite(s2)) {
      xs[j] = ys[j] = xs[m + j] = ys[m + j] = -1.0;
      continue;
    }
    const double s = std::sqrt(s2);
    const auto sample = [&](double wx, double wy, int at) {
      xs[at] = 0.5 * (i00 * wx + i01 * wy);
      ys[at] = 0.5 * (i01 * wx + i11 * wy);
    };
    sample(s * ux - d, s * uy - e, j);
    sample(-s * ux - d, -s * uy - e, m + j);
  }
}

// Rotates one pair of elements. With tau = s / (1 + cosine), g − s·(h + g·tau) equals cosine·g −
// s·h, written as a small correction to g to limit rounding.
void JacobiRotate(double** a, double s, double tau, int i, int j, int k, int l) {
  const double g = a[i][j], h = a[k][l];
  a[i][j] = g - s * (h + g * tau);
  a[k][l] = h + s * (g - h * tau);
}

// Cyclic Jacobi for a symmetric matrix. Only the diagonal and upper triangle are read, and the
// upper triangle is destroyed. Column i of vectors belongs to values[i]; the values are not
// sorted.
bool JacobiEigen(double** a, int n, double* values, double** vectors) {
  if (n < 1 || n > kMaxJacobi) return false;
  double b[kMaxJacobi], z[kMaxJacobi];
  for (int p = 0; p < n; ++p) {
    for (int q = 0; q < n; ++q) vectors[p][q] = p == q ? 1.0 : 0.0;
    b[p] = values[p] = a[p][p];
    z[p] = 0.0;
  }
  for (int sweep = 1; sweep <= 50; ++sweep) {
    double sum = 0.0;
    for (int p = 0; p < n - 1; ++p)
      for (int q = p + 1; q < n; ++q) sum += std::fabs(a[p][q]);
    // An exact zero is reachable because rotated and negligible elements are set to 0.0 below.
    if (sum == 0.0) return true;
    // The first three sweeps rotate only the larger elements: n = 6 and a sum of 36 give a limit
    // of 0.2.
    const double threshold = sweep < 4 ? 0.2 * sum / (n * n) : 0.0;
    for (int p = 0; p < n - 1; ++p)
      for (int q = p + 1; q < n; ++q) {
        const double g = 100.0 * std::fabs(a[p][q]);
        if (sweep > 4 && std::fabs(values[p]) + g == std::fabs(values[p]) &&
            std::fabs(values[q]) + g == std::fabs(values[q])) {
          a[p][q] = 0.0;
          continue;
        }
        if (std::fabs(a[p][q]) <= threshold) continue;
        double h = values[q] - values[p];
        double t = 0.0;
        // For a huge gap between the diagonal values the angle is nearly a[p][q] / h, and theta
        // need not be squared, which could overflow.
        if (std::fabs(h) + g == std::fabs(h)) {
          t = a[p][q] / h;
        } else {
          const double theta = 0.5 * h / a[p][q];
          // The smaller root of t² + 2·theta·t − 1 = 0, keeping the rotation within 45°. Diagonal
          // 2, 2 with off-diagonal 1 gives t = 1 and the eigenvalues 1 and 3.
          t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
          if (theta < 0.0) t = -t;
        }
        const double cosine = 1.0 / std::sqrt(1.0 + t * t), s = t * cosine;
        const double tau = s / (1.0 + cosine);
        h = t * a[p][q];
        z[p] -= h;
        z[q] += h;
        values[p] -= h;
        values[q] += h;
        a[p][q] = 0.0;
        // Three ranges, so that each index pair stays above the diagonal.
        for (int j = 0; j < p; ++j) JacobiRotate(a, s, tau, j, p, j, q);
        for (int j = p + 1; j < q; ++j) JacobiRotate(a, s, tau, p, j, j, q);
        for (int j = q + 1; j < n; ++j) JacobiRotate(a, s, tau, p, j, q, j);
        for (int j = 0; j < n; ++j) JacobiRotate(vectors, s, tau, j, p, j, q);
      }
    for (int p = 0; p < n; ++p) {
      // Adds the sweep's summed changes to the values it began with, so rounding from the single
      // updates does not pile up.
      b[p] += z[p];
      values[p] = b[p];
      z[p] = 0.0;
    }
  }
  return true;
}

// Reads only the diagonal and upper triangle of a, and clears lower first, so the two must be
// different matrices. For [[4, 2], [2, 5]] the factor is [[2, 0], [1, 2]]. A pivot that is not
// positive, or NaN, returns false with lower partly filled.
bool CholeskyLower(double** a, int n, double** lower) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) lower[i][j] = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      double s = a[i][j];
      for (int k = 0; k < i; ++k) s -= lower[i][k] * lower[j][k];
      if (j == i) {
        if (!(s > 0.0)) return false;
        lower[i][i] = std::sqrt(s);
      } else {
        lower[j][i] = s / lower[i][i];
      }
    }
  return true;
}

// Gauss-Jordan elimination on a beside the identity; 0 on success, −1 otherwise. The inverse is
// written only at the end, so a failure leaves it untouched.
int InvertMatrix(double** a, double** inverse, int n) {
  if (n < 1 || n > kMaxJacobi) return -1;
  double work[kMaxJacobi][2 * kMaxJacobi];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      work[i][j] = a[i][j];
      work[i][n + j] = i == j ? 1.0 : 0.0;
    }
  for (int column = 0; column < n; ++column) {
    int pivot = column;
    for (int r = column + 1; r < n; ++r)
      if (std::fabs(work[r][column]) > std::fabs(work[pivot][column])) pivot = r;
    if (!(std::fabs(work[pivot][column]) >= 1e-19)) return -1;
    // Swaps the identity half along with the rest, so no reordering is needed afterwards.
    if (pivot != column)
      for (int j = 0; j < 2 * n; ++j) std::swap(work[pivot][j], work[column][j]);
    const double scale = 1.0 / work[column][column];
    for (int j = 0; j < 2 * n; ++j) work[column][j] *= scale;
    for (int r = 0; r < n; ++r) {
      if (r == column || work[r][column] == 0.0) continue;
      // Kept apart because the loop overwrites work[r][column] before it is done.
      const double factor = work[r][column];
      for (int j = 0; j < 2 * n; ++j) work[r][j] -= factor * work[column][j];
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) inverse[i][j] = work[i][n + j];
  return 0;
}

// a is rows × inner, b is inner × columns. Here and in the two variants below, out must not be one
// of the inputs, since they are still read while it is filled.
void MultiplyMatrices(double** a, double** b, double** out, int rows, int inner, int columns) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      double sum = 0.0;
      for (int k = 0; k < inner; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
}

// aᵀ·b without forming the transpose; a is stored as inner × rows.
void MultiplyTransposedLeft(double** a, double** b, double** out, int rows, int inner,
                            int columns) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      double sum = 0.0;
      for (int k = 0; k < inner; ++k) sum += a[k][i] * b[k][j];
      out[i][j] = sum;
    }
}

// a·bᵀ; b is stored as columns × inner.
void MultiplyTransposedRight(double** a, double** b, double** out, int rows, int inner,
                             int columns) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      double sum = 0.0;
      for (int k = 0; k < inner; ++k) sum += a[i][k] * b[j][k];
      out[i][j] = sum;
    }
}

}  // namespace pixora
