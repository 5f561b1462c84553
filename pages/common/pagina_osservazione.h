#pragma once
// The watch pages' one design (digital points, axes and spindles, analog points): a page of
// grids filled once from the server's lists and refreshed every 250 ms while it is shown, with
// the machine's Reset, ServoON and Emergency on keys 8, 9 and 10.
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "platform/mfc/timers.h"

class CPaginaOsservazione : public CPagina {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoMs = 250;

  CPaginaOsservazione(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaOsservazione() override;

  mfc::TimerHost m_timer{[this](int) { Tick(); }};

 protected:
  // The base's window, then the twelve keys from the page's strings (keys 8, 9 and 10 in
  // yellow, cyan and red), then the page's grids.
  bool OnCreate() override;
  virtual std::vector<int> StringheTasti() const = 0;
  virtual void OnInitialUpdate() = 0;
  // Keys 8, 9, 10: SystemCommand 3, 2, 1; false for any other key.
  bool TastoMacchina(int tasto);
  void AvviaAggiornamento(int periodoMs = kPeriodoMs) {
    m_timer.SetTimer(kTimerAggiorna, periodoMs);
  }
  void FermaAggiornamento() { m_timer.KillTimer(kTimerAggiorna); }
  // One refresh, only while the page is shown and a server is there.
  virtual void Aggiorna() = 0;
  IVelomarch* Server() const;

 private:
  void Tick();
};

namespace osservazione {

// The texts of the server's list of an element kind; empty when the call fails or its answer
// is no array of texts.
std::vector<std::string> ListaElementi(IVelomarch* server, int tipoElemento);
// ReadFieldIO's text ("" for a null text or a failed call).
std::string Campo(IVelomarch* server, int tipoNome, const std::string& nome, int numero, int tipoIO,
                  int tipoValore);
// The rows of a list of n texts, two to a row.
inline int RigheLista(size_t n) { return n > 0 ? static_cast<int>((n - 1) / 2 + 1) : 0; }

// A number typed by the operator: the whole text (blanks around it aside) a decimal number,
// with a point or a comma before its decimals; false for anything else ("abc", "1x", "").
bool NumeroDigitato(const std::string& testo, double* valore);

// A key of a pages' settings file (Windows path), read into a buffer of massimo + 1 bytes with
// "-999" standing for missing; a missing key gets its default written back and gives it.
std::string Impostazione(const std::string& file, const std::string& sezione,
                         const std::string& chiave, const char* predefinito, size_t massimo = 63);

// Shows text on the station's message line (when it has one).
void Messaggio(CDatiGlobali* dati, const std::string& testo);

}  // namespace osservazione
