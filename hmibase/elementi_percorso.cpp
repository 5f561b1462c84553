/*
 * Turns toolpath elements into line, arc and circle calls on the milling view, and keeps a queue
 * of announced pieces that the tool has still to reach. Annuncia draws such a piece in the
 * prepared colours and queues it; Utensile then looks for the tool on the queued pieces and
 * redraws what it has passed in the reached colours. The queue keeps the order of announcement,
 * and an element of kind -1 empties both view and queue.
 */
#include "hmibase/elementi_percorso.h"

#include <algorithm>
#include <cmath>

#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/log.h"

namespace {
// Truncates towards zero. NaN and values that do not fit an int give 0, because casting them would
// be undefined.
int Intero(double v) {
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return 0;
  return static_cast<int>(v);
}

bool Finiti(std::initializer_list<double> valori) {
  for (double v : valori) {
    if (!std::isfinite(v)) {
      tavix::LogOnce("elemento-percorso-non-finito",
                     "toolpath element with a value that is not finite: not drawn");
      return false;
    }
  }
  return true;
}
}  // namespace

ElementoDisegnato DisegnaElementoPercorso(const tagELEMENTS& elementi, CGrafica2DFresa& vista) {
  const double* e = elementi.dElements;
  ElementoDisegnato risultato;
  risultato.tipo = Intero(e[3]);
  int codice = 0;
  switch (risultato.tipo) {
    case -1:
      vista.CancellaTutto(true);
      risultato.esito = EsitoElemento::Cancellato;
      return risultato;
    case 11:
      if (!Finiti({e[11]})) return risultato;
      vista.AggiungiCerchioPieno(e[11]);
      risultato.esito = EsitoElemento::Cerchio;
      return risultato;
    case 1:  // block reached: white, cyan
      codice = e[9] != 0 ? 2 : 3;
      break;
    case 2:  // path prepared: yellow, blue
      codice = e[9] != 0 ? 0 : 1;
      break;
    default:
      return risultato;
  }
  switch (Intero(e[2])) {
    case 0:
      risultato.esito = EsitoElemento::FineMoto;
      return risultato;
    case 2:
      if (!Finiti({e[11], e[12], e[23], e[24]})) return risultato;
      vista.AggiungiRetta(e[11], e[12], e[23], e[24], 1, codice);
      break;
    case 3:
    case 4: {
      if (!Finiti({e[11], e[12], e[20], e[21]})) return risultato;
      // Centre and end point give the radius, and the arc is passed as its bounding box: centre
      // (10, 10) and end (13, 14) give r = 5 and the box (5, 5) to (15, 15).
      const double r = std::hypot(e[11] - e[20], e[12] - e[21]);
      vista.AggiungiArco(e[20] - r, e[21] - r, e[20] + r, e[21] + r, e[11], e[12],
                         Intero(e[2]) == 3 ? 1 : 2, codice);
      break;
    }
    default:
      return risultato;
  }
  risultato.esito = EsitoElemento::Tracciato;
  return risultato;
}

namespace {
constexpr double kDuePi = 6.283185307179586;

// The arc's sweep from angle a0 to a1 in its direction, in (0, 2 pi]: equal ends are a circle.
double Ampiezza(double a0, double a1, int direzione) {
  // Direction 1 runs with falling angles: from 0 to pi/2 it gives -pi/2, raised below to 3 pi/2,
  // while direction 2 gives pi/2.
  double d = direzione == 1 ? a0 - a1 : a1 - a0;
  d = std::fmod(d, kDuePi);
  if (d < 0) d += kDuePi;
  return d == 0 ? kDuePi : d;
}
}  // namespace

ElementoDisegnato TracciaRaggiunta::Annuncia(const tagELEMENTS& elementi, CGrafica2DFresa& vista) {
  const double* e = elementi.dElements;
  const int moto = Intero(e[2]);
  // The waiting pieces go too, or the tool would later draw them into the cleared view.
  if (Intero(e[3]) == -1) Svuota();
  if (Intero(e[3]) != 1 || moto < 2 || moto > 4) return DisegnaElementoPercorso(elementi, vista);
  tagELEMENTS preparato = elementi;
  // Kind 2 selects the prepared colours; the caller still gets kind 1 in the result.
  preparato.dElements[3] = 2;
  ElementoDisegnato risultato = DisegnaElementoPercorso(preparato, vista);
  risultato.tipo = 1;
  // An element that was not drawn is not queued either.
  if (risultato.esito != EsitoElemento::Tracciato) return risultato;
  Tratto t;
  t.codice = e[9] != 0 ? 2 : 3;
  t.xDa = e[23];
  t.yDa = e[24];
  t.xA = e[11];
  t.yA = e[12];
  if (moto != 2) {
    t.arco = true;
    t.direzione = moto == 3 ? 1 : 2;
    t.xC = e[20];
    t.yC = e[21];
    t.r = std::hypot(e[11] - e[20], e[12] - e[21]);
  }
  attesa_.push_back(t);
  return risultato;
}

