#pragma once
// The ISO program editor Scrivan: the part programs of each CNC process's program folder,
// with their definition companions on request; every page is told of a saved program.
#include "pages/common/pagina_editore.h"

class CPaginaEditorISO : public CPaginaEditore {
 public:
  CPaginaEditorISO(CDatiGlobali* datiGlobali, const char* modulo)
      : CPaginaEditore(datiGlobali, modulo, TipoEditore::ISO) {}

 protected:
  void Salvato(const CString& nome) override;
};
