// One tick of the shown 3D plotter with both traces (six ReadAxisRegister calls over the bus,
// then two points with their crosses and the image to the screen) against the same six calls
// replayed bare through the client library's proxy plus the same pixels and inverted crosses
// drawn with QPainter and one update of the window, rounds in turn, on a private bus that this
// program starts and ends:
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     server: BusServer + an object answering at once, its positions changing every call
//     ours:   CPaginaPlotter3D offscreen on the proxy, its timer fired
//     bare:   the recorded calls made again, then QPainter on an image of the plot's size
#include <QApplication>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "pages/Ombrel/pagina_plotter_3d.h"
#include "pages/common/bench/pagina_sul_bus.h"
#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/mfc/timers.h"
#include "server/bench/private_bus.h"

namespace {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;

constexpr int kRounds = 7;
constexpr int kTicksPerRound = 200;
constexpr int kPeriodMs = 10;

class AnsweringServer final : public com::testing::FakeVelomarch {
 public:
  AnsweringServer() : FakeVelomarch(std::make_shared<com::EventSinkTable>()) {}
  HRESULT ReadAxisRegister(int, const BSTR&, int, int kind, double* value, int* error) override {
    ++calls_;
    *value = 100 * std::sin(calls_ * 0.001) + kind;
    *error = 0;
    return com::S_OK;
  }
  HRESULT GetNumberAndNameKindElement(int kind, int* count, VARIANT* texts, int* error) override {
    if (kind != 1) {
      *error = 1;
      return com::S_FALSE;
    }
    std::vector<com::Bstr> t = {com::Bstr("1"), com::Bstr("X"), com::Bstr("2"),
                                com::Bstr("Y"), com::Bstr("3"), com::Bstr("Z")};
    *count = static_cast<int>(t.size());
    *texts = com::Variant::Array(com::SafeArray::FromTexts(std::move(t)));
    *error = 0;
    return com::S_OK;
  }

 private:
  long calls_ = 0;
};

class Recorder final : public com::testing::FakeVelomarch {
 public:
  explicit Recorder(com::IVelomarch* bus)
      : FakeVelomarch(std::make_shared<com::EventSinkTable>()), bus_(bus) {}
  bool recording = false;
  std::vector<std::function<void()>> calls;
  HRESULT ReadAxisRegister(int k, const BSTR& n, int a, int r, double* v, int* e) override {
    if (recording)
      calls.push_back([=, this] {
        double value;
        int error;
        bus_->ReadAxisRegister(k, n, a, r, &value, &error);
      });
    return bus_->ReadAxisRegister(k, n, a, r, v, e);
  }
  HRESULT GetNumberAndNameKindElement(int kind, int* count, VARIANT* texts, int* e) override {
    return bus_->GetNumberAndNameKindElement(kind, count, texts, e);
  }

 private:
  com::IVelomarch* bus_;
};

// The bare drawing of one tick: per trace the old cross inverted off, the pixel, the new cross
// inverted on; then the window told.
class BarePlot : public QWidget {
 public:
  explicit BarePlot(QSize size) : image_(size, QImage::Format_RGB32) {
    image_.fill(Qt::black);
    resize(size);
  }
  void Tick(int step) {
    for (int trace = 0; trace < 2; ++trace) {
      QPainter p(&image_);
      p.setCompositionMode(QPainter::RasterOp_NotDestination);
      p.setPen(Qt::white);
      auto cross = [&](QPoint c) {
        p.drawLine(c.x(), c.y() - 11, c.x(), c.y() + 10);
        p.drawLine(c.x() - 11, c.y(), c.x() + 10, c.y());
      };
      if (shown_[trace]) cross(last_[trace]);
      const QPoint at(width() / 2 + (step * 7 + trace * 40) % 300 - 150,
                      height() / 2 + (step * 3) % 200 - 100);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      image_.setPixel(at, trace == 0 ? qRgb(255, 0, 0) : qRgb(255, 255, 0));
      p.setCompositionMode(QPainter::RasterOp_NotDestination);
      cross(at);
      last_[trace] = at, shown_[trace] = true;
    }
    update(rect());
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, image_); }

 private:
  QImage image_;
  QPoint last_[2];
  bool shown_[2] = {false, false};
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  bench_support::PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_plottertick: no private bus: %s\n", error.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  mfc::SetTimerTestMode(true);  // the benchmark fires the page's timer

  int exitCode = 1;
  {
    bench_support::PaginaSulBus scratch;
    if (!scratch.Start(
            []() -> std::shared_ptr<com::IVelomarch> {
              return std::make_shared<AnsweringServer>();
            },
            &error)) {
      std::fprintf(stderr, "bench_plottertick: %s\n", error.c_str());
    } else {
      Recorder recorder(scratch.Client());
      CDatiGlobali dati;
      dati.m_strPathUtente = "C:\\VelomarchStation\\Utente\\";
      dati.m_pServer = &recorder;
      QWidget frame;
      frame.resize(1000, 700);
      auto* page = new CPaginaPlotter3D(&dati, "Ombrel.dll");
      if (page->Crea(&frame) != 1) {
        std::fprintf(stderr, "bench_plottertick: the page was not created\n");
      } else {
        page->setGeometry(0, 0, 1000, 700);
        frame.show();
        page->Attiva();
        page->m_timer.Fire(1);
        recorder.recording = true;
        page->m_timer.Fire(1);
        recorder.recording = false;
        const std::vector<std::function<void()>> calls = recorder.calls;
        BarePlot plot(page->Finestra().size());
        plot.show();
        int step = 0;
        std::vector<double> ours, bare;
        for (int round = 0; round < kRounds; ++round) {
          ours.push_back(bench_support::MicrosPerRun(kTicksPerRound, [&] {
            page->m_timer.Fire(1);
            QCoreApplication::processEvents();
          }));
          bare.push_back(bench_support::MicrosPerRun(kTicksPerRound, [&] {
            for (const auto& call : calls) call();
            plot.Tick(++step);
            QCoreApplication::processEvents();
          }));
        }
        const double oursUs = bench_support::MedianOf(ours), bareUs = bench_support::MedianOf(bare);
        std::printf("%zu server calls per tick; medians of %d rounds of %d ticks\n", calls.size(),
                    kRounds, kTicksPerRound);
        std::printf("tick %.0f us of the %d ms period (%.1f %%)\n", oursUs, kPeriodMs,
                    oursUs / (kPeriodMs * 10.0));
        std::printf("plottertick: %.0f us vs %.0f us = ratio %.2f (target at most 1.5)\n", oursUs,
                    bareUs, bareUs > 0 ? oursUs / bareUs : 0.0);
        exitCode = calls.size() == 6 ? 0 : 1;
      }
      delete page;
    }
  }  // the proxy and the server side go before the bus
  bus.Stop();
  return exitCode;
}
