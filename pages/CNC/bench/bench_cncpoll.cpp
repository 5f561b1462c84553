// One tick of the shown CNC page on FRESA (three axes, S1) against the same server calls in the
// same order made bare through the client library's BusVelomarchProxy, both in the same run on
// a private bus that this program starts and ends:
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     server: BusServer + an object answering at once, its records changing every tick
//     ours:   CPaginaCNC offscreen on the proxy, its timer fired (every display rewritten)
//     bare:   the calls one tick of the page made, recorded with their arguments, replayed on
//             the proxy one after another
//
// Median microseconds per tick over interleaved rounds; allocations per tick of the page.
#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "pages/CNC/pagina_cnc.h"
#include "pages/common/bench/pagina_sul_bus.h"
#include "platform/bench/allocation_counter.h"
#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/mfc/timers.h"
#include "server/bench/private_bus.h"

namespace {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;

constexpr int kRounds = 7;
constexpr int kTicksPerRound = 50;
constexpr int kPeriodMs = 250;

// The server's stand-in: what a tick reads, answered at once, changing every tick (the
// running list is the tick's last call).
class AnsweringServer final : public com::testing::FakeVelomarch {
 public:
  AnsweringServer() : FakeVelomarch(std::make_shared<com::EventSinkTable>()) {}
  HRESULT ReadAxisRegister(int, const BSTR&, int, int kind, double* value, int* error) override {
    *value = kind == 12 ? 4.0 : tick_ * 0.001 + kind;
    *error = 0;
    return com::S_OK;
  }
  HRESULT ReadIO(int, const BSTR&, int, int, int, double* value, int* error) override {
    *value = tick_ % 2;
    *error = 0;
    return com::S_OK;
  }
  HRESULT GetSubSystemRegistry(int, const BSTR&, int first, int last, int* count, VARIANT* values,
                               int* error) override {
    std::vector<double> v(static_cast<size_t>(std::max(1, last - first + 1)), tick_ * 0.5);
    *count = static_cast<int>(v.size());
    *values = com::Variant::Array(com::SafeArray::FromDoubles(v));
    *error = 0;
    return com::S_OK;
  }
  HRESULT SetSubSystemRegistry(int, const BSTR&, int, int, int, VARIANT*, int* error) override {
    *error = 0;
    return com::S_OK;
  }
  HRESULT GetSubSystemProcessParameters(int, const BSTR&, const BSTR&, const BSTR&, int first,
                                        int last, int, int* count, VARIANT* values,
                                        int* error) override {
    std::vector<double> v(static_cast<size_t>(std::max(1, last - first + 1)), tick_ * 0.25);
    *count = static_cast<int>(v.size());
    *values = com::Variant::Array(com::SafeArray::FromDoubles(v));
    *error = 0;
    return com::S_OK;
  }
  HRESULT GetSubSystemProcessRecord(int, const BSTR&, const BSTR&, const BSTR&, BSTR* value,
                                    com::tagELEMENTS* e, int* error) override {
    *value = BSTR("");
    // Time, feed and speed change; no hold, the plane, tool, corrector and origin stay (a
    // change of those is written to the settings file, as it should be, not every tick).
    for (int i = 0; i < 32; ++i) e->dElements[i] = 0;
    e->dElements[1] = tick_, e->dElements[4] = 100 + tick_ % 50, e->dElements[5] = tick_ % 900;
    e->dElements[6] = 1, e->dElements[7] = 3, e->dElements[8] = 2, e->dElements[9] = 54;
    e->dElements[2] = 99;  // no tool on the path
    e->dElements[21] = 3, e->dElements[22] = 999, e->dElements[23] = 1, e->dElements[24] = 90;
    *error = 0;
    return com::S_OK;
  }
  HRESULT GetSubSystemRunningProcesses(int, int* count, VARIANT* names, int* error) override {
    ++tick_;
    *count = 0;  // nothing runs
    *names = VARIANT();
    *error = 0;
    return com::S_OK;
  }

 private:
  int tick_ = 0;
};

// Between the page and the proxy: each call passed on, and while recording kept with its
// arguments so the bare side can make it again. Any other method is refused here and counted.
class Recorder final : public com::testing::FakeVelomarch {
 public:
  explicit Recorder(com::IVelomarch* bus)
      : FakeVelomarch(std::make_shared<com::EventSinkTable>()), bus_(bus) {}
  bool recording = false;
  std::vector<std::function<void()>> calls;

