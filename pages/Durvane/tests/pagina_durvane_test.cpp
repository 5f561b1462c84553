// The post-processor page offscreen: a drawing loaded and painted where its view maps it, the
// operator's pan and rectangle, the conversion key against the model's own generator, and
// drawings that fail to load.
#include "pages/Durvane/pagina_durvane.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "drawing_view.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/plugin.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "pages/Durvane/dc_render_device.h"
#include "pages/Durvane/dlg_avanzamento.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/messages.h"
#include "platform/win32/profile_file.h"

namespace {

// X 0...100, Y 0...50: a red line on layer 1 (by layer), a line on a switched-off layer, a
// dashed yellow line, a blue SOLID, a green circle and a white edge.
constexpr const char* kDisegno =
    "0\nSECTION\n2\nTABLES\n"
    "0\nTABLE\n2\nLTYPE\n70\n1\n0\nLTYPE\n2\nDASHED\n70\n0\n3\n__ __\n72\n65\n73\n2\n40\n2\n"
    "49\n1\n49\n-1\n0\nENDTAB\n"
    "0\nTABLE\n2\nLAYER\n70\n3\n0\nLAYER\n2\n0\n70\n0\n62\n7\n6\nCONTINUOUS\n"
    "0\nLAYER\n2\n1\n70\n0\n62\n1\n6\nCONTINUOUS\n"
    "0\nLAYER\n2\nSPENTO\n70\n0\n62\n-3\n6\nCONTINUOUS\n0\nENDTAB\n0\nENDSEC\n"
    "0\nSECTION\n2\nENTITIES\n"
    "0\nLINE\n8\n1\n10\n0\n20\n10\n11\n100\n21\n10\n"
    "0\nLINE\n8\nSPENTO\n62\n3\n10\n0\n20\n40\n11\n100\n21\n40\n"
    "0\nLINE\n8\n0\n6\nDASHED\n62\n2\n10\n0\n20\n25\n11\n100\n21\n25\n"
    "0\nSOLID\n8\n0\n62\n5\n10\n60\n20\n30\n11\n80\n21\n30\n12\n60\n22\n37\n13\n80\n23\n37\n"
    "0\nCIRCLE\n8\n0\n62\n3\n10\n30\n20\n30\n40\n5\n"
    "0\nLINE\n8\n0\n10\n0\n20\n0\n11\n0\n21\n50\n"
    "0\nENDSEC\n0\nEOF\n";

constexpr QRgb kNero = 0xFF000000, kRosso = 0xFFFF0000, kBlu = 0xFF0000FF, kBianco = 0xFFFFFFFF;

std::string Leggi(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class DurvaneTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& testo, const CString&, unsigned) {
      messaggi_.push_back(testo.Str());
      return mfc::IDOK;
    });
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    disegno_ = folder_.Write("disegni/prova.dxf", kDisegno);
    page_ = std::make_unique<CPaginaDurvane>(&dati_, "Durvane.dll");
    ASSERT_EQ(page_->Crea(&frame_), 1);
    frame_.resize(1000, 700);
    frame_.show();
    page_->show();
  }
  void TearDown() override {
    mfc::SetMessageBoxSeam({});
    page_.reset();
    TavixTest::TearDown();
  }
  CFinestraDisegno& Finestra() { return page_->m_FinestraDisegno; }
  QImage Grab() { return Finestra().grab().toImage().convertToFormat(QImage::Format_RGB32); }
  QImage Nero() {
    QImage nero(Finestra().size(), QImage::Format_RGB32);
    nero.fill(kNero);
    return nero;
  }
  durvane::ViewState Vista() {
    durvane::ViewState v{};
    EXPECT_TRUE(page_->Disegno() && page_->Disegno()->GetView(&v));
    return v;
  }
  QPoint Pixel(double x, double y) {
    const durvane::ViewState v = Vista();
    return {durvane::PixelX(v, x), durvane::PixelY(v, y)};
  }
  void Mouse(QEvent::Type tipo, Qt::MouseButton tasto, Qt::MouseButtons premuti, QPoint p) {
    QMouseEvent e(tipo, QPointF(p), QPointF(Finestra().mapToGlobal(p)), tasto, premuti,
                  Qt::NoModifier);
    QApplication::sendEvent(&Finestra(), &e);
  }
  // The page's queued calls handled until its load has ended (a guard, never a speed).
  bool AttendiFine() {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (page_->InCaricamento()) {
      if (std::chrono::steady_clock::now() > limite) return false;
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // A load run to its end: the page's result, -1 when it did not start or end.
  int Carica(const std::string& file) {
    if (page_->CaricaDisegno(file) != 1 || !AttendiFine()) return -1;
    return page_->EsitoCaricamento();
  }
  void TrascinaDestro(QPoint da, QPoint a) {
    Mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, da);
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::RightButton, a);
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, a);
  }
  // The model's own generator on its own load of the drawing.
  std::string ProgrammaDelModello(durvane::ParametriConversione p, const std::string& file,
                                  bool vuoto = false) {
    durvane::DxfDrawing d;
    EXPECT_TRUE(d.Create() && (vuoto || d.Load(disegno_.c_str(), {})));
    std::snprintf(p.NomeFile, sizeof p.NomeFile, "%s", file.c_str());
    EXPECT_EQ(d.GenerateIso(p), 1);
    return Leggi(file);
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<CPaginaDurvane> page_;
  std::vector<std::string> messaggi_;
  std::string disegno_;
};

