#include "hmibase/grafica.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "hmibase/pagina.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/messages.h"
#include "platform/win32/profile_file.h"

namespace {

constexpr COLORREF kColori[15] = {RGB(255, 202, 176), RGB(255, 255, 255), RGB(255, 255, 0),
                                  RGB(0, 255, 0),     RGB(0, 255, 255),   RGB(255, 0, 255),
                                  RGB(192, 192, 192), RGB(255, 0, 128),   RGB(0, 128, 255),
                                  RGB(255, 128, 64),  RGB(0, 170, 0),     RGB(190, 190, 0),
                                  RGB(128, 128, 255), RGB(128, 128, 128), RGB(255, 0, 0)};
constexpr COLORREF kGrigio = RGB(128, 128, 128);
constexpr COLORREF kPennaTavola = RGB(178, 255, 178);
constexpr COLORREF kPennaProgramma = RGB(255, 255, 128);
constexpr COLORREF kAssi = RGB(128, 255, 255);
constexpr COLORREF kGriglia = RGB(76, 76, 76);
constexpr COLORREF kGiallo = RGB(255, 255, 0);
constexpr COLORREF kRosso = RGB(255, 0, 0);
constexpr double kPollice = 0.03937007874015748;
constexpr double kLatoMinimo = 1, kLatoMassimo = 2000;
constexpr double kMargineGruppi = 3;
constexpr double kMargineVista = 40;
constexpr int kCursorePanAttivo = 204, kCursoreMisura = 1001, kCursorePan = 22901;
constexpr int kStringaGriglia = 5;
// The library's string 13 is the go-to dialog's; the shape warning has the next free one.
constexpr int kStringaShape = 14;

QColor Q(COLORREF c) { return mfc::ToQColor(c); }

void BoxVuoto(VistaMFR& b) {
  b.dYmax = b.dXmax = -2147483648.0;
  b.dYmin = b.dXmin = 2147483647.0;
}

class CursoreAttesa {
 public:
  CursoreAttesa() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~CursoreAttesa() { QApplication::restoreOverrideCursor(); }
  CursoreAttesa(const CursoreAttesa&) = delete;
  CursoreAttesa& operator=(const CursoreAttesa&) = delete;
};

// Every pixel of the line from a to b inverted, ends included unless told.
void InvertiRettangolo(QImage& image, QPoint a, QPoint b) {
  const int x0 = std::min(a.x(), b.x()), x1 = std::max(a.x(), b.x());
  const int y0 = std::min(a.y(), b.y()), y1 = std::max(a.y(), b.y());
  mfc::InvertLine(image, {x0, y0}, {x1, y0});
  if (y1 == y0) return;
  mfc::InvertLine(image, {x0, y1}, {x1, y1});
  if (y1 - y0 < 2) return;
  mfc::InvertLine(image, {x0, y0 + 1}, {x0, y1 - 1});
  if (x1 != x0) mfc::InvertLine(image, {x1, y0 + 1}, {x1, y1 - 1});
}

}  // namespace

double AreaTavola(const CString& file, const char* chiave, double difetto) {
  char buffer[64];
  win32::GetPrivateProfileString("FORATRICE", chiave, "-999", buffer, sizeof buffer, file);
  const double valore = std::strtod(buffer, nullptr);
  return valore == -999 ? difetto : valore;
}

COLORREF ColoreUtensile(int utensile) { return kColori[((utensile % 15) + 15) % 15]; }

// ---- CGruppoUtensile

CGruppoUtensile::CGruppoUtensile(std::vector<SPunto> fori, int utensile, double diametro)
    : m_fori(std::move(fori)), m_nUtensile(utensile), m_dDiametro(diametro) {
  for (size_t k = 0; k < m_fori.size(); ++k) m_fori[k].nOrdine = static_cast<int>(k);
  std::sort(m_fori.begin(), m_fori.end(), [](const SPunto& a, const SPunto& b) {
    return a.dY < b.dY || (a.dY == b.dY && a.dX < b.dX);
  });
  m_ordine.resize(m_fori.size());
  for (size_t k = 0; k < m_fori.size(); ++k)
    m_ordine[static_cast<size_t>(m_fori[k].nOrdine)] = static_cast<int>(k);
  m_nFine = static_cast<int>(m_fori.size()) - 1;
}

