// The oscilloscope page on the FakeServer: the capture's calls and its bounded read-out, the
// axis taken from the server's table only, the set-up dialog and its settings, the charts on
// the page (grabbed) and the printed page.
#include "pages/Diagram/pagina_diagramma.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QProcess>
#include <QRadioButton>
#include <QStandardPaths>
#include <cmath>
#include <fstream>

#include "chart/draw.h"
#include "hmibase/tasto.h"
#include "pages/Diagram/dlg_definizione_grafici.h"
#include "pages/common/tests/pagina_plotter_fixture.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/print_dialog.h"

namespace {

using plotter::testing::PaginaPlotterTest;

// Every test here starts with an axis table of X and Y, and drives the page through key presses
// and hand-made timer ticks, so nothing waits on real time.
class DiagramTest : public PaginaPlotterTest<CPaginaDiagramma> {
 protected:
  void SetUp() override {
    PaginaPlotterTest::SetUp();
    Assi({"X", "Y"});
  }
  // The seams are set through free functions and outlive the fixture, while some of the lambdas
  // put there hold references to a test's locals. Emptying them keeps a later test from calling
  // into a dead stack frame.
  void TearDown() override {
    mfc::SetMessageBoxSeam({});
    mfc::SetPrintDialogSeam({});
    PaginaPlotterTest::TearDown();
  }
  CPaginaDiagramma& Page() { return PaginaPlotterTest::Page("Diagram.dll"); }
  // Samples answered call after call: count values of a ramp each time.
  void Buffer(int valoriPerChiamata, int chiamate = -1) {
    // The count sits behind a shared pointer because the callback captures by copy: each copy then
    // advances the same counter, which a captured int could not do in a lambda that is not
    // mutable.
    auto fatte = std::make_shared<int>(0);
    server_.SetAxesBuffer([=](com::VARIANT* v, int* n) {
      // Once the allowed answers are used up, the call still succeeds but writes neither output;
      // the tests use that as the end of the data. A negative limit never runs out.
      if (chiamate >= 0 && *fatte >= chiamate) return com::S_OK;
      std::vector<double> valori(static_cast<size_t>(valoriPerChiamata));
      // The thousands tell the call and the rest the place in it: Buffer(3, 2) answers 0, 1, 2 and
      // then 1000, 1001, 1002.
      for (int i = 0; i < valoriPerChiamata; ++i)
        valori[static_cast<size_t>(i)] = *fatte * 1000 + i;
      ++*fatte;
      *v = com::Variant::Array(com::SafeArray::FromDoubles(valori));
      *n = valoriPerChiamata;
      return com::S_OK;
    });
  }
  // Buttons are indexed from 0 but Premi counts keys from 1, so Tasto(3) is the button of Premi(4)
  // and Tasto(6) that of Premi(7).
  bool Tasto(int indice) const { return page_->Tasto(indice)->isEnabled(); }
  // A capture armed, triggered at the first tick, read out after the ticks the limit asks.
  void Cattura(int ticks) {
    // The register is raised before key 4, so the very first tick already finds the trigger and
    // the tick counts of the tests start from there.
    server_.SetAxisRegister("X", 50, 1.0);
    Premi(4);
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(Tick()) << i;
  }
  std::string Trace(const std::string& nome, const std::string& testo) {
    // Binary mode writes the CR LF of the text unchanged, and the temporary stream is closed at
    // the end of its statement, so the file is complete before its path is returned.
    const std::string path = folder_.File(nome);
    std::ofstream(path, std::ios::binary) << testo;
    return path;
  }
};

TEST_F(DiagramTest, ACaptureArmsTriggersAndReadsOut) {
  // Trigger 0 sends the 51 instruction alone. The others add a 52 instruction: 1 and 3 carry a
  // number before the axis and threshold, while 5 names just the axis.
  struct Caso {
    const char *trigger, *soglia, *minore;
    std::vector<std::string> comandi;
  } casi[] = {
      {"0", "0", "0", {"CommandMotionAxes(-1, \"CAP\", \"51:X,-1\", 0, -1)"}},
      {"1",
       "2.5",
       "1",
       {"CommandMotionAxes(-1, \"CAP\", \"51:X,-1\", 0, -1)",
        "CommandMotionAxes(-1, \"CAP\", \"52:X,-1,X,2.5\", 0, -1)"}},
      {"3",
       "-0.125",
       "0",
       {"CommandMotionAxes(-1, \"CAP\", \"51:X,-1\", 0, -1)",
        "CommandMotionAxes(-1, \"CAP\", \"52:X,17,X,-0.125\", 0, -1)"}},
      {"5",
       "0",
       "0",
       {"CommandMotionAxes(-1, \"CAP\", \"51:X,-1\", 0, -1)",
        "CommandMotionAxes(-1, \"CAP\", \"52:X\", 0, -1)"}},
  };
  for (const Caso& c : casi) {
    Imposta("Diagramma", "FlagTrigger", c.trigger);
    // One threshold goes under both keys, so the loop need not know which of them the trigger of a
    // case reads.
    Imposta("Diagramma", "TriggerPosReale", c.soglia);
    Imposta("Diagramma", "TriggerPosComando", c.soglia);
    Imposta("Diagramma", "FlagMagMinPosReale", c.minore);
    CPaginaDiagramma& page = Page();
    EXPECT_FALSE(Tasto(6)) << "ResetAc. only while a capture is pending";
    Premi(4);
    // The whole call list is compared, so the order counts too: the CAP instructions have to go
    // out before StartAxisBuffer, and an extra call fails the case.
    std::vector<std::string> attese = c.comandi;
    attese.push_back("StartAxisBuffer(1, \"X\", 0, 3, 1, 0, 6, 0)");
    EXPECT_EQ(server_.Calls(), attese) << c.trigger;
    EXPECT_EQ(page.Stato(), 1);
    EXPECT_FALSE(Tasto(3));
    EXPECT_TRUE(Tasto(6));
    EXPECT_EQ(page.m_timer.Period(CPaginaDiagramma::kTimer), 100);
  }
  // Kind 50 polled until it is above 0.
  CPaginaDiagramma& page = Page();
  Premi(4);
  // With the arming calls dropped, the list holds just what one tick sends. Register 50 has not
  // been raised yet, so the page has to stay in state 1 and poll again.
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(server_.Calls(), std::vector<std::string>{"ReadAxisRegister(1, \"X\", 0, 50)"});
  EXPECT_EQ(page.Stato(), 1);
  server_.SetAxisRegister("X", 50, 1.0);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(page.Stato(), 2);
}

TEST_F(DiagramTest, TheReadOutWaitsForItsTicksAndIsBounded) {
  // A tick stands for 100 ms: 2000 ms is the trigger's tick and 20 more, hence 21, and 500 ms
  // gives 1 + 5 = 6. The times 0 and 200000 are expected to wait exactly as long as 2000.
  struct Caso {
    const char* tempo;
    int ticks;  // after the trigger's, up to the read-out
  } casi[] = {{"2000", 21}, {"500", 6}, {"0", 21}, {"200000", 21}};
  for (const Caso& c : casi) {
    Imposta("Diagramma", "TempoCampionatura", c.tempo);
    // Three values make one sample (real position, theoretical position, command), so two answers
    // of three values give the 2 samples expected below.
    Buffer(3, 2);
    CPaginaDiagramma& page = Page();
    Cattura(c.ticks);  // the trigger's tick and c.ticks - 1 more
    // After the counted ticks the buffer must still be running; the one tick that follows stops
    // it, reads it out and ends the timer.
    EXPECT_TRUE(Chiamate("StopAxisBuffer").empty()) << c.tempo;
    ASSERT_TRUE(Tick());
    EXPECT_EQ(Chiamate("StopAxisBuffer").size(), 1u) << c.tempo;
    EXPECT_EQ(page.Campioni().n, 2u) << c.tempo;
    EXPECT_FALSE(page.m_timer.IsRunning(CPaginaDiagramma::kTimer));
    EXPECT_TRUE(Tasto(3));
    EXPECT_FALSE(Tasto(6));
  }

  // Whole samples per answer; an incomplete tail dropped.
  Imposta("Diagramma", "TempoCampionatura", "100");
  Buffer(1998, 1);
  CPaginaDiagramma& page = Page();
  // 100 ms is the trigger's tick plus one, so the third tick is the one that reads out.
  Cattura(3);
  EXPECT_EQ(page.Campioni().n, 666u);
  // The 1998 values are split in threes into 666 samples. The command is the third value of each,
  // so the last one is value 665 * 3 + 2 = 1997 of the ramp.
  EXPECT_EQ(page.Campioni().c[665], 1997);
  EXPECT_EQ(page.Mostrati(), 666u);

  // A server that keeps answering: 10 000 samples.
  Buffer(3 * 7);
  CPaginaDiagramma& molti = Page();
  Cattura(3);
  EXPECT_EQ(molti.Campioni().n, 10000u);
  // Each answer brings 7 samples: 1428 calls give 9996, and call 1429 is needed for the last 4,
  // its other 3 being left out.
  EXPECT_EQ(Chiamate("ReadAxesBuffer").size(), 1429u);

  // One answering non-arrays with a count: stopped after 10 000 calls, not hung.
  server_.SetAxesBuffer([](com::VARIANT* v, int* n) {
    *v = com::Variant::Double(1.0);
    *n = 3;
    return com::S_OK;
  });
  CPaginaDiagramma& strano = Page();
  Cattura(3);
  // Nothing is stored from such answers, so the limit on samples can never end the loop; the
  // separate limit on calls has to.
  EXPECT_EQ(strano.Campioni().n, 0u);
  EXPECT_EQ(Chiamate("ReadAxesBuffer").size(), 10000u);
}

TEST_F(DiagramTest, KeySevenStopsAndKeepsTheSamplesKeyFourAsksFirst) {
  Imposta("Diagramma", "TempoCampionatura", "100");
  Imposta("Diagramma", "GrafPosizioneReale", "1");
  Buffer(30, 1);
  CPaginaDiagramma& page = Page();
  Cattura(3);
  ASSERT_EQ(page.Campioni().n, 10u);
  std::vector<std::string> domande;
  // The seam holds this variable by reference, so the same seam answers No to the first question
  // and Yes to the second.
  int risposta = mfc::IDNO;
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& testo, const CString& titolo, unsigned) {
    domande.push_back(titolo.Str() + ": " + testo.Str());
    return risposta;
  });
  server_.ClearCalls();
  Premi(4);
  EXPECT_EQ(domande, std::vector<std::string>{
                         "Acquisizione nuovi dati: I dati precedenti saranno cancellati"});
  // A refusal must come before any call reaches the server, and the page stays in state 2, where
  // the finished read-out left it.
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_EQ(page.Stato(), 2);
  EXPECT_TRUE(Tasto(3));
  risposta = mfc::IDYES;
  // Cattura left register 50 at 1. Back at 0, it keeps the new capture pending until key 7 is
  // pressed.
  server_.SetAxisRegister("X", 50, 0.0);
  Premi(4);
  EXPECT_EQ(page.Stato(), 1);
  server_.ClearCalls();
  Premi(7);
  EXPECT_EQ(page.Stato(), 0);
  EXPECT_EQ(Chiamate("StopAxisBuffer").size(), 1u);
  EXPECT_FALSE(page.m_timer.IsRunning(CPaginaDiagramma::kTimer));
  // The 10 samples belong to the earlier capture: neither the Yes to the question nor the stop
  // empties them, since only a read-out brings new ones.
  EXPECT_EQ(page.Campioni().n, 10u) << "kept";
  EXPECT_TRUE(Tasto(3));
  // The line is taken off the chart by hand, so finding it there after key 5 proves that the key
  // draws again from the kept samples. The cast is needed because Linea gives a const reference.
  page.Grafico().DeleteLine(const_cast<diagrex::CPointsLine*>(&page.Linea(0)));
  Premi(5);
  EXPECT_TRUE(page.Grafico().HasLine(&page.Linea(0)));
}

