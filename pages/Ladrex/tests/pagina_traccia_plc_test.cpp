// The PLC trace page on a FakeServer that answers the recorders: its settings, the signals it
// hands to the recorders, the samples it draws, the keys that pause and resume, the sliders;
// and the strip chart on its own.
#include "pages/Ladrex/pagina_traccia_plc.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <deque>
#include <filesystem>
#include <map>

#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/win32/clock.h"

namespace {

// The manual clock's start and so the time origin of the page's buffers; the scripted ticks are
// counted from it.
constexpr uint32_t kOra = 100000;

// The recorders: each read answers the next batch scripted for its recorder (none: no array).
class ServerRegistratori : public tavix::testing::FakeServer {
 public:
  // Batches by recorder number, handed out from the front, one a read.
  std::map<int, std::deque<com::VARIANT>> risposte;
  std::vector<std::string> scelte;  // every SET BUFFERED EVENT, the page's creation's included
  // Packs the samples as the page unpacks them, value and tick alternating; a double holds any
  // 32-bit tick exactly.
  void Campioni(int n, const std::vector<std::pair<double, uint32_t>>& campioni) {
    std::vector<double> d;
    for (const auto& [v, t] : campioni) {
      d.push_back(v);
      d.push_back(t);
    }
    risposte[n].push_back(com::Variant::Array(com::SafeArray::FromDoubles(d)));
  }
  // Answers only the recorder reads and leaves other names to FakeServer. With no batch left it
  // still reports success and does not touch var, which the page sees as an answer that is no
  // array.
  com::HRESULT GetSubSystemRegistry(int sub, const com::BSTR& nome, int primo, int ultimo,
                                    int* numero, com::VARIANT* var, int* errore) override {
    if (nome.Utf8() != "READ BUFFERED EVENT")
      return FakeServer::GetSubSystemRegistry(sub, nome, primo, ultimo, numero, var, errore);
    Record("READ(" + std::to_string(sub) + ", " + std::to_string(primo) + ")");
    // Indexing the map makes an empty queue for a recorder nothing was scripted for.
    std::deque<com::VARIANT>& coda = risposte[primo];
    if (!coda.empty()) {
      *var = coda.front();
      coda.pop_front();
    }
    return com::S_OK;
  }
  // Turns a registration into one line of text: "SET(3, 2, 2, [Global, 7])" is subsystem 3,
  // recorder 2, two texts, then the texts themselves.
  com::HRESULT SetSubSystemRegistry(int sub, const com::BSTR& nome, int primo, int ultimo,
                                    int quanti, com::VARIANT* var, int* errore) override {
    if (nome.Utf8() != "SET BUFFERED EVENT")
      return FakeServer::SetSubSystemRegistry(sub, nome, primo, ultimo, quanti, var, errore);
    std::string testi;
    const com::SafeArray* a = var ? var->ArrayValue() : nullptr;
    if (a && a->Texts())
      for (const com::Bstr& t : *a->Texts()) testi += (testi.empty() ? "" : ", ") + t.Utf8();
    scelte.push_back("SET(" + std::to_string(sub) + ", " + std::to_string(primo) + ", " +
                     std::to_string(quanti) + ", [" + testi + "])");
    // Goes into the common call log as well; ClearCalls does not reach scelte, so the
    // registrations made while the page was created can still be checked.
    Record(scelte.back());
    return com::S_OK;
  }
};

// Runs the page against the scripted recorders, with a manual clock and the settings file in a
// temporary folder. The order in a test is settings first, then Page(), then samples and ticks.
class LadrexTest
    : public osservazione::testing::PaginaOsservazioneTest<CPaginaTracciaPLC, ServerRegistratori> {
 protected:
  void SetUp() override {
    // Installed before the base fixture sets up, so that whatever reads the time from there on
    // gets kOra.
    win32::SetCurrentClock(&orologio_);
    PaginaOsservazioneTest::SetUp();
    // The page writes its settings file here while it is being created, so the folder has to exist
    // first.
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    frame_.resize(925, 650);
  }
  void TearDown() override {
    PaginaOsservazioneTest::TearDown();
    // Withdrawn last: the base teardown may still ask for the time, and orologio_ lives until the
    // fixture is destroyed.
    win32::SetCurrentClock(nullptr);
  }
  // Must be called before Page(), as the settings are read only while the page is created.
  void Impostazioni(const std::string& testo) {
    folder_.Write("c/VelomarchStation/Utente/calvorin.ini", "[GraficoPLC]\r\n" + testo);
  }
  std::string Ini() const {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  // Creates, sizes and activates the page; without the activation it would be hidden and read
  // nothing.
  CPaginaTracciaPLC& Page() {
    CPaginaTracciaPLC& p = PaginaOsservazioneTest::Page("Ladrex.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    return p;
  }
  // The values of a pen, oldest first.
  std::vector<double> Penna(int penna) const {
    std::vector<double> out;
    double v = 0.0;
    // DammiPunto returns false at the first k past the newest value, which ends the loop.
    for (int k = 0; page_->Grafico()->DammiPunto(penna, k, &v); ++k) out.push_back(v);
    return out;
  }
  // Samples every 50 ms (the default time scale) from the page's time origin.
  static std::vector<std::pair<double, uint32_t>> Onda(std::vector<double> valori, int da = 1) {
    // da is the slot of the first value: Onda({2.5}, 2) is one sample at kOra + 100, which leaves
    // slot 1 to be filled by the buffer.
    std::vector<std::pair<double, uint32_t>> out;
    for (double v : valori) out.emplace_back(v, kOra + 50u * static_cast<uint32_t>(da++));
    return out;
  }
  // Counts the pixels of exactly this colour, alpha left out. The images are combined by OR, so a
  // pen pixel on a grid dot has another colour and is not counted: green 128 over 192 gives 192.
  int Conta(const COLORREF colore) const {
    const QImage im = page_->Grafico()->Composta();
    int n = 0;
    for (int y = 0; y < im.height(); ++y)
      for (int x = 0; x < im.width(); ++x)
        if ((im.pixel(x, y) & 0xFFFFFF) == (mfc::ToQColor(colore).rgb() & 0xFFFFFF)) ++n;
    return n;
  }

  win32::ManualClock orologio_{kOra};
};

TEST_F(LadrexTest, AFreshSettingsFileGainsEveryKeyAndThreeDigitalInputs) {
  CPaginaTracciaPLC& page = Page();
  const std::string ini = Ini();
  for (const char* chiave :
       {"ScalaTempi=50", "ScalaValori=50", "ScalaSegnale1=0", "ScalaSegnale3=0",
        "NomeSegnale1=Digital_input", "NomeSegnale3=Digital_input", "CheckSegnale2=1",
        "ValoreSegnale1=1", "ValoreSegnale3=1"})
    EXPECT_NE(ini.find(chiave), std::string::npos) << chiave << "\n" << ini;
  // Each signal is registered exactly once, though filling the form has changed its controls
  // before.
  EXPECT_EQ(server_.scelte, (std::vector<std::string>{"SET(3, 1, 2, [Digital_input, 1])",
                                                      "SET(3, 2, 2, [Digital_input, 1])",
                                                      "SET(3, 3, 2, [Digital_input, 1])"}));
  EXPECT_EQ(page.DatiSegnale(2).etichetta->text().toStdString(), "Digital_input[1]");
  CGraficoTraccia& g = *page.Grafico();
  // The default scale of 50 counts tenths, hence 5.0 and -5.0.
  EXPECT_EQ(g.EtichetteValori(), (std::vector<std::string>{"5.0", "-5.0"}));
  EXPECT_EQ(g.RettangoloGrafico().left(), 22);
  // 32.5 s is 650 steps of the default 50 ms.
  EXPECT_EQ(g.EtichetteTempi().front(), "32.5s");
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Start");
  EXPECT_EQ(page.Tasto(3)->ColoreTesto(), RGB(255, 128, 255));
  // Positions count from 0: key 3, which resumes, is disabled while the chart runs, and key 2,
  // which pauses, is enabled.
  EXPECT_FALSE(page.Tasto(2)->isEnabled());
  EXPECT_TRUE(page.Tasto(1)->isEnabled());
}

TEST_F(LadrexTest, StoredSignalsComeBackAndAnUnknownKindIsTheFirst) {
  Impostazioni(
      "NomeSegnale1=Merker\r\nNomeSegnale2=Global\r\nValoreSegnale2=7\r\nCheckSegnale3=0\r\n"
      "ScalaValori=10\r\nScalaSegnale2=40\r\n");
  CPaginaTracciaPLC& page = Page();
  // Merker is not in the list, so signal 1 falls back to the first kind, with the default index 1.
  // Signal 3 is stored unchecked and is not registered at all.
  EXPECT_EQ(server_.scelte, (std::vector<std::string>{"SET(3, 1, 2, [Digital_input, 1])",
                                                      "SET(3, 2, 2, [Global, 7])"}));
  EXPECT_TRUE(page.DatiSegnale(3).etichetta->text().isEmpty());
  EXPECT_FALSE(page.DatiSegnale(3).abilita->isChecked());
  EXPECT_EQ(page.Grafico()->EtichetteValori(), (std::vector<std::string>{"1.0", "-1.0"}));
  // A QRect counts both its edges, so the distance from the lower to the upper limit is one less
  // than its height.
  const int altezza = page.Grafico()->RettangoloGrafico().height() - 1;
  EXPECT_EQ(page.Grafico()->OffsetTraccia(1), altezza / 2.0);
}

// Each tick reads the running, enabled signals; their samples reach their pens resampled and
// the newest value shows in the value static.
TEST_F(LadrexTest, SamplesOfEachSignalReachItsPen) {
  CPaginaTracciaPLC& page = Page();
  server_.ClearCalls();
  // Ticks 50, 100 and 150 ms after the origin fall on slots 1, 2 and 3, so the values pass without
  // fillers.
  server_.Campioni(1, Onda({1.0, 0.0, 1.0}));
  server_.Campioni(2, Onda({2.5}, 2));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("READ"), (std::vector<std::string>{"READ(3, 1)", "READ(3, 2)", "READ(3, 3)"}));
  EXPECT_EQ(Penna(0), (std::vector<double>{1.0, 0.0, 1.0}));
  // The only sample lies on slot 2; slot 1 is filled with the buffer's starting value 0.0.
  EXPECT_EQ(Penna(1), (std::vector<double>{0.0, 2.5}));
  EXPECT_EQ(page.DatiSegnale(2).valore->text().toStdString(), "2.5");
  // Recorder 3 was read too, but its answer held no array.
  EXPECT_TRUE(Penna(2).empty());

  // Ferma1 pauses signal 1 alone; what the server keeps meanwhile comes with Continua1.
  InoltroEventi::OnTasto(page, 4);
  EXPECT_FALSE(page.Tasto(3)->isEnabled());
  EXPECT_TRUE(page.Tasto(4)->isEnabled());
  // Scripted while signal 1 is paused, so it stays queued; the tick below must not fetch it.
  server_.Campioni(1, Onda({5.0}, 4));
  server_.Campioni(2, Onda({3.0}, 3));
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("READ"), (std::vector<std::string>{"READ(3, 2)", "READ(3, 3)"}));
  EXPECT_EQ(Penna(0).size(), 3u);
  // A paused signal goes on showing its last value.
  EXPECT_EQ(page.DatiSegnale(1).valore->text().toStdString(), "1");
  EXPECT_EQ(Penna(1).back(), 3.0);
  InoltroEventi::OnTasto(page, 5);
  ASSERT_TRUE(Tick());
  // The 5.0 was taken on slot 4, right after the last one drawn, so the pause leaves no gap in the
  // pen.
  EXPECT_EQ(Penna(0), (std::vector<double>{1.0, 0.0, 1.0, 5.0}));

  // "Ferma " pauses the whole chart; "Continua" resumes it.
  InoltroEventi::OnTasto(page, 2);
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Chiamate("READ").empty());
  InoltroEventi::OnTasto(page, 3);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("READ").size(), 3u);
  // Hidden, the page reads nothing.
  page.Disattiva();
  server_.ClearCalls();
  // Whether a hidden page ticks is left open; only the absence of reads matters.
  Tick();
  EXPECT_TRUE(Chiamate("READ").empty());
}

