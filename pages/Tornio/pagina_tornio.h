#pragma once
// The lathe operator page: the process chosen last on a lathe head, its axes, feed, spindle and
// load, the block in execution and the PLC texts on form 5553, and the Z/X plotter that replays
// the process's trace file, pans with the left button and measures with the right. It defines no
// soft keys: a derived page adds them and gets the three hooks.
#include <QPoint>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/pagina_processo.h"
#include "hmibase/plotter_tornio.h"
#include "hmibase/poll_processo.h"
#include "hmibase/processo.h"
#include "hmibase/stato_processo.h"
#include "pages/Tornio/form_tornio.h"
#include "platform/mfc/timers.h"

class CSuperEdit;

// Button flags of the mouse messages.
inline constexpr unsigned kMkLButton = 0x0001;
inline constexpr unsigned kMkRButton = 0x0002;

class CPaginaTornio : public CPagina, protected VistaControlliProcesso {
 public:
  CPaginaTornio(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaTornio() override;

  // The window, then the set-up once the page (and a derived page's keys) exist.
  int Crea(QWidget* parent) override;
  void OnInitialUpdate();
  void CaricaConfigurazioneProcessi();
  CProcessTornio* Processo(int i) const;
  // Shows process i (0 to NumeroProcessi - 1); another index changes nothing.
  void AttivaProcesso(int indice);
  void DefinisciProcsso();
  // Code 7 reloads the listing; every call returns 0.
  long ChiamataDaAmbiente(short codice, unsigned int parametro1, long parametro2) override;
  void OnTimer(int id);
  ColoriControllo OnCtlColor(int id) const;
  void ApplicaColori();
  void OnPaint(QPainter& painter);

  // The mouse over the plotter; points in page-client coordinates.
  void OnLButtonDown(unsigned flags, QPoint punto);
  void OnLButtonUp(unsigned flags, QPoint punto);
  void OnRButtonDown(unsigned flags, QPoint punto);
  void OnRButtonUp(unsigned flags, QPoint punto);
  void OnMouseMove(unsigned flags, QPoint punto);
  // The plotter's cursor for the present drag or measure when the point lies over it.
  bool OnSetCursor(QPoint punto);

  // The hooks of a derived page: the cycle state changed, the end of every tick, every left
  // press on the page.
  void SettaTastiFunzione() override {}
  virtual void TimerRoutine(unsigned int) {}
  virtual void LButtonDownRoutine(unsigned int, QPoint) {}

  std::vector<std::unique_ptr<CProcessoDati>> Processi;
  int NumeroProcessi = 0;
  CProcessTornio* ProcessoAttivo = nullptr;
  std::string m_szFileImpostazioni;  // calvorin.ini in PathUtente
  int m_nTimer = 0;
  ParametriPagina m_parametri;
  StatoProcesso m_stato{DescrizioneTornio(), *this};
  PollProcesso m_poll{DescrizioneTornio(), m_stato, *this};
  mfc::TimerHost m_timer{[this](int id) { OnTimer(id); }};
  CSuperEdit* m_pLista = nullptr;         // the page's child, hidden; null until the set-up made it
  CPlotter2DTornio* m_Plotter = nullptr;  // the page's child in the place of frame 1022
  bool m_bMisura = false;
  FontProcesso m_font;

 protected:
  bool OnCreate() override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

  // The page as the state and the poll see it, beyond the controls.
  void SetToolTip(int, const std::string&) override {}
  void ImpostaGrafica(const CProcessoDati& processo, const std::string& nomeProgramma,
                      double scala) override;
  void CancellaGrafica() override;
  void InvalidaValoriMostrati() override { m_poll.Invalida(); }
  void DisegnaUtensile(double, double, double) override {}
  void Banner(bool) override { update(); }  // the paint draws it, or erases it

 private:
  bool SulPlotter(QPoint punto) const;
  void Cursore(const QCursor& cursore);
  void CreaListato();
  void CreaPlotter();
  void TastoBreak();
};
