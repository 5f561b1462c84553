#pragma once
// The automation program editor Pennal: the programs *.PP of the automation folder. A saved
// program's compiled copy on the server is dropped, or the program restarted with the new
// code when it runs and the operator says so; every page is told the saved name.
#include "pages/common/pagina_editore.h"

class CPaginaEditorPP : public CPaginaEditore {
 public:
  CPaginaEditorPP(CDatiGlobali* datiGlobali, const char* modulo)
      : CPaginaEditore(datiGlobali, modulo, TipoEditore::Automazione) {}

 protected:
  void Salvato(const CString& nome) override;
};
