#pragma once
// One toolpath element of a CNC head (the server's key 195122) into the milling view's
// calls, shared by the pages that draw a running program. Element 3 is the kind (-1 clear,
// 1 block reached, 2 path prepared, 11 marker), 2 the motion (0 end, 2 line, 3 and 4 arcs),
// 9 the colour selector, 11-12 the end point, 23-24 the start, 20-21 an arc's centre.
#include <deque>
#include <optional>
#include <utility>

#include "hmibase/tavix.h"

class CGrafica2DFresa;

inline constexpr int kChiaveElementiPercorso = 195122;

enum class EsitoElemento {
  Ignorato,    // another kind or motion, or values that are not finite
  Cancellato,  // kind -1: the view cleared
  Cerchio,     // kind 11: a filled circle at the current point
  Tracciato,   // a line or an arc drawn
  FineMoto,    // motion 0 of a path element: nothing drawn
};

struct ElementoDisegnato {
  EsitoElemento esito = EsitoElemento::Ignorato;
  int tipo = 0;  // the element's kind, as a whole number
};

// Draws the element into the view.
ElementoDisegnato DisegnaElementoPercorso(const tagELEMENTS& elementi, CGrafica2DFresa& vista);

// The CNC page's trail of what the tool has cut. The server announces a file program's blocks
// as it queues them, well ahead of the tool, so an announced block is drawn as prepared at once
// and becomes reached, piece by piece, as the tool's position passes along it.
class TracciaRaggiunta {
 public:
  // Tolerance, in the program's units, of the tool's position from the path it follows.
  static constexpr double kTolleranza = 0.1;

  // Draws the element as DisegnaElementoPercorso does, except a reached line or arc: that one
  // is drawn prepared and waits for the tool.
  ElementoDisegnato Annuncia(const tagELEMENTS& elementi, CGrafica2DFresa& vista);
  // The tool at (x, y): every waiting element up to the tool becomes reached, the one under
  // the tool up to the tool's point. A tool on none of them changes nothing.
  void Utensile(double x, double y, CGrafica2DFresa& vista);
  void Svuota();
  size_t InAttesa() const { return attesa_.size(); }

 private:
  struct Tratto {
    bool arco = false;
    int direzione = 0;  // arc: 1 clockwise
    int codice = 2;
    double xDa = 0, yDa = 0;  // reached up to here
    double xA = 0, yA = 0;
    double xC = 0, yC = 0, r = 0;
  };
  // Where along the piece the tool stands, 0 to 1; none when it is not on it.
  static std::optional<double> Posizione(const Tratto& t, double x, double y);
  void Raggiunto(Tratto& t, double x, double y, CGrafica2DFresa& vista);
  std::deque<Tratto> attesa_;
  std::optional<std::pair<double, double>> fine_;  // end of the reached layer
};