TEST_F(LadrexTest, UncheckingHidesThePenAndCheckingHandsTheSignalOverAgain) {
  CPaginaTracciaPLC& page = Page();
  // A flat line, so the pen's colour is sure to show before the box is unchecked.
  server_.Campioni(1, Onda({4.0, 4.0, 4.0}));
  ASSERT_TRUE(Tick());
  EXPECT_GT(Conta(RGB(255, 128, 255)), 0);
  QCheckBox* abilita = page.DatiSegnale(1).abilita;
  // click() acts like the user and emits clicked; setChecked would not reach ImpostaSegnale.
  abilita->click();
  EXPECT_TRUE(page.DatiSegnale(1).etichetta->text().isEmpty());
  EXPECT_TRUE(page.DatiSegnale(1).valore->text().isEmpty());
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("READ").size(), 2u);
  EXPECT_EQ(Conta(RGB(255, 128, 255)), 0) << "the pen hidden";
  EXPECT_NE(Ini().find("CheckSegnale1=0"), std::string::npos);
  // Another kind and index, then checked again.
  page.DatiSegnale(1).tipi->setCurrentIndex(4);
  // With the box unchecked these edits reach neither the server nor the settings file; the click
  // below hands over both at once.
  page.DatiSegnale(1).campoIndice->setText("12");
  server_.ClearCalls();
  abilita->click();
  EXPECT_EQ(Chiamate("SET"), (std::vector<std::string>{"SET(3, 1, 2, [Global, 12])"}));
  // Registering again has emptied the buffer.
  EXPECT_EQ(page.Buffer(1).Conta(), 0);
  EXPECT_EQ(page.DatiSegnale(1).etichetta->text().toStdString(), "Global[12]");
  EXPECT_NE(Ini().find("NomeSegnale1=Global"), std::string::npos);
}

