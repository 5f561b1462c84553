// The mouse on the vision page (FakePixora): the region of interest and the learn rectangle
// drawn as inverting bands, the picture dragged at half the mouse's speed inside a grabbed
// frame larger than the window, the marker cross, the cursors and the refusals' beeps.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <algorithm>
#include <string>
#include <vector>

#include "pages/BLOB/dlg_parametri_pm.h"
#include "pages/BLOB/tests/blob_fixture.h"

namespace visione::testing {
namespace {

class RegioneTest : public BlobTest {
 protected:
  // A grabbed frame of 1000 x 800 behind the 784 x 591 window: x0 = 108, y0 = 104.
  CPaginaVisione& Pagina() {
    fake_.larghezza = 1000, fake_.altezza = 800;
    fake_.Azzera("GetGlobals");
    fake_.Script("GetGlobals", 0, {784, 591, 108, 695, 108, 104});
    CPaginaVisione& page = Page();
    page.setGeometry(0, 0, 800, 700);
    // A picture on the screen whose every pixel differs from its inverse.
    QImage& schermo = page.FinestraImmagine()->BackingImage();
    for (int y = 0; y < schermo.height(); ++y)
      for (int x = 0; x < schermo.width(); ++x)
        schermo.setPixel(x, y, qRgb((x * 7) % 200 + 20, (y * 5) % 200 + 20, 60));
    originale_ = schermo.copy();
    return page;
  }
  const QImage& Schermo() { return page_->FinestraImmagine()->BackingImage(); }

  void Mouse(QEvent::Type tipo, Qt::MouseButton bottone, Qt::MouseButtons premuti, QPoint p,
             Qt::KeyboardModifiers modificatori = Qt::NoModifier) {
    QMouseEvent e(tipo, QPointF(p), QPointF(page_->mapToGlobal(p)), bottone, premuti, modificatori);
    QCoreApplication::sendEvent(page_.get(), &e);
  }
  void Giu(QPoint p) { Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, p); }
  void Muovi(QPoint p, Qt::MouseButtons premuti = Qt::LeftButton,
             Qt::KeyboardModifiers m = Qt::NoModifier) {
    Mouse(QEvent::MouseMove, Qt::NoButton, premuti, p, m);
  }
  void Su(QPoint p) { Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, p); }
  void Destro(QPoint p) {
    Mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, p);
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, p);
  }
  void Trascina(QPoint da, QPoint a) {
    Giu(da);
    Muovi((da + a) / 2);
    Muovi(a);
    Su(a);
  }

  // Pixels that differ from the original picture, each checked to be its exact inverse.
  std::vector<QPoint> Invertiti() {
    std::vector<QPoint> out;
    const QImage& s = Schermo();
    for (int y = 0; y < s.height(); ++y) {
      for (int x = 0; x < s.width(); ++x) {
        const QRgb a = originale_.pixel(x, y), b = s.pixel(x, y);
        if (a == b) continue;
        EXPECT_EQ(b & 0xFFFFFF, ~a & 0xFFFFFF) << x << "," << y;
        out.emplace_back(x, y);
      }
    }
    return out;
  }
  // The outline of the box with both corners included, each pixel once.
  static std::vector<QPoint> Bordo(int l, int t, int r, int b) {
    std::vector<QPoint> out;
    for (int y = t; y <= b; ++y)
      for (int x = l; x <= r; ++x)
        if (x == l || x == r || y == t || y == b) out.emplace_back(x, y);
    return out;
  }
  static std::vector<QPoint> Croce(QPoint c) {
    std::vector<QPoint> out;
    for (int y = c.y() - 10; y < c.y() + 10; ++y)
      for (int x = c.x() - 10; x < c.x() + 10; ++x)
        if ((x == c.x()) != (y == c.y())) out.emplace_back(x, y);
    return out;
  }
  static bool Uguali(std::vector<QPoint> a, std::vector<QPoint> b) {
    const auto minore = [](QPoint p, QPoint q) {
      return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x();
    };
    std::sort(a.begin(), a.end(), minore);
    std::sort(b.begin(), b.end(), minore);
    return a == b;
  }
  std::vector<int> RegioneFile() {
    std::vector<int> out;
    for (const char* k : {"FlagRettangolo", "Xiniziale", "Yiniziale", "Xfinale", "Yfinale"})
      out.push_back(std::stoi(Chiave("ParametriBlob", k)));
    return out;
  }
  std::vector<int> RegioneMemoria() {
    const ParametriBlob& b = page_->FinestraImmagine()->blob;
    return {b.FlagRettangolo, b.Xiniziale, b.Yiniziale, b.Xfinale, b.Yfinale};
  }

  QImage originale_;
};