void CGruppoUtensile::InizializzaFinestra(const VistaMFR& box) { m_finestra = m_box = box; }

void CGruppoUtensile::AggiornaFinestra(const VistaMFR& vista) {
  auto primo = std::lower_bound(m_fori.begin(), m_fori.end(), vista.dYmin,
                                [](const SPunto& p, double y) { return p.dY < y; });
  auto dopo = std::upper_bound(m_fori.begin(), m_fori.end(), vista.dYmax,
                               [](double y, const SPunto& p) { return y < p.dY; });
  m_nInizio = static_cast<int>(primo - m_fori.begin());
  m_nFine = static_cast<int>(dopo - m_fori.begin()) - 1;
  m_finestra = vista;
  m_nCursoreVisibile = m_nInizio;
}

const SPunto* CGruppoUtensile::ProssimoVisibile() {
  while (m_nCursoreVisibile <= m_nFine) {
    const SPunto& p = m_fori[static_cast<size_t>(m_nCursoreVisibile++)];
    if (p.dX >= m_finestra.dXmin && p.dX <= m_finestra.dXmax) return &p;
  }
  return nullptr;
}

const SPunto* CGruppoUtensile::ProssimoDaForare() {
  if (m_nCursoreForatura >= static_cast<int>(m_fori.size())) return nullptr;
  SPunto& p = m_fori[static_cast<size_t>(m_ordine[static_cast<size_t>(m_nCursoreForatura++)])];
  p.nUtensile -= kUtenteNonForato;
  return &p;
}

void CGruppoUtensile::Tutto() {
  m_finestra = m_box;
  m_nInizio = 0;
  m_nFine = static_cast<int>(m_fori.size()) - 1;
  m_nCursoreVisibile = 0;
}

// ---- CGraficaWnd

QPoint CGraficaWnd::Pixel(double x, double y) const {
  const VistaMFR& v = m_vista;
  return {mfc::SaturateToInt(m_client.width() * (x - v.dXmin) / (v.dXmax - v.dXmin)),
          mfc::SaturateToInt(m_client.height() * (v.dYmax - y) / (v.dYmax - v.dYmin))};
}

int CGraficaWnd::Raggio(double diametro) const {
  if (diametro < 0.01) diametro = 0.05;
  return mfc::SaturateToInt(m_client.width() * diametro / (m_vista.dXmax - m_vista.dXmin) * 0.5);
}

void CGraficaWnd::DisegnaForo(QPainter& p, const SPunto& foro) {
  const QColor colore =
      Q(foro.nUtensile < kUtenteNonForato ? ColoreUtensile(foro.nUtensile) : kGrigio);
  const QPoint c = Pixel(foro.dX, foro.dY);
  const int r = Raggio(foro.dDiametro);
  if (p.pen().color() != colore) p.setPen(colore);
  if (r <= 1) {
    p.drawPoint(c);
    return;
  }
  if (foro.dProfondita != kProfonditaAssente) {
    p.setBrush(colore);
  } else {
    p.setBrush(Qt::NoBrush);
  }
  p.drawEllipse(c, r, r);
}

void CGraficaWnd::Rettangolo(QPainter& p, const VistaMFR& r) {
  const QPoint a = Pixel(r.dXmin, r.dYmax), b = Pixel(r.dXmax, r.dYmin);
  p.drawRect(QRect(a, b).normalized());
}

