// The frequency responses of the 8 traces of a 10 000-sample record: CalcolaBode against the
// same derivations and conversions written as plain loops around one bare FFTW plan per trace
// (made in FFTW_ESTIMATE, as the page makes it), rounds in turn.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "pages/Diagram/bode.h"
#include "pages/Diagram/grafici.h"

namespace {

constexpr size_t kN = 10000;
// An odd number, so the median is a time really measured.
constexpr int kRounds = 9;
constexpr double kDt = 0.001;

double MedianOf(std::vector<double> v) {
  // Puts just the middle element in its place, which is cheaper than a full sort; the vector is a
  // copy, so the caller's order stays. It must not be empty.
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double Millis(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The reference: the trace, one plan, execute, magnitudes in dB.
double Bare(const diagramma::Campioni& s, int trace, std::vector<double>& in,
            std::vector<double>& out, std::vector<double>& values) {
  const size_t n = kN;
  // Traces 3 and 4 are derived from x, 6 and 7 from t.
  const std::vector<double>& v = (trace == 3 || trace == 4) ? s.x : s.t;
  for (size_t i = 0; i < n; ++i) {
    switch (trace) {
      case 0:
        in[i] = s.x[i];
        break;
      case 1:
        in[i] = s.t[i];
        break;
      case 2:
        in[i] = s.t[i] - s.x[i];
        break;
      case 5:
        in[i] = s.c[i];
        break;
      case 3:
      case 6:
        // The last sample has no successor and repeats the derivative before it.
        in[i] = i + 1 < n ? (v[i + 1] - v[i]) * 60.0 / kDt : in[i - 1];
        break;
      default:
        // The second difference needs two later samples, so the last two positions repeat the
        // value at n - 3.
        in[i] = i + 2 < n ? ((v[i + 2] - v[i + 1]) - (v[i + 1] - v[i])) / (kDt * kDt) : in[i - 1];
        break;
    }
  }
  // Planning comes after the input is filled, which works because FFTW_ESTIMATE leaves the arrays
  // untouched; a measuring plan would overwrite them.
  fftw_plan p = fftw_plan_r2r_1d(static_cast<int>(n), in.data(), out.data(), FFTW_R2HC,
                                 FFTW_ESTIMATE | FFTW_UNALIGNED);
  fftw_execute(p);
  fftw_destroy_plan(p);
  values[0] = 20 * std::log10(std::fabs(out[0]));
  // The half-complex output keeps the real part of bin k at k and the imaginary part at n - k.
  // Bins 0 and n / 2 are purely real, hence their own lines.
  for (size_t k = 1; k < n / 2; ++k)
    values[k] = 20 * std::log10(std::sqrt(out[k] * out[k] + out[n - k] * out[n - k]));
  values[n / 2] = 20 * std::log10(std::fabs(out[n / 2]));
  return values[n / 4];
}

}  // namespace

int main() {
  diagramma::Campioni s;
  s.n = kN;
  // The fixed seed gives the same record on each run.
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 0.001);
  for (size_t i = 0; i < kN; ++i) {
    const double t = 10 * std::sin(i * 0.003);
    s.t.push_back(t);
    s.x.push_back(t + noise(random));
    s.c.push_back(0.5 * std::cos(i * 0.003));
  }
  std::vector<double> in(kN), out(kN), values(kN / 2 + 1);
  // Collects one value from each spectrum and is printed at the end, so the timed work cannot be
  // optimised away.
  double sink = 0;
  std::vector<double> ours, bare;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(Millis([&] {
      for (int trace = 0; trace < diagramma::kTracce; ++trace)
        sink += diagramma::CalcolaBode(s, kN, kDt, 2, trace)[kN / 4];
    }));
    bare.push_back(Millis([&] {
      for (int trace = 0; trace < diagramma::kTracce; ++trace)
        sink += Bare(s, trace, in, out, values);
    }));
  }
  const double o = MedianOf(ours), b = MedianOf(bare);
  std::printf("8 traces of %zu samples, medians of %d rounds (checksum %g)\n", kN, kRounds, sink);
  std::printf("one frequency chart's spectra: %.2f ms (beside 5 ms)\n", o);
  // A ratio above 1 means that CalcolaBode is slower than the plain loops; the target is printed
  // but does not affect the exit code.
  std::printf("bode: %.2f ms vs %.2f ms = ratio %.2f (target at most 1.3)\n", o, b, o / b);
  return 0;
}