TEST_F(RegioneTest, ARegionDragStoresTheNormalisedRectangleAndKeepsOneInvertedBand) {
  CPaginaVisione& page = Pagina();
  InoltroEventi::OnTasto(page, 5);  // edit mode, the dialog cancelled
  ASSERT_EQ(page.FlagEditRegione(), 1);

  Giu({200, 150});
  EXPECT_TRUE(page.HaCattura());
  EXPECT_EQ(RegioneFile(), (std::vector<int>{1, 200, 150, 200, 150})) << "written at the press";
  Muovi({150, 100});
  EXPECT_TRUE(Uguali(Invertiti(), Bordo(150, 100, 200, 150))) << "the band follows the mouse";
  Muovi({100, 50});
  Su({100, 50});
  EXPECT_FALSE(page.HaCattura());
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{1, 100, 50, 200, 150}));
  EXPECT_EQ(RegioneFile(), (std::vector<int>{1, 100, 50, 200, 150}));
  EXPECT_TRUE(Uguali(Invertiti(), Bordo(100, 50, 200, 150)));
  EXPECT_EQ(beep_, 0);

  // A new drag erases the old band first: one band on the picture.
  Trascina({300, 300}, {420, 380});
  EXPECT_TRUE(Uguali(Invertiti(), Bordo(300, 300, 420, 380)));

  // A click without a drag: refused with a beep, in memory and in the file; the picture is
  // the original again, byte for byte.
  Giu({50, 60});
  Su({50, 60});
  EXPECT_EQ(beep_, 1);
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{0, 50, 60, 50, 60}));
  EXPECT_EQ(RegioneFile(), (std::vector<int>{0, 50, 60, 50, 60}));
  EXPECT_EQ(Schermo(), originale_);

  // Two pixels by two is still refused; the region keys stay as written.
  Trascina({10, 10}, {12, 12});
  EXPECT_EQ(beep_, 2);
  EXPECT_EQ(RegioneFile(), (std::vector<int>{0, 10, 10, 12, 12}));
}

TEST_F(RegioneTest, ADragThatLeavesThePageIsClampedToItsClientArea) {
  CPaginaVisione& page = Pagina();
  InoltroEventi::OnTasto(page, 6);
  Giu({30, 40});
  Muovi({-50, 5000});
  Su({-80, 9000});
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{1, 0, 40, 30, 699}));
  EXPECT_EQ(RegioneFile(), (std::vector<int>{1, 0, 40, 30, 699}));
  // Without the capture (no press in edit mode) moves and releases do nothing.
  Muovi({200, 200});
  Su({200, 200});
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{1, 0, 40, 30, 699}));
}

