#pragma once
// What the pages that run part programs on a CNC head share: a head command, the lock global,
// and the message of a start the server refused.
#include <functional>
#include <map>
#include <string>

#include "hmibase/tavix.h"

// SubSystemCommand to the head (its number negated) with no values; the result is not
// examined, as the pages follow the command as sent.
void ComandoTesta(IVelomarch* server, int numeroTesta, const char* comando);

// Global variable n of the server (sub-system 1, registry "Global"); 0 when it cannot be read.
double LeggiGlobale(IVelomarch* server, int n);
// The same with what the server answered: kNonRaggiunto when the call failed (no server, a
// failed call), else its error word (0: read); the value only when the answer held one.
inline constexpr int kNonRaggiunto = -1;
struct LetturaGlobale {
  int errore = kNonRaggiunto;
  bool letto = false;
  double valore = 0.0;
};
LetturaGlobale LeggiGlobaleErrore(IVelomarch* server, int n);
// Writes global n (SetSubSystemRegistry of one double); the server's error word, 0 written,
// kNonRaggiunto when the call failed.
int ScriviGlobale(IVelomarch* server, int n, double valore);

// The text of a refused start: the page's string for the server's error word, else string
// altro with the error word (or, when the call did not reach the server, its result) for %d.
CString TestoAvvioFallito(com::HRESULT risultato, int errore, const std::map<int, int>& stringhe,
                          int altro, const std::function<CString(int)>& stringa);

// The text upper-cased as the Windows file names compare (ASCII letters).
std::string Maiuscolo(std::string testo);
