#pragma once
// The oscilloscope's two charts as numbers: which samples (time) or spectral points
// (frequency) the window shows, the values of each of the eight traces there, and the scale
// factors that make every group of traces fill the same band.
#include <array>
#include <cstddef>
#include <vector>

#include "pages/Diagram/bode.h"

namespace diagramma {

inline constexpr int kTracce = 8;

// The window of points start .. end (end exclusive of drawing, the line's last point); empty
// when nothing can be shown.
struct Finestra {
  size_t inizio = 0, fine = 0;
  bool vuota = true;
  size_t Punti() const { return fine - inizio; }
};
// From the sample indices (or spectral points) da and a, both given already as points.
Finestra FinestraPunti(size_t disponibili, long da, long a);
// The time chart's window from milliseconds; the frequency chart's from hertz (point k is at
// k / (n dt) Hz).
Finestra FinestraTempo(size_t n, double dt, long tempoDa, long tempoA);
Finestra FinestraFrequenza(size_t n, double dt, long frequenzaDa, long frequenzaA);

// The value of trace (0..7) at point j of the time window (sample s = start + j), with the
// real acceleration's averaging window (clamped to 1 .. n).
std::vector<double> ValoriTempo(const Campioni& campioni, size_t n, double dt, int traccia,
                                const Finestra& finestra, long mediaAR);

struct Scala {
  std::array<double, kTracce> fattori{};  // per trace shown
  double yMin = 0, yMax = 0;
  bool scala = false;  // a trace is shown: the Y scale is set
};
// The factors of the shown traces' values (null: not shown). A group of traces all 0 (below
// 1e-12 of the overall amplitude) keeps factor 1; a chart all 0 gets the band -1 .. 1.
Scala Scalatura(const std::array<const std::vector<double>*, kTracce>& valori);

// The scaling group of a trace: positions, error, velocities, accelerations, command.
int GruppoTraccia(int traccia);

}  // namespace diagramma