TEST_F(DurvaneTest, TheLoadedDrawingIsPaintedWhereItsViewMapsIt) {
  ASSERT_EQ(Carica(disegno_), 1);
  EXPECT_TRUE(messaggi_.empty());
  ASSERT_FALSE(page_->m_avanzamento.empty());
  EXPECT_EQ(page_->m_avanzamento.front(), 0);
  EXPECT_EQ(page_->m_avanzamento.back(), 100);
  EXPECT_TRUE(std::is_sorted(page_->m_avanzamento.begin(), page_->m_avanzamento.end()));
  EXPECT_TRUE(page_->m_bPrincipaleBloccata);
  EXPECT_TRUE(frame_.isEnabled());
  const QImage img = Grab();
  ASSERT_EQ(img.size(), Finestra().size());
  // Fitted: both ends of the drawing inside the window.
  const QPoint basso = Pixel(0, 0), alto = Pixel(100, 50);
  EXPECT_TRUE(img.rect().contains(basso) && img.rect().contains(alto));
  EXPECT_GT(alto.x() - basso.x(), img.width() / 2);
  for (double x = 1; x < 100; x += 7) {
    EXPECT_EQ(img.pixel(Pixel(x, 10)), kRosso) << x;
    EXPECT_EQ(img.pixel(Pixel(x, 40)), kNero) << "switched-off layer at " << x;
    EXPECT_EQ(img.pixel(Pixel(x, 45)), kNero) << x;
  }
  EXPECT_EQ(img.pixel(Pixel(70, 34)), kBlu);
  EXPECT_EQ(img.pixel(Pixel(30, 35)), 0xFF00FF00u);  // the circle's top
  EXPECT_EQ(img.pixel(Pixel(30, 30)), kNero);
  // The dashed line: yellow and black pieces along it.
  int gialli = 0, neri = 0;
  for (int px = Pixel(1, 25).x(); px < Pixel(99, 25).x(); ++px) {
    const QRgb c = img.pixel(px, Pixel(0, 25).y());
    gialli += c == 0xFFFFFF00u, neri += c == kNero;
  }
  EXPECT_GT(gialli, 50);
  EXPECT_GT(neri, 50);
  // The grab keeps a right drag's band: its outline white where the picture is black, the
  // drawing inside untouched.
  const QPoint da = Pixel(-1, 47), a = Pixel(101, 3);
  TrascinaDestro(da, a);
  const QImage banda = Grab();
  std::filesystem::create_directories(DURVANE_SCREENS_DIR);
  EXPECT_TRUE(banda.save(QString(DURVANE_SCREENS_DIR) + "/durvane.png"));
  EXPECT_EQ(img.pixel(Pixel(50, 47)), kNero);
  EXPECT_EQ(banda.pixel((da.x() + a.x()) / 2, da.y()), kBianco);
  EXPECT_EQ(banda.pixel(da.x(), (da.y() + a.y()) / 2), kBianco);
  EXPECT_EQ(banda.pixel(Pixel(50, 10)), kRosso);
}

