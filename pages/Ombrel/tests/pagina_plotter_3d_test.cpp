// The 3D plotter page on the FakeServer: its settings, the oblique projection, the angle and
// factor dialog, the reference cross of a mechanism pair and the page as the operator sees it.
#include "pages/Ombrel/pagina_plotter_3d.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <cmath>

#include "hmibase/tasto.h"
#include "pages/Ombrel/dlg_coefficienti.h"
#include "pages/common/tests/pagina_plotter_fixture.h"

namespace {

using namespace plotter::testing;

class OmbrelTest : public PaginaPlotterTest<CPaginaPlotter3D> {
 protected:
  CPaginaPlotter3D& Page() { return PaginaPlotterTest::Page("Ombrel.dll"); }
  // Key 2 with the dialog answered: the six texts typed (null keeps one), then OK or Cancel.
  void Coefficienti(const std::vector<const char*>& testi, int esito,
                    std::vector<std::string>* visti = nullptr) {
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      for (int i = 0; i < 6; ++i) {
        auto* edit = d.Item<QLineEdit>(i < 3 ? 1085 + i : 1088 + i - 3);
        if (visti) visti->push_back(edit->text().toStdString());
        if (testi[static_cast<size_t>(i)]) edit->setText(testi[static_cast<size_t>(i)]);
      }
      if (esito == mfc::IDOK)
        d.OnOK();
      else
        d.OnCancel();
    });
    Premi(2);
  }
};

TEST_F(OmbrelTest, AFreshFileGetsItsThirteenKeysAndTheFirstAxes) {
  Assi({"X", "Y", "Z", "A"});
  CPaginaPlotter3D& page = Page();
  const char* attese[][2] = {
      {"Scala", "10.0"},           {"TipoReale", "1"},           {"TipoTeorico", "1"},
      {"TipoAssoluto", "1"},       {"AsseAscisse", "X"},         {"AsseOrdinate", "Y"},
      {"AsseAltezza", "Z"},        {"AngoloAscisse", "-150"},    {"AngoloOrdinate", "-30"},
      {"AngoloAltezza", "90"},     {"CoefficienteAscissa", "1"}, {"CoefficienteOrdinata", "1"},
      {"CoefficienteAltezza", "1"}};
  for (const auto& a : attese) EXPECT_EQ(Chiave("Plotter3D", a[0]), a[1]) << a[0];
  const std::string testo = TestoFile();
  EXPECT_EQ(std::count(testo.begin(), testo.end(), '='), 13) << testo;
  EXPECT_EQ(dynamic_cast<QComboBox*>(page.DammiDlgItem(1033))->currentText().toStdString(), "Z");
  EXPECT_EQ(page.Tasto(1)->Didascalia().Str(), "Set|angle");

  // Two axes only: the height stays empty and reads 0.
  Assi({"X", "Y"});
  Imposta("Plotter3D", "AsseAltezza", "W");
  CPaginaPlotter3D& due = Page();
  EXPECT_EQ(due.NomeAsse(2), "");
}

// (100, 0, 0) at scale 10 lands at (-866, -499): -150 degrees down-left, both coordinates
// truncated (sin -150 degrees is -0.49999999999999994).
TEST_F(OmbrelTest, TheProjectionTruncatesTowardZero) {
  Assi({"X", "Y", "Z"});
  Imposta("Plotter3D", "TipoTeorico", "0");
  server_.SetAxisRegister("X", 3, 100.0);
  CPaginaPlotter3D& page = Page();
  CPlotter3D& p = page.Plotter();
  EXPECT_EQ(p.Proietta(100, 0, 0), QPoint(-866, -499));
  EXPECT_EQ(p.Proietta(0, 100, 0), QPoint(866, -499));
  EXPECT_EQ(p.Proietta(0, 0, 100), QPoint(0, 1000));
  page.Attiva();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Pixel(QPoint(-866, -499)), kRosso);
  EXPECT_EQ(Chiamate("ReadAxisRegister"),
            (std::vector<std::string>{"ReadAxisRegister(1, \"X\", 0, 3)",
                                      "ReadAxisRegister(1, \"Y\", 0, 3)",
                                      "ReadAxisRegister(1, \"Z\", 0, 3)"}));
}

