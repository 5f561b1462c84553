// The vision page on the real server of the sample machine, over the bus: an automation
// program asks the page with ARI for a pixel of TEST1.BMP, a text on the picture and its
// display, and goes on with the answers it gets; a request for another key times out.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "hmibase/dati_globali.h"
#include "pages/BLOB/dlg_parametri_pm.h"
#include "pages/BLOB/dlg_proprieta_blob.h"
#include "pages/BLOB/finestra_immagine.h"
#include "pages/BLOB/pagina_visione.h"
#include "pages/BLOB/tests/immagini_fixture.h"
#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"
#include "platform/win32/path_map.h"

namespace {

// The server's events for the page, on this thread in arrival order (as the station's sink).
class Sink : public com::_IVelomarchEventi {
 public:
  explicit Sink(CPagina* page) : page_(page) {}
  com::HRESULT QueryInterface(const com::IID& iid, std::shared_ptr<com::IUnknown>* o) override {
    if (iid == com::IID_IUnknown || iid == com::IID__IVelomarchEventi) {
      *o = shared_from_this();
      return com::S_OK;
    }
    o->reset();
    return com::E_NOINTERFACE;
  }
  com::HRESULT OnRequestServiceEventElement(const com::BSTR& sMsg, const com::BSTR& sMsgFunz,
                                            int p1, int p2, int n, com::tagELEMENTS* e) override {
    InoltroEventi::OnRequestServiceEventElement(*page_, sMsg.ToCp1252(), sMsgFunz.ToCp1252(), p1,
                                                p2, n, e);
    return com::S_OK;
  }
  com::HRESULT OnRequestServiceEvent(const com::BSTR& sMsg, const com::BSTR& sMsgFunz, int p1,
                                     int p2, int n, com::VARIANT* v) override {
    InoltroEventi::OnRequestServiceEvent(*page_, sMsg.ToCp1252(), sMsgFunz.ToCp1252(), p1, p2, n,
                                         v);
    return com::S_OK;
  }
  com::HRESULT Evento(short, const com::BSTR&, double) override { return com::S_OK; }
  com::HRESULT EventoArray(short, com::SAFEARRAY*) override { return com::S_OK; }
  com::HRESULT OnSystemEvent(const com::BSTR&, int, int, int, com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnCompleteCommand(const com::BSTR&, int, int, int, com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnCompleteElement(const com::BSTR&, int, int, int, com::tagELEMENTS*) override {
    return com::S_OK;
  }
  com::HRESULT EventError(short, short, double, double, double, double, double, short,
                          const com::BSTR&, const com::BSTR&, const com::BSTR&, const com::BSTR&,
                          const com::BSTR&) override {
    return com::S_OK;
  }
  com::HRESULT EventoDoppio(short, const com::BSTR&, double, double) override { return com::S_OK; }

 private:
  CPagina* page_;
};

// Runs the queued events until done or the deadline (generous: a loaded machine is slower).
bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Host(const std::string& windows) { return win32::MapWindowsPath(windows).hostPath; }

// The page on the server's bus, shown, with the live picture of TEST1.BMP.
class VisioneOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati.CaricaParametri());
    utente = Host(dati.m_strPathUtente.Str());
    ASSERT_FALSE(utente.empty());
    const std::string tool = std::string(BLOB_TEST_PICTURES) + " '" + utente + "'";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    test1 = visione::testing::ReadBmp(utente + "/TEST1.BMP");
    com::bus::Executor executor = [](std::function<void()> work) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                Qt::QueuedConnection);
    };
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy, executor), com::S_OK);
    dati.m_pServer = proxy.get();
    frame.resize(1000, 700);
    page = std::make_unique<CPaginaVisione>(&dati, "BLOB.dll");
    ASSERT_EQ(page->Crea(&frame), 1);
    page->setGeometry(0, 0, 1000, 700);
    frame.show();
    page->Attiva();
    ASSERT_TRUE(page->m_timer.Fire(CPaginaVisione::kTimerLive));  // the live picture
    sink = std::make_shared<Sink>(page.get());
    ASSERT_EQ(proxy->Advise(sink, &cookie), com::S_OK);
  }
  void TearDown() override {
    if (proxy && cookie) proxy->Unadvise(cookie);
    page.reset();
    mfc::SetTimerTestMode(false);
  }
  // Starts an automation program written into C:\GP\.
  void Esegui(const std::string& nome, const std::string& programma) {
    {
      std::ofstream out(Host("C:\\GP\\" + nome), std::ios::binary);
      out << programma;
    }
    com::VARIANT none;
    int error = 0;
    ASSERT_EQ(proxy->ExecSubSystemProcess(1, com::BSTR("C:\\GP\\"), com::BSTR(nome), com::BSTR(""),
                                          0, 0, &none, 1, &error, -1),
              com::S_OK);
    ASSERT_EQ(error, 0);
  }
  double Global(int n) {
    int count = 0, e = 0;
    com::VARIANT v;
    if (proxy->GetSubSystemRegistry(1, com::BSTR("GLOBAL"), n, n, &count, &v, &e) != com::S_OK ||
        !v.ArrayValue() || !v.ArrayValue()->Doubles() || v.ArrayValue()->Doubles()->empty())
      return std::nan("");
    return v.ArrayValue()->Doubles()->front();
  }

  CDatiGlobali dati;
  std::string utente;
  visione::testing::Picture test1;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  QWidget frame;
  std::unique_ptr<CPaginaVisione> page;
  std::shared_ptr<Sink> sink;
  uint32_t cookie = 0;
};

