#pragma once
// The owner-drawn keys and panel widgets of the library: the soft key of a page's bar, a key
// with an LED bar, a two-half push button and a slider whose thumb is an LED.
#include <QFont>

#include "hmibase/tavix.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/mem_dc.h"
#include "platform/mfc/sys_colors.h"

class CPagina;

// The off-screen surface every key draws on before one copy to the screen.
class CMemDC : public mfc::MemDC {
 public:
  ~CMemDC() { Destroy(); }
  // The surface is RGB32 whatever device it is made for.
  bool Create(QPainter*, int width, int height) { return mfc::MemDC::Create(width, height); }
};

using FunzioneTasto = void (*)(long);
using FunzionePulsante = void (*)(long, bool);

class CTasto : public mfc::OwnerDrawButton {
 public:
  CTasto(const CString& didascalia, QWidget* parent);

  void AssegnaFunzione(void* funzione, long datiUtente);
  bool SetBistableUP();
  bool SetBistableDOWN();
  void SetColoreTesto(COLORREF colore) { m_coloreTesto = colore; }
  void SetColoreF(COLORREF colore) { m_coloreF = colore; }
  void SetColoreSfondo(COLORREF colore);
  void DisegnaF(bool disegna) { m_bDisegnaF = disegna; }
  void Seleziona(bool seleziona);
  // The click, as the button's own or F1-F12 release runs it.
  void OnClicked() override;

  int Numero() const { return mfc::GetDlgCtrlID(this) - 99; }
  CString Didascalia() const { return m_strDidascalia; }
  void SetDidascalia(const CString& testo);
  COLORREF ColoreSfondo() const { return m_coloreSfondo; }
  COLORREF ColoreTesto() const { return m_coloreTesto; }
  const CMemDC& Superficie() const { return m_memDC; }
  // Where the caption's lines stand (below the F label when it is drawn) and the font they
  // are drawn in: the key's own, smaller (down to 9 px) until every line fits whole.
  QRect AreaDidascalia() const;
  QFont FontDidascalia() const;
  // Asks for a repaint; Ridisegni counts the requests.
  void Ridisegna();
  int Ridisegni() const { return m_nRidisegni; }

  CPagina* m_pPagina = nullptr;
  int m_nImmagine = -1;

 protected:
  void DrawItem(QPainter& painter, const mfc::DrawItemState& state) override;
  void OnLButtonDown(const QPoint&) override;
  void OnLButtonUp(const QPoint&) override;

 private:
  QFont m_fontF;
  QFont m_fontTesto;
  COLORREF m_coloreTesto = RGB(255, 255, 255);
  COLORREF m_coloreSfondo;
  COLORREF m_coloreF = RGB(255, 255, 255);
  COLORREF m_coloreDisabilitato = RGB(0, 0, 0);
  bool m_bSfondoImpostato = false;
  bool m_bDisegnaF = true;
  bool m_bSelezionato = false;
  FunzioneTasto m_pFunzione = nullptr;
  long m_lDatiUtente = 0;
  CMemDC m_memDC;
  bool m_bBistabile = false;
  bool m_bBistabileSu = true;
  CString m_strDidascalia;
  int m_nRidisegni = 0;
  mfc::SysColorSubscription m_coloriSistema;
};

class CTastoLed : public mfc::OwnerDrawButton {
 public:
  explicit CTastoLed(QWidget* parent = nullptr);
  void SetColoriTestoLed(COLORREF acceso, COLORREF spento, CString testoAcceso,
                         CString testoSpento);
  void SetColoreTesto(COLORREF colore) { m_coloreTesto = colore; }
  void AssegnaFunzione(void* funzione, long datiUtente);
  void AccendiTasto(bool acceso);
  bool Acceso() const { return m_bAcceso; }
  const CMemDC& Superficie() const { return m_memDC; }

 protected:
  void DrawItem(QPainter& painter, const mfc::DrawItemState& state) override;
  void OnLButtonUp(const QPoint&) override;
  void OnClicked() override;

 private:
  QFont m_font;
  CMemDC m_memDC;
  bool m_bAcceso = false;
  COLORREF m_coloreTesto = RGB(0, 0, 0);
  COLORREF m_coloreDisabilitato = RGB(128, 128, 128);
  COLORREF m_coloreAcceso = RGB(0, 255, 0);
  COLORREF m_coloreSpento = RGB(0, 127, 0);
  CString m_strTestoAcceso;
  CString m_strTestoSpento;
  FunzioneTasto m_pFunzione = nullptr;
  long m_lDatiUtente = 0;
};

class CPulsante : public mfc::OwnerDrawButton {
 public:
  explicit CPulsante(QWidget* parent = nullptr);
  void AssegnaFunzione(void* funzione, long datiUtente);
  bool MetaSuperiore() const { return m_bMetaSuperiore; }
  const CMemDC& Superficie() const { return m_memDC; }

 protected:
  void DrawItem(QPainter& painter, const mfc::DrawItemState& state) override;
  void OnLButtonDown(const QPoint& point) override;
  void OnClicked() override;

 private:
  bool m_bMetaSuperiore = true;
  CMemDC m_memDC;
  FunzionePulsante m_pFunzione = nullptr;
  long m_lDatiUtente = 0;
};

class CSliderLed : public mfc::CustomDrawSlider {
 public:
  explicit CSliderLed(QWidget* parent = nullptr) : mfc::CustomDrawSlider(parent) {}
  QWidget* m_pFinestraCollegata = nullptr;

 protected:
  void DrawChannel(mfc::MemDC& dc, const mfc::CRect& rect) override;
  void DrawThumb(mfc::MemDC& dc, const mfc::CRect& rect, bool selected) override;
  void AfterDraw() override;
};
