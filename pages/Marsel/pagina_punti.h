#pragma once
// The teach-points page Marsel: point programs (*.TCH of the points folder) built by hand or by
// teaching the live axis positions, and, for program kind 0, run on the machine line by line
// through a motion handle: each line one command (a move, an auxiliary output or a part-program
// call), the next sent when the server reports the previous one complete, the line in progress
// coloured. Kind 1 writes a part program beside each saved point program.
//
// A command the server refuses stops the run there (the line red, the handle closed, the line
// and the error said), so a run never waits for a completion that cannot come.
#include <QEvent>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "pages/Marsel/programma_punti.h"
#include "pages/common/controlla_cartella.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class QLineEdit;
class QListWidget;
namespace mfc {
class GridCtrl;
}

// One axis column: its header, the axis's name for the server, and the live line's state.
struct AssePunti {
  std::string Descrizione, AsseFisico, TestoSalvato;
  double UltimaPosizione = 0.0;
};

class CPaginaPunti : public CPagina {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoMs = 250;
  static constexpr int kLista = 1019, kProgramma = 1004, kGriglia = 17000;
  static constexpr int kNotifica = 11932;
  static constexpr uint32_t kMsgCartella = 0x0400 + 1, kMsgLinea = 0x0400 + 2,
                            kMsgChiamata = 0x0400 + 3, kMsgChiudi = 0x0400 + 4,
                            kMsgApprendi = 0x0400 + 5;
  static constexpr COLORREF kNormale = RGB(192, 255, 192), kInEsecuzione = RGB(255, 192, 192),
                            kFermata = RGB(255, 0, 0), kAttesa = RGB(255, 255, 0);

  CPaginaPunti(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaPunti() override;

  bool CaricaProgramma(const std::string& percorso);
  bool SalvaProgramma(const std::string& percorso);
  void SalvaPartProgram(const std::string& percorso);
  void NuovoProgramma();
  void ApriProgrammaSelezionato();
  void AggiornaListaProgrammi();
  void EseguiLinea(int n);
  void OnTimer();

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};

  // What the tests look at.
  mfc::GridCtrl* Griglia() const { return m_pGriglia; }
  QListWidget* Lista() const { return m_pLista; }
  const punti::Tabella& Tabella() const { return m_tabella; }
  int Tipo() const { return m_nTipo; }
  const std::vector<AssePunti>& Assi() const { return m_assi; }
  const std::string& Inizio() const { return m_strInizio; }
  const std::string& NomeProgramma() const { return m_strNome; }
  int Handle() const { return m_nHandle; }
  int Linea() const { return m_nLinea; }
  bool GrigliaAttiva() const { return m_bGrigliaAttiva; }
  bool LetturaAssi() const { return m_bLetturaAssi; }
  COLORREF ColoreRiga(int riga) const;
  // A cell as the operator types it (the grid's end of edit); false when refused.
  bool ScriviCella(int riga, int colonna, const std::string& testo);

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void Evento(short codice, CString messaggio, double valore) override;
  void OnCompleteCommand(CString messaggio, int p1, int p2, int numero, VARIANT* valori) override;
  bool event(QEvent* e) override;

 private:
  void OnInitialUpdate();
  void LeggiConfigurazione();
  void PreparaGriglia();
  void MostraRiga(int riga);
  void ColoraRiga(int riga, COLORREF colore);
  void AttivaGriglia(bool attiva);
  void LetturaAssiOnOff();
  void Somma();
  void Salva();
  void Cancella();
  void Nuovo();
  void Run();
  void StartLinea();
  void Reset();
  void ApprendiPunto();
  bool ServoOn();
  void ApriHandle();
  void ChiudiHandle();
  bool Invia(const char* comando, const std::string& parametri, int linea);
  void ChiudiMovimento();
  bool LeggiPosizione(const AssePunti& asse, double* valore);
  std::string TestoPosizione(double valore) const;
  void CambiaLineaLettura(int riga);
  void RipristinaLineaLettura();
  void Messaggio(const std::string& testo);
  int ColonnaFunzione() const;
  int ColonnaParametro() const { return static_cast<int>(m_assi.size()) + 4; }
  int ColonnaAux() const { return static_cast<int>(m_assi.size()) + 1; }
  std::string Cella(int riga, int colonna) const { return m_tabella.Cella(riga, colonna); }
  IVelomarch* Server() const;

  std::string m_fileImpostazioni;
  std::string m_strCartella;  // the points folder (Windows, with its backslash)
  std::string m_strCartellaPP, m_strEstensione = "PRG";
  std::string m_strNome = "NewProgram.TCH";
  int m_nTipo = 0;
  std::vector<AssePunti> m_assi;
  std::string m_strInizio = "0", m_strFine = "0";
  punti::Tabella m_tabella;
  mfc::GridCtrl* m_pGriglia = nullptr;
  QListWidget* m_pLista = nullptr;
  QLineEdit* m_pProgramma = nullptr;
  bool m_bGrigliaAttiva = false;
  std::string m_strPrimaModifica;
  // The run.
  int m_nHandle = -1;
  int m_nLinea = 1;
  bool m_bStop = false, m_bAnnulla = false, m_bFineInviata = false, m_bChiamataSospesa = false;
  std::string m_strChiamata;
  bool m_bCicloModale = false;
  std::string m_strCiclo, m_strParametriCiclo;
  // Teaching.
  bool m_bLetturaAssi = false;
  int m_nRigaLettura = 1;
  int m_nIngressoGriglia = -1;
  std::unique_ptr<ControllaCartellaProgrammi> m_pControllo;
};

// A dialog of one field ("Incremento:", "Linea:") with OK and "Annulla"; OK closes it only on a
// text the dialog accepts.
class CDlgCampo : public mfc::Dialog {
 public:
  static constexpr int kCampo = 5000;
  QLineEdit* Campo() const;
  void OnOK() override;

 protected:
  CDlgCampo(int templateId, const char* titolo, const char* etichetta, QWidget* parent)
      : Dialog(templateId, parent), titolo_(titolo), etichetta_(etichetta) {}
  void BuildForm() override;
  bool OnInitDialog() override;
  virtual std::string Iniziale() const = 0;
  virtual bool Accetta(const std::string& testo) = 0;

 private:
  const char* titolo_;
  const char* etichetta_;
};

// "Seleziona incremento": a number, 0 at first.
class CDlgIncremento : public CDlgCampo {
 public:
  explicit CDlgIncremento(QWidget* parent)
      : CDlgCampo(5000, "Seleziona incremento", "Incremento:", parent) {}
  double Incremento = 0.0;

 protected:
  std::string Iniziale() const override;
  bool Accetta(const std::string& testo) override;
};

// "Seleziona linea di partenza": a line from 1 to 2000, 1 at first.
class CDlgLineaPartenza : public CDlgCampo {
 public:
  explicit CDlgLineaPartenza(QWidget* parent)
      : CDlgCampo(5001, "Seleziona linea di partenza", "Linea:", parent) {}
  int Linea = 1;

 protected:
  std::string Iniziale() const override { return std::to_string(Linea); }
  bool Accetta(const std::string& testo) override;
};