// A drawing nobody here wrote (Debian's librecad-data): the progress rises from 0 to 100 with
// the main window disabled at every step and enabled after, and the drawing is fitted.
TEST_F(DurvaneTest, ALibrecadDrawingLoadsWithItsProgressAndIsFitted) {
  const char* file = "/usr/share/librecad/library/misc/t-part.dxf";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "librecad-data is not installed";
  ASSERT_EQ(Carica(file), 1) << (messaggi_.empty() ? "" : messaggi_[0]);
  const std::vector<int>& passi = page_->m_avanzamento;
  ASSERT_GT(passi.size(), 2u);
  EXPECT_EQ(passi.front(), 0);
  EXPECT_EQ(passi.back(), 100);
  EXPECT_TRUE(std::is_sorted(passi.begin(), passi.end()));
  EXPECT_TRUE(page_->m_bPrincipaleBloccata);
  EXPECT_TRUE(frame_.isEnabled());
  double box[4];
  ASSERT_TRUE(durvane::DrawingExtents(page_->Disegno()->Store(), box));
  const QRect finestra(QPoint(0, 0), Finestra().size());
  const QPoint a = Pixel(box[1], box[2]),
               b = Pixel(box[3], box[0]);  // box: top, left, bottom, right
  EXPECT_TRUE(finestra.contains(a) && finestra.contains(b))
      << a.x() << "," << a.y() << " " << b.x() << "," << b.y();
  EXPECT_TRUE(b.x() - a.x() > finestra.width() * 0.9 || a.y() - b.y() > finestra.height() * 0.9);
}

TEST_F(DurvaneTest, KeyOneLoadsTheChosenDrawing) {
  folder_.Write("c/DISEGNI/PROVA.DXF", kDisegno);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& scelta = dynamic_cast<CFileSelection&>(d);
    QTreeWidgetItem* cartella = scelta.CercaCartella("C:\\DISEGNI\\");
    ASSERT_NE(cartella, nullptr);
    scelta.Albero()->setCurrentItem(cartella);
    ASSERT_EQ(scelta.Lista()->topLevelItemCount(), 1);  // the filter keeps the .DXF only
    scelta.Lista()->topLevelItem(0)->setSelected(true);
    scelta.OnOK();
  });
  InoltroEventi::OnTasto(*page_, 1);
  mfc::Dialog::SetModalHook({});
  ASSERT_TRUE(AttendiFine());
  ASSERT_NE(page_->Disegno(), nullptr);
  EXPECT_TRUE(messaggi_.empty());
  EXPECT_EQ(Grab().pixel(Pixel(50, 10)), kRosso);
}

TEST_F(DurvaneTest, ZoomKeysAndTheWheelKeepTheCentreAndFitComesBack) {
  InoltroEventi::OnTasto(*page_, 6);  // no drawing yet: nothing
  ASSERT_EQ(Carica(disegno_), 1);
  const durvane::ViewState adattata = Vista();
  InoltroEventi::OnTasto(*page_, 6);
  EXPECT_NEAR(Vista().zoom, adattata.zoom * 1.5, 1e-12);
  const QImage img = Grab();
  // The red line through the centre's row keeps its pixels where the new view maps it.
  EXPECT_EQ(img.pixel(Pixel(50, 10)), kRosso);
  InoltroEventi::OnTasto(*page_, 7);
  EXPECT_NEAR(Vista().zoom, adattata.zoom, 1e-12);
  QWheelEvent rotella(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(page_.get(), &rotella);
  EXPECT_NEAR(Vista().zoom, adattata.zoom * 2 / 3, 1e-12);
  InoltroEventi::OnTasto(*page_, 8);
  EXPECT_NEAR(Vista().zoom, adattata.zoom, 1e-12);
  EXPECT_EQ(Grab().pixel(Pixel(50, 10)), kRosso);
}

TEST_F(DurvaneTest, TheDrawingFollowsALeftDragAndARightDragLeavesABand) {
  ASSERT_EQ(Carica(disegno_), 1);
  const QPoint rosso = Pixel(20, 10);
  Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {300, 200});
  Mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {320, 190});
  Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {320, 190});
  EXPECT_FALSE(Finestra().trascinamento);
  const QImage spostata = Grab();
  EXPECT_EQ(spostata.pixel(rosso + QPoint(20, -10)), kRosso);
  EXPECT_EQ(Pixel(20, 10), rosso + QPoint(20, -10));

  const QImage prima = Grab();
  // Bottom-right to top-left gives the rectangle of the opposite drag.
  TrascinaDestro({400, 300}, {100, 50});
  ASSERT_TRUE(Finestra().rettangoloVisibile);
  const std::vector<int> inverso(Finestra().rettangoloDisegno, Finestra().rettangoloDisegno + 4);
  const QImage banda = Grab();
  EXPECT_EQ(banda.pixel(250, 50), kBianco);  // the band's top edge over black
  EXPECT_EQ(banda.pixel(100, 150), kBianco);
  EXPECT_EQ(banda.pixel(250, 150), prima.pixel(250, 150));
  TrascinaDestro({100, 50}, {400, 300});
  EXPECT_EQ(std::vector<int>(Finestra().rettangoloDisegno, Finestra().rettangoloDisegno + 4),
            inverso);
  const durvane::ViewState v = Vista();
  int32_t atteso[4];
  ASSERT_TRUE(durvane::RectangleInDrawing(v, {100, 50, 400, 300}, atteso));
  EXPECT_EQ(inverso, std::vector<int>(atteso, atteso + 4));
  // A right click without moving takes the band off and restores the picture.
  TrascinaDestro({200, 200}, {200, 200});
  EXPECT_FALSE(Finestra().rettangoloVisibile);
  EXPECT_EQ(std::vector<int>(Finestra().rettangoloDisegno, Finestra().rettangoloDisegno + 4),
            std::vector<int>(4, 0));
  EXPECT_EQ(Grab(), prima);
  // A left click clears a shown rectangle.
  TrascinaDestro({100, 50}, {400, 300});
  Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {10, 10});
  EXPECT_FALSE(Finestra().rettangoloVisibile);
  EXPECT_TRUE(Finestra().trascinamento);
  Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {10, 10});
}