  HRESULT ReadAxisRegister(int k, const BSTR& n, int a, int r, double* v, int* e) override {
    Keep([=, this] {
      double value;
      int error;
      bus_->ReadAxisRegister(k, n, a, r, &value, &error);
    });
    return bus_->ReadAxisRegister(k, n, a, r, v, e);
  }
  HRESULT ReadIO(int k, const BSTR& n, int a, int io, int kv, double* v, int* e) override {
    Keep([=, this] {
      double value;
      int error;
      bus_->ReadIO(k, n, a, io, kv, &value, &error);
    });
    return bus_->ReadIO(k, n, a, io, kv, v, e);
  }
  HRESULT GetSubSystemRegistry(int s, const BSTR& n, int f, int l, int* c, VARIANT* v,
                               int* e) override {
    Keep([=, this] {
      int count, error;
      VARIANT values;
      bus_->GetSubSystemRegistry(s, n, f, l, &count, &values, &error);
    });
    return bus_->GetSubSystemRegistry(s, n, f, l, c, v, e);
  }
  HRESULT SetSubSystemRegistry(int s, const BSTR& n, int f, int l, int c, VARIANT* v,
                               int* e) override {
    const VARIANT copy = *v;
    Keep([=, this] {
      int error;
      VARIANT values = copy;
      bus_->SetSubSystemRegistry(s, n, f, l, c, &values, &error);
    });
    return bus_->SetSubSystemRegistry(s, n, f, l, c, v, e);
  }
  HRESULT GetSubSystemProcessParameters(int s, const BSTR& p, const BSTR& n, const BSTR& q, int f,
                                        int l, int k, int* c, VARIANT* v, int* e) override {
    Keep([=, this] {
      int count, error;
      VARIANT values;
      bus_->GetSubSystemProcessParameters(s, p, n, q, f, l, k, &count, &values, &error);
    });
    return bus_->GetSubSystemProcessParameters(s, p, n, q, f, l, k, c, v, e);
  }
  HRESULT GetSubSystemProcessRecord(int s, const BSTR& p, const BSTR& n, const BSTR& q, BSTR* t,
                                    com::tagELEMENTS* el, int* e) override {
    const com::tagELEMENTS given = *el;
    Keep([=, this] {
      BSTR text;
      com::tagELEMENTS elements = given;
      int error;
      bus_->GetSubSystemProcessRecord(s, p, n, q, &text, &elements, &error);
    });
    return bus_->GetSubSystemProcessRecord(s, p, n, q, t, el, e);
  }
  HRESULT GetSubSystemRunningProcesses(int s, int* c, VARIANT* v, int* e) override {
    Keep([=, this] {
      int count, error;
      VARIANT names;
      bus_->GetSubSystemRunningProcesses(s, &count, &names, &error);
    });
    return bus_->GetSubSystemRunningProcesses(s, c, v, e);
  }

 private:
  void Keep(std::function<void()> call) {
    if (recording) calls.push_back(std::move(call));
  }
  com::IVelomarch* bus_;
};

constexpr const char* kSistemaFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\n"
    "[AbbinamentoMandrinoTeste]\r\nBase_Mandrino=S1\r\n"
    "[AbbinamentoAssiTesteTORNIO]\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  bench_support::PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_cncpoll: no private bus: %s\n", error.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  mfc::SetTimerTestMode(true);  // the page's timer never ticks by itself: the benchmark fires it

  int exitCode = 1;
  {
    // A scratch installation with the user folder's FRESA, the server side and the proxy.
    bench_support::PaginaSulBus scratch;
    const bool up = scratch.Start(
        []() -> std::shared_ptr<com::IVelomarch> { return std::make_shared<AnsweringServer>(); },
        &error);
    std::ofstream(scratch.Root() / "c/VelomarchStation/Utente/Sistema.txt") << kSistemaFresa;
    if (!up) {
      std::fprintf(stderr, "bench_cncpoll: %s\n", error.c_str());
    } else {
      Recorder recorder(scratch.Client());
      CDatiGlobali dati;
      dati.m_strPathUtente = "C:\\VelomarchStation\\Utente\\";
      dati.m_strPathDefault = "C:\\VelomarchStation\\";
      dati.m_strPathPartProgramCNC = "C:\\VelomarchStation\\CNC\\";
      dati.m_pServer = &recorder;
      QWidget frame;
      frame.resize(1000, 700);
      auto* page = new CPaginaCNC(&dati, "CNC.dll");
      if (page->Crea(&frame) != 1) {
        std::fprintf(stderr, "bench_cncpoll: the page was not created\n");
      } else {
        page->setGeometry(0, 0, 1000, 700);
        frame.show();
        page->Attiva();
        const bool fresa = page->ProcessoAttivo && page->ProcessoAttivo->NomeProcesso == "FRESA";
        page->m_timer.Fire(1);  // the first tick: every display written once
        recorder.recording = true;
        page->m_timer.Fire(1);
        recorder.recording = false;
        const std::vector<std::function<void()>> calls = recorder.calls;
        const uint64_t before = bench_support::AllocationCount();
        page->m_timer.Fire(1);
        const uint64_t allocations = bench_support::AllocationCount() - before;

        std::vector<double> ours, bare;
        for (int round = 0; round < kRounds; ++round) {
          ours.push_back(
              bench_support::MicrosPerRun(kTicksPerRound, [&] { page->m_timer.Fire(1); }));
          bare.push_back(bench_support::MicrosPerRun(kTicksPerRound, [&] {
            for (const auto& call : calls) call();
          }));
        }
        const double oursUs = bench_support::MedianOf(ours), bareUs = bench_support::MedianOf(bare);
        std::printf("process %s, %zu server calls per tick; medians of %d rounds of %d ticks\n",
                    fresa ? "FRESA" : "(not FRESA)", calls.size(), kRounds, kTicksPerRound);
        std::printf("allocations per tick of the page: %llu\n",
                    static_cast<unsigned long long>(allocations));
        std::printf("tick %.0f us of the %d ms period (%.2f %%)\n", oursUs, kPeriodMs,
                    oursUs / (kPeriodMs * 10.0));
        std::printf("cncpoll: %.0f us vs %.0f us = ratio %.2f (target at most 1.2)\n", oursUs,
                    bareUs, bareUs > 0 ? oursUs / bareUs : 0.0);
        exitCode = fresa && !calls.empty() ? 0 : 1;
      }
      delete page;
    }
  }  // the proxy and the server side go before the bus
  bus.Stop();
  return exitCode;
}