TEST_F(LadrexTest, SlidersApplyAndKeepTheirValues) {
  CPaginaTracciaPLC& page = Page();
  auto* valori = static_cast<QSlider*>(page.DammiDlgItem(CPaginaTracciaPLC::kIdScalaValori));
  auto* tempi = static_cast<QSlider*>(page.DammiDlgItem(CPaginaTracciaPLC::kIdScalaTempi));
  // setValue emits valueChanged whenever the value changes, so it takes the same path as a dragged
  // slider.
  valori->setValue(10);
  EXPECT_EQ(page.Grafico()->EtichetteValori(), (std::vector<std::string>{"1.0", "-1.0"}));
  tempi->setValue(100);
  // Twice the time step of the default 50 ms, hence twice the 32.5 s.
  EXPECT_EQ(page.Grafico()->EtichetteTempi().front(), "65s");
  page.DatiSegnale(3).offset->setValue(0);
  const int altezza = page.Grafico()->RettangoloGrafico().height() - 1;
  EXPECT_EQ(page.Grafico()->OffsetTraccia(2), -altezza / 2.0);
  const std::string ini = Ini();
  for (const char* chiave : {"ScalaValori=10", "ScalaTempi=100", "ScalaSegnale3=0"})
    EXPECT_NE(ini.find(chiave), std::string::npos) << chiave;
  // The buffers slot at 100 ms now: two samples 100 ms apart are one slot apart.
  server_.ClearCalls();
  // At 100 ms these are slots 1 and 2. At the former 50 ms they would be slots 2 and 4, and the
  // pen would hold 0, 1, 1, 2.
  server_.Campioni(2, {{1.0, kOra + 100}, {2.0, kOra + 200}});
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Penna(1), (std::vector<double>{1.0, 2.0}));
}

