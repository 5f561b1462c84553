/*
 * Turns the sampled registers into the numbers and texts that the charts show. CalcolaBode takes
 * one trace as a time series from IngressoBode, runs it through a real FFTW transform and unfolds
 * the packed result into n/2 + 1 magnitudes or phases. IngressoBode lets ValoreCampione answer for
 * the sampled traces and forms differences for the others. The text functions share
 * FormatLabelNumber, so times, frequencies and plain values follow one rule on decimals.
 */
#include "pages/Diagram/bode.h"

#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace diagramma {
namespace {

struct Piano {
  // CalcolaBode declares the plan after its two arrays, so the plan is destroyed before the memory
  // it refers to.
  fftw_plan p;
  ~Piano() { fftw_destroy_plan(p); }
};

}  // namespace

bool ValoreCampione(const Campioni& s, int traccia, size_t i, double* valore) {
  auto at = [i](const std::vector<double>& v) { return i < v.size() ? v[i] : 0.0; };
  switch (traccia) {
    case 0:
      *valore = at(s.x);
      return true;
    case 1:
      *valore = at(s.t);
      return true;
    case 2:
      *valore = at(s.t) - at(s.x);
      return true;
    case 5:
      *valore = at(s.c);
      return true;
    default:
      return false;
  }
}

std::vector<double> IngressoBode(const Campioni& s, size_t n, double dt, int sel) {
  std::vector<double> in(n, 0.0);
  auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : 0.0; };
  const std::vector<double>& v = (sel == 3 || sel == 4) ? s.x : s.t;
  for (size_t i = 0; i < n; ++i) {
    if (ValoreCampione(s, sel, i, &in[i])) continue;
    switch (sel) {
      case 3:
      case 6:
        // A step of 0.5 mm at dt = 0.001 s gives 0.5 * 60 / 0.001 = 30000 mm/min. The last element
        // copies its neighbour, which the ascending loop has already filled.
        in[i] = i + 1 < n ? (at(v, i + 1) - at(v, i)) * 60.0 / dt : (i > 0 ? in[i - 1] : 0.0);
        break;
      case 4:
      case 7:
        // The second difference needs two later samples, so the last two elements repeat: 0, 1, 4
        // with dt = 1 gives (4 - 1) - (1 - 0) = 2 in all three places.
        in[i] = i + 2 < n ? ((at(v, i + 2) - at(v, i + 1)) - (at(v, i + 1) - at(v, i))) / (dt * dt)
                          : (i > 0 ? in[i - 1] : 0.0);
        break;
      default:
        break;
    }
  }
  return in;
}

std::vector<double> CalcolaBode(const Campioni& s, size_t n, double dt, int mode, int sel) {
  if (n == 0) return {};
  std::vector<double> in = IngressoBode(s, n, dt, sel);
  // Memory from fftw_alloc_real must go back through fftw_free, hence the explicit deleter.
  std::unique_ptr<double, decltype(&fftw_free)> dati(fftw_alloc_real(n), &fftw_free),
      uscita(fftw_alloc_real(n), &fftw_free);
  // The plan is made before the input is filled: a plan may write its arrays.
  const Piano piano{
      fftw_plan_r2r_1d(static_cast<int>(n), dati.get(), uscita.get(), FFTW_R2HC, FFTW_ESTIMATE)};
  std::copy(in.begin(), in.end(), dati.get());
  fftw_execute(piano.p);
  const double* o = uscita.get();
  std::vector<double> valori(n / 2 + 1, 0.0);
  auto db = [](double m) { return m > 0 ? 20.0 * std::log10(m) : kDecibelMinimo; };
  const size_t ultimo = (n + 1) / 2 - 1;  // the last point with an imaginary part
  for (size_t k = 0; k <= n / 2; ++k) {
    // FFTW_R2HC stores the real parts upwards from 0 and the imaginary ones downwards from the
    // end. With n = 8, ultimo is 3 and point 3 pairs o[3] with o[5]; points 0 and 4 are purely
    // real.
    const double re = o[k], im = (k >= 1 && k <= ultimo) ? o[n - k] : 0.0;
    valori[k] =
        mode == 2 ? db(std::sqrt(re * re + im * im)) : std::atan2(im, re) * 57.29577951308232;
  }
  return valori;
}

std::string FormatLabelNumber(double valore, int decimali) {
  const double a = std::fabs(valore);
  // The 0.001 lets a value just under a whole number count as whole: 2.9999999 gives f = 3 and
  // prints as "3", while 2.9999 is too far off and keeps its decimals.
  const double f = std::fabs(std::floor(a + 0.001));
  if (a == f || a == 0 || std::fabs(a - f) / a < 7e-7 || a >= 100000 || decimali < 0) decimali = 0;
  char testo[64];
  if (a >= 1e7 || (a != 0 && a < 0.0001 && decimali > 4)) {
    std::snprintf(testo, sizeof testo, "%G", valore);
    return testo;  // glibc writes the exponent with two digits at least
  }
  // g counts the digits before the point: 123.4 has 3, which leaves at most 4 decimals.
  const int g = f < 1 ? 0 : static_cast<int>(std::log10(f)) + 1;
  decimali = std::max(0, std::min(decimali, 7 - g));
  std::snprintf(testo, sizeof testo, "%.*f", decimali, valore);
  return testo;
}

std::string TestoTempo(double indice, int decimali, double dt) {
  return FormatLabelNumber(indice * dt * 1000.0, decimali) + "ms";
}

std::string TestoFrequenza(double punto, int decimali, size_t n, double dt) {
  const double durata = static_cast<double>(n) * dt;
  // 4000 samples at 0.001 s last 4 s, so point 100 reads 25 Hz. A record without duration reads 0.
  return FormatLabelNumber(durata > 0 ? punto / durata : 0.0, decimali) + "Hz";
}

std::string TestoSemplice(double valore, int decimali) {
  return FormatLabelNumber(valore, decimali);
}

}  // namespace diagramma