TEST_F(DurvaneTest, KeyTwoWritesWhatTheModelsGeneratorWrites) {
  const std::string programma = folder_.File("c/CNC/DXF1.PRG");
  std::filesystem::create_directories(std::filesystem::path(programma).parent_path());
  std::snprintf(page_->m_Parametri.NomeFile, sizeof page_->m_Parametri.NomeFile, "%s",
                "C:\\CNC\\DXF1.PRG");
  page_->m_Parametri.TipoOffset = 2;
  page_->m_Parametri.ExtraOffsetX = 10;
  InoltroEventi::OnTasto(*page_, 2);  // no drawing: nothing written
  EXPECT_FALSE(std::filesystem::exists(programma));

  ASSERT_EQ(Carica(disegno_), 1);
  InoltroEventi::OnTasto(*page_, 2);
  const std::string scritto = Leggi(programma);
  ASSERT_FALSE(scritto.empty());
  EXPECT_EQ(scritto, ProgrammaDelModello(page_->m_Parametri, folder_.File("modello1.prg")));
  EXPECT_NE(scritto.find("G02"), std::string::npos);  // the circle

  // With the operator's rectangle round the red line's left part only.
  TrascinaDestro(Pixel(-2, 15), Pixel(40, 5));
  ASSERT_TRUE(Finestra().rettangoloVisibile);
  InoltroEventi::OnTasto(*page_, 2);
  EXPECT_TRUE(page_->m_Parametri.RettangoloValido);
  const std::string filtrato = Leggi(programma);
  EXPECT_NE(filtrato, scritto);
  EXPECT_EQ(filtrato, ProgrammaDelModello(page_->m_Parametri, folder_.File("modello2.prg")));
  // The station's paths know no case: the program that is there is the one replaced.
  std::snprintf(page_->m_Parametri.NomeFile, sizeof page_->m_Parametri.NomeFile, "%s",
                "C:\\cnc\\dxf1.prg");
  TrascinaDestro({200, 200}, {200, 200});
  InoltroEventi::OnTasto(*page_, 2);
  EXPECT_EQ(Leggi(programma), scritto);
  EXPECT_FALSE(std::filesystem::exists(folder_.File("c/CNC/dxf1.prg")));
}

