#pragma once
// The frame's status bar: seven panes (0 under the three indicators "Servo On", "Hold",
// "Run"; 1 the speed text drawn in its own colour; 2-4 the server's sample-error count,
// sample time and used time; 5 the date; 6 the time).
#include <QWidget>
#include <array>

#include "hmibase/tavix.h"
#include "platform/mfc/mem_dc.h"

QFont FontBarra();

class CIndicatoreStato : public QWidget {
 public:
  explicit CIndicatoreStato(const CString& testo, QWidget* parent);
  // Stores the colour and the image and repaints.
  void Imposta(const QImage& immagine, COLORREF colore);
  COLORREF Colore() const { return m_colore; }
  const CString& Testo() const { return m_strTesto; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  CString m_strTesto;
  COLORREF m_colore = RGB(0x7E, 0x7E, 0x7E);
  QImage m_immagine;
};

// The three indicators and the image list of bitmap 131 (13 pixels a image, red the mask).
class CIndicatoriStato {
 public:
  static constexpr COLORREF kAcceso = RGB(0, 0, 0);
  static constexpr COLORREF kSpento = RGB(0x7E, 0x7E, 0x7E);
  void Crea(QWidget* barra, int x, int y);
  void Aggiorna(bool servo, bool hold, bool run);
  // All off and grey, as at creation (the state is not known).
  void Sconosciuto();
  CIndicatoreStato* Indicatore(int i) const { return m_indicatori[i]; }
  bool Stato(int i) const { return m_stati[i]; }

 private:
  void Imposta(int i, bool acceso);
  mfc::ImageList m_immagini;
  std::array<CIndicatoreStato*, 3> m_indicatori{};
  std::array<bool, 3> m_stati{};
};

class CBarraStato : public QWidget {
 public:
  static constexpr int kPannelli = 7;
  static constexpr int kAltezza = 20;
  explicit CBarraStato(QWidget* parent);

  void SetPaneText(int pane, const CString& testo);
  CString PaneText(int pane) const { return m_testi[pane]; }
  // Pane 1's own text and colour.
  void SetTestoPannello1(const CString& testo, COLORREF colore);
  COLORREF ColorePannello1() const { return m_colore1; }
  QRect PaneRect(int pane) const;
  // Widens pane 2-6 so that its widest text shows whole in the bar's font.
  void AdattaPannello(int pane, const CString& piuLargo);
  CIndicatoriStato& Indicatori() { return m_indicatori; }
  // Who is logged in and at which level, drawn in pane 0 after the indicators.
  void SetUtente(const CString& testo);
  CString Utente() const { return m_strUtente; }
  QRect RettangoloUtente() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::array<CString, kPannelli> m_testi;
  std::array<int, kPannelli> m_larghezze;
  COLORREF m_colore1 = 0;
  CIndicatoriStato m_indicatori;
  CString m_strUtente;
};
