#pragma once
// Pages of kind 3: a page that hosts a control plug-in named by its ProgID. The control
// defines the page's soft keys, hears their presses and the page's activation, and changes
// keys and the station's message line through its events.
#include <memory>

#include "hmibase/controllo_plugin.h"
#include "hmibase/pagina.h"
#include "platform/win32/module_loader.h"

class CPaginaOCX;

// The module file that the class of a ProgID names: HKEY_CLASSES_ROOT\<ProgID>\CLSID, then
// CLSID\<class id>\InprocServer32; empty when either is missing.
CString ModuloControllo(const CString& progID);

class CControlloOCX : public QWidget {
 public:
  CControlloOCX() = default;
  ~CControlloOCX() override;

  // Sets the five ids to -1 and makes the control named by m_strProgID, from the module
  // folder; false when the module is missing, does not load or gives no control.
  bool Create(const CString& nome, mfc::CRect rect, CPaginaOCX* parent, int id,
              const CString& cartellaModuli);
  IControlloPlugin* Controllo() const { return m_pControllo.get(); }
  bool Chiama(int dispid, ArgomentiControllo& argomenti);

  CString m_strProgID;
  int m_dispidButtonPressed = -1;
  int m_dispidConfigButton = -1;
  int m_dispidChangeStatus = -1;
  int m_dispidChangeButton = -1;
  int m_dispidWriteMessage = -1;

 private:
  void OnEvento(int id, ArgomentiControllo& argomenti);

  std::unique_ptr<win32::LoadedModule> m_modulo;  // outlives the control
  std::unique_ptr<IControlloPlugin> m_pControllo;
  CPaginaOCX* m_pPagina = nullptr;
};

class CPaginaOCX : public CPagina {
 public:
  CPaginaOCX(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaOCX() override;

  int Crea(QWidget* parent) override;
  void Attiva() override;
  void Disattiva() override;
  void AttivaOCX();
  void OnChangeButton(short* tasto, CString* testo, long* coloreTesto, long* coloreF,
                      long* coloreSfondo);
  void OnWriteMessage(CString* testo, long* coloreTesto, long* coloreSfondo, int* lampeggio);

  CString m_strProgID;
  CControlloOCX& Controllo() { return m_controllo; }
  bool PrimoDisegno() const { return m_bPrimoDisegno; }

 protected:
  void OnTasto(int tasto) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void CambiaStato(short stato);

  bool m_bPrimoDisegno = true;
  CControlloOCX m_controllo;
};

// A colour a control passes: negative values are system colours by their low 16 bits.
COLORREF ColoreControllo(long colore);
