/*
 * Puts up the start-up splash and decides which key events the station swallows. MostraLogo picks
 * an image, creates one window and keeps it in g_logo; the window's destructor clears that
 * pointer, so it does not dangle whether Qt closes the splash or NascondiLogo deletes it. The
 * filter has two separate halves: AbilitaFiltroTastiera only records the on/off state, and
 * FiltroTastiera judges an event without looking at that state.
 */
#include "station/logo_filtro.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

#include "platform/mfc/mem_dc.h"
#include "platform/win32/path_map.h"
#include "station/registro_stazione.h"
#include "station/risorse_stazione.h"
#include "station/stringhe.h"

namespace {
CFinestraLogo* g_logo = nullptr;
bool g_filtro = false;
}  // namespace

CFinestraLogo::CFinestraLogo(const QImage& immagine, bool bordo)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_immagine(immagine),
      m_bBordo(bordo) {
  setAttribute(Qt::WA_DeleteOnClose);
  const int border = bordo ? 1 : 0;
  // A 400 x 300 image with a border makes a 402 x 302 window, with the image drawn at (1, 1).
  resize(immagine.width() + 2 * border, immagine.height() + 2 * border);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
}

CFinestraLogo::~CFinestraLogo() {
  if (g_logo == this) g_logo = nullptr;
}

void CFinestraLogo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int border = m_bBordo ? 1 : 0;
  if (m_bBordo) {
    painter.setPen(Qt::black);
    // A one-pixel pen puts the right and bottom lines one pixel beyond the rectangle's size, hence
    // the -1.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  painter.drawImage(border, border, m_immagine);
}

CFinestraLogo* FinestraLogo() { return g_logo; }

void MostraLogo(QWidget*) {
  if (g_logo != nullptr) return;
  QImage image;
  bool border = false;
  CString file;
  if (LeggiTestoStazione(kChiaveStazione, "Logo", &file)) {
    const win32::MappedPath path = win32::MapWindowsPath(file.Str());
    if (path.ok) image = mfc::LoadBitmapFile(path.hostPath);
  }
  if (image.isNull()) {
    image = RisorseStazione()->Bitmap(IDB_LOGO);
    border = true;
  }
  if (image.isNull()) return;
  g_logo = new CFinestraLogo(image, border);
  g_logo->show();
  // Paints at once, without waiting for the event loop.
  g_logo->repaint();
}

void NascondiLogo(bool* flag, QWidget* mainWindow) {
  if (flag) *flag = false;
  delete g_logo;  // clears g_logo
  if (mainWindow) mainWindow->repaint();
}

bool FiltroTastiera(const QKeyEvent& event) {
  const int key = event.key();
  const Qt::KeyboardModifiers mods = event.modifiers();
  if (key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_Meta) return true;
  if (key == Qt::Key_Escape && (mods & (Qt::ControlModifier | Qt::AltModifier))) return true;
  if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && (mods & Qt::AltModifier)) return true;
  return false;
}

bool AbilitaFiltroTastiera(bool on) {
  // Asking for the state already set returns false.
  const bool changed = g_filtro != on;
  g_filtro = on;
  return changed;
}

bool FiltroTastieraAttivo() { return g_filtro; }
