/*
 * Builds the registry keys of environments and pages and reads texts, DWORDs and flags through the
 * Regy helpers, reporting a failed read as false or as the default.
 */
#include "station/registro_stazione.h"

#include "hmibase/helpers.h"

std::string ChiaveAmbientePagina(int ambiente, int pagina) {
  std::string key = std::string(kChiaveStazione) + "\\Ambiente" + std::to_string(ambiente);
  if (pagina > 0) key += "\\Pagina" + std::to_string(pagina);
  return key;
}

bool LeggiTestoStazione(const std::string& chiave, const char* nome, CString* testo) {
  char buffer[kBufferTesto] = {};
  // On failure the caller's text stays unchanged.
  if (!RegyReadString(chiave.c_str(), nome, buffer, kBufferTesto)) return false;
  *testo = buffer;
  return true;
}

bool LeggiDwordStazione(const std::string& chiave, const char* nome, DWORD* valore) {
  return RegyReadDWord(chiave.c_str(), nome, valore);
}

bool LeggiFlagStazione(const char* nome, bool predefinito) {
  DWORD value = 0;
  if (!RegyReadDWord(kChiaveStazione, nome, &value)) return predefinito;
  // Any nonzero value counts as set.
  return value != 0;
}
