// The plug-in's one export, kept out of the page's object library so that a test can link
// the page beside another page's. The chart library forgets the module's resources when the
// module goes.
#include "chart/graph_wnd.h"
#include "pages/Diagram/pagina_diagramma.h"

extern "C" __attribute__((visibility("default"))) CPagina* Open(CDatiGlobali* datiGlobali,
                                                                const char* modulo) {
  return new CPaginaDiagramma(datiGlobali, modulo);
}

namespace {
struct FineModulo {
  ~FineModulo() { diagrex::CGraphWnd::UninitializeGraphs(); }
} g_fine;
}  // namespace
