// The vision page and its image window on the FakePixora: the start-up calls, the keys and
// their modes, the cameras, the live timer, the region of interest, the views' arguments,
// the cross, averaging and the release.
#include "pages/BLOB/pagina_visione.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hmibase/tests/page_support.h"
#include "pages/BLOB/tests/blob_fixture.h"

namespace visione::testing {
namespace {

using PaginaTest = BlobTest;

std::string Host(const std::string& folder, const char* file) { return folder + "/" + file; }

TEST_F(PaginaTest, TheStartOpensTheGrabberFourSlotsAndTheFirstTestPicture) {
  // The order matters: the grabber is opened and its globals are read first, because the four
  // OpenCPixora calls already carry the picture size, 768 x 575. With no camera configured, the
  // picture source is a test bitmap loaded into slot 0.
  CPaginaVisione& page = Page();
  const std::string test1 = "LoadBmpImage(\"" + Host(Utente(), "TEST1.BMP") + "\", 0)";
  // The colours are logged as COLORREF numbers with red in the lowest byte: (255,0,128) is 255 +
  // 128 * 65536 = 8388863, and (0,128,0) is 128 * 256 = 32768.
  const std::vector<std::string> attese = {
      "OpenFrameGrabber(0, 0, 0, &, &)", "GetGlobals(H, 0, &, &, &, &, &, &)",
      "OpenCPixora(768, 575, &, 0, null)", "OpenCPixora(768, 575, &, 1, null)",
      "OpenCPixora(768, 575, &, 2, null)", "OpenCPixora(768, 575, &, 3, null)",
      // (128,0,0), (255,0,128), (0,128,0), display slot 0, (255,0,0), (255,0,0)
      "SetWindowParameters(H, 0, 0, 128, 8388863, 32768, 0, 255, 255)",
      test1,  // the window's own start without cameras
      test1,  // the page's choice of the picture source
  };
  EXPECT_EQ(fake_.Chiamate(), attese);
  EXPECT_EQ(page.Stato().chiave, 12);
  EXPECT_TRUE(page.m_timer.IsRunning(CPaginaVisione::kTimerLive));
  EXPECT_EQ(page.m_timer.Period(CPaginaVisione::kTimerLive), 40);
  EXPECT_EQ(page.FinestraImmagine()->width(), CPaginaVisione::kLarghezzaFinestra);
  // A grabber that does not open leaves the page on its test pictures.
  page_.reset();
  VisionIni("[ParametriVisione]\r\nNumeroTelecamere=2\r\n");
  fake_.grabberApre = false;
  // Forgets the first start and its release, so that the four OpenCPixora calls counted below
  // belong to the second start alone.
  fake_.Dimentica();
  // The file asks for two cameras, but the count in use drops to 0 when the grabber does not open.
  // All four slots are opened all the same.
  EXPECT_EQ(Page().Stato().NumeroTelecamere, 0);
  EXPECT_EQ(fake_.Chiamate("OpenCPixora").size(), 4u);
  EXPECT_EQ(fake_.Chiamate("OpenCPixora")[0], "OpenCPixora(768, 575, &, 0, null)")
      << "the grabber's picture size, though it did not open";
}

TEST_F(PaginaTest, KeysSetTheModesAndRunTheirViews) {
  struct Caso {
    int tasto;
    short live, modifica;
    const char* vista;  // the operation the view runs, or null
  };
  // Each case gives a key, the live and edit flags expected after it, and the view it runs. Key 5
  // comes first every time, so key 2 must both switch live on and leave edit mode, while the view
  // keys must leave edit mode with live still off.
  for (const Caso& c :
       {Caso{1, 0, 0, "FFT2("}, Caso{3, 0, 0, "GetAllBlobs("},
        Caso{4, 0, 0, "GetAllIntersectedShapes("}, Caso{7, 0, 0, "PMFind("}, Caso{5, 0, 1, nullptr},
        Caso{6, 0, 1, nullptr}, Caso{8, 0, 1, nullptr}, Caso{2, 1, 0, nullptr}}) {
    SCOPED_TRACE(c.tasto);
    CPaginaVisione& page = Page();
    InoltroEventi::OnTasto(page, 5);  // start from edit mode, live off
    fake_.Dimentica();
    InoltroEventi::OnTasto(page, c.tasto);
    EXPECT_EQ(page.Stato().flagLive, c.live);
    EXPECT_EQ(page.FlagEditRegione(), c.modifica);
    if (c.vista) {
      // A view key runs its operation once and then puts slot 0 on the window once. A second blit
      // would mean that the view was refreshed twice.
      EXPECT_EQ(fake_.Chiamate(c.vista).size(), 1u);
      EXPECT_EQ(fake_.Chiamate("PutImageOnWindow(DC, 0, 0, 0)").size(), 1u);
    } else if (c.modifica) {
      // The parameter dialog (cancelled) reads its settings; no view runs.
      EXPECT_TRUE(fake_.Chiamate("PutImageOnWindow").empty());
    } else {
      EXPECT_TRUE(fake_.Chiamate().empty()) << fake_.Chiamate()[0];
    }
  }
  CPaginaVisione& page = Page();
  fake_.Dimentica();
  // Key numbers without a function must change nothing: live stays on and the library is not
  // called.
  for (int tasto : {0, 13, -1}) InoltroEventi::OnTasto(page, tasto);
  EXPECT_EQ(page.Stato().flagLive, 1);
  EXPECT_TRUE(fake_.Chiamate().empty());
}

TEST_F(PaginaTest, ACameraKeyBeyondTheGrabbersCamerasLoadsItsTestPicture) {
  for (int telecamere : {2, 3, 4}) {
    SCOPED_TRACE(telecamere);
    VisionIni("[ParametriVisione]\r\nNumeroTelecamere=" + std::to_string(telecamere) + "\r\n");
    CPaginaVisione& page = Page();
    // The blob view switches live off, so the flag of 1 expected below can only come from the
    // camera key.
    InoltroEventi::OnTasto(page, 3);
    fake_.Dimentica();
    InoltroEventi::OnTasto(page, 11);  // "Camera 3"
    EXPECT_EQ(page.Stato().TelecameraAttiva, 2);
    EXPECT_EQ(page.Stato().flagLive, 1);
    // Three numberings meet here: key 11 selects camera index 2, which is also the slot, while the
    // picture's name and SetPhysicalCamera count from 1. With two cameras, index 2 has no input
    // and TEST3.BMP is loaded into slot 2; with three or four, the grabber is switched to camera
    // 3.
    const std::vector<std::string> attese =
        telecamere < 3
            ? std::vector<std::string>{"LoadBmpImage(\"" + Host(Utente(), "TEST3.BMP") + "\", 2)"}
            : std::vector<std::string>{"SetPhysicalCamera(3)"};
    EXPECT_EQ(fake_.Chiamate(), attese);
  }
}

TEST_F(PaginaTest, AHiddenPageRefreshesNothingAndTheFirstTickAfterShowingDoes) {
  // The page starts hidden with its timer already running. Until Attiva is called, a tick must do
  // no library work.
  CPaginaVisione& page = Page();
  fake_.Dimentica();
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  EXPECT_TRUE(fake_.Chiamate().empty());
  page.Attiva();
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  EXPECT_EQ(fake_.Chiamate("PutImageOnWindow(DC, 0, 0, 0)").size(), 1u);
  EXPECT_TRUE(page.m_timer.IsRunning(CPaginaVisione::kTimerLive)) << "started again after";
  // Live off: the tick refreshes nothing and keeps the timer.
  InoltroEventi::OnTasto(page, 3);
  fake_.Dimentica();
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  EXPECT_TRUE(fake_.Chiamate().empty());
  EXPECT_TRUE(page.m_timer.IsRunning(CPaginaVisione::kTimerLive));
}

// On the window timers that run by themselves: the shown page refreshes tick after tick, each
// period starting after the refresh.
TEST_F(PaginaTest, TheLiveTimerRefreshesAgainAndAgainOnItsOwn) {
  // Has to come before the page is made, because the page starts its live timer while it is
  // starting up.
  mfc::SetTimerTestMode(false);
  CPaginaVisione& page = Page();
  page.Attiva();
  fake_.Dimentica();
  // The timer can only fire while events are processed, so the condition pumps the Qt loop itself.
  // Three refreshes are asked for because a single one would not show that the timer starts again
  // after its own tick.
  EXPECT_TRUE(tavix::testing::Eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return fake_.Chiamate("PutImageOnWindow").size() >= 3;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(page.m_timer.IsRunning(CPaginaVisione::kTimerLive));
  page_.reset();
}

TEST_F(PaginaTest, TheRegionIsTheVisiblePartTheDrawnRectangleOrItsRing) {
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  // x0 = y0 = -8: the window shows 8 pixels beyond the picture on each side.
  EXPECT_EQ(f.RegioneInteresse(), (Regione{-8 - 384, 287 + 8, 784, 591}));
  f.blob.FlagRettangolo = 1;
  f.blob.Xiniziale = 100, f.blob.Yiniziale = 50, f.blob.Xfinale = 200, f.blob.Yfinale = 110;
  // The corner (100, 50) on the window is (92, 42) in the picture, which gives x = 92 - 384 = -292
  // and y = 287 - 42 = 245. The size is 200 - 100 = 100 by 110 - 50 = 60.
  EXPECT_EQ(f.RegioneInteresse(), (Regione{100 - 8 - 384, 287 - 50 + 8, 100, 60}));
  f.blob.ROIcircolare = 1;
  f.blob.ValoreRaggioInterno = 12;
  // A ring uses the same four fields differently: the centre (-242, 215), the outer radius 30,
  // which is half the rectangle's shorter side of 60, and the inner radius negated, -12. Passing
  // false asks for the plain rectangle even while the ring is chosen.
  EXPECT_EQ(f.RegioneInteresse(), (Regione{100 - 8 - 384 + 50, 287 - 50 + 8 - 30, 30, -12}));
  EXPECT_EQ(f.RegioneInteresse(false), (Regione{100 - 8 - 384, 287 - 50 + 8, 100, 60}));
}

TEST_F(PaginaTest, TheBlobViewPassesItsModeAndDrawsEachBlobInItsColour) {
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  const std::string regione = "-392, 295, 784, 591";
  // No mode: the automatic resolution, its corrector's whole part (0.9 gives 0).
  fake_.Script("GetAllBlobs", 0);
  f.blob.BordoROI = 1;
  InoltroEventi::OnTasto(page, 3);
  EXPECT_EQ(
      fake_.Chiamate("GetAllBlobs"),
      std::vector<std::string>{"GetAllBlobs(" + regione + ", 99, 100, 0, 0, 200, 0, 50, 0, 0, 0)"});
  EXPECT_EQ(fake_.Chiamate("DrawBlob"),
            std::vector<std::string>{"DrawBlob(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, DC, 0, 1, 0, 0, 0)"});

  struct Modo {
    short manuale, automatico, nero;
    int tipoSoglia;
    const char* argomenti;
  };
  // Manual mode passes 2 for Nero or 1 for Bianco, followed by the two thresholds 90 and 100.
  // Automatic mode passes the polarity second, 0 for Nero and 1 for Bianco, and the threshold type
  // third; a TipoSoglia of -1 gives 0 for both the first argument and the type.
  for (const Modo& m : {Modo{1, 0, 1, -1, "2, 90, 100, 0, 200, 0, 50, 0, 0, 0"},
                        Modo{1, 0, 0, -1, "1, 90, 100, 0, 200, 0, 50, 0, 0, 0"},
                        Modo{0, 1, 1, 3, "77, 0, 3, 0, 200, 0, 50, 0, 0, 0"},
                        Modo{0, 1, 0, -1, "0, 1, 0, 0, 200, 0, 50, 0, 0, 0"}}) {
    f.blob.Manuale = m.manuale, f.blob.Automatico = m.automatico;
    f.blob.Bianco = m.nero ? 0 : 1, f.blob.Nero = m.nero, f.blob.TipoSoglia = m.tipoSoglia;
    fake_.Dimentica();
    InoltroEventi::OnTasto(page, 3);
    EXPECT_EQ(fake_.Chiamate("GetAllBlobs"),
              std::vector<std::string>{"GetAllBlobs(" + regione + ", " + m.argomenti + ")"});
  }

  // Twelve blobs: the colours of 1-9, 0, 1, 2, contours in blue.
  const uint32_t colori[10] = {
      RGB(128, 0, 0), RGB(0, 128, 0),   RGB(0, 0, 128),   RGB(64, 64, 0),   RGB(0, 255, 0),
      RGB(0, 64, 64), RGB(128, 128, 0), RGB(255, 255, 0), RGB(0, 128, 128), RGB(0, 255, 255)};
  // Scripted answers queue up, so without this the next call would still answer the earlier 0 and
  // no blob would be drawn.
  fake_.Azzera("GetAllBlobs");
  fake_.Script("GetAllBlobs", 12);
  fake_.Dimentica();
  InoltroEventi::OnTasto(page, 3);
  const std::vector<std::string> disegni = fake_.Chiamate("DrawBlob");
  ASSERT_EQ(disegni.size(), 12u);
  // Blobs count from 1 and the colour is entry i % 10, so blob 10 takes entry 0 and blob 12 takes
  // entry 2, RGB(0, 0, 128), logged as 128 * 65536 = 8388608.
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(disegni[static_cast<size_t>(i - 1)],
              "DrawBlob(" + std::to_string(i) + ", 1, " + std::to_string(colori[i % 10]) + ", 1, " +
                  std::to_string(RGB(0, 0, 255)) + ", 1, 0, 0, 0, 0, DC, 0, 1, 0, 0, 0)");
  }
}

// The shape view: its modes' arguments, the region border by BordoROI as in the blob view,
// and "Bianco" when no polarity is chosen (in both views).
TEST_F(PaginaTest, TheShapeViewPassesItsModeAndTheBorderFollowsBordoROI) {
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  const std::string regione = "GetAllIntersectedShapes(-392, 295, 784, 591, ";
  f.blob.BordoROI = 1;
  fake_.Script("GetAllIntersectedShapes", 0);
  InoltroEventi::OnTasto(page, 4);
  EXPECT_EQ(fake_.Chiamate("GetAllIntersectedShapes"),
            std::vector<std::string>{regione + "99, 100, 0, 0, 50, 0, 0)"});
  EXPECT_EQ(fake_.Chiamate("DrawIntersectedShape"),
            std::vector<std::string>{"DrawIntersectedShape(0, 0, 0, 0, DC, 0, 0, 1, 0)"});
  struct Modo {
    short manuale, automatico, bianco, interno;
    int tipoSoglia;
    const char* argomenti;
  };
  // The polarity numbers are not those of the blob view: in automatic mode Interno is 1 and Bianco
  // is 0 here, while Bianco is 1 there. In manual mode Interno turns the first argument from 1
  // into 3.
  for (const Modo& m : {Modo{1, 0, 0, 0, -1, "1, 90, 100, 0, 50, 0, 0)"},
                        Modo{1, 0, 0, 1, -1, "3, 90, 100, 0, 50, 0, 0)"},
                        Modo{0, 1, 0, 1, 4, "77, 1, 4, 0, 50, 0, 0)"},
                        Modo{0, 1, 1, 0, -1, "0, 0, 0, 0, 50, 0, 0)"}}) {
    f.blob.Manuale = m.manuale, f.blob.Automatico = m.automatico, f.blob.Bianco = m.bianco;
    f.blob.Interno = m.interno, f.blob.TipoSoglia = m.tipoSoglia;
    fake_.Dimentica();
    InoltroEventi::OnTasto(page, 4);
    EXPECT_EQ(fake_.Chiamate("GetAllIntersectedShapes"),
              std::vector<std::string>{regione + m.argomenti});
  }
  // No polarity chosen: the blob view's automatic mode takes "Bianco" (1) too.
  f.blob.Manuale = 0, f.blob.Automatico = 1, f.blob.Bianco = 0, f.blob.Interno = 0;
  f.blob.TipoSoglia = -1;
  fake_.Dimentica();
  InoltroEventi::OnTasto(page, 3);
  EXPECT_EQ(fake_.Chiamate("GetAllBlobs"),
            std::vector<std::string>{
                "GetAllBlobs(-392, 295, 784, 591, 0, 1, 0, 0, 200, 0, 50, 0, 0, 0)"});

  fake_.Azzera("GetAllIntersectedShapes");
  fake_.Script("GetAllIntersectedShapes", 2);
  f.blob.Angoli = 1;
  fake_.Dimentica();
  InoltroEventi::OnTasto(page, 4);
  // Shapes share one colour instead of cycling through the blob table: cyan is 255 * 256 + 255 *
  // 65536 = 16776960 for both.
  const std::string ciano = std::to_string(RGB(0, 255, 255));
  EXPECT_EQ(
      fake_.Chiamate("DrawIntersectedShape"),
      (std::vector<std::string>{"DrawIntersectedShape(1, 1, " + ciano + ", 1, DC, 0, 0, 1, 0)",
                                "DrawIntersectedShape(2, 1, " + ciano + ", 1, DC, 0, 0, 1, 0)"}));
}

// The FFT view transforms whatever the slot holds (no test picture) through the filters its
// switches choose, then closes the transform.
TEST_F(PaginaTest, TheFftViewRunsTheChosenFiltersOnTheSlot) {
  VisionIni(
      "[ParametriFFT]\r\nAttivaFrequenziale=1\r\nAttivaMoltiplicazione=1\r\n"
      "AttivaSoglia=1\r\nRadioDisplayModulo=1\r\nCheckR1r2=1\r\nValoreFFTR1=5\r\n"
      "ValoreFFTR2=40.5\r\nValoreFFTRA=1\r\nValoreFFTIA=2\r\nValoreFFTRB=3\r\n"
      "ValoreFFTIB=4\r\nValoreFFTRC=5\r\nValoreFFTIC=6\r\nValoreFFTRD=7\r\n"
      "ValoreFFTID=8\r\nValoreFFTVTP=12\r\nValoreFFTAmp=3\r\n");
  CPaginaVisione& page = Page();
  // FFT2 hands back its transform's number through an out-parameter. The scripted 4 must reach
  // every later filter call and closeFFT2.
  fake_.Script("FFT2", 1, {4});
  fake_.Dimentica();
  InoltroEventi::OnTasto(page, 1);
  const std::vector<std::string> attese = {"FFT2(-392, 295, 784, 591, &, 0)",
                                           "HigthLowPassFilter_iFFT2(4, 5, 40.5, 0, 1, 0)",
                                           "Filter_iFFT2(4, 1, 2, 3, 4, 5, 6, 7, 8)",
                                           "ClearBelowModulFFT2(4, 12)",
                                           "LoadMemoryFFT2(4, 3)",
                                           "closeFFT2(4)",
                                           "PutImageOnWindow(DC, 0, 0, 0)"};
  // Keeps the transform calls, the blit and any bitmap load. Loads are included so that reloading
  // a test picture, which would overwrite the slot before the transform, makes the comparison
  // fail.
  std::vector<std::string> chiamate;
  for (const std::string& c : fake_.Chiamate())
    if (c.find("FFT") != std::string::npos || c.rfind("PutImage", 0) == 0 ||
        c.rfind("LoadBmp", 0) == 0)
      chiamate.push_back(c);
  EXPECT_EQ(chiamate, attese);
}

TEST_F(PaginaTest, TheCrossGoesThroughTheCentreMovedByTheSlotsOffset) {
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  fake_.Script("GetOffsetCenterImage", 1, {10.5, -3.4});
  f.DisegnaCornice();
  const QImage& bitmap = f.Bitmap();
  // The offset is rounded to whole pixels and its y points upwards: 10.5 moves the cross 11 pixels
  // to the right, and -3.4 moves it 3 pixels down.
  const int x = f.SpostamentoX() + 11, y = f.SpostamentoY() + 3;
  const QRgb verde = qRgb(0, 255, 0);
  EXPECT_EQ(bitmap.pixel(x, 40), verde);
  EXPECT_EQ(bitmap.pixel(x, bitmap.height() - 40), verde);
  EXPECT_NE(bitmap.pixel(x - 1, 40), verde);
  EXPECT_EQ(bitmap.pixel(40, y), verde);
  EXPECT_NE(bitmap.pixel(40, y - 1), verde);
  // The frame: 3 pixels of (128,0,0) round the picture, its top line at row 4 - 8 + 1.
  const int sopra = f.SpostamentoY() - 575 / 2 + 1;
  EXPECT_EQ(bitmap.pixel(200, sopra), qRgb(128, 0, 0));
  EXPECT_EQ(bitmap.pixel(200, sopra + 1), qRgb(128, 0, 0));
  EXPECT_EQ(bitmap.pixel(200, sopra + 3), qRgb(255, 255, 255));
  // The blit put it on the window.
  EXPECT_EQ(f.BackingImage().pixel(x, 40), verde);
}

TEST_F(PaginaTest, AveragingDividesTheSumsAndTheFrameCountIsBounded) {
  // Must be set before Page(), because the slots are opened at the picture size during the start.
  fake_.larghezza = 64, fake_.altezza = 48;  // a small picture: a thousand grabs stay quick
  Page();
  int fotogramma = 0;
  fake_.grab = [&](uint8_t* buffer, int) {
    ++fotogramma;
    // The three frames are filled with 10, 20 and 30, so the mean is 60 / 3 = 20. Keeping only the
    // first or only the last frame would give 10 or 30.
    std::fill(buffer, buffer + 64 * 48, static_cast<uint8_t>(10 * std::min(fotogramma, 3)));
  };
  Richiesta("VisionBase", "ReadMultiImages", {0, 3});
  EXPECT_EQ(fotogramma, 3);
  const std::vector<uint8_t>& slot = fake_.slot[0];
  ASSERT_EQ(slot.size(), 64u * 48u);
  EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](uint8_t v) { return v == 20; }));
  struct Caso {
    const char* comando;
    std::vector<double> valori;
    size_t grabs;
  };
  // Both commands stop at 1000 frames, but their lower limits differ: ReadMultiImages takes at
  // least 1, ReadMultiImagesOnROI at least 2. The count is the second value of the one and the
  // sixth of the other.
  for (const Caso& c :
       {Caso{"ReadMultiImages", {0, 1e6}, 1000}, Caso{"ReadMultiImages", {0, -5}, 1},
        Caso{"ReadMultiImagesOnROI", {0, 0, 10, 10, 0, 1e9}, 1000},
        Caso{"ReadMultiImagesOnROI", {0, 0, 10, 10, 0, 1}, 2}}) {
    SCOPED_TRACE(c.comando);
    fake_.grab = nullptr;
    fake_.Dimentica();
    Richiesta("VisionBase", c.comando, c.valori);
    EXPECT_EQ(fake_.Chiamate("GetContinuosImage").size(), c.grabs);
  }
  // The log was cleared at the start of each case, so this looks at the last one only: its two
  // grabs are followed by a single integration of the region.
  EXPECT_EQ(fake_.Chiamate("IntegrationOfRegion(0, 0, 10, 10, 99, 0)").size(), 1u);
  // Released: the grabber once, each slot's use of the library once.
  fake_.Dimentica();
  page_.reset();
  // The grabber is closed before the slots, and the slots go in the reverse of the order they were
  // opened in.
  EXPECT_EQ(fake_.Chiamate(),
            (std::vector<std::string>{"CloseFrameGrabber()", "CloseCPixora(3)", "CloseCPixora(2)",
                                      "CloseCPixora(1)", "CloseCPixora(0)"}));
}

TEST_F(PaginaTest, ConfrontaDistanzaOrdersByDistanceAndEqualOnesAreZeroBothWays) {
  // The last field is the distance. The other fields of b differ from those of a to show that they
  // play no part in the result.
  const BordoOrdinato a{0, 0, 0, 0, 0, 2.5}, b{9, 9, 9, 9, 9, 2.5}, c{0, 0, 0, 0, 0, 3};
  EXPECT_EQ(ConfrontaDistanza(&a, &b), 0);
  EXPECT_EQ(ConfrontaDistanza(&b, &a), 0);
  EXPECT_EQ(ConfrontaDistanza(&c, &a), 1);
  EXPECT_EQ(ConfrontaDistanza(&a, &c), 0);
}

}  // namespace
}  // namespace visione::testing