// A failed load: one message, an empty drawing in place of the old one and no rectangle; key
// 2 converts the empty drawing (head and end only, said in one message), the view keys leave
// it as it is.
TEST_F(DurvaneTest, ADrawingThatFailsToLoadIsShownAndLeavesAnEmptyDrawing) {
  const std::string programma = folder_.File("c/CNC/VUOTO.PRG");
  std::filesystem::create_directories(std::filesystem::path(programma).parent_path());
  std::snprintf(page_->m_Parametri.NomeFile, sizeof page_->m_Parametri.NomeFile, "%s",
                "C:\\CNC\\VUOTO.PRG");
  const std::string vuoto =
      ProgrammaDelModello(page_->m_Parametri, folder_.File("vuoto.prg"), true);
  ASSERT_FALSE(vuoto.empty());
  // A malformed line after a whole LINE: what was read before is dropped too.
  const std::string rotto = folder_.Write("disegni/rotto.dxf",
                                          "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n1\n10\n0\n20\n10\n1"
                                          "1\n100\n21\n10\n0\nLINE\n8\n1\nX1\n");
  struct Caso {
    std::string file, messaggio;
  } casi[] = {{rotto, "malformed group code at line 21"},
              {folder_.File("disegni/manca.dxf"), "cannot open"}};
  for (const Caso& c : casi) {
    ASSERT_EQ(Carica(disegno_), 1);
    TrascinaDestro({100, 50}, {400, 300});
    ASSERT_TRUE(Finestra().rettangoloVisibile);
    durvane::DxfDrawing* vecchio = page_->Disegno();
    messaggi_.clear();
    EXPECT_EQ(Carica(c.file), 0);
    ASSERT_EQ(messaggi_.size(), 1u) << c.file;
    EXPECT_NE(messaggi_[0].find(c.messaggio), std::string::npos) << messaggi_[0];
    ASSERT_NE(page_->Disegno(), nullptr);
    EXPECT_NE(page_->Disegno(), vecchio);
    EXPECT_FALSE(Finestra().rettangoloVisibile);
    const QImage nero = Grab();
    EXPECT_EQ(nero, Nero());
    for (int tasto : {6, 7, 8}) InoltroEventi::OnTasto(*page_, tasto);
    EXPECT_EQ(Grab(), nero);
    std::filesystem::remove(programma);
    InoltroEventi::OnTasto(*page_, 2);
    EXPECT_EQ(Leggi(programma), vuoto) << c.file;
    ASSERT_EQ(messaggi_.size(), 2u);
    EXPECT_NE(messaggi_[1].find("no element to convert"), std::string::npos) << messaggi_[1];
  }
}

// From the start of a load to its end the page holds no drawing and takes no key: the reader
// fills a drawing the page does not see, and the progress reaches the dialog between.
TEST_F(DurvaneTest, NothingActsOnTheDrawingWhileItLoads) {
  ASSERT_EQ(Carica(disegno_), 1);
  const std::string programma = folder_.File("c/CNC/DXF1.PRG");
  std::filesystem::create_directories(std::filesystem::path(programma).parent_path());
  std::snprintf(page_->m_Parametri.NomeFile, sizeof page_->m_Parametri.NomeFile, "%s",
                "C:\\CNC\\DXF1.PRG");
  TrascinaDestro({100, 50}, {400, 300});
  ASSERT_EQ(page_->CaricaDisegno(disegno_), 1);
  // Its end is a queued call: the load is under way until this thread handles it.
  ASSERT_TRUE(page_->InCaricamento());
  EXPECT_EQ(page_->Disegno(), nullptr);
  EXPECT_FALSE(Finestra().rettangoloVisibile);
  EXPECT_FALSE(frame_.isEnabled());
  EXPECT_EQ(page_->CaricaDisegno(disegno_), 0);  // one load at a time
  int aperti = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog&) { ++aperti; });
  for (int tasto : {1, 2, 4, 6, 7, 8}) InoltroEventi::OnTasto(*page_, tasto);
  QWheelEvent rotella(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(page_.get(), &rotella);
  mfc::Dialog::SetModalHook({});
  EXPECT_EQ(aperti, 0);
  EXPECT_FALSE(std::filesystem::exists(programma));
  EXPECT_EQ(Grab(), Nero());
  ASSERT_TRUE(AttendiFine());
  EXPECT_EQ(page_->EsitoCaricamento(), 1);
  EXPECT_TRUE(frame_.isEnabled());
  ASSERT_FALSE(page_->m_avanzamento.empty());
  EXPECT_EQ(page_->m_avanzamento.back(), 100);
  EXPECT_TRUE(page_->m_bPrincipaleBloccata);
  ASSERT_NE(page_->Disegno(), nullptr);
  EXPECT_EQ(Grab().pixel(Pixel(50, 10)), kRosso);
  // A page that goes in the middle of a load waits for its worker and frees the window.
  ASSERT_EQ(page_->CaricaDisegno(disegno_), 1);
  page_.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(frame_.isEnabled());
}