// The axis name goes into the capture's instruction: only a name of the server's table.
TEST_F(DiagramTest, TheAxisIsOneOfTheServersTable) {
  // The first name holds a valid axis followed by more text, the second is not in the table and
  // the third is empty. All three must become X in the page, in the file and in the instruction
  // sent.
  for (const char* nome : {"X,1/Y", "Q", ""}) {
    Imposta("Diagramma", "Asse", nome);
    CPaginaDiagramma& page = Page();
    EXPECT_EQ(page.Impostazioni().asse, "X") << nome;
    EXPECT_EQ(Chiave("Diagramma", "Asse"), "X") << nome;
    Premi(4);
    EXPECT_EQ(server_.Calls()[0], "CommandMotionAxes(-1, \"CAP\", \"51:X,-1\", 0, -1)");
  }
  // Y is in the table, so it is kept; this shows that X is a fallback and not a fixed choice.
  Imposta("Diagramma", "Asse", "Y");
  EXPECT_EQ(Page().Impostazioni().asse, "Y");
}

TEST_F(DiagramTest, AFreshFileGetsItsKeysAndTheDialogEditsACopy) {
  CPaginaDiagramma& page = Page();
  const std::string testo = TestoFile();
  // Each key line has one equals sign, so counting them counts the keys written.
  EXPECT_EQ(std::count(testo.begin(), testo.end(), '='), 23) << testo;
  EXPECT_EQ(Chiave("Diagramma", "Asse"), "X");
  EXPECT_EQ(Chiave("Diagramma", "FrequenzaA"), "2000");
  EXPECT_EQ(Chiave("Diagramma", "TriggerPosComando"), "0.0");
  EXPECT_NEAR(page.TempoCampione(), 1e-6, 1e-18) << "no Campionatura: 1 microsecond";

  // Cancel still writes the file, with the page's values.
  Imposta("Diagramma", "MediaAR", "77");
  // The 77 was put in the file after the page had loaded, so the page still holds 1. Cancel writes
  // that 1 over it, while the 1e3 typed in the dialog is thrown away and the time stays 2000.
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    d.Item<QLineEdit>(CDefinizioneGrafici::kIdCampionatura)->setText("1e3");
    d.OnCancel();
  });
  Premi(3);
  EXPECT_EQ(Chiave("Diagramma", "MediaAR"), "1");
  EXPECT_EQ(Chiave("Diagramma", "TempoCampionatura"), "2000");

  // OK: atoi and atof as they read, the radios and the combo.
  std::vector<bool> triggerScelti;
  std::vector<QRgb> campioni;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    // Beside each trace's box its colour: the error's red, the command's magenta.
    for (QLabel* l : d.findChildren<QLabel*>())
      if (!l->pixmap().isNull()) campioni.push_back(l->pixmap().toImage().pixel(10, 5) & 0xFFFFFF);
    // The ids are listed in the order of the trigger flag from 0 to 3, which is why 5013, third in
    // the list, is saved as 2 further down.
    for (int id : {5020, 5012, 5013, 5014})
      triggerScelti.push_back(d.Item<QRadioButton>(id)->isChecked());
    // The same text gives two numbers: the sampling time is read as an integer and stops at the e,
    // giving 1, while the threshold is read as a real and gives 1000.
    d.Item<QLineEdit>(CDefinizioneGrafici::kIdCampionatura)->setText("1e3");
    d.Item<QLineEdit>(5015)->setText("1e3");
    d.Item<QCheckBox>(5002)->click();
    d.Item<QCheckBox>(5005)->click();
    d.Item<QRadioButton>(5013)->click();
    d.Item<QRadioButton>(5022)->click();
    d.Item<QRadioButton>(5026)->click();
    auto* combo = d.Item<QComboBox>(CDefinizioneGrafici::kIdCombo);
    combo->setCurrentIndex(combo->findText("Y"));
    static_cast<CDefinizioneGrafici&>(d).CambioCombo();
    d.OnOK();
  });
  Premi(3);
  EXPECT_EQ(triggerScelti, (std::vector<bool>{true, false, false, false}));
  // The mask drops the alpha byte, so the colours compare as 0xRRGGBB. Only the red can reveal
  // swapped channels, as it would then read 0x0000FF; magenta is the same either way round.
  ASSERT_EQ(campioni.size(), 8u);
  EXPECT_EQ(campioni[2], 0xFF0000u) << "the error's red (COLORREF 0x0000FF)";
  EXPECT_EQ(campioni[7], 0xFF00FFu) << "the command's magenta";
  const ImpostazioniDiagramma& imp = page.Impostazioni();
  EXPECT_EQ(imp.tempoCampionatura, 1);
  EXPECT_EQ(imp.trigger[0], 1000.0);
  EXPECT_EQ(Chiave("Diagramma", "TriggerPosReale"), "1000");
  EXPECT_EQ(Chiave("Diagramma", "GrafErrore"), "1");
  EXPECT_EQ(Chiave("Diagramma", "GrafComando"), "1");
  EXPECT_EQ(Chiave("Diagramma", "FlagTrigger"), "2");
  EXPECT_EQ(Chiave("Diagramma", "FlagMagMinPosTeorica"), "1");
  EXPECT_EQ(Chiave("Diagramma", "FlagFFT"), "2");
  EXPECT_EQ(Chiave("Diagramma", "Asse"), "Y");

  // A trigger flag of 5 opens with no trigger radio set.
  Imposta("Diagramma", "FlagTrigger", "5");
  // The page has to be loaded again, because the dialog shows the page's settings and not what the
  // file holds at that moment.
  CPaginaDiagramma& cinque = Page();
  (void)cinque;
  triggerScelti.clear();
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    for (int id : {5020, 5012, 5013, 5014})
      triggerScelti.push_back(d.Item<QRadioButton>(id)->isChecked());
    d.OnCancel();
  });
  Premi(3);
  EXPECT_EQ(triggerScelti, (std::vector<bool>(4, false)));
}

