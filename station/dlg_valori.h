#pragma once
// The values dialog (8607): a live grid of global variables, inputs, outputs and events,
// asked of the server every 250 ms, and a command line that runs one automation
// instruction and keeps the last ten in a history file. Modeless; it deletes itself when
// its window goes, writing the grid's names back to ValDeb.txt first.
#include <QStringList>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class CDatiGlobali;
class QComboBox;
class QTableWidget;

inline constexpr int kRigheValori = 19;  // data rows below the header
inline constexpr int kStoriaMdi = 10;
inline constexpr int kMaxIstruzione = 125;

class CDlgValori : public mfc::Dialog {
 public:
  CDlgValori(QWidget* parent, CDatiGlobali* dati);
  ~CDlgValori() override;

  // Builds, fills and shows the dialog (modeless).
  void Crea();
  // One tick: every row's values asked of the server.
  void Aggiorna();
  void OnEsegui();
  void OnCancellaGriglia();
  // Hides the window and deletes the object once back in the event loop.
  void Distruggi();
  void OnOK() override { Distruggi(); }
  void OnCancel() override { Distruggi(); }

  QTableWidget* Griglia() const { return m_griglia; }
  QComboBox* Comandi() const { return m_combo; }
  const QStringList& Storia() const { return m_storia; }
  mfc::TimerHost& Timer() { return m_timer; }
  static constexpr int kTimerValori = 1;

 protected:
  void BuildForm() override;

 private:
  void PreparaGriglia();
  void CaricaValDeb();
  void SalvaValDeb();
  void CaricaStoria();
  void ImpostaValore(int riga, int colonna, const QString& testo);

  CDatiGlobali* m_pDatiGlobali;
  QTableWidget* m_griglia = nullptr;
  QComboBox* m_combo = nullptr;
  QStringList m_storia;
  mfc::TimerHost m_timer;
  bool m_bSalvato = false;
};