void CGraficaWnd::Sovrapposizioni(QImage& image) {
  CGrafica& g = *m_pOwner;
  QPainter p(&image);
  p.setBrush(Qt::NoBrush);
  if (g.m_bArea) {
    p.setPen(QPen(Q(kPennaTavola), 1, Qt::DashDotLine));
    Rettangolo(p, m_tavola);
    p.setPen(QPen(Q(kPennaProgramma), 1, Qt::DashDotLine));
    Rettangolo(p, m_programma);
  }
  if (g.m_bAssi) {
    const QPoint o = Pixel(0, 0);
    p.setPen(Q(kAssi));
    p.drawLine(o, o + QPoint(0, -50));
    p.drawLine(o, o + QPoint(50, 0));
    p.setBrush(Q(kAssi));
    const QPoint su[3] = {o + QPoint(-5, -50), o + QPoint(5, -50), o + QPoint(0, -60)};
    const QPoint destra[3] = {o + QPoint(50, -5), o + QPoint(50, 5), o + QPoint(60, 0)};
    p.drawPolygon(su, 3);
    p.drawPolygon(destra, 3);
    p.setBackgroundMode(Qt::OpaqueMode);
    p.setBackground(Qt::black);
    p.drawText(QRect(o + QPoint(-20, -30), QSize(40, 20)), Qt::AlignLeft | Qt::AlignTop, "Y+");
    p.drawText(QRect(o + QPoint(20, 5), QSize(40, 20)), Qt::AlignLeft | Qt::AlignTop, "X+");
    p.setBackgroundMode(Qt::TransparentMode);
    p.setBrush(Qt::NoBrush);
  }
  if (g.m_bShape) {
    for (const auto& s : g.m_listaShape) {
      if (!g.Trova(s->nUtensile)) continue;
      p.setPen(Q(ColoreUtensile(s->nUtensile)));
      const int copie = std::min(s->nRipetizioni, kMaxOffsetShape);
      for (int k = 0; k < copie; ++k) {
        const double o = s->dOffsetX[k];
        Rettangolo(p, {s->dXmin + o, s->dXmax + o, s->dYmin, s->dYmax});
      }
    }
  }
}

QImage CGraficaWnd::Schermo() {
  QImage image(size(), QImage::Format_RGB32);
  image.fill(Qt::black);
  if (!m_pOwner->m_bCaricato) return image;
  if (m_memDC.IsCreate()) {
    QPainter p(&image);
    p.drawImage(0, 0, m_memDC.Image());
  }
  Sovrapposizioni(image);
  if (m_bTrascina && m_corrente != m_inizio) {
    if (m_bMisura) {
      mfc::InvertLine(image, m_inizio, m_corrente);
    } else if (!m_bPan) {
      InvertiRettangolo(image, m_inizio, m_corrente);
    }
  }
  if (!m_strCoordinate.IsEmpty()) {
    QPainter p(&image);
    p.setBackgroundMode(Qt::OpaqueMode);
    p.setBackground(Q(RGB(63, 63, 63)));
    p.setPen(Q(RGB(175, 175, 175)));
    const QFontMetrics m(p.font());
    p.drawText(QPoint(width() - 150, 5 + m.ascent()), QString(36, ' '));
    p.drawText(QPoint(width() - 170, 5 + m.ascent()), mfc::ToQString(m_strCoordinate.Str()));
  }
  return image;
}

void CGraficaWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, Schermo());
}

void CGraficaWnd::AggiornaCursore() {
  const mfc::ResourceModule* risorse = RisorseLibreria();
  if (m_bMisura) {
    setCursor(risorse->Cursor(kCursoreMisura));
  } else if (m_bPan) {
    setCursor(risorse->Cursor(m_bTrascina ? kCursorePanAttivo : kCursorePan));
  } else {
    setCursor(Qt::CrossCursor);
  }
}

void CGraficaWnd::wheelEvent(QWheelEvent* event) {
  m_pOwner->Zoom(event->angleDelta().y() > 0 ? 1.0 : -1.0);
  m_pOwner->Visualizza();
}

void CGraficaWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  m_inizio = m_corrente = event->position().toPoint();
  m_bTrascina = true;
  AggiornaCursore();
  setFocus();
}

void CGraficaWnd::mouseMoveEvent(QMouseEvent* event) {
  const QPoint punto = event->position().toPoint();
  AggiornaCursore();
  if (m_bTrascina && punto != m_corrente) {
    if (!m_bMisura && m_bPan) {
      const VistaMFR& v = m_vista;
      const double dx = -(v.dXmax - v.dXmin) * (punto.x() - m_inizio.x()) / m_client.width();
      const double dy = (v.dYmax - v.dYmin) * (punto.y() - m_inizio.y()) / m_client.height();
      if (m_pOwner->m_bCaricato && m_client.width() > 0 && m_client.height() > 0) {
        m_pOwner->Pan(dx, dy);
        m_inizio = punto;
        m_pOwner->Visualizza();
      }
    }
    m_corrente = punto;
    update();
  }
  if (m_pOwner->m_bCaricato) {
    const VistaMFR& v = m_vista;
    double x = v.dXmin + (v.dXmax - v.dXmin) * punto.x() / width();
    double y = v.dYmin + (v.dYmax - v.dYmin) * (height() - punto.y()) / height();
    if (m_pOwner->GetUnitaMisura() == "inches") x *= kPollice, y *= kPollice;
    m_strCoordinate.Format("x: %7.3lf y: %7.3lf", x, y);
    update();
  }
}

void CGraficaWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_bTrascina) return;
  m_bTrascina = false;
  const QPoint punto = event->position().toPoint();
  if (punto != m_inizio) {
    const VistaMFR& v = m_vista;
    const bool misurabile = m_client.width() > 0 && m_client.height() > 0;
    if (m_bMisura) {
      if (m_memDC.IsCreate() && m_memDC.Image().valid(m_inizio))
        m_memDC.Image().setPixel(m_inizio, Q(kRosso).rgb());
      if (m_pOwner->m_bCaricato && misurabile) {
        const double dx = (v.dXmax - v.dXmin) * (punto.x() - m_inizio.x()) / m_client.width();
        const double dy = (v.dYmax - v.dYmin) * (punto.y() - m_inizio.y()) / m_client.height();
        CString testo;
        testo.Format("%7.3lf", std::sqrt(dx * dx + dy * dy));
        mfc::MessageBox(this, testo, "", mfc::MB_OK);
      }
    } else if (m_bPan) {
      AggiornaCursore();
      if (misurabile) {
        m_pOwner->Pan(-(v.dXmax - v.dXmin) * (punto.x() - m_inizio.x()) / m_client.width(),
                      (v.dYmax - v.dYmin) * (punto.y() - m_inizio.y()) / m_client.height());
      }
      m_pOwner->Visualizza();
    } else if (punto.x() != m_inizio.x() && punto.y() != m_inizio.y()) {
      const QRect r = QRect(m_inizio, punto).normalized();
      m_pOwner->ZoomWindow({r.left(), r.top(), r.right(), r.bottom()});
      m_pOwner->Visualizza();
    }
  }
  AggiornaCursore();
  update();
}

// ---- CGrafica

CGrafica::CGrafica() : m_wnd(this) {
  BoxVuoto(m_boxGruppo);
  m_wnd.hide();
}

CGrafica::~CGrafica() = default;

int CGrafica::Crea(mfc::CRect rect, CPagina* pagina) {
  if (!pagina) return 0;
  m_pPagina = pagina;
  m_rectCrea = rect;
  if (pagina->m_pDatiGlobali) {
    const CString& file = pagina->m_pDatiGlobali->m_strFileSistemaCNF;
    m_dAreaX = AreaTavola(file, "AreaTavolaX", 720.0);
    m_dAreaY = AreaTavola(file, "AreaTavolaY", 570.0);
  }
  m_wnd.setParent(pagina);
  m_wnd.setObjectName("Grafica");
  m_wnd.setWindowTitle("Grafica");
  m_wnd.setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(&m_wnd, 0);
  m_wnd.setAttribute(Qt::WA_OpaquePaintEvent);
  m_wnd.setMouseTracking(true);
  m_wnd.setFocusPolicy(Qt::StrongFocus);
  m_wnd.AggiornaCursore();
  m_wnd.show();
  return 1;
}

void CGrafica::EliminaPuntiUtensile() { m_gruppi.clear(); }

void CGrafica::AzzeraGruppo() {
  BoxVuoto(m_boxGruppo);
  m_foriGruppo = {};
}

void CGrafica::AggiungiAlGruppo(SPunto foro) {
  if (foro.nUtensile != m_nUtensileGruppo && !m_foriGruppo.empty()) ChiudiGruppo();
  m_nUtensileGruppo = foro.nUtensile;
  m_dDiametroGruppo = foro.dDiametro;
  foro.dX += m_header.GetOffsetX();
  foro.dY += m_header.GetOffsetY();
  m_boxGruppo.dXmin = std::min(m_boxGruppo.dXmin, foro.dX);
  m_boxGruppo.dXmax = std::max(m_boxGruppo.dXmax, foro.dX);
  m_boxGruppo.dYmin = std::min(m_boxGruppo.dYmin, foro.dY);
  m_boxGruppo.dYmax = std::max(m_boxGruppo.dYmax, foro.dY);
  m_foriGruppo.push_back(foro);
}