// A ramp and its error from a trace file on the time chart, grabbed to screens/diagram.png:
// the white trace at its mapped pixels; then the frequency chart of a 50 Hz sine with its
// magnitude's peak at 50 Hz.
TEST_F(DiagramTest, TheChartsOfALoadedTrace) {
  Imposta("Diagramma", "GrafPosizioneReale", "1");
  Imposta("Diagramma", "GrafErrore", "1");
  // Campionatura counts microseconds, so 1000 makes a sample last 0.001 s and the 1000 samples
  // cover one second. It must be in the file before the page loads.
  folder_.Write("c/VelomarchStation/Sistema/SISTEMA.TXT", Settings() + "Campionatura=1000\r\n");
  std::string testo = "N PosizioneReale PosizioneTeorica Comando\r\n";
  // The position climbs to 100 while the two positions differ by 0.02 at most, so the error would
  // be a flat line unless it got a scale factor of its own.
  for (int i = 1; i <= 1000; ++i) {
    char riga[128];
    std::snprintf(riga, sizeof riga, "%d\t%f %f 0\r\n", i, 0.1 * i,
                  0.1 * i + 0.02 * std::sin(i * 0.01));
    testo += riga;
  }
  CPaginaDiagramma& page = Page();
  ASSERT_NEAR(page.TempoCampione(), 0.001, 1e-12);
  ASSERT_TRUE(page.CaricaDa(Trace("rampa.txt", testo)));
  ASSERT_EQ(page.Campioni().n, 1000u);
  EXPECT_TRUE(page.Inserita(0));
  EXPECT_TRUE(page.Inserita(2));
  EXPECT_FALSE(page.Inserita(1));
  EXPECT_EQ(page.UltimaFinestra().inizio, 0u);
  EXPECT_EQ(page.UltimaFinestra().fine, 1000u);
  EXPECT_GT(page.UltimaScala().fattori[2], 100.0) << "the error fills the band";
  page.setGeometry(0, 0, 1000, 700);
  page.Attiva();
  page.show();
  QWidget* controllo = page.DammiDlgItem(CPaginaDiagramma::kIdGrafico);
  ASSERT_NE(controllo, nullptr);
  const QImage grab = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(DIAGRAM_SCREENS);
  ASSERT_TRUE(grab.save(DIAGRAM_SCREENS "/diagram.png"));
  const diagrex::CDraw& draw = *page.Grafico().GetDrawElement();
  int bianchi = 0;
  // 16 samples are looked up, from 100 to 850. Each is mapped to a pixel of the chart control and
  // from there to the page, because the picture is of the whole page.
  for (int i = 100; i < 900; i += 50) {
    diagrex::CPoint p;
    draw.FtoP({static_cast<double>(i), page.Campioni().x[static_cast<size_t>(i)]}, p);
    const QPoint at = controllo->mapTo(&page, QPoint(p.x, p.y));
    bool bianco = false;
    for (int d = -1; d <= 1; ++d) bianco |= (grab.pixel(at + QPoint(0, d)) & 0xFFFFFF) == 0xFFFFFF;
    bianchi += bianco;
  }
  // A pixel of tolerance above and below absorbs rounding, and one of the 16 points may be missed,
  // for instance where something is drawn over the trace.
  EXPECT_GE(bianchi, 15);
  EXPECT_NE(draw.CallLabelFunctionX(250, 0).find("250ms"), std::string::npos);

  // A 50 Hz sine of 1000 samples at 1 ms: its peak at point 50, which reads 50 Hz.
  testo = "N\r\n";
  // 1000 samples of 1 ms put the frequency points 1 / (1000 * 0.001 s) = 1 Hz apart. The sine fits
  // exactly 50 periods in them, so its energy falls on point 50 instead of spreading to its
  // neighbours.
  for (int i = 1; i <= 1000; ++i) {
    char riga[128];
    std::snprintf(riga, sizeof riga, "%d\t%f 0 0\r\n", i,
                  std::sin(2 * M_PI * 50 * (i - 1) * 0.001));
    testo += riga;
  }
  // These settings are changed in memory only; the load that follows draws with them without
  // reading the settings file again.
  page.Impostazioni().flagFFT = 2;
  page.Impostazioni().grafici = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(page.CaricaDa(Trace("seno.txt", testo)));
  const diagrex::CPointsLine& linea = page.Linea(0);
  int picco = 0;
  // A real signal's spectrum mirrors itself past the middle, so 1000 samples give 500 points to
  // search.
  for (int k = 0; k < 500; ++k)
    if (linea[k] > linea[picco]) picco = k;
  EXPECT_EQ(picco, 50);
  EXPECT_EQ(draw.CallLabelFunctionX(picco, 0), "50Hz");
  EXPECT_EQ(page.UltimaFinestra().fine, 500u);

  // No trace chosen: the lines come off, the scale stays as the set-up left it.
  page.Impostazioni().grafici = {};
  page.Visualizza();
  for (int t = 0; t < diagramma::kTracce; ++t) EXPECT_FALSE(page.Inserita(t)) << t;
  EXPECT_EQ(page.Grafico().GetBusyLines(), 0);
  // The trace is put back so that the header-only file below has a line to leave in place.
  page.Impostazioni().grafici = {1, 0, 0, 0, 0, 0, 0, 0};
  page.Visualizza();

  // A file of only its header: nothing changes on the chart.
  ASSERT_TRUE(page.CaricaDa(Trace("vuoto.txt", "N PosizioneReale PosizioneTeorica Comando\r\n")));
  // Such a load still succeeds: it empties the samples, but the line already drawn stays on the
  // chart.
  EXPECT_EQ(page.Campioni().n, 0u);
  EXPECT_TRUE(page.Inserita(0));
}

