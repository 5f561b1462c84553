// The vision page on the real libraries (no grabber: the cameras' test pictures made by the
// page's tool): the live picture grabbed from the screen, with its frame and cross; the blob
// view's colours round each disc; the library's answers to part-program requests.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pages/BLOB/dlg_proprieta_blob.h"
#include "pages/BLOB/finestra_immagine.h"
#include "pages/BLOB/tests/blob_fixture.h"
#include "pages/BLOB/tests/immagini_fixture.h"

namespace visione::testing {
namespace {

class SchermataTest : public BlobTest {
 protected:
  void SetUp() override {
    BlobTest::SetUp();
    const std::string command = std::string(BLOB_TEST_PICTURES) + " '" + Utente() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::filesystem::create_directories(BLOB_SCREENS);
  }
  CPaginaVisione& Shown() {
    CPaginaVisione& page = Page(true);
    frame_.resize(1000, 700);
    page.setGeometry(0, 0, 1000, 700);
    frame_.show();
    page.Attiva();
    return page;
  }
  QImage Grab(CPaginaVisione& page, const char* name) {
    const QImage image =
        page.FinestraImmagine()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    image.save(QString::fromStdString(std::string(BLOB_SCREENS) + "/" + name));
    return image;
  }
};

TEST_F(SchermataTest, TheLivePictureWithItsFrameAndCrossAndTheBlobsRoundEachDisc) {
  VisionIni("[ParametriBlob]\r\nManuale=1\r\nBianco=0\r\nNero=1\r\nSogliaMinima=60\r\n");
  CPaginaVisione& page = Shown();
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  const QImage live = Grab(page, "live.png");
  const Picture test1 = ReadBmp(Utente() + "/TEST1.BMP");
  ASSERT_EQ(test1.width, 768);
  ASSERT_EQ(test1.height, 575);
  const CFinestraImmagine& f = *page.FinestraImmagine();
  // The window shows the picture 8 pixels in from its edges (x0 = y0 = -8).
  const int cx = f.SpostamentoX(), cy = f.SpostamentoY();
  int checked = 0;
  for (int y = 20; y < 560; y += 23) {
    for (int x = 20; x < 750; x += 29) {
      const int wx = x + 8, wy = y + 8;
      if (std::abs(wx - cx) < 2 || std::abs(wy - cy) < 2) continue;  // the cross
      const int g = test1.At(x, y);
      ASSERT_EQ(live.pixel(wx, wy), qRgb(g, g, g)) << x << ", " << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 400);
  // The 3-pixel frame round the image area and the green cross through its centre.
  const int top = cy - 575 / 2 + 1, left = cx - 768 / 2 + 2;
  EXPECT_EQ(live.pixel(300, top), qRgb(128, 0, 0));
  EXPECT_EQ(live.pixel(left, 300), qRgb(128, 0, 0));
  EXPECT_EQ(live.pixel(cx, 100), qRgb(0, 255, 0));
  EXPECT_EQ(live.pixel(100, cy), qRgb(0, 255, 0));

  InoltroEventi::OnTasto(page, 3);
  const QImage blobs = Grab(page, "blobs.png");
  ControllaDischi(blobs, test1);
  EXPECT_EQ(page.Stato().flagLive, 0);
}

// One camera on the simulated PXC200 of the module folder: the live view shows its frames;
// camera 2, which the grabber does not serve, shows TEST2.BMP.
TEST_F(SchermataTest, TheLiveViewShowsTheCamerasFramesAndTheTestPictureOfAnotherCamera) {
  VisionIni("[ParametriVisione]\r\nNumeroTelecamere=1\r\n");
  CPaginaVisione& page = Shown();
  ASSERT_EQ(page.Stato().NumeroTelecamere, 1) << "the simulated grabber did not open";
  const auto shows = [&](const std::function<int(int x, int y)>& grey, const char* name) {
    const QImage image = Grab(page, name);
    int differ = 0;
    for (int y = 30; y < 560; y += 41) {
      for (int x = 30; x < 740; x += 37) {
        const int g = grey(x, y);
        differ += image.pixel(x + 8, y + 8) != qRgb(g, g, g);
      }
    }
    return differ;
  };
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  const uint8_t* frame = page.Stato().BufferImmagine[0];
  EXPECT_EQ(shows([&](int x, int y) { return frame[(574 - y) * 768 + x]; }, "camera.png"), 0);
  const Picture test1 = ReadBmp(Utente() + "/TEST1.BMP");
  EXPECT_GT(shows([&](int x, int y) { return test1.At(x, y); }, "camera.png"), 100)
      << "a frame, not the test picture";

  InoltroEventi::OnTasto(page, 10);  // "Camera 2"
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  const Picture test2 = ReadBmp(Utente() + "/TEST2.BMP");
  EXPECT_EQ(shows([&](int x, int y) { return test2.At(x, y); }, "camera2.png"), 0);
}

// A test picture that is not a bitmap of the picture's size, or one that is missing, leaves
// the slot as it was, and the log says so once, however often the live view asks.
TEST_F(SchermataTest, ABadOrMissingTestPictureIsLoggedOnceAndLeavesTheSlot) {
  folder_.Write("c/VelomarchStation/Utente/TEST1.BMP", "not a bitmap");
  std::filesystem::remove(Utente() + "/TEST2.BMP");
  log_.clear();
  CPaginaVisione& page = Shown();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  const auto righe = [&](const char* file) {
    size_t n = 0;
    for (const std::string& l : log_) n += l.find(file) != std::string::npos;
    return n;
  };
  EXPECT_EQ(righe("TEST1.BMP is not an 8-bit bitmap"), 1u) << ::testing::PrintToString(log_);
  const uint8_t* slot = page.Stato().BufferImmagine[0];
  EXPECT_TRUE(std::all_of(slot, slot + 768 * 575, [](uint8_t v) { return v == 0; }));
  InoltroEventi::OnTasto(page, 10);  // "Camera 2"
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  EXPECT_EQ(righe("TEST2.BMP does not exist"), 1u) << ::testing::PrintToString(log_);
  EXPECT_EQ(page.Stato().flagLive, 1);
}

TEST_F(SchermataTest, APartProgramsRequestsReachTheLibrary) {
  CPaginaVisione& page = Shown();
  const Picture test1 = ReadBmp(Utente() + "/TEST1.BMP");
  // Centred coordinates, y up: (100, 50) is column 484, row 237.
  Richiesta("Lumagra", "GetPixelValue", {100, 50});
  EXPECT_EQ(Ultima(),
            "Parameter(1, \"Lumagra\", 7, 12, 1, [" + std::to_string(test1.At(484, 237)) + ".0])");
  Richiesta("Lumagra", "SetOffsetCenterImage", {12.5, -3.25});
  Richiesta("Lumagra", "GetOffsetCenterImage", {});
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 3, [1.0, 12.5, -3.25])");
  Richiesta("Lumagra", "SetOffsetCenterImage", {0, 0});
  // The dark discs of the picture, by the manual dark band.
  Richiesta("Lumagra", "GetAllBlobs", {-384, 287, 768, 575, 2, 60, 0, 0, 200, 0, 0, 0});
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 1, [7.0])") << "five discs, a ring, a bar";
  Richiesta("VisionBase", "ReadImage", {});
  Richiesta("VisionDisplay", "OK", {100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90});
  EXPECT_EQ(Ultima(), "Parameter(1, \"VisionDisplay\", 7, 12, 1, [1.0])");
  Richiesta("VisionBase", "ShowImage", {});
  EXPECT_EQ(Ultima(), "Parameter(1, \"VisionBase\", 7, 12, 1, [1.0])");
  const QImage shown = Grab(page, "text.png");
  // The text at (100, 100) centred, column 484 and row 187 of the picture, over the picture.
  const int green = GreenTextPixels(shown, 484 + 8, 187 + 8);
  EXPECT_GT(green, 10);
  const int g = test1.At(484 + 60, 187);
  EXPECT_EQ(shown.pixel(484 + 60 + 8, 187 + 8), qRgb(g, g, g)) << "the picture under the text";
}

// The page in edit mode after "Par. Blob" (its dialog grabbed with the histogram of TEST1.BMP's
// visible part and "Perc." checked): a region drawn and a marker placed with the mouse, each
// an inverted outline on the frozen picture.
TEST_F(SchermataTest, ARegionAndAMarkerOnTheFrozenPictureAndTheBlobDialogsHistogram) {
  VisionIni("[ParametriBlob]\r\nTipoSoglia=10\r\n");
  CPaginaVisione& page = Shown();
  ASSERT_TRUE(page.m_timer.Fire(CPaginaVisione::kTimerLive));
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto& blob = dynamic_cast<CDlgProprietaBlob&>(d);
    blob.show();
    const QImage dialogo = blob.grab().toImage().convertToFormat(QImage::Format_RGB32);
    dialogo.save(QString::fromStdString(std::string(BLOB_SCREENS) + "/blob_dialog.png"));
    auto* perc = blob.Item<QAbstractButton>(8058);
    ASSERT_NE(perc, nullptr);
    EXPECT_EQ(perc->text(), "Perc.");
    EXPECT_TRUE(perc->isChecked());
    QWidget* istogramma = blob.GetDlgItem(CDlgProprietaBlob::kIstogramma);
    ASSERT_NE(istogramma, nullptr);
    const QPoint o = istogramma->pos();
    // The ramp, black at the top, shows left of each level's line (its scaled count).
    int largest = 1;
    for (int v : blob.Istogramma()) largest = std::max(largest, v);
    EXPECT_GT(largest, 1);
    int grigi = 0;
    for (int v = 0; v < 256; ++v) {
      const int inizio =
          static_cast<int>(int64_t{std::max(blob.Istogramma()[v], 0)} * 50 / largest);
      for (int x = 0; x < std::min(inizio, 40); ++x) {
        EXPECT_EQ(dialogo.pixel(o.x() + x, o.y() + v), qRgb(v, v, v)) << x << "," << v;
        ++grigi;
      }
    }
    EXPECT_GT(grigi, 40);
    // The picture's grey levels (150 ... 229 and the shapes' 30) have lines; others start at 0.
    EXPECT_EQ(dialogo.pixel(o.x() + 20, o.y() + 100), qRgb(0, 127, 0));
    blob.hide();
    blob.OnCancel();
  });
  InoltroEventi::OnTasto(page, 5);
  mfc::Dialog::SetModalHook({});
  ASSERT_EQ(page.FlagEditRegione(), 1);
  const QImage prima = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const auto mouse = [&](QEvent::Type t, Qt::MouseButton b, Qt::MouseButtons premuti, QPoint p) {
    QMouseEvent e(t, QPointF(p), QPointF(page.mapToGlobal(p)), b, premuti, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &e);
  };
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {200, 80});
  mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {300, 160});
  mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {420, 250});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {420, 250});
  mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, {300, 170});
  mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, {300, 170});
  const QImage dopo = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
  dopo.save(QString::fromStdString(std::string(BLOB_SCREENS) + "/region.png"));
  const auto bordo = [](int x, int y) {
    return x >= 200 && x <= 420 && y >= 80 && y <= 250 &&
           (x == 200 || x == 420 || y == 80 || y == 250);
  };
  const auto croce = [](int x, int y) {
    return (y == 170 && x >= 290 && x < 310 && x != 300) ||
           (x == 300 && y >= 160 && y < 180 && y != 170);
  };
  int invertiti = 0;
  for (int y = 0; y < 591; ++y) {
    for (int x = 0; x < 784; ++x) {
      const QRgb a = prima.pixel(x, y), b = dopo.pixel(x, y);
      if (bordo(x, y) || croce(x, y)) {
        ASSERT_EQ(b & 0xFFFFFF, ~a & 0xFFFFFF) << x << "," << y;
        ++invertiti;
      } else {
        ASSERT_EQ(b, a) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(invertiti, 2 * 221 + 2 * 169 + 38);
}

}  // namespace
}  // namespace visione::testing
