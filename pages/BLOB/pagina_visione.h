#pragma once
// The vision page: the active camera (or its test picture) live every 40 ms, the blob, shape,
// FFT and pattern-matching views on its soft keys, and the vision services part programs ask
// it for, answered through the reply queue from posted messages.
#include <deque>
#include <memory>

#include "hmibase/pagina.h"
#include "pages/BLOB/finestra_immagine.h"
#include "pages/BLOB/impostazioni_visione.h"
#include "pages/BLOB/libreria_visione.h"
#include "pages/BLOB/servizi_visione.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"

class CPaginaVisione : public CPagina {
 public:
  static constexpr int kTimerLive = 1;
  static constexpr int kPeriodoLive = 40;
  static constexpr uint32_t kMsgRisposta = mfc::WM_USER + 1;
  static constexpr uint32_t kMsgRispostaElementi = mfc::WM_USER + 2;
  static constexpr int kStringaPartProgram = 13;
  // The image window's client area: the picture with a margin for its frame.
  static constexpr int kLarghezzaFinestra = 784, kAltezzaFinestra = 591;

  CPaginaVisione(CDatiGlobali* datiGlobali, const char* modulo,
                 const visione::LibreriaVisione& libreria = visione::LibreriaVisione{});
  ~CPaginaVisione() override;

  visione::CFinestraImmagine* FinestraImmagine() { return finestra_; }
  visione::StatoVisione& Stato() { return stato_; }
  const visione::ImpostazioniVisione& Impostazioni() const { return impostazioni_; }
  short FlagEditRegione() const { return flagEditRegione_; }
  size_t RisposteInCoda() const { return coda_.size(); }
  const std::string& NomeFileVisione() const { return nomeFileVisione_; }

  mfc::TimerHost m_timer;

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void OnRequestServiceEvent(CString messaggio, CString funzione, int p1, int p2, int numero,
                             VARIANT* valori) override;
  void OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2, int numero,
                                    tagELEMENTS* elementi) override;
  bool event(QEvent* e) override;

 private:
  void AggiornamentoIniziale();
  void OnTimer();
  void Accoda(const std::optional<visione::VisionServiceRequest>& risposta, uint32_t messaggio);
  void OnServiceReply(bool elementi);
  void SegnalaFallimento(const std::string& perche);
  void Telecamera(int c);

  visione::LibreriaVisione lib_;
  visione::StatoVisione stato_;
  visione::ImpostazioniVisione impostazioni_;
  visione::CFinestraImmagine* finestra_ = nullptr;  // a child, released before the page's end
  std::unique_ptr<visione::ServiziVisione> servizi_;
  std::deque<std::unique_ptr<visione::VisionServiceRequest>> coda_;
  std::string nomeFileVisione_;
  int idTimerLive_ = 0;
  short flagEditRegione_ = 0;
  bool flagApprendiPM_ = false;
};