TEST_F(DiagramTest, KeyTwoPrintsALandscapePageHoldingTheChart) {
  if (QStandardPaths::findExecutable("pdfinfo").isEmpty())
    GTEST_SKIP() << "poppler-utils is not installed";
  Imposta("Diagramma", "GrafPosizioneReale", "1");
  CPaginaDiagramma& page = Page();
  std::string testo;
  for (int i = 1; i <= 100; ++i) testo += std::to_string(i) + " " + std::to_string(i) + " 0 0\r\n";
  ASSERT_TRUE(page.CaricaDa(Trace("t.txt", testo)));
  const std::string pdf = folder_.File("stampa.pdf");
  // Starting from Landscape makes the later check for Portrait prove that the seam was really
  // called.
  QPageLayout::Orientation prima = QPageLayout::Landscape;
  // The seam stands in for the user's dialog: it sends the output to a PDF file and returns true,
  // as if OK had been pressed. The orientation is noted first, before the page is laid out.
  mfc::SetPrintDialogSeam([&](QWidget*, QPrinter& printer) {
    prima = printer.pageLayout().orientation();
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    printer.setResolution(96);
    printer.setFullPage(true);
    return true;
  });
  Premi(2);
  EXPECT_EQ(prima, QPageLayout::Portrait) << "the printer's own default, untouched";
  QProcess info;
  info.start("pdfinfo", {QString::fromStdString(pdf)});
  ASSERT_TRUE(info.waitForFinished(60000));
  const QString out = QString::fromLocal8Bit(info.readAllStandardOutput());
  EXPECT_TRUE(out.contains(QRegularExpression("Pages:\\s+1\\n"))) << out.toStdString();
  const QRegularExpressionMatch m =
      QRegularExpression("Page size:\\s+([\\d.]+) x ([\\d.]+)").match(out);
  ASSERT_TRUE(m.hasMatch()) << out.toStdString();
  // The width above the height shows that the page itself turns the sheet, since the printer came
  // in as portrait.
  EXPECT_GT(m.captured(1).toDouble(), m.captured(2).toDouble()) << "landscape";
  // The chart on it: poppler's picture of the page holds its grid, axes and trace.
  if (QStandardPaths::findExecutable("pdftoppm").isEmpty()) return;
  QProcess ppm;
  ppm.start("pdftoppm", {"-png", "-r", "30", "-singlefile", QString::fromStdString(pdf),
                         QString::fromStdString(folder_.File("stampa"))});
  ASSERT_TRUE(ppm.waitForFinished(60000));
  const QImage picture(QString::fromStdString(folder_.File("stampa.png")));
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), picture.height());
  // Each comparison adds 0 or 1. The limit is a light grey because thin lines are blended with the
  // paper at 30 dots per inch and seldom come out black.
  int segnati = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) segnati += qGray(picture.pixel(x, y)) < 200;
  EXPECT_GT(segnati, 500) << "the chart's lines";
}

}  // namespace
