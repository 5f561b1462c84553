#pragma once
// The log viewer Log: the daily logs *.TXT of the log folder, newest first, shown read-only
// from their end; never written back.
#include "pages/common/pagina_editore.h"

class CPaginaLog : public CPaginaEditore {
 public:
  CPaginaLog(CDatiGlobali* datiGlobali, const char* modulo)
      : CPaginaEditore(datiGlobali, modulo, TipoEditore::Log) {}

 protected:
  void Salvato(const CString&) override {}
};
