#pragma once
// The CNC operator page: processes of the machine's milling heads on the page's form, the
// program listing or the toolpath view, the soft keys as SFK_CONF.TXT tailors them and the
// PLC handshake run by window timer 1 every 250 ms.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hmibase/elementi_percorso.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/pagina.h"
#include "hmibase/pagina_processo.h"
#include "hmibase/poll_processo.h"
#include "hmibase/processo.h"
#include "hmibase/stato_processo.h"
#include "pages/CNC/form_cnc.h"
#include "pages/CNC/parametri_cnc.h"
#include "pages/CNC/tasti_cnc.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class CProcessCNC : public CProcessoDati {};
class CSuperEdit;
class CDlgJog;

class CPaginaCNC : public CPagina, private IVistaTasti, private VistaControlliProcesso {
 public:
  CPaginaCNC(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaCNC() override;
  CDatiGlobali* DatiGlobali() const { return m_pDatiGlobali; }

  // The page's set-up once its window exists: soft keys, process records, timer 1.
  void OnInitialUpdate();
  void CaricaConfigurazioneProcessi();
  void GestionePlc();
  void OnTimer(int id);
  // A started cycle whose head has no run consent (its control point at 0) says so on the
  // message line, until the consent comes or the cycle ends.
  void ConsensoTesta();
  // "Assi non azzerati" on the message line while a head axis is not referenced, cleared once
  // every one is (axes not read yet change nothing).
  void TracciaDopoIlCiclo();
  void StatoAzzeramento();

  CProcessCNC* Processo(int i) const;
  // Shows process i (0 to NumeroProcessi - 1); another index changes nothing.
  void AttivaProcesso(int indice);
  // The shown process's program, modes, start block, variables and run time; then its origin,
  // tool, corrector and plane to its head.
  void DefinisciProcsso();
  // The program load: path becomes the current program, in the listing.
  void CaricaProgramma(const std::string& path);
  void RicaricaUltimoProgramma();
  void OnMostraGrafica();
  void OnMostraListato();
  // The colours of control id for the page's present state.
  ColoriControllo OnCtlColor(int id) const;
  // Every control's colours as OnCtlColor gives them.
  void ApplicaColori();
  void OnPaint(QPainter& painter);

  std::vector<std::unique_ptr<CProcessoDati>> Processi;
  int NumeroProcessi = 0;
  CProcessCNC* ProcessoAttivo = nullptr;
  TastiCNC m_TastiConfigurati{*this};
  std::string m_szFileImpostazioni;  // calvorin.ini in PathUtente
  int m_iCicloInCorso = 0;
  int m_iCicloInPassoPasso = 0;
  int m_iCicloInHold = 0;
  bool m_bHoldMacchinaTasti = false;  // the machine's hold as the keys were set for it
  ParametriCNC m_parametri;
  // The global by which the PLC chooses the shown head (0: none) and the head it chose last.
  int m_iGlobaleUnitaSelezionabileDaPLC = 0;
  int m_iNumeroTestaDaPlc = 0;
  StatoProcesso m_stato{DescrizioneCNC(), *this};
  mfc::TimerHost m_timer{[this](int id) { OnTimer(id); }};
  CSuperEdit* m_pLista = nullptr;  // the page's child, null until the set-up made it
  CGrafica2DFresa m_Grafica;
  TracciaRaggiunta m_traccia;  // the announced blocks that wait for the tool
  FontCNC m_font;
  bool m_bLineaEvidenziata = false;
  bool m_bUnitaDisabilitataMostrata = false;
  CString m_strAttesaConsenso;  // the consent message shown, empty: none
  int m_iStatoMacchina = 0;
  bool m_bStatoPLCAttivo = false;
  bool m_bComandoPLCAttivo = false;
  PollProcesso m_poll{DescrizioneCNC(), m_stato, *this};
  // The open jog dialog, which takes the server's completions and events; null when none.
  CDlgJog* m_pDialogoJog = nullptr;
  // One of the page's modal dialogs runs (those that leave DialogoAperto clear included).
  bool m_bDialogoInCorso = false;
  int m_iVariabileScelta = 0;  // 1 P, 2 G: the variable dialog's kind

  // The soft keys' commands (keys 1-12), inside the handshake's frame.
  void ComandoTasto(int tasto);
  // The PLC lock: true (refused, message shown with string stringa) when the lock global
  // reads exactly -1.
  bool BloccatoDaPlc(int stringa);
  // The cycle state into calvorin.ini and the keys.
  void ScriviStatoProcsso();
  void SetGVar(int numero, double valore);
  // Runs a dialog of the page modally in its resource scope; dialogoAperto sets the station's
  // DialogoAperto around it.
  template <class D>
  int EseguiDialogo(D& dialogo, bool dialogoAperto) {
    AperturaDialogo apertura(*this, dialogoAperto);
    return dialogo.DoModal();
  }
  // Every page of the station's list, this one included.
  void ChiamaPagine(short codice, unsigned valore, long parametro);
  void OnInizioLavorazione();
  // A click of the form at a point of the page.
  void OnLButtonDown(QPoint punto);

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;

 public:
  long ChiamataDaAmbiente(short codice, unsigned int valore, long parametro) override;
  // The shown head's cycle as the page holds it (false without a process).
  bool StatoCiclo(bool* inCorso, bool* inHold) const override;
  bool RiprendiCiclo() override;
  // The keys for the cycle, held also while the machine's hold holds a running one.
  void AggiornaTasti();
  void Evento(short codice, CString messaggio, double valore) override;
  void EventoDoppio(short codice, CString messaggio, double valore1, double valore2) override;
  void OnCompleteCommand(CString messaggio, int p1, int p2, int numero, VARIANT* valori) override;
  void OnCompleteElement(CString messaggio, int p1, int p2, int numero,
                         tagELEMENTS* elementi) override;
  void OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2, int numero,
                                    tagELEMENTS* elementi) override;