std::optional<double> TracciaRaggiunta::Posizione(const Tratto& t, double x, double y) {
  if (!t.arco) {
    const double dx = t.xA - t.xDa, dy = t.yA - t.yDa;
    const double l2 = dx * dx + dy * dy;
    // Projects the tool onto the segment, held between its ends; a segment of no length counts as
    // finished. From (0, 0) to (10, 0), a tool at (4, 0.05) gives s = 0.4 and lies 0.05 off the
    // path, within tolerance.
    const double s = l2 > 0 ? std::clamp(((x - t.xDa) * dx + (y - t.yDa) * dy) / l2, 0.0, 1.0) : 1;
    if (std::hypot(t.xDa + s * dx - x, t.yDa + s * dy - y) > kTolleranza) return std::nullopt;
    // Close to the end the piece counts as finished, so a tool that stops just short does not
    // leave it waiting.
    return std::hypot(x - t.xA, y - t.yA) <= kTolleranza ? 1.0 : s;
  }
  const double dc = std::hypot(x - t.xC, y - t.yC);
  if (std::abs(dc - t.r) > kTolleranza) return std::nullopt;
  // A full circle starts where it ends: at its start the tool has cut none of it.
  if (std::hypot(x - t.xDa, y - t.yDa) <= kTolleranza) return 0.0;
  if (std::hypot(x - t.xA, y - t.yA) <= kTolleranza) return 1.0;
  const double a0 = std::atan2(t.yDa - t.yC, t.xDa - t.xC);
  const double a1 = std::atan2(t.yA - t.yC, t.xA - t.xC);
  const double ap = std::atan2(y - t.yC, x - t.xC);
  const double totale = Ampiezza(a0, a1, t.direzione);
  const double qui = Ampiezza(a0, ap, t.direzione);
  // Both sweeps start at a0, so a tool past the end has the larger one. On an arc from 0 to pi/2
  // in direction 2, a tool at pi is refused and one at pi/4 gives 0.5.
  if (qui > totale) return std::nullopt;
  return qui / totale;
}

// Draws the piece up to (x, y) in its reached colour and moves its start there, so the next call
// continues from that point.
void TracciaRaggiunta::Raggiunto(Tratto& t, double x, double y, CGrafica2DFresa& vista) {
  if (t.arco) {
    // The arc runs from the layer's current point: join it first when there is a gap.
    if (!fine_ || std::hypot(fine_->first - t.xDa, fine_->second - t.yDa) > 0)
      vista.AggiungiRetta(t.xDa, t.yDa, t.xDa, t.yDa, 1, t.codice);
    vista.AggiungiArco(t.xC - t.r, t.yC - t.r, t.xC + t.r, t.yC + t.r, x, y, t.direzione, t.codice);
  } else {
    vista.AggiungiRetta(x, y, t.xDa, t.yDa, 1, t.codice);
  }
  t.xDa = x;
  t.yDa = y;
  fine_ = std::pair{x, y};
}

void TracciaRaggiunta::Utensile(double x, double y, CGrafica2DFresa& vista) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  size_t i = 0;
  std::optional<double> s;
  // The earliest announced piece wins where the path crosses or repeats itself.
  for (; i < attesa_.size(); ++i)
    if ((s = Posizione(attesa_[i], x, y))) break;
  if (!s) return;
  // The tool may have passed whole pieces between two positions; they are completed in order
  // before the one under the tool.
  for (size_t k = 0; k < i; ++k) Raggiunto(attesa_[k], attesa_[k].xA, attesa_[k].yA, vista);
  attesa_.erase(attesa_.begin(), attesa_.begin() + static_cast<std::ptrdiff_t>(i));
  Tratto& t = attesa_.front();
  if (*s >= 1) {
    Raggiunto(t, t.xA, t.yA, vista);
    attesa_.pop_front();
    return;
  }
  if (*s <= 0) return;
  // The point on the path under the tool, so that the trail stays on the path.
  double px = x, py = y;
  if (t.arco) {
    const double dc = std::hypot(x - t.xC, y - t.yC);
    if (dc > 0) {
      // Moves the point along the radius onto the circle: with r = 5 and a tool 5.05 from the
      // centre, the offset is scaled by 5 / 5.05.
      px = t.xC + (x - t.xC) * t.r / dc;
      py = t.yC + (y - t.yC) * t.r / dc;
    }
  } else {
    px = t.xDa + *s * (t.xA - t.xDa);
    py = t.yDa + *s * (t.yA - t.yDa);
  }
  Raggiunto(t, px, py, vista);
}

void TracciaRaggiunta::Svuota() {
  attesa_.clear();
  // With no known end, the next reached arc first sets the current point to its own start.
  fine_.reset();
}
