#include "hmibase/elementi_percorso.h"

#include <cmath>

#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/log.h"

namespace {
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