TEST_F(RegioneTest, ATemplateRectangleReachesTheLibraryInItsCoordinatesAndLeavesTheRegion) {
  VisionIni(
      "[ParametriBlob]\r\nFlagRettangolo=1\r\nXiniziale=5\r\nYiniziale=6\r\n"
      "Xfinale=400\r\nYfinale=300\r\n");
  CPaginaVisione& page = Pagina();
  InoltroEventi::OnTasto(page, 10);  // camera 2: slot 1
  mfc::Dialog::SetModalHook(
      [](mfc::Dialog& d) { dynamic_cast<CDlgParametriPM&>(d).OnApprendiImmagine(); });
  InoltroEventi::OnTasto(page, 8);
  ASSERT_TRUE(page.FlagApprendiPM());
  ASSERT_EQ(page.FlagEditRegione(), 1);
  fake_.Dimentica();
  // From bottom-right to top-left; the origin is the start's (108, 104).
  Giu({300, 250});
  Muovi({250, 200});
  EXPECT_TRUE(Uguali(Invertiti(), Bordo(250, 200, 300, 250)));
  Su({200, 150});
  // x = 200 - 500 + 108, y = 400 - 150 - 104.
  EXPECT_EQ(fake_.Chiamate("PMCreateTemplate"),
            (std::vector<std::string>{"PMCreateTemplate(-192, 146, 100, 100, 1)"}));
  EXPECT_FALSE(page.FlagApprendiPM());
  EXPECT_EQ(page.RettangoloPM(), (mfc::CRect{200, 150, 300, 250}));
  EXPECT_EQ(Schermo(), originale_) << "the learn band is not drawn again";
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{1, 5, 6, 400, 300}));
  EXPECT_EQ(RegioneFile(), (std::vector<int>{1, 5, 6, 400, 300}));
  // The next rectangle is a region again.
  Trascina({20, 20}, {60, 70});
  EXPECT_EQ(RegioneMemoria(), (std::vector<int>{1, 20, 20, 60, 70}));
  EXPECT_EQ(fake_.Chiamate("PMCreateTemplate").size(), 1u);
}

TEST_F(RegioneTest, ThePictureDragsAtHalfTheMouseSpeedInsideTheFrame) {
  struct Caso {
    int dx, dy;    // of the mouse, in one move
    int x0, y0;    // the shown part's origin after it (from 108, 104)
    int chiamate;  // ChangeWindowParameters calls
  };
  for (const Caso& c :
       {Caso{3, 0, 107, 104, 1}, Caso{1, 1, 108, 104, 0}, Caso{-3, -5, 109, 106, 2},
        Caso{214, 0, 1, 104, 1}, Caso{216, 0, 108, 104, 0}, Caso{-214, 0, 215, 104, 1},
        Caso{-216, 0, 108, 104, 0}, Caso{0, 206, 108, 1, 1}, Caso{0, 208, 108, 104, 0},
        Caso{0, -200, 108, 204, 1}, Caso{0, -210, 108, 104, 0}}) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    CPaginaVisione& page = Pagina();
    CFinestraImmagine& f = *page.FinestraImmagine();
    const int sx = f.SpostamentoX(), sy = f.SpostamentoY();
    const QPoint da(392, 295);
    Giu(da);
    EXPECT_EQ(f.flagTrascina, 1);
    fake_.Dimentica();
    Muovi(da + QPoint(c.dx, c.dy));
    EXPECT_EQ(f.FinestraAcquisizione()[2], c.x0);
    EXPECT_EQ(f.FinestraAcquisizione()[4], c.x0);
    EXPECT_EQ(f.FinestraAcquisizione()[5], c.y0);
    EXPECT_EQ(f.FinestraAcquisizione()[3], c.y0 + 591);
    EXPECT_EQ(f.SpostamentoX() - sx, 108 - c.x0);
    EXPECT_EQ(f.SpostamentoY() - sy, 104 - c.y0);
    // An axis inside its bounds moves the library's window, by 0 too.
    const std::vector<std::string> mosse = fake_.Chiamate("ChangeWindowParameters");
    EXPECT_EQ(static_cast<int>(std::count_if(
                  mosse.begin(), mosse.end(),
                  [](const std::string& m) { return m != "ChangeWindowParameters(0, 0, 0)"; })),
              c.chiamate);
    EXPECT_EQ(fake_.Chiamate("PutImageOnWindow").size(), 1u) << "each move refreshes";
    Su(da);
    EXPECT_EQ(f.flagTrascina, 0);
  }
  // In steps of one pixel the drag point follows the mouse: the frame never moves.
  CPaginaVisione& page = Pagina();
  CFinestraImmagine& f = *page.FinestraImmagine();
  Giu({300, 300});
  for (int i = 1; i <= 20; ++i) Muovi({300 + i, 300 + i});
  EXPECT_EQ(f.FinestraAcquisizione()[2], 108);
  EXPECT_EQ(f.FinestraAcquisizione()[5], 104);
  // Shift alone drags on; no button nor key does nothing; outside the window nothing.
  Muovi({326, 320}, Qt::NoButton, Qt::ShiftModifier);
  EXPECT_EQ(f.FinestraAcquisizione()[2], 105);
  fake_.Dimentica();
  Muovi({340, 320}, Qt::NoButton);
  Muovi({790, 320});
  EXPECT_TRUE(fake_.Chiamate("ChangeWindowParameters").empty());
  EXPECT_EQ(f.FinestraAcquisizione()[2], 105);
}

