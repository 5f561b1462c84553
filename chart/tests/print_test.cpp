// A chart printed to a landscape PDF through the printer context, read back with poppler's
// tools as an independent reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "chart/cartesian_draw.h"
#include "platform/mfc/device_context.h"

namespace diagrex {
namespace {

// Maps axis values to page pixels through the surface's own FtoP, so the test samples where the
// drawing put a value instead of working out the layout again.
struct PrintedSurface : CCartesianDraw {
  PrintedSurface() : CCartesianDraw(nullptr) {}
  CPoint At(double x, double y) const {
    CPoint p;
    FtoP({x, y}, p);
    return p;
  }
};

// Returns an empty string when the tool does not start, takes over 60 seconds or exits with an
// error; the failure then shows up as a missing match or a null image further on.
QString RunTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 60 && std::abs(qGreen(a) - qGreen(b)) < 60 &&
         std::abs(qBlue(a) - qBlue(b)) < 60;
}

TEST(Printing, LandscapePdfWithBlackOrColouredGridAndAxes) {
  if (QStandardPaths::findExecutable("pdfinfo").isEmpty() ||
      QStandardPaths::findExecutable("pdftoppm").isEmpty())
    GTEST_SKIP() << "poppler-utils is not installed";
  const QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  const QString folder = temporary.path();
  for (int monochrome : {1, 0}) {
    const QString pdf = folder + QString("/chart_print_%1.pdf").arg(monochrome);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    // Equals the 96 dpi given to pdftoppm, so that on a full page a device pixel is the same pixel
    // in the PNG.
    printer.setResolution(96);
    printer.setFullPage(true);  // the page's pixels are the picture's
    printer.setPageOrientation(QPageLayout::Landscape);
    mfc::PrinterDC doc;
    ASSERT_TRUE(doc.StartDoc(printer));
    mfc::DeviceContext& dc = *doc.Dc();
    PrintedSurface s;
    s.SetScale(-10, 10, -10, 10, 0);
    // The flag is set on the class, not on this surface, so it outlives s and goes back to 0 after
    // the document ends.
    CDraw::SetMonochromaticPrint(monochrome);
    const mfc::CRect rect{0, 0, dc.GetDeviceCaps(mfc::HORZRES), dc.GetDeviceCaps(mfc::VERTRES)};
    ASSERT_EQ(s.StartPrinting(&dc, &rect), 1);
    // Yellow in 0x00BBGGRR order; the paper between the lines is still expected to be white in
    // both passes.
    s.DrawBackground(0, 0x00FFFF);
    s.SelPen(0x00C000, mfc::PS_SOLID, 3);
    s.DrawGridX(5);
    s.SelPen(0xFF0000, mfc::PS_SOLID, 3);
    s.DrawAxes();
    // grid sits on the line x = 5 and inside halfway between it and the axis x = 0; origin's x
    // with inside's y hits that axis away from the crossing.
    const CPoint origin = s.At(0, 0), grid = s.At(5, 2.5), inside = s.At(2.5, 2.5);
    s.StopDrawing();
    ASSERT_TRUE(doc.EndDoc());
    CDraw::SetMonochromaticPrint(0);

    const QString info = RunTool("pdfinfo", {pdf});
    EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+1\\n"))) << info.toStdString();
    const QRegularExpressionMatch size =
        QRegularExpression("Page size:\\s+([0-9.]+) x ([0-9.]+)").match(info);
    ASSERT_TRUE(size.hasMatch()) << info.toStdString();
    EXPECT_GT(size.captured(1).toDouble(), size.captured(2).toDouble());

    const QString png = folder + QString("/chart_print_%1").arg(monochrome);
    // With -singlefile no page number enters the name, so the output is the given prefix plus
    // .png.
    RunTool("pdftoppm", {"-r", "96", "-png", "-singlefile", pdf, png});
    const QImage page(png + ".png");
    ASSERT_FALSE(page.isNull());
    EXPECT_TRUE(Near(page.pixel(inside.x, inside.y), qRgb(255, 255, 255)));
    const QRgb axis = monochrome ? qRgb(0, 0, 0) : qRgb(0, 0, 255);
    const QRgb line = monochrome ? qRgb(0, 0, 0) : qRgb(0, 192, 0);
    EXPECT_TRUE(Near(page.pixel(origin.x, inside.y), axis)) << monochrome;
    EXPECT_TRUE(Near(page.pixel(grid.x, grid.y), line)) << monochrome;
  }
}

}  // namespace
}  // namespace diagrex
