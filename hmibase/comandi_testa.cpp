/*
 * Sends commands to a CNC head, words the message of a failed start and upper-cases names for
 * comparison, keeping no state between calls.
 */
#include "hmibase/comandi_testa.h"

#include <cctype>

void ComandoTesta(IVelomarch* server, int numeroTesta, const char* comando) {
  if (!server) return;
  com::Variant vuoto;
  int errore = 0;
  server->SubSystemCommand(-numeroTesta, BSTR(comando), BSTR(""), 0, &vuoto, &errore);
}

CString TestoAvvioFallito(com::HRESULT risultato, int errore, const std::map<int, int>& stringhe,
                          int altro, const std::function<CString(int)>& stringa) {
  // Only with S_FALSE is errore used; any other result is itself the number shown.
  if (risultato == com::S_FALSE) {
    auto it = stringhe.find(errore);
    if (it != stringhe.end()) return stringa(it->second);
  }
  std::string t = stringa(altro).Str();
  const size_t segnaposto = t.find("%d");
  const int codice = risultato == com::S_FALSE ? errore : static_cast<int>(risultato);
  // Replaced by hand, so other percent signs in the page's text stay plain text.
  if (segnaposto != std::string::npos) t.replace(segnaposto, 2, std::to_string(codice));
  return CString(t.c_str());
}

std::string Maiuscolo(std::string testo) {
  for (char& c : testo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return testo;
}