TEST_F(DurvaneTest, AFreshSettingsFileGainsTheKeysAndACancelledChooserOpensNothing) {
  const std::string ini = folder_.File("c/VelomarchStation/Utente/calvorin.ini");
  win32::ProfileFile file(ini);
  EXPECT_EQ(file.ReadString("Durvane", "Feed").value_or(""), "5000");
  EXPECT_EQ(file.ReadString("Durvane", "MainProgram").value_or(""), "1");
  EXPECT_EQ(file.ReadString("Durvane", "NomeX").value_or(""), "X");
  // On disk the fifteen keys in the table's order.
  const std::string testo = Leggi(ini);
  size_t dopo = testo.find("[Durvane]");
  ASSERT_NE(dopo, std::string::npos) << testo;
  for (const char* chiave :
       {"NomeX=", "NomeY=", "NomeZ=", "Feed=", "DistanzaMassimaTraEnti=", "NomeFile=",
        "ReverseDirection=", "TipoOffset=", "OffsetX=", "OffsetY=", "OffsetZ=", "ExtraOffsetX=",
        "ExtraOffsetY=", "ExtraOffsetZ=", "MainProgram="}) {
    const size_t at = testo.find(std::string("\n") + chiave, dopo);
    ASSERT_NE(at, std::string::npos) << chiave << " after " << dopo << " in\n" << testo;
    dopo = at + 1;
  }
  // The program texts come from Durvane.txt, LF or CR LF alike.
  // The first block takes 1024 bytes and one more for its CR LF.
  std::string testi(1025 + 1024, '\0');
  testi.replace(0, 9, "G17\r\nG90\n");
  testi.replace(1025, 3, "M30");
  folder_.Write("c/VelomarchStation/Utente/Durvane.txt", testi);
  page_->OnInitialUpdate();
  EXPECT_STREQ(page_->m_Parametri.TestoInizioProgramma, "G17\nG90\n");
  EXPECT_STREQ(page_->m_Parametri.TestoFineProgramma, "M30");
  EXPECT_TRUE(messaggi_.empty());
  // A name too long for its field: the default stands and one message names the key.
  file.WriteString("Durvane", "NomeX", "ABCDEFGHI");
  page_->OnInitialUpdate();
  EXPECT_STREQ(page_->m_Parametri.NomeX, "X");
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("NomeX"), std::string::npos) << messaggi_[0];
  messaggi_.clear();
  int aperti = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog&) { ++aperti; });  // ends as a cancel
  InoltroEventi::OnTasto(*page_, 1);
  EXPECT_EQ(aperti, 1);
  EXPECT_EQ(page_->Disegno(), nullptr);
  EXPECT_TRUE(messaggi_.empty());
}

TEST_F(DurvaneTest, TheParametersDialogShowsEditsAndSavesOnOkOnly) {
  page_->m_Parametri.TipoOffset = 2;
  page_->m_Parametri.Feed = 1234.6;
  std::snprintf(page_->m_Parametri.TestoInizioProgramma, 1024, "%s", "G17\nG90");
  const std::string ini = folder_.File("c/VelomarchStation/Utente/calvorin.ini");
  const std::string testi = folder_.File("c/VelomarchStation/Utente/Durvane.txt");
  struct Caso {
    bool ok;
    double feed;
  } casi[] = {{false, 1234.6}, {true, 1235}};
  for (const Caso& c : casi) {
    int aperti = 0;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      ++aperti;
      auto* radio = d.Item<QRadioButton>(5004);
      ASSERT_TRUE(radio && radio->isChecked());
      for (int id : {5006, 5007, 5008}) EXPECT_FALSE(d.GetDlgItem(id)->isEnabled()) << id;
      for (int id : {5009, 5010, 5011}) EXPECT_TRUE(d.GetDlgItem(id)->isEnabled()) << id;
      EXPECT_EQ(d.Item<QLineEdit>(5014)->text(), "1235");
      EXPECT_EQ(d.Item<QPlainTextEdit>(5017)->blockCount(), 2);  // two lines
      d.Item<QLineEdit>(5010)->setText("7.5");
      if (c.ok)
        d.Item<QPushButton>(mfc::IDOK)->click();
      else
        d.EndDialog(mfc::IDCANCEL);
    });
    InoltroEventi::OnTasto(*page_, 4);
    mfc::Dialog::SetModalHook({});
    EXPECT_EQ(aperti, 1);
    EXPECT_EQ(page_->m_Parametri.Feed, c.feed);
    EXPECT_EQ(page_->m_Parametri.ExtraOffsetY, c.ok ? 7.5 : 0);
    EXPECT_FALSE(dati_.m_bDialogoAperto);
    EXPECT_EQ(std::filesystem::exists(testi), c.ok);
  }
  EXPECT_EQ(win32::ProfileFile(ini).ReadString("Durvane", "Feed").value_or(""), "1235.000");
  EXPECT_EQ(win32::ProfileFile(ini).ReadString("Durvane", "ExtraOffsetY").value_or(""), "7.500");
  EXPECT_STREQ(page_->m_Parametri.TestoInizioProgramma, "G17\nG90");
  // On disk the LF as CR LF: one byte more in the first block.
  const std::string disco = Leggi(testi);
  EXPECT_EQ(disco.size(), 4u * 1024 + 1);
  EXPECT_EQ(disco.substr(0, 9), std::string("G17\r\nG90\0", 9));
  // Another window's dialog keeps this one closed.
  dati_.m_bDialogoAperto = true;
  mfc::Dialog::SetModalHook([](mfc::Dialog&) { ADD_FAILURE() << "a dialog opened"; });
  InoltroEventi::OnTasto(*page_, 4);
  mfc::Dialog::SetModalHook({});
  dati_.m_bDialogoAperto = false;
}

