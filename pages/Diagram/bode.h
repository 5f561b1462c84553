#pragma once
// The oscilloscope's maths: the eight traces derived from the three sampled registers, their
// frequency response through one real transform, and the label texts of both charts.
#include <cstddef>
#include <string>
#include <vector>

namespace diagramma {

// The three sampled registers: real position x, theoretical position t, command c.
struct Campioni {
  std::vector<double> x, t, c;
  size_t n = 0;  // stored samples
};

// The traces sampled as such (0 real position, 1 theoretical, 2 error, 5 command) at sample i;
// false for the derived ones. A sample beyond the buffers reads 0.
bool ValoreCampione(const Campioni& campioni, int traccia, size_t i, double* valore);

// Magnitude (dB) of a spectral point of no magnitude: 20 log10 0 would be minus infinity and
// take the chart's scale with it.
inline constexpr double kDecibelMinimo = -300.0;

// The spectrum of trace selector (0..7) over the whole record: n/2 + 1 points, the magnitude
// in dB when mode is 2, else the phase in degrees. The trace is derived by forward
// differences without averaging (velocity x 60 / dt in mm/min, acceleration / dt^2); an
// element with no difference to form repeats the one before it, and a record too short for
// any difference gives 0.
std::vector<double> CalcolaBode(const Campioni& campioni, size_t n, double dt, int mode,
                                int selettore);
// The derived trace the transform takes (exposed for its tests and the benchmark).
std::vector<double> IngressoBode(const Campioni& campioni, size_t n, double dt, int selettore);

// The charts' number formatter: at most 7 significant digits, "%G" with a two-digit exponent
// for huge or tiny values, no decimals for whole numbers.
std::string FormatLabelNumber(double valore, int decimali);
// The label callbacks' texts: a sample index in milliseconds ("250ms"), a spectral point in
// hertz (point k of a record of n samples lies at k / (n dt) Hz), a plain number.
std::string TestoTempo(double indice, int decimali, double dt);
std::string TestoFrequenza(double punto, int decimali, size_t n, double dt);
std::string TestoSemplice(double valore, int decimali);

}  // namespace diagramma
