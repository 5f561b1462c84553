/*
 * Decides which points a chart shows, computes a trace's values there and finds the factors that
 * let quantities of very different size share one Y axis. FinestraTempo and FinestraFrequenza turn
 * the user's limits into point indices, and FinestraPunti fits them to the record. ValoriTempo
 * fills such a window for the time chart. Scalatura then takes the finished values of all shown
 * traces at once, since each factor depends on the largest amplitude among them.
 */
#include "pages/Diagram/grafici.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace diagramma {

Finestra FinestraPunti(size_t m, long d, long f) {
  Finestra w;
  const long lm = static_cast<long>(m);
  // Each end falls back by itself: of 1000 points, 100 .. 5000 becomes 100 .. 1000, while the
  // reversed 800 .. 200 becomes the whole 0 .. 1000.
  w.inizio = (d > 0 && d < lm && f > d) ? static_cast<size_t>(d) : 0;
  w.fine = (f > 0 && f <= lm && f > d) ? static_cast<size_t>(f) : m;
  // The number of points is kept even: 0 .. 101 shrinks to 0 .. 100, and a window of a single
  // point becomes empty.
  if ((w.fine - w.inizio) % 2 != 0 && w.fine > w.inizio) --w.fine;
  w.vuota = w.fine <= w.inizio;
  return w;
}

namespace {
long Troncato(double v) {
  // Converting a NaN, an infinity or a value beyond long's range is undefined in C++, so these are
  // caught first. A 0 then makes FinestraPunti use its default end.
  if (!std::isfinite(v)) return 0;
  return static_cast<long>(std::clamp(v, -1e15, 1e15));
}
}  // namespace

Finestra FinestraTempo(size_t n, double dt, long da, long a) {
  // The 0.001 turns milliseconds into seconds: 1000 ms at dt = 0.002 s is sample 500.
  return FinestraPunti(n, Troncato(da / dt * 0.001), Troncato(a / dt * 0.001));
}

Finestra FinestraFrequenza(size_t n, double dt, long da, long a) {
  const double durata = static_cast<double>(n) * dt;
  // Hertz times the record's duration gives the point: with 2000 samples at 0.001 s, 50 Hz is
  // point 100.
  return FinestraPunti(n / 2 + 1, Troncato(da * durata), Troncato(a * durata));
}

// Traces of one group get one common factor, so real and theoretical curves stay comparable by
// eye.
int GruppoTraccia(int t) {
  switch (t) {
    case 0:
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
    case 6:
      return 2;
    case 4:
    case 7:
      return 3;
    default:
      return 4;
  }
}

std::vector<double> ValoriTempo(const Campioni& s, size_t n, double dt, int traccia,
                                const Finestra& w, long mediaAR) {
  const size_t punti = w.vuota ? 0 : w.Punti();
  std::vector<double> out(punti, 0.0);
  auto at = [](const std::vector<double>& v, long i) {
    return i >= 0 && static_cast<size_t>(i) < v.size() ? v[static_cast<size_t>(i)] : 0.0;
  };
  const bool velocita = traccia == 3 || traccia == 6, acc = traccia == 4 || traccia == 7;
  const std::vector<double>& v = (traccia == 3 || traccia == 4) ? s.x : s.t;
  // A window of 0 or less divided by zero, a huge one made a huge buffer.
  const long finestra =
      traccia == 4 ? std::clamp(mediaAR, 1L, std::max(1L, static_cast<long>(n))) : 1;
  std::vector<double> buffer(static_cast<size_t>(finestra), 0.0);
  double media = 0.0;
  // A velocity needs one earlier sample and an acceleration two, counted from the window's start.
  const size_t primo = velocita ? 1 : acc ? 2 : 0;
  for (size_t j = 0; j < punti; ++j) {
    const long sl = static_cast<long>(w.inizio + j);
    if (ValoreCampione(s, traccia, static_cast<size_t>(sl), &out[j]) || j < primo) continue;
    // Near the record's end, places without a fresh value keep the previous mean. With n = 10 and
    // a window of 4, sample 8 averages one new value and three copies of that mean; sample 9
    // repeats it.
    std::fill(buffer.begin(), buffer.end(), media);
    const long seguono = static_cast<long>(n) - sl - 1;
    const long freschi = seguono < finestra ? std::max(0L, seguono) : finestra;
    for (long k = 0; k < freschi; ++k) {
      const long i = sl + k;
      // These differences look backwards, whereas IngressoBode's look forwards.
      buffer[static_cast<size_t>(k)] =
          velocita ? (at(v, i) - at(v, i - 1)) * 60.0 / dt
                   : ((at(v, i) - at(v, i - 1)) - (at(v, i - 1) - at(v, i - 2))) / (dt * dt);
    }
    double somma = 0;
    for (double b : buffer) somma += b;
    media = somma / static_cast<double>(finestra);
    out[j] = media;
  }
  // The points skipped above take the first computed value, or 0 when the window is too short to
  // have one.
  for (size_t j = 0; j < primo && j < punti; ++j) out[j] = primo < punti ? out[primo] : 0.0;
  return out;
}

Scala Scalatura(const std::array<const std::vector<double>*, kTracce>& valori) {
  Scala r;
  double gMax[5], gMin[5];
  // DBL_MIN is the smallest positive normal number, not the lowest one. A group of negative values
  // keeps it as maximum, and its amplitude then comes from the minimum.
  std::fill(std::begin(gMax), std::end(gMax), DBL_MIN);
  std::fill(std::begin(gMin), std::end(gMin), DBL_MAX);
  double tMax = DBL_MIN, tMin = DBL_MAX;
  for (int t = 0; t < kTracce; ++t) {
    if (!valori[static_cast<size_t>(t)]) continue;
    r.scala = true;
    const int g = GruppoTraccia(t);
    for (double v : *valori[static_cast<size_t>(t)]) {
      if (!std::isfinite(v)) continue;
      gMax[g] = std::max(gMax[g], v), gMin[g] = std::min(gMin[g], v);
      tMax = std::max(tMax, v), tMin = std::min(tMin, v);
    }
  }
  if (!r.scala) return r;
  const double a = tMin == DBL_MAX ? 0.0 : std::max(std::fabs(tMax), std::fabs(tMin));
  for (int t = 0; t < kTracce; ++t) {
    if (!valori[static_cast<size_t>(t)]) continue;
    const int grp = GruppoTraccia(t);
    const double g = std::max(std::fabs(gMax[grp]), std::fabs(gMin[grp]));
    // A group all 0 would get A / 2.2e-308: an infinite factor and no points.
    const bool vuoto = gMin[grp] == DBL_MAX;
    // With positions up to 200 and an error up to 0.5, a is 200: the factors are 1 and 400, and
    // both groups reach 200.
    r.fattori[static_cast<size_t>(t)] = vuoto || g < 1e-12 * a || g == 0 ? 1.0 : a / g;
  }
  const double banda = a < 1e-300 ? 1.0 : a;
  // A tenth of margin on both sides: an amplitude of 200 gives -220 .. 220.
  r.yMin = -1.1 * banda, r.yMax = 1.1 * banda;
  return r;
}

}  // namespace diagramma