void CGrafica::ChiudiGruppo() {
  auto gruppo = std::make_unique<CGruppoUtensile>(std::move(m_foriGruppo), m_nUtensileGruppo,
                                                  m_dDiametroGruppo);
  gruppo->InizializzaFinestra(m_boxGruppo);
  m_gruppi.push_back(std::move(gruppo));
  CString utensile;
  utensile.Format("%d", m_nUtensileGruppo);
  m_arrUtensiliGruppi.push_back(utensile);
  AzzeraGruppo();
}

bool CGrafica::CaricaFile(const CString& path) {
  CursoreAttesa attesa;
  EliminaPuntiUtensile();
  m_arrDiametri.clear();
  m_arrUtensiliGruppi.clear();
  m_listaShape.clear();
  m_nGruppoForatura = 0;
  CFileMFR file(path);
  std::unique_ptr<CListaPunti> punti;
  std::unique_ptr<CListaShape> shape;
  if (!file.DammiStruttureDati(m_header, punti, shape, m_arrDiametri)) return false;
  AzzeraGruppo();
  m_nUtensileGruppo = -1;
  m_dDiametroGruppo = 0;
  for (const auto& p : *punti) AggiungiAlGruppo(*p);
  ChiudiGruppo();
  for (auto& s : *shape) {
    s->dXmin += m_header.GetOffsetX();
    s->dXmax += m_header.GetOffsetX();
    s->dYmin += m_header.GetOffsetY();
    s->dYmax += m_header.GetOffsetY();
    m_listaShape.push_back(std::move(s));
  }
  Caricato();
  return true;
}

void CGrafica::Caricato() {
  VistaCompleta();
  m_nFori = m_header.GetNumeroFori();
  m_nUtensili = m_header.GetNumeroUtensili();
  m_wnd.m_dPassoGriglia = 2.54;
  m_bCaricato = true;
}

void CGrafica::VistaCompleta() {
  const double ox = m_header.GetOffsetX(), oy = m_header.GetOffsetY();
  const double x0 = std::min(m_header.GetXmin() + ox, 0.0);
  const double x1 = std::max(m_header.GetXmax() + ox, m_dAreaX);
  const double y0 = std::min(m_header.GetYmin() + oy, 0.0);
  const double y1 = std::max(m_header.GetYmax() + oy, m_dAreaY);
  const double w = x1 - x0, h = y1 - y0;
  VistaMFR v;
  if (w > h) {
    v = {x0 - kMargineVista, x1 + kMargineVista, y0 - (w - h) / 2 - kMargineVista,
         y1 + (w - h) / 2 + kMargineVista};
  } else {
    v = {x0 - (h - w) / 2 - kMargineVista, x1 + (h - w) / 2 + kMargineVista, y0 - kMargineVista,
         y1 + kMargineVista};
  }
  m_wnd.m_vista = m_vistaCompleta = m_vistaPrecedente = v;
  m_wnd.m_tavola = {0, m_dAreaX, 0, m_dAreaY};
  m_wnd.m_programma = {m_header.GetXmin() + ox, m_header.GetXmax() + ox, m_header.GetYmin() + oy,
                       m_header.GetYmax() + oy};
}

void CGrafica::AzzeraPunti() {
  AzzeraGruppo();
  m_nUtensileGruppo = -1;
  m_dDiametroGruppo = 0;
  m_listaShape.clear();
  EliminaPuntiUtensile();
  m_arrDiametri.clear();
  m_arrUtensiliGruppi.clear();
  m_nGruppoForatura = 0;
}

void CGrafica::Aggiungi(const tagELEMENTS* elemento, int piu) {
  if (!elemento) return;
  const double* w = elemento->dElements;
  SPunto foro;
  foro.dX = w[2];
  foro.dY = w[3];
  foro.dValore = w[23];
  foro.dDiametro = w[6];
  foro.nUtensile = mfc::SaturateToInt(w[11]);
  if (foro.nUtensile <= INT32_MAX - piu) foro.nUtensile += piu;
  foro.dProfondita = w[24];
  AggiungiAlGruppo(foro);
}

void CGrafica::AggiungiPunto(const tagELEMENTS* elemento) { Aggiungi(elemento, 0); }
void CGrafica::AggiungiPuntoGrigio(const tagELEMENTS* elemento) {
  Aggiungi(elemento, kUtenteNonForato);
}

