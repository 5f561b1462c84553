// The plug-in's one export, kept out of the page's object library so that a test can link
// the page beside another page's.
#include "pages/Automa/pagina_automa.h"

extern "C" __attribute__((visibility("default"))) CPagina* Open(CDatiGlobali* datiGlobali,
                                                                const char* modulo) {
  return new CPaginaAutoma(datiGlobali, modulo);
}
