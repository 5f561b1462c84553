#pragma once
// The soft-key bar of the right bar: eight large keys whose captions, images and I/O points
// come from the menus of SFK_CONF.TXT. A key drives its output while pressed (and 150 ms
// after, on a timer, never by waiting on this thread), shows its input on its LED (polled
// every 250 ms while the bar is enabled) and may switch the bar to another menu on release.
#include <QImage>
#include <QWidget>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/tasto.h"
#include "hmibase/tavix.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/timers.h"

class CDatiGlobali;
class CBarraTastiSK;

inline constexpr int kTastiSK = 8;
inline constexpr int kMaxMenuSK = 256;   // NumeroMenuSK above this is cut to it
inline constexpr int kMaxCampoSK = 512;  // characters of a key line read at most
inline constexpr int kPeriodoLedSK = 250;
inline constexpr int kRitardoRilascioSK = 150;

struct CVoceTastoSK {
  CString m_strIngresso;  // LED input
  CString m_strUscita;    // command output
  CString m_strItaliano, m_strInglese, m_strFrancese, m_strTedesco, m_strSpagnolo;
  int m_nMenuSuccessivo = 0;  // 0 or negative: none
  CString m_strImmagine;
  // The caption of the language ("ITA" and unlisted: Italian).
  const CString& Didascalia(const CString& lingua) const;
};
// One key from its line: fields split at runs of commas, the ninth the last one read.
CVoceTastoSK VoceDaRigaSK(const std::string& riga);

struct CMenuTasti {
  std::array<CVoceTastoSK, kTastiSK> m_voci;
};

class CTastoSK : public mfc::OwnerDrawButton {
 public:
  CTastoSK(CBarraTastiSK* barra, int numero);
  int Numero() const { return m_nNumero; }
  bool Led() const { return m_bLed; }
  void SetLed(bool acceso);
  void SetDidascalia(const CString& didascalia);
  void SetImmagine(QImage immagine);
  const CString& Didascalia() const { return m_strDidascalia; }
  bool HaImmagine() const { return !m_immagine.isNull(); }
  int Ridisegni() const { return m_nRidisegni; }  // repaints asked by a LED change

 protected:
  void DrawItem(QPainter& painter, const mfc::DrawItemState& state) override;
  void OnLButtonDown(const QPoint&) override;
  void OnLButtonUp(const QPoint&) override;

 private:
  CBarraTastiSK* m_pBarra;
  int m_nNumero;
  QFont m_font;
  bool m_bLed = false;
  QImage m_immagine;
  CString m_strDidascalia;
  CMemDC m_memDC;
  int m_nRidisegni = 0;
};

class CBarraTastiSK : public QWidget {
 public:
  CBarraTastiSK(QWidget* parent, CDatiGlobali* dati);
  ~CBarraTastiSK() override;

  void SelezionaMenu(int n);
  void Premi(int tasto);
  void Rilascia(int tasto);
  // The LED poll of one tick (the LED timer's work).
  void AggiornaLed();

  int MenuCorrente() const { return m_nMenuCorrente; }
  int NumeroMenu() const { return static_cast<int>(m_arrayMenu.size()); }
  CTastoSK* Tasto(int numero) const { return m_tasti.at(static_cast<size_t>(numero - 1)); }
  bool BitmapCaricate() const;
  const QImage& Faccia(bool premuto, bool acceso) const;
  mfc::TimerHost& Timer() { return m_timer; }

  std::vector<std::unique_ptr<CMenuTasti>> m_arrayMenu;  // menu n at n - 1

  static constexpr int kTimerLed = 1;
  // The release timer of key k is kTimerRilascio + k.
  static constexpr int kTimerRilascio = 10;

 private:
  void OnTimer(int id);
  void FineRilascio(int tasto);
  void paintEvent(QPaintEvent*) override;

  CDatiGlobali* m_pDatiGlobali;
  std::array<CTastoSK*, kTastiSK> m_tasti{};
  QImage m_bmpSu, m_bmpGiu, m_bmpSuAcceso, m_bmpGiuAcceso;
  int m_nMenuCorrente = 1;
  // What a press drove: the output to write 0 to and the menu to show after the release.
  struct Premuto {
    CString uscita;
    int menuSuccessivo = 0;
  };
  std::array<Premuto, kTastiSK> m_premuti{};
  mfc::TimerHost m_timer;
};