void CGrafica::FinePunti() {
  ChiudiGruppo();
  Caricato();
}

void CGrafica::ForaPunto(const tagELEMENTS*) {
  // Stops after the last group: nothing is left to drill.
  while (m_nGruppoForatura < m_gruppi.size() && Trova(m_gruppi[m_nGruppoForatura]->Utensile())) {
    if (const SPunto* foro = m_gruppi[m_nGruppoForatura]->ProssimoDaForare()) {
      if (m_wnd.m_memDC.IsCreate()) {
        QPainter p(&m_wnd.m_memDC.Image());
        m_wnd.DisegnaForo(p, *foro);
      }
      m_wnd.update();
      return;
    }
    ++m_nGruppoForatura;
  }
}

void CGrafica::ResetPuntiForati() {
  m_nGruppoForatura = 0;
  for (auto& g : m_gruppi) g->RipartiForatura();
}

void CGrafica::Griglia(QPainter& p) {
  const VistaMFR& v = m_wnd.m_vista;
  const double passo = m_wnd.m_dPassoGriglia;
  const QSize c = m_wnd.Client();
  if (!m_bGriglia || !(passo > 0) ||
      mfc::SaturateToInt(c.width() * passo / (v.dXmax - v.dXmin)) < 11)
    return;
  p.setPen(Q(kGriglia));
  for (double x = std::ceil(v.dXmin / passo) * passo; x <= v.dXmax; x += passo) {
    const int px = m_wnd.Pixel(x, 0).x();
    p.drawLine(px, 0, px, c.height());
  }
  for (double y = std::ceil(v.dYmin / passo) * passo; y <= v.dYmax; y += passo) {
    const int py = m_wnd.Pixel(0, y).y();
    p.drawLine(0, py, c.width(), py);
  }
}

void CGrafica::Fiduciario(QImage& image, double x, double y, double d) {
  const QPoint c = m_wnd.Pixel(x, y);
  const int r = m_wnd.Raggio(d);
  if (r <= 1) {
    if (image.valid(c)) image.setPixel(c, Q(kRosso).rgb());
    return;
  }
  QPainter p(&image);
  const QRect box(c.x() - r, c.y() - r, 2 * r, 2 * r);
  p.setPen(Q(kGiallo));
  p.setBrush(Q(kRosso));
  p.drawEllipse(c, r, r);
  p.setBrush(Q(kGiallo));
  p.drawPie(box, 90 * 16, 90 * 16);
  p.drawPie(box, 270 * 16, 90 * 16);
  const int braccio = r + static_cast<int>(0.4 * r);
  p.drawLine(c.x() - braccio, c.y(), c.x() + braccio, c.y());
  p.drawLine(c.x(), c.y() - braccio, c.x(), c.y() + braccio);
}

void CGrafica::Visualizza() {
  if (!m_bCaricato) return;
  const QSize s = m_wnd.size();
  if (s.width() < 1 || s.height() < 1) return;
  CMemDC& memoria = m_wnd.m_memDC;
  if (!memoria.IsCreate() || memoria.Image().size() != s)
    memoria.Create(nullptr, s.width(), s.height());
  QImage& image = memoria.Image();
  image.fill(Qt::black);
  m_wnd.MisuraClient();
  {
    QPainter p(&image);
    Griglia(p);
  }
  if (m_header.GetAbilitaFiduciari()) {
    const double ox = m_header.GetOffsetX(), oy = m_header.GetOffsetY();
    Fiduciario(image, m_header.GetFiduciario1X() + ox, m_header.GetFiduciario1Y() + oy,
               m_header.GetFiduciario1D());
    Fiduciario(image, m_header.GetFiduciario2X() + ox, m_header.GetFiduciario2Y() + oy,
               m_header.GetFiduciario2D());
  }
  {
    QPainter p(&image);
    for (auto& g : m_gruppi) {
      g->RipartiVisibili();
      if (!Trova(g->Utensile())) continue;
      while (const SPunto* foro = g->ProssimoVisibile()) m_wnd.DisegnaForo(p, *foro);
    }
  }
  // A modal box never comes from the paint itself: the shape overlay is checked here.
  if (m_bShape && m_listaShape.size() == static_cast<size_t>(kMaxOffsetShape)) {
    m_bShape = false;
    mfc::MessageBox(&m_wnd, TestoLibreria(kStringaShape), "", mfc::MB_OK);
  }
  m_wnd.update();
}