TEST_F(VisioneOnTheBus, AnAutomationProgramAsksThePageAndGoesOnWithItsAnswers) {
  // G1, G2: the point (100, 50), centred with y up: column 484, row 237 of the picture.
  // G30 ... G42: the text's values (x 100, y 100, no numbers, colour 90: green).
  const std::string program =
      "-LET/G10,-1,G11,-1,G12,-1,G13,-1,G20,0,G21,0\r\n"
      "-LET/G1,100,G2,50\r\n"
      "-ARI/1,12,Lumagra,GetPixelValue,G1,G2,G10,G10\r\n"
      "-LET/G30,100,G31,100,G32,0,G33,0,G34,0,G35,0,G36,0\r\n"
      "-LET/G37,0,G38,0,G39,0,G40,0,G41,0,G42,90\r\n"
      "-ARI/1,12,VisionDisplay,OK,G30,G42,G11,G11\r\n"
      "-ARI/1,12,VisionBase,ShowImage,G1,G1,G12,G12\r\n"
      "-LET/G20,1\r\n"
      "-ARI/1,13,Probe,x,G1,G1,G13,G13,1500,LATE\r\n"
      "-LET/G21,1\r\n"
      "-END\r\n"
      "LATE -LET/G21,2\r\n"
      "-END\r\n";
  Esegui("VISION.PP", program);
  const auto global = [&](int n) { return Global(n); };
  ASSERT_TRUE(Until([&] { return global(20) == 1; }, std::chrono::seconds(120)))
      << "G10 " << global(10) << ", G11 " << global(11) << ", G12 " << global(12);
  EXPECT_EQ(global(10), test1.At(484, 237)) << "the picture's grey";
  EXPECT_EQ(global(11), 1.0) << "the text's result";
  EXPECT_EQ(global(12), 1.0) << "ShowImage";
  // The text is on the window: green pixels at the picture's column 484, row 187.
  const QImage shown =
      page->FinestraImmagine()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::filesystem::create_directories(BLOB_SCREENS);
  shown.save(BLOB_SCREENS "/bus.png");
  const int green = visione::testing::GreenTextPixels(shown, 484 + 8, 187 + 8);
  EXPECT_GT(green, 10);
  const int g = test1.At(484 + 60, 187);
  EXPECT_EQ(shown.pixel(484 + 60 + 8, 187 + 8), qRgb(g, g, g)) << "the picture beside the text";
  // Another page's key: no answer from this one; the program ends by its time-out label.
  ASSERT_TRUE(Until([&] { return global(21) != 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(global(21), 2.0);
  EXPECT_EQ(global(13), -1.0);
}

// The template learnt with the mouse round the ring of TEST1.BMP, found by a part program's
// PMFind over the whole picture; then a blob dialog's OK makes the blob view outline the dark
// discs.
TEST_F(VisioneOnTheBus, ATemplateLearntWithTheMouseIsFoundByAnAutomationProgram) {
  // "Par. PM", "Apprendi immagine", then the drag round the ring (centre 470, 430, radius 45
  // of the picture, shown 8 pixels in).
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& pm = dynamic_cast<visione::CDlgParametriPM&>(d);
    pm.Item<QAbstractButton>(visione::CDlgParametriPM::kApprendi)->click();
  });
  InoltroEventi::OnTasto(*page, 8);
  mfc::Dialog::SetModalHook({});
  ASSERT_TRUE(page->FlagApprendiPM());
  const auto mouse = [&](QEvent::Type t, Qt::MouseButton b, Qt::MouseButtons premuti, QPoint p) {
    QMouseEvent e(t, QPointF(p), QPointF(page->mapToGlobal(p)), b, premuti, Qt::NoModifier);
    QCoreApplication::sendEvent(page.get(), &e);
  };
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {428, 388});
  mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {480, 440});
  mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {528, 488});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {528, 488});
  ASSERT_FALSE(page->FlagApprendiPM());

  // The whole picture from its top-left corner, angle 0, score 0.9, slot 0; then match 1.
  const std::string program =
      "-LET/G1,-384,G2,287,G3,768,G4,575,G5,0,G6,0,G7,0.9,G8,0,G20,-1,G29,0\r\n"
      "-ARI/1,12,Lumagra,PMFind,G1,G8,G20,G20\r\n"
      "-LET/G30,1\r\n"
      "-ARI/1,12,Lumagra,PMGetMatchingData,G30,G30,G31,G35\r\n"
      "-LET/G29,1\r\n"
      "-END\r\n";
  Esegui("VISIONPM.PP", program);
  const auto global = [&](int n) { return Global(n); };
  ASSERT_TRUE(Until([&] { return global(29) == 1; }, std::chrono::seconds(120)))
      << "G20 " << global(20) << ", G31 " << global(31);
  EXPECT_GE(global(20), 1.0) << "the matches";
  // The learnt rectangle's centre in the library's coordinates: 470 - 384, 287 - 430.
  EXPECT_NEAR(global(32), 86, 1.0);
  EXPECT_NEAR(global(33), -143, 1.0);
  EXPECT_GE(global(35), 0.99) << "the score";

  // "Par. Blob": "Manuale", "Nero" (dark at most "Soglia Inferiore": 100); then the blob view.
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    using B = visione::CDlgProprietaBlob;
    auto& blob = dynamic_cast<B&>(d);
    blob.Item<QAbstractButton>(B::kManuale)->click();
    blob.Item<QLineEdit>(B::kSogliaInferiore)->setText("100");
    blob.Item<QLineEdit>(B::kSogliaSuperiore)->setText("100");
    blob.Item<QAbstractButton>(B::kNero)->click();
    blob.Item<QAbstractButton>(mfc::IDOK)->click();
  });
  InoltroEventi::OnTasto(*page, 5);
  mfc::Dialog::SetModalHook({});
  InoltroEventi::OnTasto(*page, 3);
  const QImage blobs =
      page->FinestraImmagine()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::filesystem::create_directories(BLOB_SCREENS);
  blobs.save(BLOB_SCREENS "/bus_blobs.png");
  visione::testing::ControllaDischi(blobs, test1);
}

}  // namespace
