#pragma once
// The splash window while the station starts, and the keyboard filter that keeps an
// operator inside the station below the highest user level.
//
// The filter works inside the station (an application event filter): it swallows the
// Windows keys, Ctrl+Esc, Alt+Tab and Alt+Esc, pressed or released. Locking other programs
// of the desktop is the kiosk compositor's.
#include <QWidget>

class QKeyEvent;

class CFinestraLogo : public QWidget {
 public:
  CFinestraLogo(const QImage& immagine, bool bordo);
  ~CFinestraLogo() override;
  bool Bordo() const { return m_bBordo; }
  const QImage& Immagine() const { return m_immagine; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage m_immagine;
  bool m_bBordo;
};

// The splash shown now, or null.
CFinestraLogo* FinestraLogo();
// Shows the splash when none is shown: the registry's Logo file, else bitmap 200 with a
// border; none when no bitmap loads.
void MostraLogo(QWidget* parent);
// flag: the application's splash-shown flag, cleared here.
void NascondiLogo(bool* flag, QWidget* mainWindow);

// Whether the filter swallows the key event.
bool FiltroTastiera(const QKeyEvent& event);
// Installs (true) or removes the filter; true when it did.
bool AbilitaFiltroTastiera(bool on);
bool FiltroTastieraAttivo();
