// 10 000 cursor moves (the previous cursor hidden, ShowCursor with the marker, the x read-out)
// against QPainter drawing the same two lines with RasterOp_NotDestination, saving and
// restoring a 9 × 9 QImage and writing the same text, in the same run.
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <string>

#include "chart/bench/bench_common.h"
#include "chart/cartesian_draw.h"
#include "chart/module.h"

int main(int argc, char** argv) {
  chartbench::App app(argc, argv);
  constexpr int kMoves = 10000, kRounds = 5;
  QImage ourImage(800, 600, QImage::Format_RGB32), theirImage(800, 600, QImage::Format_RGB32);
  ourImage.fill(Qt::white);
  theirImage.fill(Qt::white);
  mfc::DeviceContext dc(ourImage);
  chartbench::Surface s;
  s.SetScale(0, 100, -1, 1, 0);
  s.SetMarkerColor(0x00FF00);
  s.SetColors(0xFFFFFF, 0xC0C0C0);
  const mfc::CRect rect{0, 0, 800, 600};
  if (!s.StartDrawing(&dc, &rect)) return 1;
  s.SelFont(8, "Arial", 0);
  // Repeats after 1000 moves and stays within the x scale of 0 to 100; move 1234 gives 234 * 0.1 =
  // 23.4.
  auto xAt = [](int move) { return (move % 1000) * 0.1; };
  // 37 and 200 share no factor, so 200 moves in a row visit 200 different heights from -1 to 0.99,
  // all inside the y scale, and the marker is drawn on each move. Move 3 gives (111 - 100) * 0.01
  // = 0.11.
  auto yAt = [](int move) { return ((move * 37) % 200 - 100) * 0.01; };
  auto ours = [&] {
    for (int move = 0; move < kMoves; ++move) {
      s.ShowCursor(diagrex::CCoord{xAt(move), yAt(move)});  // hides the previous one
      s.ShowCursorText(xAt(move));
    }
    // Takes off the last cursor within the timed round, as the reference does, so the next round
    // starts with none shown.
    s.HideCursor();
  };
  mfc::CRect net, band;
  s.GetNetRectangle(net);
  s.GetCursorTextRect(band);
  const QFont font = mfc::MakeFont("Arial", 11);
  QPainter painter(&theirImage);
  QPen pen(Qt::white, 0);
  pen.setCapStyle(Qt::FlatCap);
  painter.setFont(font);
  QImage saved(9, 9, QImage::Format_RGB32);
  // The 9 × 9 pixels under the marker, row by row into the one saved image.
  auto save = [&](QPoint p) {
    // Pixels off the image are skipped below; the fill keeps them from holding what the previous
    // move saved.
    saved.fill(Qt::black);
    for (int j = 0; j < 9; ++j) {
      const int y = p.y() - 4 + j;
      if (y < 0 || y >= theirImage.height()) continue;
      const auto* from = reinterpret_cast<const QRgb*>(theirImage.constScanLine(y));
      auto* to = reinterpret_cast<QRgb*>(saved.scanLine(j));
      for (int i = 0; i < 9; ++i) {
        const int x = p.x() - 4 + i;
        if (x >= 0 && x < theirImage.width()) to[i] = from[x];
      }
    }
  };
  auto reference = [&] {
    QPoint shown;
    bool on = false;
    auto lines = [&](QPoint p) {
      // Inverts the pixels whatever the pen's colour, so a second call at the same point takes the
      // lines off again.
      painter.setCompositionMode(QPainter::RasterOp_NotDestination);
      painter.setPen(pen);
      painter.drawLine(p.x(), net.bottom, p.x(), net.top);
      painter.drawLine(net.left, p.y(), net.right, p.y());
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    };
    for (int move = 0; move < kMoves; ++move) {
      if (on) {
        // The saved pixels hold the cursor lines, as save ran after lines, so they go back first
        // and the inversion then clears the whole cross; the other way round would leave a piece
        // of it behind.
        painter.drawImage(shown.x() - 4, shown.y() - 4, saved);
        lines(shown);
      }
      diagrex::CPoint p;
      s.FtoP({xAt(move), yAt(move)}, p);
      shown = {p.x, p.y};
      lines(shown);
      save(shown);
      on = true;
      char text[64];
      diagrex::FormatNumber(text, sizeof text, xAt(move), 0);
      painter.fillRect(QRect(band.left, band.top, band.Width(), band.Height()), Qt::lightGray);
      painter.setPen(Qt::blue);
      painter.drawText(QRect(band.left, band.top, band.Width(), band.Height()),
                       Qt::AlignHCenter | Qt::AlignBottom, QString::fromLatin1(text));
    }
    if (on) {
      painter.drawImage(shown.x() - 4, shown.y() - 4, saved);
      lines(shown);
    }
  };
  std::vector<double> oursNs, referenceNs;
  chartbench::Rounds(kRounds, ours, reference, oursNs, referenceNs);
  s.StopDrawing();
  const double a = chartbench::Median(oursNs), b = chartbench::Median(referenceNs);
  std::printf(
      "chartcursor: 10000 cursor moves with marker and read-out against QPainter "
      "(target ratio at most 2)\n");
  std::printf("chartcursor: one move %.4f ms (beside 2 ms) vs %.4f ms = ratio %.3f\n",
              a / kMoves / 1e6, b / kMoves / 1e6, a / b);
  return 0;
}