// "...": the station's chooser, saving, names the program in the folder picked (the default
// extension added); a cancelled chooser leaves the edit, a cancelled dialog the parameters.
TEST_F(DurvaneTest, TheSaveChooserNamesTheProgramAndOnlyOkKeepsIt) {
  folder_.Write("c/CNC/VECCHIO.PRG", "");
  folder_.Write("c/CNC/DISEGNO.DXF", "");
  std::snprintf(page_->m_Parametri.NomeFile, sizeof page_->m_Parametri.NomeFile, "%s",
                "C:\\CNC\\VECCHIO.PRG");
  const std::string ini = folder_.File("c/VelomarchStation/Utente/calvorin.ini");
  for (const bool ok : {false, true}) {
    int scelte = 0;
    std::vector<std::string> mostrati;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      if (auto* scelta = dynamic_cast<CFileSelection*>(&d)) {
        if (++scelte == 1) return;  // ends as a cancel
        QTreeWidgetItem* cnc = scelta->CercaCartella("C:\\CNC\\");
        ASSERT_NE(cnc, nullptr);
        scelta->Albero()->setCurrentItem(cnc);
        ASSERT_EQ(scelta->Lista()->topLevelItemCount(), 1);  // the part programs only
        EXPECT_EQ(scelta->Lista()->topLevelItem(0)->text(0), "VECCHIO.PRG");
        scelta->Nome()->setText("DXF1");
        scelta->OnOK();
        return;
      }
      auto* bottone = d.Item<QPushButton>(5019);
      ASSERT_NE(bottone, nullptr);
      for (int i = 0; i < 2; ++i) {
        bottone->click();
        mostrati.push_back(d.Item<QLineEdit>(5015)->text().toStdString());
      }
      if (ok)
        d.Item<QPushButton>(mfc::IDOK)->click();
      else
        d.EndDialog(mfc::IDCANCEL);
    });
    InoltroEventi::OnTasto(*page_, 4);
    mfc::Dialog::SetModalHook({});
    EXPECT_EQ(scelte, 2);
    EXPECT_EQ(mostrati, (std::vector<std::string>{"C:\\CNC\\VECCHIO.PRG", "C:\\CNC\\DXF1.PRG"}));
    EXPECT_STREQ(page_->m_Parametri.NomeFile, ok ? "C:\\CNC\\DXF1.PRG" : "C:\\CNC\\VECCHIO.PRG");
  }
  EXPECT_EQ(win32::ProfileFile(ini).ReadString("Durvane", "NomeFile").value_or(""),
            "C:\\CNC\\DXF1.PRG");
  // A path longer than the field is refused, never cut into another file's name.
  std::string lunga = "C:\\", host = "c";
  for (int i = 0; i < 5; ++i)
    lunga += std::string(60, 'A') + "\\", host += "/" + std::string(60, 'A');
  std::filesystem::create_directories(folder_.File(host));
  std::string mostrato;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    if (auto* scelta = dynamic_cast<CFileSelection*>(&d)) {
      scelta->Albero()->setCurrentItem(scelta->CercaCartella(lunga));
      scelta->Nome()->setText("DXF1");
      return scelta->OnOK();
    }
    d.Item<QPushButton>(5019)->click();
    mostrato = d.Item<QLineEdit>(5015)->text().toStdString();
    d.EndDialog(mfc::IDCANCEL);
  });
  InoltroEventi::OnTasto(*page_, 4);
  mfc::Dialog::SetModalHook({});
  EXPECT_EQ(mostrato, "C:\\CNC\\DXF1.PRG");
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("troppo lungo"), std::string::npos) << messaggi_[0];
}

