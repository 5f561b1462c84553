#pragma once
// The station's message line (the current active message or any text, blinking on request)
// and the dialog that shows the active messages and removes them.
#include <QFont>
#include <QWidget>

#include "hmibase/tasto.h"
#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class CDatiGlobali;
struct CVoceErrore;
class QTextBrowser;
class QTreeWidget;

// What the line shows from the station's start until the shown head's axes are referenced.
inline constexpr const char* kMessaggioAssiNonAzzerati = "!!! Assi non azzerati !!!";

class CVisualizzatoreMsg : public QWidget {
 public:
  explicit CVisualizzatoreMsg(QWidget* parent = nullptr);

  void VisualizzaMessaggio(const char* testo);
  void SetColori(COLORREF testo, COLORREF sfondo);
  void AbilitaLampeggio(bool abilita);
  // A click on the line (STN_CLICKED).
  void OnClicked();

  CDatiGlobali* m_pDatiGlobali = nullptr;

  // What the line holds now.
  const CString& Messaggio() const { return m_strMessaggio; }
  bool Nascosto() const { return m_bNascosto; }
  bool Lampeggia() const { return m_nTimer != 0; }
  COLORREF ColoreTesto() const { return m_coloreTesto; }
  COLORREF ColoreSfondo() const { return m_coloreSfondo; }
  mfc::TimerHost& Timer() { return m_timer; }
  // The rectangle the text is drawn in.
  mfc::CRect RettangoloTesto() const;

 protected:
  void GetGVar(int numero, double* valore);
  void SetGVar(int numero, double valore);
  void OnTimer(int id);
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  CString m_strMessaggio;
  QFont m_font;
  COLORREF m_coloreTesto = static_cast<COLORREF>(-1);
  COLORREF m_coloreSfondo = static_cast<COLORREF>(-1);
  int m_nTimer = 0;
  CString m_strSalvato;
  bool m_bNascosto = false;
  mfc::TimerHost m_timer;
};

class CDlgVisualizzaErrore : public mfc::Dialog {
 public:
  explicit CDlgVisualizzaErrore(QWidget* parent = nullptr);
  int DoModal();
  void OnOK() override;

  CDatiGlobali* m_pDatiGlobali = nullptr;
  CVoceErrore* m_pVoce = nullptr;
  int m_nRimozione = 0;
  QTextBrowser* m_pWebBrowser = nullptr;
  QTreeWidget* m_listaErrori = nullptr;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};