TEST_F(LadrexTest, KeyOneStartsAndStopsTheServersSampling) {
  CPaginaTracciaPLC& page = Page();
  Premi(1);
  ASSERT_EQ(Chiamate("ExecSubSystemProcess").size(), 1u);
  // Finding the text at position 0 checks just the start of the call; the remaining arguments are
  // left open.
  EXPECT_EQ(
      Chiamate("ExecSubSystemProcess")[0].rfind("ExecSubSystemProcess(3, \"\", \"\", \"0\"", 0),
      0u);
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Stop");
  EXPECT_TRUE(page.Registrazione());
  Premi(1);
  EXPECT_EQ(Chiamate("KillSubSystemProcess"),
            std::vector<std::string>{"KillSubSystemProcess(3, \"\", \"\")"});
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Start");
  // Keys 10 to 12 have no action on this page, so the log still holds only the start and the stop.
  for (int k = 10; k <= 12; ++k) Premi(k);
  EXPECT_EQ(server_.Calls().size(), 2u);
}

// An answer of texts, an odd double, more than 1024 pairs: the pen takes what is a sample.
TEST_F(LadrexTest, AnswersOfAnotherShapeAreLeftOrCut) {
  CPaginaTracciaPLC& page = Page();
  // An array, but of texts and not of doubles.
  server_.risposte[1].push_back(com::Variant::Array(com::SafeArray::FromTexts({com::Bstr("x")})));
  // A double, but not in an array.
  server_.risposte[2].push_back(com::Variant::Double(3.0));
  // Three doubles make one whole pair; the last has no tick and is dropped.
  server_.risposte[3].push_back(
      com::Variant::Array(com::SafeArray::FromDoubles({1.0, kOra + 50.0, 2.0})));
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Penna(0).empty());
  EXPECT_TRUE(Penna(1).empty());
  EXPECT_EQ(Penna(2), std::vector<double>{1.0});
  std::vector<std::pair<double, uint32_t>> molti;
  // The values number the samples from 1, so the last value in the pen tells how many pairs were
  // taken.
  for (int i = 1; i <= 1100; ++i)
    molti.emplace_back(i, kOra + 50u + 50u * static_cast<uint32_t>(i));
  server_.Campioni(1, molti);
  ASSERT_TRUE(Tick());
  // 1024 taken; the ring of the pen keeps its width's worth, the newest being the 1024th.
  const std::vector<double> penna = Penna(0);
  ASSERT_FALSE(penna.empty());
  EXPECT_EQ(penna.back(), 1024.0);
  EXPECT_EQ(page.DatiSegnale(1).valore->text().toStdString(), "1024");
}

