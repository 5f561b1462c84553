// The placement and scale fits of a drilling head's reference holes: two-hole fits by mode, the
// least-squares fit against a closed form, three holes, turns beyond a quarter, degenerate holes,
// and the scale fit with its pair limit.
#include "server/iso/drill/placement_fits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace server_testing {
namespace {

// Multiplying by it turns degrees into radians, and ClosedForm divides by it to report its angle
// in degrees again.
constexpr double kRad = std::numbers::pi / 180.0;

// Four parallel vectors: index i names one hole, nominal at (nx, ny) and measured at (mx, my).
// They must keep equal lengths, because the tests pass their data() pointers with the single count
// n() taken from nx.
struct Holes {
  std::vector<double> nx, ny, mx, my;
  int16_t n() const { return static_cast<int16_t>(nx.size()); }
};

// The nominal holes measured at R(deg) N + (tx, ty), plus noise per hole.
Holes Placed(const std::vector<std::pair<double, double>>& nominal, double deg, double tx,
             double ty, const std::vector<std::pair<double, double>>& noise = {}) {
  Holes h;
  for (size_t i = 0; i < nominal.size(); ++i) {
    const auto [x, y] = nominal[i];
    h.nx.push_back(x);
    h.ny.push_back(y);
    // A noise list shorter than the nominal list, or the default empty one, leaves the remaining
    // holes exact.
    const double e = i < noise.size() ? noise[i].first : 0.0;
    const double f = i < noise.size() ? noise[i].second : 0.0;
    // The turn is about the origin and comes before the shift: (80, 30) at 10 degrees lands at
    // about (73.575, 43.436), and only then are tx, ty and the noise added.
    h.mx.push_back(x * std::cos(deg * kRad) - y * std::sin(deg * kRad) + tx + e);
    h.my.push_back(x * std::sin(deg * kRad) + y * std::cos(deg * kRad) + ty + f);
  }
  return h;
}

// Corners of a 100 by 50 rectangle, so both axes have holes at two different coordinates, which
// the scale test needs.
const std::vector<std::pair<double, double>> kFour = {{0, 0}, {100, 0}, {100, 50}, {0, 50}};

TEST(PlacementFits, TwoHolesByMode) {
  const struct {
    const char* name;
    int16_t mode;
    double deg, tx, ty;
    double refX, refY;  // < -1e9: the midpoint
  } cases[] = {
      {"turned 10, mode 1", 1, 10.0, 0.0, 0.0, 0.0, 0.0},
      {"turned 10, mode 2", 2, 10.0, 0.0, 0.0, -1e10, 0.0},
      {"shift (5, -3)", 1, 0.0, 5.0, -3.0, 5.0, -3.0},
      {"turned 150", 2, 150.0, 7.0, 1.0, -1e10, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Holes h = Placed({{0, 0}, {80, 30}}, c.deg, c.tx, c.ty);
    double phi = 0, tx = 0, ty = 0, rx = 0, ry = 0;
    EXPECT_EQ(FitPlacementTwoPoints(c.mode, h.nx[0], h.ny[0], h.nx[1], h.ny[1], h.mx[0], h.my[0],
                                    h.mx[1], h.my[1], &phi, &tx, &ty, &rx, &ry),
              1);
    EXPECT_NEAR(phi, c.deg, 1e-9);
    EXPECT_NEAR(tx, c.tx, 1e-9);
    EXPECT_NEAR(ty, c.ty, 1e-9);
    // The mode 2 rows carry -1e10 here and expect the midpoint of the two measured holes as
    // reference; the mode 1 rows expect the first measured hole.
    const bool mid = c.refX < -1e9;
    EXPECT_NEAR(rx, mid ? (h.mx[0] + h.mx[1]) / 2 : h.mx[0], 1e-9);
    EXPECT_NEAR(ry, mid ? (h.my[0] + h.my[1]) / 2 : h.my[0], 1e-9);
  }
}

// The least-squares rigid fit in closed form: the angle of the summed cross and dot products
// of the centred holes, the translation between the centroids.
void ClosedForm(const Holes& h, double* deg, double* tx, double* ty) {
  double nxm = 0, nym = 0, mxm = 0, mym = 0;
  for (int i = 0; i < h.n(); ++i) {
    // Each coordinate is divided by the count before it is added, so the sums are already the
    // centroids when the loop ends.
    nxm += h.nx[i] / h.n();
    nym += h.ny[i] / h.n();
    mxm += h.mx[i] / h.n();
    mym += h.my[i] / h.n();
  }
  double cross = 0, dot = 0;
  for (int i = 0; i < h.n(); ++i) {
    const double ax = h.nx[i] - nxm, ay = h.ny[i] - nym;
    const double bx = h.mx[i] - mxm, by = h.my[i] - mym;
    cross += ax * by - ay * bx;
    dot += ax * bx + ay * by;
  }
  // atan2 keeps the quadrant, which the cases at 150 and -120 degrees depend on: a plain
  // arctangent of cross / dot would give -30 for the 150 degree turn. The translation then carries
  // the turned nominal centroid onto the measured one.
  const double phi = std::atan2(cross, dot);
  *deg = phi / kRad;
  *tx = mxm - (std::cos(phi) * nxm - std::sin(phi) * nym);
  *ty = mym - (std::sin(phi) * nxm + std::cos(phi) * nym);
}

TEST(PlacementFits, LeastSquares) {
  const std::vector<std::pair<double, double>> noise = {
      {0.02, -0.01}, {-0.015, 0.03}, {0.01, 0.005}, {-0.02, -0.02}, {0.004, 0.011}};
  const std::vector<std::pair<double, double>> five = {
      {0, 0}, {100, 0}, {100, 50}, {0, 50}, {40, 20}};
  const struct {
    const char* name;
    Holes holes;
  } cases[] = {
      {"R(2) N + (1, 2)", Placed(kFour, 2.0, 1.0, 2.0)},
      {"noisy", Placed(five, 2.0, 1.0, 2.0, noise)},
      {"turned 150", Placed(five, 150.0, -20.0, 8.0, noise)},
      {"turned -120", Placed(kFour, -120.0, 3.0, 4.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holes h = c.holes;
    double want = 0, wantX = 0, wantY = 0;
    ClosedForm(h, &want, &wantX, &wantY);
    // The expected reference point is the centroid of the measured holes, not of the nominal ones.
    double meanX = 0, meanY = 0;
    for (int i = 0; i < h.n(); ++i) {
      meanX += h.mx[i] / h.n();
      meanY += h.my[i] / h.n();
    }
    double phi = 0, tx = 0, ty = 0, rx = 0, ry = 0;
    ASSERT_EQ(FitPlacementLeastSquares(h.n(), h.nx.data(), h.ny.data(), h.mx.data(), h.my.data(),
                                       &phi, &tx, &ty, &rx, &ry),
              1);
    EXPECT_NEAR(phi, want, 1e-9);
    EXPECT_NEAR(tx, wantX, 1e-9);
    EXPECT_NEAR(ty, wantY, 1e-9);
    EXPECT_NEAR(rx, meanX, 1e-9);
    EXPECT_NEAR(ry, meanY, 1e-9);
  }
  // Without noise the answer is known beforehand, so this part checks the fit against 2 degrees
  // and (1, 2) directly and does not lean on ClosedForm.
  Holes exact = Placed(kFour, 2.0, 1.0, 2.0);
  double phi = 0, tx = 0, ty = 0, rx = 0, ry = 0;
  (void)FitPlacementLeastSquares(4, exact.nx.data(), exact.ny.data(), exact.mx.data(),
                                 exact.my.data(), &phi, &tx, &ty, &rx, &ry);
  EXPECT_NEAR(phi, 2.0, 1e-9);
  EXPECT_NEAR(tx, 1.0, 1e-9);
  EXPECT_NEAR(ty, 2.0, 1e-9);
  // Placed gives the same bits for the same arguments, so exact equality shows that the fit wrote
  // nothing into the measured X values.
  EXPECT_EQ(exact.mx, Placed(kFour, 2.0, 1.0, 2.0).mx) << "the measured holes as they were";
}

TEST(PlacementFits, ThreeHolesFitTwoOrCoincidentHolesNot) {
  Holes three = Placed({{0, 0}, {100, 0}, {0, 50}}, 2.0, 1.0, 2.0);
  double phi = 0, tx = 0, ty = 0, rx = 0, ry = 0;
  EXPECT_EQ(FitPlacementLeastSquares(three.n(), three.nx.data(), three.ny.data(), three.mx.data(),
                                     three.my.data(), &phi, &tx, &ty, &rx, &ry),
            1);
  EXPECT_NEAR(phi, 2.0, 1e-9);
  EXPECT_NEAR(tx, 1.0, 1e-9);
  EXPECT_NEAR(ty, 2.0, 1e-9);

  const struct {
    const char* name;
    Holes holes;
  } cases[] = {
      {"two holes", Placed({{0, 0}, {100, 0}}, 2.0, 1.0, 2.0)},
      {"coincident", Placed({{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 0.0, 0.0, 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holes h = c.holes;
    const std::vector<double> measured = h.mx;
    // The value 7 marks the outputs: a fit that returns 0 must leave them alone, hence the exact
    // comparisons below. With coincident holes every centred vector is zero, so no angle is
    // defined.
    double phi = 7, tx = 7, ty = 7, rx = 7, ry = 7;
    EXPECT_EQ(FitPlacementLeastSquares(h.n(), h.nx.data(), h.ny.data(), h.mx.data(), h.my.data(),
                                       &phi, &tx, &ty, &rx, &ry),
              0);
    EXPECT_EQ(phi, 7.0);
    EXPECT_EQ(tx, 7.0);
    EXPECT_EQ(rx, 7.0);
    EXPECT_EQ(h.mx, measured);
  }
}

TEST(PlacementFits, ScaleOfEachAxisFromItsPairs) {
  Holes h = Placed(kFour, 0.0, 0.0, 0.0);
  // X is stretched by 1.001 about 40, so 0 is measured at -0.04 and 100 at 100.06, while Y stays
  // exact.
  for (double& x : h.mx) x = 1.001 * (x - 40.0) + 40.0;
  double sx = 0, sy = 0, kx = 0, ky = 0, cx = 0, cy = 0;
  EXPECT_EQ(FitPlacementRefined(0.0, 0.0, 0.0, h.n(), h.nx.data(), h.ny.data(), h.mx.data(),
                                h.my.data(), &sx, &sy, &kx, &ky, &cx, &cy),
            1);
  EXPECT_NEAR(sx, 100.1, 1e-9);
  // Expanding the map gives 1.001 x - 0.04, and taking the factor out of the bracket leaves K =
  // 0.04 / 1.001.
  EXPECT_NEAR(kx, 0.04 / 1.001, 1e-9) << "x' = 1.001 (x - K) is the measured map";
  // The centre is the point the map leaves in place: 1.001 C - 0.04 = C gives C = 0.04 / 0.001 =
  // 40. Dividing by so small a number magnifies rounding, so the tolerance is wider.
  EXPECT_NEAR(cx, 40.0, 1e-6) << "the centre the measurement was scaled about";
  EXPECT_NEAR(sx * 0.01 * (50.0 - kx), 50.01, 1e-9) << "nominal 50 lands where it was measured";
  // An axis measured without stretch reports 100 percent and no shift, and has no single fixed
  // point, hence the marker value.
  EXPECT_EQ(sy, 100.0);
  EXPECT_EQ(ky, 0.0);
  EXPECT_EQ(cy, kNoScaleCentre);

  // Eight holes give 24 pairs on X; only the first 16 accepted count.
  Holes g;
  // Two rows of four holes at X 0, 40, 80 and 120. Of the 28 pairs, the 4 that share an X are of
  // no use for this axis, which leaves 24.
  for (int i = 0; i < 8; ++i) {
    g.nx.push_back(40.0 * (i % 4));
    g.ny.push_back(i < 4 ? 0.0 : 60.0);
    // The stretch grows with the hole index, so the pairs disagree and the average depends on
    // which of them are taken.
    g.mx.push_back(g.nx.back() * (1.0 + 0.0005 * i));
    g.my.push_back(g.ny.back());
  }
  PairScaleList first{};
  double allSum = 0.0;
  int all = 0;
  for (int i = 0; i < 8; ++i) {
    for (int j = i + 1; j < 8; ++j) {
      PairScaleRecord r{};
      if (!PairScale(g.mx[i], g.mx[j], g.nx[i], g.nx[j], 120.0, &r)) continue;
      allSum += r.f;
      ++all;
      // The order of the pairs matters: with i outside and j inside, the 16th accepted pair is
      // holes 3 and 4. The fit must visit the pairs in this order to give the same average.
      if (first.count < kScalePairsPerAxis) first.records[first.count++] = r;
    }
  }
  ASSERT_EQ(all, 24);
  double wantK = 0, wantS = 0;
  ASSERT_TRUE(AveragePairScales(first, &wantK, &wantS));
  // If the average over all 24 pairs equalled the one over the first 16, the comparison below
  // would pass even for a fit that ignored the limit.
  ASSERT_GT(std::fabs(wantS - 100.0 * allSum / all), 1e-6) << "the limit must matter here";
  EXPECT_EQ(FitPlacementRefined(0.0, 0.0, 0.0, g.n(), g.nx.data(), g.ny.data(), g.mx.data(),
                                g.my.data(), &sx, &sy, &kx, &ky, &cx, &cy),
            1);
  EXPECT_NEAR(sx, wantS, 1e-12);
  EXPECT_NEAR(kx, wantK, 1e-12);
}

}  // namespace
}  // namespace server_testing
