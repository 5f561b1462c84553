// The OpenGL viewer on a real context (xcb under Xvfb, Mesa's llvmpipe): the loops of the
// display list are on the screen in their tool colour. Without a context the test skips and
// says so; where the caller requires GL (VELOMARCH_REQUIRE_GL=1, set by .ci/run) it fails.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QOpenGLContext>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hmibase/grafic_viewer.h"

// No module of this program is unloaded: the leak check then names the one-time allocations
// of Mesa and the X libraries (which the suppressions match) instead of frames of a module
// already gone.
extern "C" int dlclose(void*) { return 0; }

namespace {

TEST(GraficViewerGlTest, TheLoopsAreDrawnInTheirToolColourOnBlack) {
  CGraficViewer viewer;
  viewer.resize(300, 300);
  viewer.show();
  const QImage first = viewer.grabFramebuffer();
  if (!viewer.context() || !viewer.context()->isValid() || first.isNull()) {
    const char* required = std::getenv("VELOMARCH_REQUIRE_GL");
    if (required && std::string(required) == "1") FAIL() << "no OpenGL context could be made";
    GTEST_SKIP() << "no OpenGL context here (platform " << qApp->platformName().toStdString()
                 << ")";
  }
  const std::string path = ::testing::TempDir() + "viewer_gl.mfr";
  std::ofstream(path) << ">TotalHoles = 2\n>Xmin = 0\n>Xmax = 100\n>Ymin = 0\n>Ymax = 100\n"
                         "X30 Y50 T2 D20\nX70 Y50 D40\n";
  viewer.CaricaProgramma(path.c_str());
  const QImage image = viewer.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
  std::filesystem::remove(path);
  QDir().mkpath(HMIBASE_SCREENS);
  EXPECT_TRUE(image.save(HMIBASE_SCREENS "/viewer_gl.png"));
  int yellow = 0, black = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y) & 0xFFFFFF;
      yellow += p == 0xFFFF00;
      black += p == 0;
    }
  }
  EXPECT_GT(yellow, 100);
  EXPECT_GT(black, image.width() * image.height() / 2);
  // The centre of a loop is not drawn.
  EXPECT_EQ(image.pixel(90, 150) & 0xFFFFFF, 0u);
}

}  // namespace
