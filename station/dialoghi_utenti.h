#pragma once
// The login (dialog 138), the user management (8605) and the user properties (8606).
#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"
#include "station/processi.h"

class CDlgLogin : public mfc::Dialog {
 public:
  explicit CDlgLogin(QWidget* parent, AvviaProcessoFn avvia = {});
  void OnOK() override;
  CString m_strUtente;
  CString m_strPassword;

 protected:
  void BuildForm() override;

 private:
  AvviaProcessoFn m_avvia;
};

class CDlgProprietaUtente : public mfc::Dialog {
 public:
  explicit CDlgProprietaUtente(QWidget* parent);
  void OnOK() override;
  CString m_strUtente;
  CString m_strPassword;  // empty: keep the stored hash (m_bModifica)
  int m_nLivello = 1;
  bool m_bModifica = false;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

class CDlgGestioneUtenti : public mfc::Dialog {
 public:
  explicit CDlgGestioneUtenti(QWidget* parent);
  void Aggiorna();  // the list from the Utenti key
  void OnAggiungi();
  void OnModifica();
  void OnRimuovi();
  void OnAggiornaLivello();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  CString Selezionato() const;
};
