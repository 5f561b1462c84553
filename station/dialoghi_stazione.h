#pragma once
// The station's own dialogs besides the values grid: the system error (132) with its view of
// the event log, the keyboard input (133) that answers a server request, the language (8609)
// and the about box (100); and CEditFile, the read-only view of a Windows-1252 text file.
#include <QPlainTextEdit>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CDatiGlobali;
class QLabel;
class QLineEdit;

class CEditFile : public QPlainTextEdit {
 public:
  explicit CEditFile(QWidget* parent = nullptr);
  // The whole file as plain text, the caret at its end; false (nothing changed) when it
  // cannot be read.
  bool CaricaFile(const std::string& windowsPath);
};

class CDlgErroreSistema : public mfc::Dialog {
 public:
  CDlgErroreSistema(QWidget* parent, CDatiGlobali* dati, const CString& messaggio);
  void Crea();
  void OnErrori();
  void OnEliminaLog();
  void Distruggi();
  void OnOK() override { Distruggi(); }
  void OnCancel() override { Distruggi(); }
  CEditFile* Log() const { return m_log; }

 protected:
  void BuildForm() override;

 private:
  CDatiGlobali* m_pDatiGlobali;
  CString m_strMessaggio;
  CEditFile* m_log = nullptr;
};

class CDlgInputTastiera : public mfc::Dialog {
 public:
  CDlgInputTastiera(QWidget* parent, CDatiGlobali* dati, const CString& richiesta, double valore,
                    int parametro1, int chiave);
  // Answers the server when it was not answered yet.
  ~CDlgInputTastiera() override;
  void Crea();
  // OK: a whole number in the C locale closes with it; any other text stays selected.
  void OnOK() override;
  void OnCancel() override {}  // Escape and the close box leave it open
  // Closed from outside (CLOSE_KYB): answers with valore.
  void Chiudi(double valore);
  double Valore() const { return m_dValore; }
  QLineEdit* Campo() const { return m_campo; }

 protected:
  void BuildForm() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Rispondi();
  CDatiGlobali* m_pDatiGlobali;
  CString m_strRichiesta;
  double m_dValore;
  int m_nParametro1, m_nChiave;
  bool m_bRisposto = false;
  QLineEdit* m_campo = nullptr;
};

class CDlgLingua : public mfc::Dialog {
 public:
  CDlgLingua(QWidget* parent, CDatiGlobali* dati);
  void OnOK() override;
  // The code read on opening and the one chosen ("ITA", "ENG", "GER", "FRA", "SPA").
  CString m_strLetta, m_strScelta;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  CDatiGlobali* m_pDatiGlobali;
};

class CDlgInformazioni : public mfc::Dialog {
 public:
  explicit CDlgInformazioni(QWidget* parent);

 protected:
  void BuildForm() override;
};

// A text holds a decimal number when strtod in the C locale reads it whole.
std::optional<double> NumeroC(const std::string& testo);