TEST_F(RegioneTest, TheCursorsFollowTheDragOutsideEditMode) {
  CPaginaVisione& page = Pagina();
  CFinestraImmagine& f = *page.FinestraImmagine();
  const QImage normale = f.CursoreNormale().pixmap().toImage();
  const QImage trascina = f.CursoreTrascina().pixmap().toImage();
  ASSERT_FALSE(normale.isNull());
  ASSERT_NE(normale, trascina);
  EXPECT_TRUE(page.OnSetCursor(CPaginaVisione::HTCLIENT, {100, 100}));
  EXPECT_EQ(page.cursor().pixmap().toImage(), normale);
  Giu({100, 100});
  EXPECT_EQ(page.cursor().pixmap().toImage(), trascina);
  EXPECT_TRUE(page.OnSetCursor(CPaginaVisione::HTCLIENT, {120, 100}));
  EXPECT_EQ(page.cursor().pixmap().toImage(), trascina);
  Su({100, 100});
  EXPECT_EQ(page.cursor().pixmap().toImage(), normale);
  // Outside the window, on the frame, or in edit mode: the default cursor.
  EXPECT_FALSE(page.OnSetCursor(CPaginaVisione::HTCLIENT, {790, 100}));
  EXPECT_FALSE(page.OnSetCursor(2, {100, 100}));
  InoltroEventi::OnTasto(page, 5);
  EXPECT_FALSE(page.OnSetCursor(CPaginaVisione::HTCLIENT, {100, 100}));
  EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(RegioneTest, TheRightButtonMovesTheMarkerCrossInsideTheRegionOnly) {
  CPaginaVisione& page = Pagina();
  CFinestraImmagine& f = *page.FinestraImmagine();
  Destro({100, 100});
  EXPECT_TRUE(Uguali(Invertiti(), Croce({100, 100})));
  EXPECT_EQ(f.flagMarcatore, 1);
  EXPECT_EQ(f.marcatoreVisibile, 1);
  Destro({300, 200});
  EXPECT_TRUE(Uguali(Invertiti(), Croce({300, 200}))) << "the first cross erased";
  EXPECT_EQ(f.puntoMarcatore, QPoint(300, 200));

  // With a region: outside it a beep and nothing else; inside the cross moves.
  InoltroEventi::OnTasto(page, 5);
  Trascina({250, 150}, {450, 350});
  const std::vector<QPoint> banda = Bordo(250, 150, 450, 350);
  Destro({500, 200});
  EXPECT_EQ(beep_, 1);
  EXPECT_EQ(f.puntoMarcatore, QPoint(300, 200));
  Destro({350, 250});
  std::vector<QPoint> attesi = banda;
  for (QPoint p : Croce({350, 250})) attesi.push_back(p);
  EXPECT_TRUE(Uguali(Invertiti(), attesi));
  // A refresh of the picture takes the cross off the screen.
  f.MostraLive(0);
  EXPECT_EQ(f.marcatoreVisibile, 0);
}

}  // namespace
}  // namespace visione::testing