void CGrafica::Zoom(double x1, double y1, double x2, double y2) {
  if (!m_bCaricato) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const double w = x2 - x1, h = y2 - y1;
  if (!(w >= kLatoMinimo && w <= kLatoMassimo && h >= kLatoMinimo && h <= kLatoMassimo)) return;
  m_vistaPrecedente = m_wnd.m_vista;
  m_wnd.m_vista = {x1, x2, y1, y2};
  const VistaMFR largo{x1 - kMargineGruppi, x2 + kMargineGruppi, y1 - kMargineGruppi,
                       y2 + kMargineGruppi};
  for (auto& g : m_gruppi) g->AggiornaFinestra(largo);
}

void CGrafica::Zoom(double passo) {
  const VistaMFR& v = m_wnd.m_vista;
  const double w = v.dXmax - v.dXmin, h = v.dYmax - v.dYmin;
  const double x = v.dXmin + w * passo / m_dDivisoreZoom;
  const double y = v.dYmin + h * passo / m_dDivisoreZoom;
  const double lato =
      w > h ? v.dXmax - passo * w / m_dDivisoreZoom - x : v.dYmax - passo * h / m_dDivisoreZoom - y;
  Zoom(x, y, x + lato, y + lato);
}

void CGrafica::Pan(double dx, double dy) {
  const VistaMFR v = m_wnd.m_vista;
  Zoom(v.dXmin + dx, v.dYmin + dy, v.dXmax + dx, v.dYmax + dy);
}

void CGrafica::ZoomAll() {
  if (!m_bCaricato) return;
  m_wnd.m_vista = m_vistaCompleta;
  for (auto& g : m_gruppi) g->Tutto();
}

void CGrafica::ZoomWindow(mfc::CRect pixel) {
  const double w0 = m_rectCrea.Width(), h0 = m_rectCrea.Height();
  if (!(w0 > 0 && h0 > 0)) return;
  const VistaMFR& v = m_wnd.m_vista;
  const double dx = v.dXmax - v.dXmin, dy = v.dYmax - v.dYmin;
  double x1 = v.dXmin + dx * pixel.left / w0, x2 = v.dXmin + dx * pixel.right / w0;
  double y1 = v.dYmin + dy * (h0 - pixel.bottom) / h0, y2 = v.dYmin + dy * (h0 - pixel.top) / h0;
  const double w = x2 - x1, h = y2 - y1;
  if (w > h) {
    y1 -= (w - h) / 2, y2 += (w - h) / 2;
  } else {
    x1 -= (h - w) / 2, x2 += (h - w) / 2;
  }
  Zoom(x1, y1, x2, y2);
}

void CGrafica::ZoomPrevious() {
  const VistaMFR v = m_vistaPrecedente;
  Zoom(v.dXmin, v.dYmin, v.dXmax, v.dYmax);
}

void CGrafica::ShowWindow(int comando) { m_wnd.setVisible(comando != 0); }

bool CGrafica::Trova(int utensile) const {
  CString testo;
  testo.Format("%d", utensile);
  return std::find(m_arrUtensiliGruppi.begin(), m_arrUtensiliGruppi.end(), testo) !=
         m_arrUtensiliGruppi.end();
}

void CGrafica::SetAreaEnabled(bool v) {
  m_bArea = v;
  m_wnd.update();
}

void CGrafica::SetAxesEnabled(bool v) {
  m_bAssi = v;
  m_wnd.update();
}

void CGrafica::SetShapeEnabled(bool v) {
  m_bShape = v;
  m_wnd.update();
}

bool CGrafica::SetGridEnabled(bool abilita, double passo) {
  m_bGriglia = abilita;
  if (!abilita) return true;
  m_wnd.m_dPassoGriglia = passo;
  const VistaMFR& v = m_wnd.m_vista;
  const int larghezza = m_wnd.Client().width() > 0 ? m_wnd.Client().width() : m_wnd.width();
  if (mfc::SaturateToInt(larghezza * passo / (v.dXmax - v.dXmin)) <= 10) {
    mfc::MessageBox(&m_wnd, TestoLibreria(kStringaGriglia), "", mfc::MB_OK);
    return false;
  }
  return true;
}