// The page as the operator sees it with a square wave on signal 1, grabbed to
// screens/ladrex.png: the pen at both levels, the middle grid line green.
TEST_F(LadrexTest, ASquareWaveOnTheChart) {
  Impostazioni("ScalaSegnale1=20\r\n");  // no offset
  CPaginaTracciaPLC& page = Page();
  std::vector<double> onda;
  // 50 samples high, then 50 low, in turn: columns 1 to 50 of the plot are high, 51 to 100 low.
  for (int i = 0; i < 400; ++i) onda.push_back((i / 50) % 2 == 0 ? 4.0 : -4.0);
  server_.Campioni(1, Onda(onda));
  ASSERT_TRUE(Tick());
  // QImage and QPixmap do not create folders when saving, so the folder is made first.
  QDir().mkpath(LADREX_SCREENS);
  page.grab().save(QString(LADREX_SCREENS) + "/ladrex.png");
  const QImage im = page.Grafico()->Composta();
  const QRect r = page.Grafico()->RettangoloGrafico();
  // Pixels per unit over the default range of 10, from -5 to 5.
  const double fattore = (r.height() - 1) / 10.0;
  // Rows count down from the top, so the height above the lower limit is taken off the bottom
  // edge: 4.0 lies at nine tenths of the plot, -4.0 at one tenth.
  const int alto = r.bottom() - static_cast<int>((4.0 + 5.0) * fattore);
  const int basso = r.bottom() - static_cast<int>((-4.0 + 5.0) * fattore);
  const auto colore = [&](int x, int y) { return im.pixel(x, y) & 0xFFFFFF; };
  const QRgb penna = QColor(255, 128, 255).rgb() & 0xFFFFFF;
  EXPECT_EQ(colore(r.left() + 10, alto), penna);
  // Column 61 lies in the second run of 50, where the wave is low.
  EXPECT_EQ(colore(r.left() + 61, basso), penna);
  EXPECT_NE(colore(r.left() + 10, basso), penna);
  // The middle line: the fifth dotted one, every fourth pixel, green (on the background's
  // blue, the two images being combined by OR).
  const int passo = (r.height() - 1) / 8 + 1;
  EXPECT_EQ(colore(r.left() + 4 * 3, r.top() + 4 * passo), QColor(0, 255, 64).rgb() & 0xFFFFFF);
  // An ordinary grid line keeps its own colour, since its blue of 255 already covers the
  // background's 64.
  EXPECT_EQ(colore(r.left() + 4 * 3, r.top() + 3 * passo), QColor(192, 192, 255).rgb() & 0xFFFFFF);
  // Two pixels past a dot there is only the background.
  EXPECT_EQ(colore(r.left() + 4 * 3 + 2, r.top() + 3 * passo), QColor(0, 0, 64).rgb() & 0xFFFFFF);
}

