// Simple Print end to end: the notes from a host's hook, the printer from the print seam (a
// PDF), read back with poppler's tools as an independent reader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "chart/graph_wnd.h"
#include "chart/points_line.h"
#include "chart/tests/recorded_boxes.h"
#include "platform/mfc/print_dialog.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// A tool that cannot start, hangs past 60 seconds or exits with an error yields an empty string,
// which the page-count check then reports as a failed match.
QString PopplerOutput(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Answers the print notes request in place of a host: 1 goes on with the filled-in texts, 0
// cancels the print.
struct Notes : CGraphHookDef {
  int AskPrintNotes(CGraph*, QWidget*, mfc::CString& heading, mfc::CString& notes,
                    int& printDate) override {
    // Counted before the cancel check, so a cancelled request counts as asked too.
    ++asked;
    if (cancel) return 0;
    heading = "Axis X trace";
    notes = "First line of the notes\nSecond line";
    printDate = 1;
    return 1;
  }
  int asked = 0;
  bool cancel = false;
};

// Takes over the recorded boxes, so an error during printing lands in shown instead of waiting for
// a click.
class SimplePrint : public RecordedBoxes {};

// The dark pixels of rows top … bottom of the page.
int Dark(const QImage& page, int top, int bottom) {
  // The bottom row itself is left out, so neighbouring bands do not count a row twice.
  int dark = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < page.width(); ++x) dark += qGray(page.pixel(x, y)) < 100;
  return dark;
}

TEST_F(SimplePrint, TitleDateNotesChartAndLegendOnOnePage) {
  if (QStandardPaths::findExecutable("pdfinfo").isEmpty() ||
      QStandardPaths::findExecutable("pdftoppm").isEmpty())
    GTEST_SKIP() << "poppler-utils is not installed";
  const QTemporaryDir folder;
  const QString pdf = folder.path() + "/simple.pdf";
  // Stands in for the print dialog: it sets the printer up for a PDF and returns true, as if the
  // user had accepted. It refers to pdf by reference, so the saved seam goes back before pdf ends.
  const mfc::PrintDialogSeam saved = mfc::SetPrintDialogSeam([&](QWidget*, QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    // The same 96 dpi as the pdftoppm call below, so the pixel distances checked on the page are
    // device pixels.
    printer.setResolution(96);
    printer.setFullPage(true);
    printer.setPageOrientation(QPageLayout::Landscape);
    return true;
  });
  CCartesianGraph graph(0, 2);
  const COLORREF colours[] = {0x0000FF, 0x00A000};
  for (int t = 0; t < 2; ++t) {
    CLine* line = graph.CreateLine(t, LinePoints, 10, 0, 10, colours[t], 0);
    line->SetName(t == 0 ? "Position" : "Speed");
    // One line rises from 0 to 10 and the other falls from 10 to 0, over 11 points each.
    for (int i = 0; i <= 10; ++i) line->SetValue(i, t == 0 ? i : 10 - i);
  }
  Notes notes;
  graph.SetHook(&notes);
  CGraphWnd window(nullptr, nullptr, 1);
  window.resize(300, 200);
  window.InsertGraph(&graph);
  // Opened before the key press and kept to the end of the test, so the strings are in reach
  // during both print runs.
  mfc::ResourceScope strings(mfc::ResourceModule::Own("ChartTest"));

  QKeyEvent p(QEvent::KeyPress, Qt::Key_P, Qt::NoModifier);
  // sendEvent returns only after the key has been handled, so the print run is over by the time
  // the seam is put back and the PDF is read.
  QApplication::sendEvent(&window, &p);
  mfc::SetPrintDialogSeam(saved);
  ASSERT_EQ(notes.asked, 1);
  EXPECT_TRUE(shown.empty());

  const QString info = PopplerOutput("pdfinfo", {pdf});
  EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+1\\n"))) << info.toStdString();
  PopplerOutput("pdftoppm", {"-r", "96", "-png", "-singlefile", pdf, folder.path() + "/simple"});
  const QImage page(folder.path() + "/simple.png");
  ASSERT_FALSE(page.isNull());
  const int h = page.height(), twentieth = h / 20;
  // The title in the band under the top twentieth, then the date and the notes below it.
  EXPECT_GT(Dark(page, twentieth, twentieth + 20), 30);
  // The strip above the title must stay blank; the two rows next to the band are left out of the
  // check.
  EXPECT_EQ(Dark(page, 0, twentieth - 2), 0);
  EXPECT_GT(Dark(page, twentieth + 30, twentieth + 90), 60);
  // The chart's axes and the legend's boxes in the lines' colours near the bottom.
  auto coloured = [&](QRgb c, int top, int bottom) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < page.width(); ++x) {
        const QRgb p = page.pixel(x, y);
        n += std::abs(qRed(p) - qRed(c)) < 60 && std::abs(qGreen(p) - qGreen(c)) < 60 &&
             std::abs(qBlue(p) - qBlue(c)) < 60;
      }
    return n;
  };
  // Looks only at the lowest fifth of the page. ToQColor turns the 0x00BBGGRR value into Qt's
  // channel order before the comparison.
  for (COLORREF c : colours) EXPECT_GT(coloured(mfc::ToQColor(c).rgb(), h - h / 5, h), 40) << c;
  // The axes' green (thin lines come out lighter in the raster).
  int green = 0;
  for (int y = twentieth; y < h; ++y)
    for (int x = 0; x < page.width(); ++x) {
      const QRgb p = page.pixel(x, y);
      // Asks for a green cast rather than one exact colour, so a lightened (120, 220, 120) counts.
      // The second line's full green of 160 stays under the 180 limit.
      green += qGreen(p) > 180 && qGreen(p) - qRed(p) > 60 && qGreen(p) - qBlue(p) > 60;
    }
  EXPECT_GT(green, 400);

  // Cancelled notes: nothing printed.
  notes.cancel = true;
  // The PDF of the first run has to go, or the check after the cancelled run would find it.
  QFile::remove(pdf);
  QApplication::sendEvent(&window, &p);
  EXPECT_FALSE(QFile::exists(pdf));
}

TEST_F(SimplePrint, APrinterThatDoesNotOpenIsReported) {
  // Accepts the dialog but names a folder that does not exist, so the failure comes from opening
  // the output and not from a cancelled choice.
  const mfc::PrintDialogSeam saved = mfc::SetPrintDialogSeam([](QWidget*, QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName("/nonexistent/folder/x.pdf");
    return true;
  });
  CCartesianGraph graph;
  Notes notes;
  graph.SetHook(&notes);
  CGraphWnd window(nullptr, nullptr, 1);
  window.InsertGraph(&graph);
  QKeyEvent p(QEvent::KeyPress, Qt::Key_P, Qt::NoModifier);
  {
    mfc::ResourceScope strings(mfc::ResourceModule::Own("ChartTest"));
    QApplication::sendEvent(&window, &p);
  }
  mfc::SetPrintDialogSeam(saved);
  // Asserted before shown[0] is read, since indexing an empty vector is undefined.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Error creating printer DC");
}

}  // namespace
}  // namespace diagrex