TEST_F(OmbrelTest, TheDialogSetsAnglesAndFactors) {
  Assi({"X", "Y", "Z"});
  CPaginaPlotter3D& page = Page();
  std::vector<std::string> visti;
  Coefficienti({"abc", "-45", nullptr, "2", nullptr, "0.5"}, mfc::IDCANCEL, &visti);
  EXPECT_EQ(visti, (std::vector<std::string>{"-150", "-30", "90", "1", "1", "1"}));
  EXPECT_EQ(Chiave("Plotter3D", "AngoloAscisse"), "-150") << "Cancel changes nothing";
  EXPECT_EQ(page.Plotter().m_angoli[0], -150);

  Coefficienti({"abc", "-45", nullptr, "2", nullptr, "0.5"}, mfc::IDOK);
  EXPECT_EQ(Chiave("Plotter3D", "AngoloAscisse"), "0") << "no number is 0";
  EXPECT_EQ(Chiave("Plotter3D", "AngoloOrdinate"), "-45");
  EXPECT_EQ(Chiave("Plotter3D", "AngoloAltezza"), "90");
  EXPECT_EQ(Chiave("Plotter3D", "CoefficienteAscissa"), "2");
  EXPECT_EQ(Chiave("Plotter3D", "CoefficienteAltezza"), "0.5");
  EXPECT_EQ(page.Plotter().Proietta(100, 0, 0), QPoint(2000, 0));
  EXPECT_EQ(page.Plotter().Proietta(0, 0, 100), QPoint(0, 500));
  EXPECT_EQ(Pixel(QPoint(1000, 0)), kVerde) << "the abscissa's axis, redrawn at 0 degrees";
}

TEST_F(OmbrelTest, TheLabelsAtScaleTen) {
  Assi({"X", "Y", "Z"});
  CPaginaPlotter3D& page = Page();
  const CPlotter3D& p = page.Plotter();
  const double* a = p.m_radianti;
  const std::pair<QPoint, std::string> etichette[] = {
      {QPoint(int(4810 * std::cos(a[1]) - 160 * std::cos(a[0])),
              int(4810 * std::sin(a[1]) - 160 * std::sin(a[0]))),
       "<0,500 mm"},
      {QPoint(int(-160 * std::cos(a[0]) - 5190 * std::cos(a[1])),
              int(-160 * std::sin(a[0]) - 5190 * std::sin(a[1]))),
       "<0,-500 mm"}};
  for (const auto& [dove, testo] : etichette) {
    const QImage& plot = p.Immagine();
    QImage solo(plot.size(), QImage::Format_RGB32);
    solo.fill(Qt::black);
    mfc::DeviceContext dc(solo);
    dc.SetTextColor(RGB(0, 255, 0));
    dc.SetBkColor(RGB(0, 0, 0));
    const QPoint d = p.LogicoInDispositivo(dove);
    dc.TextOut(d.x(), d.y(), testo);
    const QSize dim = dc.GetTextExtent(testo);
    EXPECT_EQ(plot.copy(QRect(d, dim)), solo.copy(QRect(d, dim))) << testo;
  }
}

