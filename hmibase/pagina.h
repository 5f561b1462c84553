#pragma once
// The base of every page: a form in the station's main frame with a bar of soft keys along
// its bottom edge, resources of its own chosen by language, and every server event as a
// virtual operation. A plug-in creates its page through its exported Open.
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/mem_dc.h"
#include "platform/mfc/sys_colors.h"

class CDatiGlobali;
class CTasto;
class QFrame;

class CPagina : public QWidget {
 public:
  CPagina(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPagina() override;

  virtual void Attiva();
  virtual void Disattiva();
  virtual bool OnTastoSu(int tasto);
  virtual bool OnTastoGiu(int tasto);
  virtual bool EditAttivo();
  // Makes the page's window, hidden, with id 0xE901; nonzero on success.
  virtual int Crea(QWidget* parent);
  virtual long ChiamataDaAmbiente(short codice, unsigned int parametro1, long parametro2);
  virtual void EditModificato(int);
  // The cycle of the process the page shows (running, held): false when the page shows none,
  // so that the station's lamps follow the machine's words instead.
  virtual bool StatoCiclo(bool* inCorso, bool* inHold) const;
  // The machine's Start key: resumes the cycle the page shows held; false when none is.
  virtual bool RiprendiCiclo();

  void AttivaRisorse();
  void DisattivaRisorse();
  CString CaricaStringa(int id);
  QCursor CaricaCursore(int id);
  QImage CaricaBitmap(int id);
  QWidget* DammiDlgItem(int id);

  // F1-F12 by virtual-key code.
  void PremiTasto(int virtualKey);
  void RilasciaTasto(int virtualKey);

  QIcon m_hIcona;
  CString m_strTitolo;

  // For the soft keys and the station's view of the page.
  const QImage& BitmapTastoSu() const { return m_hBmpTastoSu; }
  const QImage& BitmapTastoGiu() const { return m_hBmpTastoGiu; }
  bool HaBitmapTasti() const { return !m_hBmpTastoSu.isNull() && !m_hBmpTastoGiu.isNull(); }
  const mfc::ImageList& ImmaginiTasti() const { return m_immaginiTasti; }
  CTasto* Tasto(int indice) const;
  int NumeroTasti() const { return static_cast<int>(m_arrayTasti.size()); }
  QFrame* BarraTasti() const { return m_barraTasti; }
  COLORREF ColoreBarra() const { return m_coloreBarra; }
  HINSTANCE Risorse() const { return m_hRisorse; }
  bool IsAttiva() const { return m_bAttiva; }

 protected:
  friend class CTasto;
  friend class CSuperEdit;
  friend class CGrafica;
  friend class CGraficViewer;
  friend class InoltroEventi;

  // The window's creation: the base makes the key bar; pages build their form and keys
  // after calling it.
  virtual bool OnCreate();
  virtual void OnTasto(int tasto);
  virtual void Evento(short codice, CString messaggio, double valore);
  virtual void EventoDoppio(short codice, CString messaggio, double valore1, double valore2);
  virtual void EventoArray(short codice, unsigned char* dati);
  virtual void OnSystemEvent(CString messaggio, int p1, int p2, int numero, VARIANT* valori);
  virtual void OnCompleteCommand(CString messaggio, int p1, int p2, int numero, VARIANT* valori);
  virtual void OnCompleteElement(CString messaggio, int p1, int p2, int numero,
                                 tagELEMENTS* elementi);
  virtual void OnRequestServiceEvent(CString messaggio, CString funzione, int p1, int p2,
                                     int numero, VARIANT* valori);
  virtual void OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2,
                                            int numero, tagELEMENTS* elementi);

  void CreaTasti(const std::vector<CString>& didascalie, int idBitmap);
  void SetTastoStringa(short indice, CString testo);
  void SetToolTipTasto(short indice, CString testo);
  void SetTastoColoreTesto(short indice, COLORREF colore);
  void SetTastoColoreSfondo(short indice, COLORREF colore);
  void SetTastoColoreF(short indice, COLORREF colore);
  void AbilitaTasto(short indice, bool abilita);
  void SKBistableUP(short indice);
  void SKBistableDOWN(short indice);

  void resizeEvent(QResizeEvent* event) override;

  QImage m_hBmpTastoSu;
  QImage m_hBmpTastoGiu;
  CDatiGlobali* m_pDatiGlobali;
  COLORREF m_coloreSfondo;
  COLORREF m_coloreBarra;
  QFrame* m_barraTasti = nullptr;
  std::vector<CTasto*> m_arrayTasti;
  CString m_strModulo;
  HINSTANCE m_hRisorse = nullptr;
  HINSTANCE m_hRisorseSalvate = nullptr;
  bool m_bAttiva = false;
  bool m_bEditAttivo = false;
  mfc::ImageList m_immaginiTasti;
  // Set by the library's own page classes: their forms are the library's resources.
  bool m_bPaginaLibreria = false;

 private:
  void ColoriDiSistema();
  CTasto* TastoFunzione(int virtualKey) const;

  bool m_bRisorseSalvate = false;
  std::unique_ptr<mfc::ResourceModule> m_risorseLingua;
  mfc::SysColorSubscription m_coloriSistema;
  std::map<int, QPointer<QWidget>> m_controlli;  // DammiDlgItem's last finds
};

// How the station's event sink reaches the pages' protected event handlers.
class InoltroEventi {
 public:
  static void Evento(CPagina& p, short codice, const CString& m, double v) {
    p.Evento(codice, m, v);
  }
  static void EventoDoppio(CPagina& p, short codice, const CString& m, double v1, double v2) {
    p.EventoDoppio(codice, m, v1, v2);
  }
  static void EventoArray(CPagina& p, short codice, unsigned char* d) { p.EventoArray(codice, d); }
  static void OnCompleteCommand(CPagina& p, const CString& m, int a, int b, int n, VARIANT* v) {
    p.OnCompleteCommand(m, a, b, n, v);
  }
  static void OnCompleteElement(CPagina& p, const CString& m, int a, int b, int n, tagELEMENTS* e) {
    p.OnCompleteElement(m, a, b, n, e);
  }
  static void OnSystemEvent(CPagina& p, const CString& m, int a, int b, int n, VARIANT* v) {
    p.OnSystemEvent(m, a, b, n, v);
  }
  static void OnRequestServiceEvent(CPagina& p, const CString& m, const CString& f, int a, int b,
                                    int n, VARIANT* v) {
    p.OnRequestServiceEvent(m, f, a, b, n, v);
  }
  static void OnRequestServiceEventElement(CPagina& p, const CString& m, const CString& f, int a,
                                           int b, int n, tagELEMENTS* e) {
    p.OnRequestServiceEventElement(m, f, a, b, n, e);
  }
  static void OnTasto(CPagina& p, int tasto) { p.OnTasto(tasto); }
};

// What a plug-in exports: extern "C" CPagina* Open(CDatiGlobali*, const char*).
using OpenPagina = CPagina* (*)(CDatiGlobali*, const char*);
