#include "pages/common/pagina_osservazione.h"

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"

CPaginaOsservazione::CPaginaOsservazione(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaOsservazione::~CPaginaOsservazione() { m_timer.KillTimer(kTimerAggiorna); }

IVelomarch* CPaginaOsservazione::Server() const { return m_pDatiGlobali->m_pServer; }

void CPaginaOsservazione::Tick() {
  if (m_bAttiva && Server()) Aggiorna();
}

void CPaginaOsservazione::CreaTastiOsservazione(const std::vector<int>& stringhe) {
  std::vector<CString> didascalie;
  for (int s : stringhe) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
}

bool CPaginaOsservazione::TastoMacchina(int tasto) {
  if (tasto < 8 || tasto > 10) return false;
  if (IVelomarch* server = Server()) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
  return true;
}

namespace osservazione {

std::vector<std::string> ListaElementi(IVelomarch* server, int tipoElemento) {
  if (!server) return {};
  int numero = 0, errore = 0;
  com::VARIANT lista;
  if (server->GetNumberAndNameKindElement(tipoElemento, &numero, &lista, &errore) != com::S_OK)
    return {};
  const com::SafeArray* array = lista.IsArray() ? lista.ArrayValue() : nullptr;
  const std::vector<com::Bstr>* testi = array ? array->Texts() : nullptr;
  std::vector<std::string> out;
  if (testi)
    for (const com::Bstr& t : *testi) out.push_back(BstrToAnsi(t));
  return out;
}

std::string Campo(IVelomarch* server, int tipoNome, const std::string& nome, int numero, int tipoIO,
                  int tipoValore) {
  if (!server) return "";
  com::BSTR testo;
  int errore = 0;
  server->ReadFieldIO(tipoNome, com::BSTR(nome.c_str()), numero, tipoIO, tipoValore, &testo,
                      &errore);
  return BstrToAnsi(testo);
}

}  // namespace osservazione