TEST(DlgAvanzamentoTest, PercentagesAndTheOwnerDisabledWhileItExists) {
  QWidget principale;
  auto* figlio = new QWidget(&principale);
  {
    CDlgAvanzamento dlg;
    ASSERT_EQ(dlg.Create(figlio), 1);
    EXPECT_FALSE(principale.isEnabled());
    EXPECT_FALSE(dlg.GetDlgItem(mfc::IDCANCEL)->isEnabled());
    auto* testo = dlg.Item<QLabel>(1004);
    ASSERT_NE(testo, nullptr);
    for (auto [posizione, atteso] : {std::pair{0, "0%"}, {37, "37%"}, {100, "100%"}}) {
      dlg.SetPos(posizione);
      EXPECT_EQ(testo->text(), atteso);
    }
    // Neither Esc nor Enter closes it.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &esc);
    EXPECT_TRUE(dlg.isVisible());
  }
  EXPECT_TRUE(principale.isEnabled());
}

// The drawn pixels' box of a text anchored at (200, 100) on a black image.
// Circles and arcs whose boxes reach the ends of the int range (the renderer saturates them)
// are drawn without the device context's sums overflowing; the part in the window shows.
TEST(DcRenderDeviceTest, BoxesAtTheEndsOfTheIntRange) {
  QImage img(400, 200, QImage::Format_RGB32);
  img.fill(Qt::black);
  mfc::DeviceContext dc(img);
  DcRenderDevice device(dc);
  const durvane::ViewRect huge{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  device.Ellipse(huge, {255, 255, 255});
  device.Arc(huge, INT32_MAX, 0, 0, INT32_MIN, {255, 255, 255});
  // A circle of 2·10^9 pixels whose left side passes through the window's middle column.
  device.Ellipse({200, -1000000000, 2000000200, 1000000100}, {255, 255, 255});
  int lit = 0;
  for (int y = 0; y < img.height(); ++y) lit += img.pixel(200, y) != kNero;
  EXPECT_GT(lit, 150);
}

QRect TestoDisegnato(durvane::TextAlign ancora) {
  QImage img(400, 200, QImage::Format_RGB32);
  img.fill(Qt::black);
  mfc::DeviceContext dc(img);
  DcRenderDevice device(dc);
  device.DrawText("HHHH", durvane::TextFont{-30, 0, 0}, 200, 100, ancora, {255, 255, 255});
  QRect box;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != kNero) box |= QRect(x, y, 1, 1);
  return box;
}

TEST(DcRenderDeviceTest, TextsSitOnTheirAnchor) {
  using durvane::TextAlign;
  const QRect sinistra = TestoDisegnato(TextAlign::LeftBottom);
  const QRect centro = TestoDisegnato(TextAlign::CentreBottom);
  const QRect destra = TestoDisegnato(TextAlign::RightBottom);
  const QRect alto = TestoDisegnato(TextAlign::CentreTop);
  ASSERT_FALSE(sinistra.isEmpty());
  EXPECT_GT(sinistra.height(), 12);  // about the 30 pixels asked for
  EXPECT_LT(sinistra.height(), 31);
  EXPECT_GE(sinistra.left(), 200);
  EXPECT_LE(sinistra.left(), 205);
  EXPECT_LE(destra.right(), 200);
  EXPECT_GE(destra.right(), 195);
  EXPECT_NEAR(centro.center().x(), 200, 2);
  for (const QRect& r : {sinistra, centro, destra}) {
    EXPECT_LE(r.bottom(), 100);
    EXPECT_GE(r.bottom(), 90);  // the cell's descent at most below the glyphs
  }
  EXPECT_GE(alto.top(), 100);
  EXPECT_LE(alto.top(), 110);
}

}  // namespace
