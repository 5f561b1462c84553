#pragma once
// The set-up page Setup: the origins, tools, slot parameters and correctors of one process in
// a tabbed sheet of editable grids, saved and restored tab by tab, exported and imported as the
// process's five files. Each tab keeps its own modified state, and nothing unsaved is dropped
// without a question: a process change or a reload asks first, a failed save says so.
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <memory>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/processo.h"
#include "pages/Setup/tabelle_setup.h"
#include "platform/mfc/dialog.h"

class CPaginaSetup;
class QLabel;
class QTableWidget;

// One process: its name, head and table files (Windows paths).
class ProcessoSetup : public CProcessoDati {};

// A table's page of the sheet: its grid is made when the page is first shown.
class CTabPageSetup : public QWidget {
 public:
  static constexpr int kGriglia = 17000;
  CTabPageSetup(CPaginaSetup* pagina, TipoTabella tipo);

  void OnInitDialog();
  void CaricaTabella();
  // false, and the tab still modified, when the file cannot be written (said in a message).
  bool SalvaTabella();
  void RipristinaTabella();
  void RicaricaTabella();
  RigheTabella Righe() const;

  TipoTabella Tipo() const { return tipo_; }
  QTableWidget* Griglia() const { return m_griglia; }
  bool Modificata() const { return m_bModificata; }

  CString m_strFile;
  bool m_bInizializzata = false;

 private:
  void FineModifica();

  CPaginaSetup* m_pPagina;
  TipoTabella tipo_;
  QTableWidget* m_griglia = nullptr;
  bool m_bModificata = false;
  bool m_bCaricamento = false;
};

class CTabPageOrigini : public CTabPageSetup {
 public:
  explicit CTabPageOrigini(CPaginaSetup* p) : CTabPageSetup(p, TipoTabella::Origini) {}
};
class CTabPageUtensili : public CTabPageSetup {
 public:
  explicit CTabPageUtensili(CPaginaSetup* p) : CTabPageSetup(p, TipoTabella::Utensili) {}
};
class CTabPageParametri : public CTabPageSetup {
 public:
  explicit CTabPageParametri(CPaginaSetup* p) : CTabPageSetup(p, TipoTabella::Parametri) {}
};
class CTabPageCorrettori : public CTabPageSetup {
 public:
  explicit CTabPageCorrettori(CPaginaSetup* p) : CTabPageSetup(p, TipoTabella::Correttori) {}
};

// The sheet's owner-drawn tabs: the face colour, the text centred, green on the selected tab.
class CTabCtrlSetup : public QTabBar {
 public:
  static constexpr COLORREF kColoreScelta = RGB(0, 127, 0);
  explicit CTabCtrlSetup(QWidget* parent = nullptr) : QTabBar(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CPropertySheetSetup : public QTabWidget {
 public:
  explicit CPropertySheetSetup(QWidget* parent);
  CTabCtrlSetup* Tabs() const { return tabs_; }

 private:
  CTabCtrlSetup* tabs_;
};

// The copy of the five files to or from a folder: "File: %s" before each, one message per
// failed file, the others still copied.
class CDlgCopiaTabelle : public mfc::Dialog {
 public:
  CDlgCopiaTabelle(int templateId, bool esporta, const CString& cartella, CPaginaSetup* pagina);
  void Esegui();
  std::vector<CString> m_mostrati;  // the "File: %s" texts, in order

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  bool esporta_;
  CString cartella_;
  CPaginaSetup* pagina_;
};

class CDlgEsportaTabelle : public CDlgCopiaTabelle {
 public:
  CDlgEsportaTabelle(const CString& cartella, CPaginaSetup* pagina)
      : CDlgCopiaTabelle(163, true, cartella, pagina) {}
};
class CDlgImportaTabelle : public CDlgCopiaTabelle {
 public:
  CDlgImportaTabelle(const CString& cartella, CPaginaSetup* pagina)
      : CDlgCopiaTabelle(12101, false, cartella, pagina) {}
};

class CPaginaSetup : public CPagina {
 public:
  static constexpr int kProcesso = 7001;
  CPaginaSetup(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaSetup() override;

  long ChiamataDaAmbiente(short codice, unsigned int indice, long valore) override;
  void OnInitialUpdate();
  void CaricaProcessi();
  void SelezionaProcesso(int indice);
  void ModalitaModifica();
  void ModalitaNormale();
  // The keys follow the shown tab's state.
  void AggiornaTasti();
  void Esporta(bool esporta, const CString& cartella);

  int NumeroProcessi() const { return static_cast<int>(m_processi.size()); }
  const ProcessoSetup* Processo(int i) const;
  const ProcessoSetup* ProcessoCorrente() const { return m_pProcesso; }
  CPropertySheetSetup* Foglio() const { return m_pSheet; }
  CTabPageSetup* Tab(int i) const { return m_tab[static_cast<size_t>(i)]; }
  CString Testo(int id) { return CaricaStringa(id); }
  int Messaggio(const CString& testo, unsigned tipo);

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;

 private:
  // Yes when no tab is modified or the operator drops the edits.
  bool ModificheAbbandonate();
  void TastoProcesso();
  void TastoCopia(bool esporta);

  CPropertySheetSetup* m_pSheet = nullptr;
  std::string m_strFileImpostazioni;
  std::vector<CTabPageSetup*> m_tab;
  QLabel* m_etichettaProcesso = nullptr;
  std::vector<std::unique_ptr<CProcessoDati>> m_processi;
  ProcessoSetup* m_pProcesso = nullptr;
};
