#pragma once
// How a workpiece lies on a drilling head, from its reference holes: nominal centres N and
// measured centres M give the rotation phi (degrees, in (-180, 180]) and translation T of
// M = R(phi) N + T, then per axis a scale in percent S, a fixed coordinate K and the centre C
// that the scale leaves in place (the block preparation maps x to S / 100 (x - K)).
//
//   two holes      FitPlacementTwoPoints (mode 1: about the first hole, else the midpoint)
//   three or more  FitPlacementLeastSquares: the least-squares rotation and translation
//   then           FitPlacementRefined: the scale of each axis from the pairs of holes
//
// All three work about the one origin of the coordinates given: applied in turn, the
// placement and then x' = S / 100 (x - K) take a nominal hole onto its measured one. Arrays
// belong to the caller: the scale fit leaves the nominal holes mapped by the placement, the
// others change none. Pure functions: no lock, no allocation beyond the call.
#include <cstdint>

inline constexpr int kScalePairsPerAxis = 16;
inline constexpr double kNoScaleCentre = 1.7976931348623157e308;

// One accepted pair of holes on one axis: scale factor, fixed coordinate, the two measured
// and the two mapped nominal coordinates.
struct PairScaleRecord {
  double f;
  double x0;
  double a;
  double b;
  double c;
  double d;
};
static_assert(sizeof(PairScaleRecord) == 48);

// The accepted pairs of one axis: the first kScalePairsPerAxis in pair order.
struct PairScaleList {
  PairScaleRecord records[kScalePairsPerAxis];
  int count;
};

double PointDistance(double x1, double y1, double x2, double y2);
// R(angle) (x, y) + (tx, ty), the angle in degrees.
void RotateTranslatePoint(double angleDeg, double tx, double ty, double x, double y, double* outX,
                          double* outY);
// max := |a - b| when that is larger.
void TrackMaxDifference(double a, double b, double& max);
// The pair's record, false when the nominal spacing is below 0.3 maxd or the scale is 0.
bool PairScale(double a, double b, double c, double d, double maxd, PairScaleRecord* out);
// Appends the pair when accepted and the list has room; true when it was appended.
bool AddPairScale(PairScaleList& list, double a, double b, double c, double d, double maxd);
// K (the pairs' x0 weighted by their spread ratios) and S (percent) of the list; false (K 0,
// S 100) without a pair.
bool AveragePairScales(const PairScaleList& list, double* k, double* s);

// 1. Mode 1 keeps the first measured hole as reference, any other mode the midpoint.
int FitPlacementTwoPoints(int16_t mode, double nx0, double ny0, double nx1, double ny1, double mx0,
                          double my0, double mx1, double my1, double* phiDeg, double* tx,
                          double* ty, double* refX, double* refY);
// 1 fitted; 0 with fewer than three holes, or holes that fix no rotation (all coincident), or
// a result that is not finite: the outputs are then left as they were.
int FitPlacementLeastSquares(int16_t n, const double* nx, const double* ny, const double* mx,
                             const double* my, double* phiDeg, double* tx, double* ty, double* refX,
                             double* refY);
// The fit about the reference holes iA and iB: false (nothing changed) as above.
bool FitPlacementCore(int n, int iA, int iB, const double* nx, const double* ny, const double* mx,
                      const double* my, double* phiRad, double* tx, double* ty);
// The scale fit after a placement. 1.
int FitPlacementRefined(double phiDeg, double tx, double ty, int16_t n, double* nx, double* ny,
                        const double* mx, const double* my, double* sx, double* sy, double* kx,
                        double* ky, double* cx, double* cy);
