// The 2D plotter page on the FakeServer: its settings, its scale, the positions a tick reads
// and the pixels, crosses and mechanism lines they leave on the plot.
#include "pages/Planix/pagina_plotter_2d.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>

#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_plotter_fixture.h"

namespace {

using namespace plotter::testing;

// Builds the page on the scripted server and compares its plot pixel by pixel. Positions given to
// Pixel are logical units: position times 100 divided by the scale, so 12 at scale 10 lies at 120.
class PlanixTest : public PaginaPlotterTest<CPaginaPlotter2D> {
 protected:
  CPaginaPlotter2D& Page() { return PaginaPlotterTest::Page("Planix.dll"); }
  // Gives null when the id belongs to a control of another type.
  template <class W>
  W* Item(int id) {
    return dynamic_cast<W*>(page_->DammiDlgItem(id));
  }
  // The plot with the cursors taken off: what stays of the traces.
  QImage SenzaCursori() {
    // Takes the cursors off the page's own plot, not off a copy, so later comparisons in the same
    // test start without them.
    page_->Finestra().RimuoviCursore(0);
    page_->Finestra().RimuoviCursore(1);
    return page_->Finestra().Immagine();
  }
  // The pixels where two plots differ.
  static int Diversi(const QImage& a, const QImage& b) {
    // Walks the size of the first image, so both must be equally large. Each comparison adds 0 or
    // 1.
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
  }
};

// Eight keys are looked up but seven are written: -999 is what a key absent from the file gives,
// and AsseRotante has no default to store.
TEST_F(PlanixTest, AFreshFileGetsItsKeysAndTheFirstAxes) {
  Assi({"X", "Y", "Z"});
  // Another section goes in first, so the page has to add its own to a file that already exists.
  Imposta("Altro", "Chiave", "1");
  Page();
  const char* attese[][2] = {{"Scala", "10.0"},     {"TipoReale", "1"},     {"TipoTeorico", "1"},
                             {"TipoAssoluto", "1"}, {"AsseAscisse", "X"},   {"AsseOrdinate", "Y"},
                             {"DimTool", "10.0"},   {"AsseRotante", "-999"}};
  for (const auto& a : attese) EXPECT_EQ(Chiave("Plotter", a[0]), a[1]) << a[0];
  const std::string testo = TestoFile();
  const std::string sezione = testo.substr(testo.find("[Plotter]"));
  // Counts from the section's heading to the end of the file, one equals sign for each stored key.
  EXPECT_EQ(std::count(sezione.begin(), sezione.end(), '='), 7) << testo;
  EXPECT_EQ(Item<QComboBox>(1030)->currentText().toStdString(), "X");
  EXPECT_EQ(Item<QComboBox>(1031)->count(), 3);
  EXPECT_EQ(Item<QComboBox>(1033)->count(), 4) << "an empty entry, then the axes";
  EXPECT_FALSE(Item<QLineEdit>(1087)->isEnabled()) << "no rotating axis";
}

// A name that is no longer an axis gives way to one that is, while a valid one stays: Q becomes X,
// Z is kept.
TEST_F(PlanixTest, AxesThatAreGoneOrMissingFallBack) {
  Assi({"X", "Y", "Z"});
  Imposta("Plotter", "AsseAscisse", "Q");
  Imposta("Plotter", "AsseOrdinate", "Z");
  CPaginaPlotter2D& page = Page();
  EXPECT_EQ(page.NomeAsse(0), "X");
  EXPECT_EQ(Chiave("Plotter", "AsseAscisse"), "X") << "written back";
  EXPECT_EQ(page.NomeAsse(1), "Z");

  // One physical axis: the ordinate stays empty and reads as 0 in every tick.
  Assi({"X"});
  Imposta("Plotter", "AsseOrdinate", "Y");
  Imposta("Plotter", "TipoTeorico", "0");
  server_.SetAxisRegister("X", 3, 12.0);
  CPaginaPlotter2D& uno = Page();
  EXPECT_EQ(uno.NomeAsse(0), "X");
  EXPECT_EQ(uno.NomeAsse(1), "");
  EXPECT_EQ(Chiave("Plotter", "AsseOrdinate"), "Y") << "nothing to write in its place";
  uno.Attiva();
  ASSERT_TRUE(Tick());
  // The empty ordinate is still asked for, and its answer leaves y at 0.
  EXPECT_EQ(Chiamate("ReadAxisRegister"),
            (std::vector<std::string>{"ReadAxisRegister(1, \"X\", 0, 3)",
                                      "ReadAxisRegister(1, \"\", 0, 3)"}));
  EXPECT_EQ(Pixel(QPoint(120, 0)), kRosso) << "(12, 0) at scale 10";
}

// The stored scale picks its radio; a free scale that is not a positive number is refused
// and changes nothing (it would divide by zero or mirror the plot).
TEST_F(PlanixTest, TheScaleChoosesItsRadioAndRefusesWhatIsNotPositive) {
  Assi({"X", "Y"});
  // A stored text, the radio it must check and the scale that results. 25 matches no fixed scale
  // and goes to the free one, 1032; the last three fall back to 10.
  struct Caso {
    const char* scala;
    int radio;
    double attesa;
  } casi[] = {{"0.1", 1027, 0.1}, {"100.0", 1024, 100}, {"1", 1025, 1},   {"25", 1032, 25},
              {"0", 1026, 10},    {"-5", 1026, 10},     {"abc", 1026, 10}};
  for (const Caso& c : casi) {
    Imposta("Plotter", "Scala", c.scala);
    CPaginaPlotter2D& page = Page();
    EXPECT_TRUE(Item<QRadioButton>(c.radio)->isChecked()) << c.scala;
    EXPECT_EQ(page.Finestra().Scala(), c.attesa) << c.scala;
    EXPECT_EQ(Item<QLineEdit>(1085)->isEnabled(), c.radio == 1032) << c.scala;
    if (c.radio == 1032) EXPECT_EQ(Item<QLineEdit>(1085)->text().toStdString(), "25");
  }

  Imposta("Plotter", "Scala", "10.0");
  CPaginaPlotter2D& page = Page();
  // A test for zero or less would not stop nan or inf: every comparison with nan is false, and inf
  // is greater than zero.
  for (const char* rifiutata : {"0", "-5", "nan", "inf"}) {
    Item<QLineEdit>(1085)->setText(rifiutata);
    // The radio and then the button each try to take the refused text; neither may touch the
    // stored scale.
    Item<QRadioButton>(1032)->click();
    EXPECT_EQ(page.Finestra().Scala(), 10) << rifiutata;
    EXPECT_EQ(Chiave("Plotter", "Scala"), "10.0") << rifiutata;
    Item<QPushButton>(1086)->click();
    EXPECT_EQ(Chiave("Plotter", "Scala"), "10.0") << rifiutata;
  }
  Item<QLineEdit>(1085)->setText("2.5");
  // A refusal leaves the button enabled, so a corrected number can be applied without another
  // click on the radio.
  ASSERT_TRUE(Item<QPushButton>(1086)->isEnabled());
  Item<QPushButton>(1086)->click();
  EXPECT_EQ(page.Finestra().Scala(), 2.5);
  EXPECT_EQ(Chiave("Plotter", "Scala"), "2.5");
  // A fixed scale takes over from the free one: its text is stored and the free field is closed.
  Item<QRadioButton>(1024)->click();
  EXPECT_EQ(Chiave("Plotter", "Scala"), "100.0");
  EXPECT_FALSE(Item<QLineEdit>(1085)->isEnabled());
  EXPECT_FALSE(Item<QRadioButton>(1032)->isChecked());
}

TEST_F(PlanixTest, ClickingTheScaleAlreadyChosenWritesNothingAndKeepsThePlot) {
  Assi({"X", "Y"});
  Imposta("Plotter", "TipoTeorico", "0");
  server_.SetAxisRegister("X", 3, 5.0);
  server_.SetAxisRegister("Y", 3, 3.0);
  CPaginaPlotter2D& page = Page();
  page.Attiva();
  ASSERT_TRUE(Tick());
  // 5 and 3 at scale 10 give 5 * 100 / 10 = 50 and 3 * 100 / 10 = 30.
  ASSERT_EQ(Pixel(QPoint(50, 30)), kRosso);
  Imposta("Plotter", "Scala", "10.00");  // so that a write would show
  Item<QRadioButton>(1026)->click();
  EXPECT_EQ(Chiave("Plotter", "Scala"), "10.00");
  EXPECT_EQ(Pixel(QPoint(50, 30)), kRosso);
  EXPECT_TRUE(page.Finestra().CursoreVisibile(0));
  Item<QRadioButton>(1025)->click();
  EXPECT_EQ(Chiave("Plotter", "Scala"), "1.0");
  // At scale 1 the same position would lie at 500, 300. It is black because the old point isn't
  // carried over to the new scale; the next tick would draw it.
  EXPECT_EQ(Pixel(QPoint(500, 300)), kNero) << "a new scale starts an empty plot";
  EXPECT_FALSE(page.Finestra().CursoreVisibile(0));
}

TEST_F(PlanixTest, ATickReadsTheTracesThatAreOnWhileThePageIsShown) {
  Assi({"X", "Y"});
  // The two options as stored and the reads expected from one tick. Absolute reads kinds 3 and 4,
  // otherwise 1 and 0, the real trace before the theoretical; a trace switched off leaves its two
  // reads out.
  struct Caso {
    const char *assoluto, *reale;
    std::vector<std::string> letture;
  } casi[] = {
      {"1",
       "1",
       {"ReadAxisRegister(1, \"X\", 0, 3)", "ReadAxisRegister(1, \"Y\", 0, 3)",
        "ReadAxisRegister(1, \"X\", 0, 4)", "ReadAxisRegister(1, \"Y\", 0, 4)"}},
      {"0",
       "1",
       {"ReadAxisRegister(1, \"X\", 0, 1)", "ReadAxisRegister(1, \"Y\", 0, 1)",
        "ReadAxisRegister(1, \"X\", 0, 0)", "ReadAxisRegister(1, \"Y\", 0, 0)"}},
      {"0", "0", {"ReadAxisRegister(1, \"X\", 0, 0)", "ReadAxisRegister(1, \"Y\", 0, 0)"}},
  };
  for (const Caso& c : casi) {
    Imposta("Plotter", "TipoAssoluto", c.assoluto);
    Imposta("Plotter", "TipoReale", c.reale);
    CPaginaPlotter2D& page = Page();
    // The timer runs before the page is shown, so the tick succeeds; the reads are what the page
    // holds back.
    ASSERT_TRUE(Tick());
    EXPECT_TRUE(server_.Calls().empty()) << "a hidden page reads nothing";
    page.Attiva();
    ASSERT_TRUE(Tick());
    EXPECT_EQ(server_.Calls(), c.letture) << c.assoluto << c.reale;
    EXPECT_TRUE(page.m_timer.IsRunning(CPaginaPlotter::kTimer));
    EXPECT_EQ(page.m_timer.Period(CPaginaPlotter::kTimer), 10);
  }
}

// Each point leaves its pixel; its cross goes when the next point comes, pixel for pixel,
// and clearing "Reale (rosso)" takes the last cross off and keeps the pixels.
TEST_F(PlanixTest, PointsStayAndCrossesComeOffExactly) {
  Assi({"X", "Y"});
  Imposta("Plotter", "TipoTeorico", "0");
  CPaginaPlotter2D& page = Page();
  page.Attiva();
  // A QImage copy shares its pixels until one side is painted on, so this snapshot stays as it is
  // while the plot goes on.
  const QImage vuoto = page.Finestra().Immagine();
  server_.SetAxisRegister("X", 3, 10.0);
  server_.SetAxisRegister("Y", 3, -20.0);
  ASSERT_TRUE(Tick());
  const QImage primo = page.Finestra().Immagine();
  EXPECT_GT(Diversi(vuoto, primo), 30) << "the cross is shown";
  // Y keeps its -20, so the second point falls at 300, -200 beside the first at 100, -200.
  server_.SetAxisRegister("X", 3, 30.0);
  ASSERT_TRUE(Tick());
  // The click clears the box. With the theoretical trace off as well, the next tick has nothing to
  // read.
  Item<QCheckBox>(1029)->click();
  EXPECT_EQ(Chiave("Plotter", "TipoReale"), "0");
  EXPECT_FALSE(page.Finestra().CursoreVisibile(0));
  const QImage resto = page.Finestra().Immagine();
  // Exactly two pixels differ, one for each point: anything a cross had left behind, or had wiped
  // out beneath it, would change the count.
  EXPECT_EQ(Diversi(vuoto, resto), 2);
  EXPECT_EQ(Pixel(QPoint(100, -200)), kRosso);
  EXPECT_EQ(Pixel(QPoint(300, -200)), kRosso);
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(server_.Calls().empty());

  // Key 3 empties the plot; the axes are back.
  Premi(3);
  EXPECT_EQ(Pixel(QPoint(100, -200)), kNero);
  EXPECT_EQ(page.Finestra().Immagine(), vuoto);
  // One green pixel on each axis line, away from the origin, shows that clearing draws the axes
  // again.
  EXPECT_EQ(Pixel(QPoint(1000, 0)), kVerde);
  EXPECT_EQ(Pixel(QPoint(0, -1000)), kVerde);
}

// A label names the position at its place, logical units times scale over 100: -9500 at scale 10
// is -950 mm, and at scale 100 it is -9500 mm.
TEST_F(PlanixTest, TheLabelsCarryTheScale) {
  Assi({"X", "Y"});
  for (const char* scala : {"10.0", "100.0"}) {
    Imposta("Plotter", "Scala", scala);
    CPaginaPlotter2D& page = Page();
    const double s = page.Finestra().Scala();
    const std::pair<QPoint, std::string> etichette[] = {
        {QPoint(-9500, 7800),
         "<" + std::to_string(int(s * -95)) + "," + std::to_string(int(s * 75)) + " mm"},
        {QPoint(-9500, -7120),
         "<" + std::to_string(int(s * -95)) + "," + std::to_string(int(s * -75)) + " mm"}};
    for (const auto& [dove, testo] : etichette) {
      // The label drawn alone, green on black, where the plot puts it.
      const QImage& plot = page.Finestra().Immagine();
      // Has the plot's size and a 32-bit format, so that equal cut-outs compare as equal images.
      QImage solo(plot.size(), QImage::Format_RGB32);
      solo.fill(Qt::black);
      mfc::DeviceContext dc(solo);
      dc.SetTextColor(RGB(0, 255, 0));
      dc.SetBkColor(RGB(0, 0, 0));
      // The text is drawn in device pixels here, while the places above are logical, so the page's
      // own conversion gives the start.
      const QPoint d = page.Finestra().LogicoInDispositivo(dove);
      dc.TextOut(d.x(), d.y(), testo);
      // Limits the comparison to the label's rectangle, which keeps the rest of the plot out of
      // it.
      const QSize dim = dc.GetTextExtent(testo);
      EXPECT_EQ(plot.copy(QRect(d, dim)), solo.copy(QRect(d, dim))) << scala << " " << testo;
    }
  }
}

// The origin moves by half of the drag in whole pixels: 10 to the right gives 5, and 3 upwards
// gives -1, as -3 / 2 drops its fraction.
TEST_F(PlanixTest, PanningMovesTheOriginByHalfAndClearsThePlot) {
  Assi({"X", "Y"});
  server_.SetAxisRegister("X", 3, 10.0);
  server_.SetAxisRegister("Y", 3, 10.0);
  CPaginaPlotter2D& page = Page();
  page.Attiva();
  ASSERT_TRUE(Tick());
  const QPoint origine = page.Finestra().Origine();
  page.Finestra().IniziaTrascinamento(QPoint(100, 100));
  page.Finestra().MuoviTrascinamento(QPoint(110, 100), false);
  EXPECT_EQ(page.Finestra().Origine(), origine) << "no key down: no pan";
  // Counted from the start at 100, 100. Had the move without the key shifted that reference, x
  // would not change here.
  page.Finestra().MuoviTrascinamento(QPoint(110, 97), true);
  EXPECT_EQ(page.Finestra().Origine(), origine + QPoint(5, -1));
  EXPECT_FALSE(page.Finestra().CursoreVisibile(0));
  // The ticked point lay here, 10 * 100 / 10 on both axes; panning empties the plot instead of
  // moving its pixels.
  EXPECT_EQ(Pixel(QPoint(100, 100)), kNero);
  page.Finestra().FineTrascinamento();
  // The key is down, but the drag has ended, so the origin stays.
  page.Finestra().MuoviTrascinamento(QPoint(200, 97), true);
  EXPECT_EQ(page.Finestra().Origine(), origine + QPoint(5, -1));
}

// The sample machine's AT/OT pair (mask 65536 read as hexadecimal, components XT and ZT)
// draws its mechanism: the point is the block's fifth, the polyline comes off with the
// cross; without a valid block the read positions are plotted and no polyline is drawn.
TEST_F(PlanixTest, AMechanismPairDrawsItsFivePoints) {
  // The order matters: XT and ZT stand at indexes 2 and 3, which the component checks below
  // expect.
  Assi({"X", "Y", "XT", "ZT"});
  server_.SetElementList(2, {"AT", "1", "OT", "2"});
  server_.SetElementConfiguration(2, "AT", ConfigurazioneCoppia("65536", "XT", "ZT", 100, 5, 7));
  Imposta("Plotter", "AsseAscisse", "AT");
  Imposta("Plotter", "AsseOrdinate", "OT");
  Imposta("Plotter", "TipoTeorico", "0");
  server_.SetAxisRegister("AT", 3, 10.0);
  server_.SetAxisRegister("OT", 3, 20.0);
  // The angle of the first component; the tick must bring it to m_angolo[0].
  server_.SetAxisRegister("XT", 3, 45.0);
  CPaginaPlotter2D& page = Page();
  const AsseMeccanismo& a = page.Finestra().m_assi[0];
  EXPECT_EQ(a.gruppo, kGruppoBraccio);
  EXPECT_EQ(a.componente1, 2);
  EXPECT_EQ(a.componente2, 3);
  EXPECT_EQ(a.braccio1, 100);
  EXPECT_EQ(a.offset, 5);
  EXPECT_EQ(page.Finestra().m_assi[1].offset, 7);
  ASSERT_TRUE(page.Finestra().CoppiaAttiva());
  page.Attiva();
  const QImage vuoto = page.Finestra().Immagine();

  ASSERT_TRUE(Tick());  // no block scripted: the mechanism is not valid
  // The arguments are the two names, the tool size at its default of 10, 1 for absolute and 0 for
  // the real trace.
  EXPECT_EQ(Chiamate("GetVirtualAxesPositions"),
            std::vector<std::string>{"GetVirtualAxesPositions(\"AT\", \"OT\", 10.0, 1, 0)"});
  EXPECT_EQ(page.Finestra().m_angolo[0], 45.0);
  EXPECT_TRUE(page.Plotter().m_bMeccanismoNonValido);
  // Measured while the mechanism isn't valid, so it counts the cross and its point with no
  // polyline. It is the yardstick for the two comparisons further down.
  const int croceSola = [&] {
    int n = 0;
    const QImage& img = page.Finestra().Immagine();
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != vuoto.pixel(x, y);
    return n;
  }();
  EXPECT_EQ(Pixel(QPoint(100, 200)), kRosso);

  // Five pairs of x and y. The last, 400 and 500, lies at 4000, 5000 at scale 10 and becomes the
  // plotted point instead of the read 10, 20.
  server_.SetVirtualAxesPositions(0, {0, 0, 100, -100, 200, -100, 300, 0, 400, 500});
  ASSERT_TRUE(Tick());
  EXPECT_FALSE(page.Plotter().m_bMeccanismoNonValido);
  // The margin of 100 pixels is more than a cross drawn elsewhere could account for, so lines must
  // have been added.
  EXPECT_GT(Diversi(vuoto, page.Finestra().Immagine()), croceSola + 100) << "the polyline";
  const QImage resto = SenzaCursori();
  // The two pixels are the first tick's 100, 200 and the block's 4000, 5000. The second tick read
  // the same axes but left no pixel of its own for them.
  EXPECT_EQ(Diversi(vuoto, resto), 2);
  EXPECT_EQ(Pixel(QPoint(4000, 5000)), kRosso) << "the block's fifth point";

  // Refused again (error 3): back to the read positions, no polyline.
  server_.SetVirtualAxesPositions(0, {0, 0, 100, -100, 200, -100, 300, 0, 400, 500}, com::S_OK, 3);
  // A new position, so falling back to the read values gives a new pixel at 120, 200. That pixel
  // is the one allowed on top of the yardstick.
  server_.SetAxisRegister("AT", 3, 12.0);
  ASSERT_TRUE(Tick());
  // The call itself returned S_OK; the error code alone is enough to refuse the block.
  EXPECT_TRUE(page.Plotter().m_bMeccanismoNonValido);
  EXPECT_LE(Diversi(resto, page.Finestra().Immagine()), croceSola + 1);
}

// The values stand at fixed positions up to 39: a shorter answer is a failed read, and the
// element a plain pair of names.
TEST_F(PlanixTest, AShortElementConfigurationIsAFailedRead) {
  Assi({"X", "Y", "XT", "ZT"});
  server_.SetElementList(2, {"AT", "1", "OT", "2"});
  std::vector<std::string> corta = ConfigurazioneCoppia("65536", "XT", "ZT", 100, 5, 7);
  // One value less is enough: the whole configuration is dropped, not just the missing part.
  corta.pop_back();
  server_.SetElementConfiguration(2, "AT", corta);
  Imposta("Plotter", "AsseAscisse", "AT");
  Imposta("Plotter", "AsseOrdinate", "OT");
  CPaginaPlotter2D& page = Page();
  EXPECT_EQ(page.NomeAsse(0), "AT") << "still a name of the server's";
  // With mask and group at 0 the two names form no pair, so they are plotted like plain axes and
  // no mechanism is asked for.
  EXPECT_EQ(page.Elementi()[0].maschera, 0u);
  EXPECT_EQ(page.Finestra().m_assi[0].gruppo, 0u);
  EXPECT_FALSE(page.Finestra().CoppiaAttiva());
}

TEST_F(PlanixTest, TheRotatingAxisDrawsAToolLineUntilItsEntryIsEmptied) {
  Assi({"X", "Y", "C"});
  Imposta("Plotter", "AsseRotante", "C");
  // Twenty times the default size, so that the line adds far more pixels than the margin of 40
  // used at the end.
  Imposta("Plotter", "DimTool", "200");
  Imposta("Plotter", "TipoTeorico", "0");
  server_.SetAxisRegister("C", 3, 45.0);
  CPaginaPlotter2D& page = Page();
  EXPECT_EQ(page.NomeRotante(), "C");
  EXPECT_TRUE(Item<QPushButton>(1088)->isEnabled());
  page.Attiva();
  const QImage vuoto = page.Finestra().Immagine();
  ASSERT_TRUE(Tick());
  // The rotating axis is read last, after abscissa and ordinate, and with the same kind as they
  // are.
  EXPECT_EQ(Chiamate("ReadAxisRegister").back(), "ReadAxisRegister(1, \"C\", 0, 3)");
  const int conLinea = Diversi(vuoto, page.Finestra().Immagine());

  QComboBox* rotante = Item<QComboBox>(1033);
  rotante->setCurrentIndex(0);
  // Called by hand because setCurrentIndex doesn't fire the signal the page listens to.
  page.SelezioneRotante();
  // Emptied, not removed: a missing key would give -999.
  EXPECT_EQ(Chiave("Plotter", "AsseRotante"), "");
  EXPECT_FALSE(Item<QLineEdit>(1087)->isEnabled());
  EXPECT_FALSE(Item<QPushButton>(1088)->isEnabled());
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("ReadAxisRegister").size(), 2u);
  // X and Y haven't moved, so point and cross are the same in both counts and the difference comes
  // from the tool line.
  EXPECT_LT(Diversi(vuoto, page.Finestra().Immagine()) + 40, conLinea) << "no tool line";
}

TEST_F(PlanixTest, TheMachineKeys) {
  Assi({"X", "Y"});
  Page();
  // Keys 8, 9 and 10 send the commands 3, 2 and 1 in that order. Keys 2 and 1 add no call; key 2,
  // Tasto(1) when counted from 0, has a blank caption.
  for (int tasto : {8, 9, 10, 2, 1}) Premi(tasto);
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"SystemCommand(3)", "SystemCommand(2)", "SystemCommand(1)"}));
  EXPECT_EQ(page_->Tasto(1)->Didascalia().Str(), " ");
}

}  // namespace
