// One live refresh of the vision page's image window on one simulated camera (the grab,
// PutImageOnWindow of 768 x 575, the frame, the cross, the blit) against the same job done
// bare: the frame copied, turned into RGB32 by QImage's grey table, the two lines of the
// cross drawn with QPainter and the picture drawn into the window's image. Rounds in turn.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "pages/BLOB/finestra_immagine.h"
#include "vision/library/bench/rounds.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  visione::LibreriaVisione lib;
  visione::StatoVisione stato;
  stato.NumeroTelecamere = 1;  // the simulated PXC200 of the module folder
  QWidget pagina;
  visione::CFinestraImmagine finestra(lib, stato, &pagina);
  finestra.setGeometry(0, 0, 784, 591);
  finestra.Inizializza(nullptr, visione::ParametriFFT{});
  if (stato.NumeroTelecamere != 1 || !stato.BufferImmagine[0]) {
    std::fprintf(stderr, "visionlive: the simulated camera did not open\n");
    return 1;
  }
  const int W = stato.LarghezzaImmagine, H = stato.AltezzaImmagine;

  QImage grigio(W, H, QImage::Format_Indexed8);
  QList<QRgb> tabella;
  for (int i = 0; i < 256; ++i) tabella.push_back(qRgb(i, i, i));
  grigio.setColorTable(tabella);
  QImage schermo(784, 591, QImage::Format_RGB32);
  const auto bare = [&] {
    lib.GetImage(stato.BufferImmagine[0], 1);
    for (int y = 0; y < H; ++y)
      std::memcpy(grigio.scanLine(y), stato.BufferImmagine[0] + (H - 1 - y) * W,
                  static_cast<size_t>(W));
    QImage rgb = grigio.convertToFormat(QImage::Format_RGB32);
    {
      QPainter p(&rgb);
      p.setPen(QColor(0, 255, 0));
      p.drawLine(0, H / 2, W - 1, H / 2);
      p.drawLine(W / 2, 0, W / 2, H - 1);
    }
    QPainter p(&schermo);
    p.drawImage(8, 8, rgb);
  };
  const auto ours = [&] { finestra.MostraLive(0); };
  for (int i = 0; i < 5; ++i) ours(), bare();
  const pixora::bench::Medians m = pixora::bench::AlternatingRounds(200, ours, bare, [] {});
  std::printf("visionlive: one refresh %.2f ms of the 40 ms period\n", m.ours / 1e6);
  std::printf("visionlive: %.0f ns vs %.0f ns = ratio %.2f\n", m.ours, m.theirs, m.ours / m.theirs);
  finestra.Rilascia();
  return 0;
}
