#pragma once
// The vision page: the active camera (or its test picture) live every 40 ms, the blob, shape,
// FFT and pattern-matching views on its soft keys, and the vision services part programs ask
// it for, answered through the reply queue from posted messages.
#include <QPoint>
#include <deque>
#include <functional>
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
  CDatiGlobali* DatiGlobali() const { return m_pDatiGlobali; }
  bool FlagApprendiPM() const { return flagApprendiPM_; }
  const mfc::CRect& RettangoloPM() const { return rettangoloPM_; }
  // The page holds the mouse from a button down in edit mode to its button up.
  bool HaCattura() const { return cattura_; }

  // The mouse messages, in page client pixels; flags are the MK_ bits of the message.
  static constexpr unsigned MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8,
                            MK_MBUTTON = 0x10;
  static constexpr int HTCLIENT = 1;
  void OnLButtonDown(unsigned flags, QPoint punto);
  void OnMouseMove(unsigned flags, QPoint punto);
  void OnLButtonUp(unsigned flags, QPoint punto);
  // True when the page chose the cursor; false leaves it to the default.
  bool OnSetCursor(int hitTest, QPoint cursore);
  void OnRButtonUp(unsigned flags, QPoint punto);

  mfc::TimerHost m_timer;

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void OnRequestServiceEvent(CString messaggio, CString funzione, int p1, int p2, int numero,
                             VARIANT* valori) override;
  void OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2, int numero,
                                    tagELEMENTS* elementi) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void AggiornamentoIniziale();
  void OnTimer();
  void Accoda(const std::optional<visione::VisionServiceRequest>& risposta, uint32_t messaggio);
  void OnServiceReply(bool elementi);
  void SegnalaFallimento(const std::string& perche);
  void Telecamera(int c);
  void Dialogo(int tasto);
  // The rectangle and the cross in the inverting raster mode on the page's client area.
  void Inverti(const std::function<void(mfc::DeviceContext&, int ox, int oy)>& disegno,
               const mfc::CRect& toccato);
  void Banda(const mfc::CRect& r);
  void Croce(QPoint p);
  // The rectangle the mouse draws now (learn or region) and the move of its second corner,
  // the old band erased.
  mfc::CRect BandaCorrente() const;
  void SpostaAngolo(QPoint p);
  mfc::CRect Regione() const;
  mfc::CRect RettangoloFinestra() const;
  QPoint Confina(QPoint p) const;
  void ScriviRegione(int flag);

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
  mfc::CRect rettangoloPM_;
  bool cattura_ = false;
};
