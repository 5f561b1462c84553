// The plug-in's one export, kept out of the page's object library so that the tests can
// make the page with their own binding of the vision library.
#include "pages/BLOB/pagina_visione.h"

extern "C" __attribute__((visibility("default"))) CPagina* Open(CDatiGlobali* datiGlobali,
                                                                const char* modulo) {
  return new CPaginaVisione(datiGlobali, modulo);
}