TEST_F(LadrexTest, StationLoadsThePlugIn) {
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Ladrex.dll", LADREX_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  // Position 8 is key 9, the one that resumes signal 3.
  EXPECT_EQ(plugin.pagina->Tasto(8)->Didascalia().Str(), "Continua3");
  // The loaded page belongs to the caller; it is deleted while frame_ still exists.
  delete plugin.pagina;
}

// The chart alone, 400 x 200: its pens, rings, limits and offsets.
class GraficoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.resize(500, 300);
    g_.Create(QRect(0, 0, 400, 200), &parent_, 7);
    // Without its pens the chart would make the later checks meaningless, so a refusal ends the
    // test here.
    ASSERT_TRUE(g_.ImpostaNumeroTracce(3));
    g_.ImpostaScala(-5.0, 5.0, 1);
    // Colours count pens from 1: this is pen 0, the one Righe looks for.
    g_.ImpostaColoreTraccia(1, RGB(255, 0, 0));
  }
  // The rows where pen 0's red shows in column x of the curves' image.
  std::vector<int> Righe(int x) {
    // Searches the image of the curves alone, so grid and background cannot be taken for the pen.
    std::vector<int> out;
    const QImage& im = g_.ImmagineTracce();
    for (int y = 0; y < im.height(); ++y)
      if ((im.pixel(x, y) & 0xFFFFFF) == 0xFF0000) out.push_back(y);
    return out;
  }
  // Declared before the chart and so destroyed after it: a Qt parent deletes the children it still
  // has, and g_ is not on the heap.
  QWidget parent_;
  CGraficoTraccia g_;
};

