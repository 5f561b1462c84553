/*
 * Carries the start-up and refresh path shared by the grid pages, plus helpers that turn server,
 * file and operator data into plain strings and numbers. OnCreate makes the keys from
 * StringheTasti, then lets the derived page fill itself through OnInitialUpdate. Once the derived
 * page arms m_timer, ticks pass through Tick to its Aggiorna. The server pointer is fetched from
 * the global data at every use and tested, because it can be null.
 */
#include "pages/common/pagina_osservazione.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "hmibase/visualizzatore_msg.h"

CPaginaOsservazione::CPaginaOsservazione(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

// The derived page is already gone here, so a late tick would reach Aggiorna where it is still
// pure virtual.
CPaginaOsservazione::~CPaginaOsservazione() { m_timer.KillTimer(kTimerAggiorna); }

IVelomarch* CPaginaOsservazione::Server() const { return m_pDatiGlobali->m_pServer; }

void CPaginaOsservazione::Tick() {
  if (m_bAttiva && Server()) Aggiorna();
}

bool CPaginaOsservazione::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int s : StringheTasti()) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
  OnInitialUpdate();
  return true;
}

// A machine key counts as handled even with no server, so the caller does not go on to treat it as
// one of its own.
bool CPaginaOsservazione::TastoMacchina(int tasto) {
  if (tasto < 8 || tasto > 10) return false;
  if (IVelomarch* server = Server()) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
  return true;
}

namespace osservazione {

// An empty result can mean no server, a failed call or a list with nothing in it; callers cannot
// tell these apart.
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

bool NumeroDigitato(const std::string& testo, double* valore) {
  const size_t da = testo.find_first_not_of(" \t");
  if (da == std::string::npos) return false;
  std::string t = testo.substr(da, testo.find_last_not_of(" \t") - da + 1);
  // " 12,5 " has become "12,5" and now "12.5"; "1,234.5" becomes "1.234.5" and is refused below
  // for its two points.
  std::replace(t.begin(), t.end(), ',', '.');
  // Digits with one separator and a sign in front only: from_chars would also take "1e5" or
  // "inf", and the C rule holds whatever the process's locale.
  const size_t inizio = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (inizio == t.size() || std::count(t.begin(), t.end(), '.') > 1) return false;
  for (size_t i = inizio; i < t.size(); ++i)
    if ((t[i] < '0' || t[i] > '9') && t[i] != '.') return false;
  if (t.substr(inizio) == ".") return false;
  double v = 0.0;
  // from_chars takes a leading minus but not a plus, so a plus is stepped over.
  const char* primo = t.data() + (t[0] == '+' ? 1 : 0);
  const auto [fine, errore] = std::from_chars(primo, t.data() + t.size(), v);
  if (errore != std::errc() || fine != t.data() + t.size() || !std::isfinite(v)) return false;
  *valore = v;
  return true;
}

std::string Impostazione(const std::string& file, const std::string& sezione,
                         const std::string& chiave, const char* predefinito, size_t massimo) {
  FileImpostazioni impostazioni(file);
  // The marker is an ordinary string, so a key that really holds "-999" is also replaced by the
  // default.
  std::string v = impostazioni.Leggi(sezione, chiave, "-999").substr(0, massimo);
  if (v == "-999") {
    v = predefinito;
    impostazioni.Scrivi(sezione, chiave, v);
  }
  return v;
}

void Messaggio(CDatiGlobali* dati, const std::string& testo) {
  if (dati && dati->m_pVisualizzatoreMsg)
    dati->m_pVisualizzatoreMsg->VisualizzaMessaggio(testo.c_str());
}

}  // namespace osservazione
