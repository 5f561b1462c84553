#pragma once
// One toolpath element of a CNC head (the server's key 195122) into the milling view's
// calls, shared by the pages that draw a running program. Element 3 is the kind (-1 clear,
// 1 block reached, 2 path prepared, 11 marker), 2 the motion (0 end, 2 line, 3 and 4 arcs),
// 9 the colour selector, 11-12 the end point, 23-24 the start, 20-21 an arc's centre.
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
