/*
 * Reads and writes a process's digital points by name through the server's ReadIO and WriteIO. The
 * four public functions differ only in direction and in the point type they pass, 1 for inputs and
 * 2 for outputs.
 */
#include "hmibase/accesso_processo.h"

#include <cmath>

#include "platform/com/ivelomarch.h"

namespace {

constexpr int kIngresso = 1;
constexpr int kUscita = 2;

int LeggiIO(IVelomarch* server, const std::string& nome, int tipoIO) {
  if (!server) return 0;
  double v = 0.0;
  int errore = 0;
  server->ReadIO(1, com::BSTR(nome), 0, tipoIO, 1, &v, &errore);
  // A value outside an int (or NaN) would be undefined to truncate.
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return 0;
  // The cast drops the fraction, so 2.9 gives 2; -2147483648.5 passes the test above because it
  // truncates to the smallest int.
  return static_cast<int>(v);
}

void ScriviIO(IVelomarch* server, const std::string& nome, int tipoIO, int valore) {
  if (!server) return;
  int errore = 0;
  server->WriteIO(1, com::BSTR(nome), 0, tipoIO, 1, static_cast<double>(valore), &errore);
}

}  // namespace

int GetInput(IVelomarch* server, const std::string& nome) {
  return LeggiIO(server, nome, kIngresso);
}
int GetOutput(IVelomarch* server, const std::string& nome) {
  return LeggiIO(server, nome, kUscita);
}
void SetInput(IVelomarch* server, const std::string& nome, int valore) {
  ScriviIO(server, nome, kIngresso, valore);
}
void SetOutput(IVelomarch* server, const std::string& nome, int valore) {
  ScriviIO(server, nome, kUscita, valore);
}