// A pair of one mechanism on the abscissa and ordinate: its components are read with the
// trace's kind, and without absolute positions the reference cross follows kind 5.
TEST_F(OmbrelTest, AMechanismPairReadsItsComponentsAndTheReferenceCross) {
  Assi({"Z", "XT", "ZT"});
  server_.SetElementList(2, {"AT", "1", "OT", "2"});
  server_.SetElementConfiguration(2, "AT", ConfigurazioneCoppia("65536", "XT", "ZT", 50, 3, 7));
  Imposta("Plotter3D", "AsseAscisse", "AT");
  Imposta("Plotter3D", "AsseOrdinate", "OT");
  Imposta("Plotter3D", "AsseAltezza", "Z");
  Imposta("Plotter3D", "TipoAssoluto", "0");
  Imposta("Plotter3D", "TipoTeorico", "0");
  server_.SetAxisRegister("AT", 5, 10.0);
  server_.SetAxisRegister("OT", 5, 0.0);
  CPaginaPlotter3D& page = Page();
  ASSERT_TRUE(page.Finestra().CoppiaAttiva());
  EXPECT_EQ(page.Finestra().m_assi[0].gruppo, kGruppoBraccio);
  // A virtual height takes the element's second offset, at start-up and after a choice alike.
  auto* altezza = dynamic_cast<QComboBox*>(page.DammiDlgItem(1033));
  altezza->setCurrentIndex(altezza->findText("AT"));
  page.SelezioneAsse(2);
  EXPECT_EQ(page.Finestra().m_assi[2].offset, 7.0);
  altezza->setCurrentIndex(altezza->findText("Z"));
  page.SelezioneAsse(2);
  page.Attiva();
  const QImage vuoto = page.Finestra().Immagine();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{
                "ReadAxisRegister(1, \"AT\", 0, 3)", "ReadAxisRegister(1, \"OT\", 0, 3)",
                "ReadAxisRegister(1, \"Z\", 0, 3)", "ReadAxisRegister(1, \"XT\", 0, 3)",
                "ReadAxisRegister(1, \"ZT\", 0, 3)", "ReadAxisRegister(1, \"AT\", 0, 5)",
                "ReadAxisRegister(1, \"OT\", 0, 5)"}));
  auto diversi = [&] {
    int n = 0;
    const QImage& img = page.Finestra().Immagine();
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != vuoto.pixel(x, y);
    return n;
  };
  const int conCroce = diversi();
  // Absolute positions switch the reference cross off; the cursor stays on its point.
  dynamic_cast<QCheckBox*>(page.DammiDlgItem(1071))->click();
  EXPECT_EQ(Chiave("Plotter3D", "TipoAssoluto"), "1");
  ASSERT_TRUE(Tick());
  const int senzaCroce = diversi();
  EXPECT_GT(conCroce, senzaCroce + 500);
  page.Finestra().RimuoviCursore(0);
  EXPECT_EQ(diversi(), 1) << "the point's pixel";
}

// The page as the operator sees it after 20 points, grabbed to screens/ombrel.png: green
// axes, dash-dot negative halves, the red pixels along -150 degrees, one cross.
TEST_F(OmbrelTest, TheGrabAfterTwentyPoints) {
  Assi({"X", "Y", "Z"});
  Imposta("Plotter3D", "TipoTeorico", "0");
  CPaginaPlotter3D& page = Page();
  page.Attiva();
  page.show();
  const QImage vuoto = page.Finestra().Immagine();
  for (int i = 1; i <= 20; ++i) {
    server_.SetAxisRegister("X", 3, 10.0 * i);
    ASSERT_TRUE(Tick());
  }
  const QImage grab = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(OMBREL_SCREENS);
  ASSERT_TRUE(grab.save(OMBREL_SCREENS "/ombrel.png"));
  const QPoint in = page.Finestra().pos();
  auto at = [&](QPoint logico) {
    return grab.pixel(page.Finestra().LogicoInDispositivo(logico) + in);
  };
  const CPlotter3D& p = page.Plotter();
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(at(p.Proietta(10.0 * i, 0, 0)), kRosso) << i;
  // The axes, within a pixel of their projected points.
  auto verdeVicino = [&](QPoint logico) {
    const QPoint d = page.Finestra().LogicoInDispositivo(logico) + in;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (grab.pixel(d + QPoint(dx, dy)) == kVerde) return true;
    return false;
  };
  EXPECT_TRUE(verdeVicino(p.Proietta(0, 500, 0)));
  EXPECT_TRUE(verdeVicino(p.Proietta(0, 0, 500)));
  // The negative half of the height: green and black in turns.
  int verdi = 0, neri = 0;
  for (int y = 1; y <= 60; ++y) {
    const QRgb c = at(QPoint(0, -100 * y / 6 - 50));
    verdi += c == kVerde, neri += c == kNero;
  }
  EXPECT_GT(verdi, 10);
  EXPECT_GT(neri, 10);
  // One cross: everything but the pixels comes off with the last cursor.
  page.Finestra().RimuoviCursore(0);
  int diversi = 0;
  const QImage& dopo = page.Finestra().Immagine();
  for (int y = 0; y < dopo.height(); ++y)
    for (int x = 0; x < dopo.width(); ++x) diversi += dopo.pixel(x, y) != vuoto.pixel(x, y);
  EXPECT_EQ(diversi, 20);
}

}  // namespace