 protected:
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void AbilitaTasto(int k, bool abilitato) override;
  void SetTestoTasto(int k, const std::string& testo) override;
  void SetColoreTasto(int k, COLORREF colore) override;
  std::string Stringa(int id) override { return VistaControlliProcesso::Stringa(id); }
  double LeggiPunto(int tipo, const std::string& nome) override;
  void ScriviPunto(int tipo, const std::string& nome, double valore) override;
  void EseguiTasto(int k) override;
  uint32_t TickCount() override;
  void SetToolTip(int id, const std::string& testo) override;
  void ImpostaGrafica(const CProcessoDati& processo, const std::string& nomeProgramma,
                      double scala) override;
  void CancellaGrafica() override;
  void InvalidaValoriMostrati() override;
  void DisegnaUtensile(double x, double y, double dimensione) override;
  void Banner(bool mostrato) override;
  void SettaTastiFunzione() override;
  bool CicloTenuto() const;
  // The server's hold state now (the frame's Hold key raises it).
  bool MacchinaInHold() const;
  // The page's cycle members to the shared state before a tick and back after it.
  void CicloAlloStato();
  void CicloDalloStato();
  void ProcessoDaPlc();
  void CreaListato();
  // The scope of one modal run: resources, DialogoAperto where asked, the page's own flag.
  class AperturaDialogo {
   public:
    AperturaDialogo(CPaginaCNC& pagina, bool dialogoAperto);
    ~AperturaDialogo();
    AperturaDialogo(const AperturaDialogo&) = delete;
    AperturaDialogo& operator=(const AperturaDialogo&) = delete;

   private:
    CPaginaCNC& pagina_;
    bool dialogoAperto_;
    bool inCorso_;
  };
  void TastoProgramma();
  void TastoAvvio();
  void TastoMdi();
  void TastoComm();
  void TastoJog();
  void TastoImpostazioni();
  void TastoModalita();
  void TastoAnnulla();
  void TastoHold();
  void TastoProcesso();
  void ComandoTesta(const char* comando);
  void ErroreAvvio(com::HRESULT risultato, int errore);
};