TEST_F(GraficoTest, PensAndTheirLimits) {
  EXPECT_FALSE(g_.ImpostaNumeroTracce(5));
  EXPECT_FALSE(g_.ImpostaNumeroTracce(0));
  EXPECT_EQ(g_.NumeroTracce(), 3);
  // Only three pens are set, so number 4 is ignored and the fourth colour stays white.
  g_.ImpostaColoreTraccia(4, RGB(1, 2, 3));
  EXPECT_EQ(g_.ColoreTraccia(3), RGB(255, 255, 255));
  EXPECT_EQ(g_.RettangoloGrafico().left(), 22);
  EXPECT_EQ(g_.CapacitaTraccia(0), 370);
  // Longer limit labels need more room, so the plot's left edge moves right.
  g_.ImpostaScala(-100.0, 2500.0, 2);
  EXPECT_EQ(g_.RettangoloGrafico().left(), 6 * 3 + 12 + 16);
  EXPECT_EQ(g_.EtichetteValori(), (std::vector<std::string>{"2500.00", "-100.00"}));
  g_.ImpostaScalaTempi(100);
  EXPECT_EQ(g_.EtichetteTempi().front(), "65s");
  EXPECT_EQ(g_.EtichetteTempi().back(), "0s");
  // Fourteen labels bound 13 intervals, of 5 s each over 65 s.
  EXPECT_EQ(g_.EtichetteTempi().size(), 14u);
}

TEST_F(GraficoTest, ValuesPastTheLimitsSitOnTheEdgesAndOffsetsShift) {
  const QRect r = g_.RettangoloGrafico();
  const int altezza = r.height() - 1;
  // The row of 0.0, which lies 5 above the lower limit in a range of 10, so halfway up. The cast
  // cuts the fraction before the subtraction, as the chart's rows need to match to the pixel.
  const int zero = r.bottom() - static_cast<int>(5.0 * altezza / 10.0);
  // An empty ring: its start point only.
  g_.DisegnaTracce(1);
  EXPECT_EQ(Righe(r.left() + 1), std::vector<int>{zero});
  EXPECT_TRUE(Righe(r.left() + 2).empty());
  // Each value comes twice: where the value changes the step line also draws its vertical stroke,
  // so only the second column of a pair has a single row.
  for (double v : {20.0, 20.0, -20.0, -20.0, 0.0, 0.0}) g_.AggiungiPunto(0, v);
  g_.DisegnaTracce(1);
  EXPECT_EQ(Righe(r.left() + 2), std::vector<int>{r.top()});
  EXPECT_EQ(Righe(r.left() + 4), std::vector<int>{r.bottom()});
  EXPECT_EQ(Righe(r.left() + 6), std::vector<int>{zero});
  // Position 20 is the middle and gives no shift; 0 and 40 give half the height down and up.
  for (const auto& [posizione, spostamento] :
       std::vector<std::pair<int, double>>{{20, 0.0}, {0, -altezza / 2.0}, {40, altezza / 2.0}}) {
    g_.ImpostaOffsetTraccia(0, posizione);
    EXPECT_EQ(g_.OffsetTraccia(0), spostamento) << posizione;
  }
  // Halfway between 20 and 40, so a quarter of the height up. The offset does not redraw, hence
  // the call that follows.
  g_.ImpostaOffsetTraccia(0, 30);
  g_.DisegnaTracce(1);
  EXPECT_EQ(Righe(r.left() + 6),
            std::vector<int>{r.bottom() - static_cast<int>(5.0 * altezza / 10.0 + altezza / 4.0)});
  // Pen 0 not in the mask: not drawn.
  g_.DisegnaTracce(2);
  EXPECT_TRUE(Righe(r.left() + 6).empty());
}

TEST_F(GraficoTest, AFullRingDropsItsOldestValue) {
  const int n = g_.CapacitaTraccia(1);
  // Values 0 to n + 4 go into n places, so 0 to 4 are lost and 5 becomes the oldest.
  for (int i = 0; i < n + 5; ++i) g_.AggiungiPunto(1, i);
  double v = -1.0;
  ASSERT_TRUE(g_.DammiPunto(1, 0, &v));
  EXPECT_EQ(v, 5.0);
  ASSERT_TRUE(g_.DammiPunto(1, n - 1, &v));
  EXPECT_EQ(v, n + 4.0);
  EXPECT_FALSE(g_.DammiPunto(1, n, &v));
  // A failed read overwrites the n + 4 left from the call before with 0.0.
  EXPECT_EQ(v, 0.0);
}

}  // namespace
