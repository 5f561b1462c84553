// The CNC page's OnCompleteElement for 100 000 path and block elements (lines and arcs, fixed
// seed) into its toolpath view, against the same AggiungiRetta/AggiungiArco calls made on a
// view of the same kind directly, interleaved in the same run, offscreen. Both views are
// emptied between rounds, so both store and draw the same elements.
#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/pagina.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/bench/allocation_counter.h"
#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/mfc/timers.h"
#include "platform/win32/registry_store.h"

namespace {

constexpr int kElements = 100000;
constexpr int kRounds = 7;

constexpr const char* kSistemaFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n";

// Lines and arcs of head 1 that chain, prepared (kind 2) and reached (kind 1).
std::vector<com::tagELEMENTS> Elementi() {
  std::mt19937 rng(57);
  std::uniform_real_distribution<double> passo(-5.0, 5.0);
  std::vector<com::tagELEMENTS> out(kElements);
  double x = 0, y = 0;
  for (int i = 0; i < kElements; ++i) {
    double* e = out[static_cast<size_t>(i)].dElements;
    e[0] = 1;
    e[3] = i % 2 ? 1 : 2;
    e[9] = (i / 2) % 3 == 0;
    e[23] = x, e[24] = y;
    const bool arco = i % 4 == 3;
    e[2] = arco ? 3 + i % 2 : 2;
    x += passo(rng), y += passo(rng);
    e[11] = x, e[12] = y;
    e[20] = (x + e[23]) / 2, e[21] = (y + e[24]) / 2;
  }
  return out;
}

// The calls the page makes for an element, made on the view directly.
void Diretto(CGrafica2DFresa& vista, const com::tagELEMENTS& el) {
  const double* e = el.dElements;
  const int codice = e[3] == 1 ? (e[9] != 0 ? 2 : 3) : (e[9] != 0 ? 0 : 1);
  if (e[2] == 2) {
    vista.AggiungiRetta(e[11], e[12], e[23], e[24], 1, codice);
  } else {
    const double r = std::hypot(e[11] - e[20], e[12] - e[21]);
    vista.AggiungiArco(e[20] - r, e[21] - r, e[20] + r, e[21] + r, e[11], e[12], e[2] == 3 ? 1 : 2,
                       codice);
  }
}

double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class F>
double Secondi(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  mfc::SetTimerTestMode(true);
  QTemporaryDir scratch;
  const std::filesystem::path root = scratch.path().toStdString();
  std::filesystem::create_directories(root / "c/VelomarchStation/Utente");
  std::ofstream(root / "c/VelomarchStation/Utente/Sistema.txt") << kSistemaFresa;
  std::ofstream(root / "registry.reg")
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\"c\"\r\n";
  win32::RegistryStore registry((root / "registry.reg").string(), [](const std::string&) {});
  win32::SetCurrentRegistry(&registry);
  int exitCode = 1;
  {
    com::testing::FakeVelomarch server(std::make_shared<com::EventSinkTable>());
    CDatiGlobali dati;
    dati.m_strPathUtente = "C:\\VelomarchStation\\Utente\\";
    dati.m_strPathDefault = "C:\\VelomarchStation\\";
    dati.m_strPathPartProgramCNC = "C:\\VelomarchStation\\CNC\\";
    dati.m_pServer = &server;
    QWidget frame;
    frame.resize(1000, 1300);  // the page on top, the direct view below it
    auto* page = new CPaginaCNC(&dati, "CNC.dll");
    CGrafica2DFresa diretta;
    if (page->Crea(&frame) == 1 && page->ProcessoAttivo && page->ProcessoAttivo->NumeroTesta == 1) {
      page->setGeometry(0, 0, 1000, 700);
      frame.show();
      page->Attiva();
      page->OnMostraGrafica();
      // The same rectangle as the page's view, below the page: both are shown and painted.
      diretta.Crea({400, 298, 900, 577}, page);
      diretta.setParent(&frame);
      diretta.setGeometry(page->m_Grafica.geometry().translated(0, 700));
      diretta.show();
      QApplication::processEvents();  // both views painted once: their images exist
      const std::vector<com::tagELEMENTS> elementi = Elementi();
      std::vector<com::tagELEMENTS> eventi =
          elementi;  // the events' blocks, as the sink hands them
      std::vector<double> pagina, vista;
      uint64_t allocazioniPagina = 0, allocazioniVista = 0;
      for (int round = 0; round < kRounds; ++round) {
        page->m_Grafica.CancellaTutto(true);
        diretta.CancellaTutto(true);
        uint64_t prima = bench_support::AllocationCount();
        pagina.push_back(Secondi([&] {
          const CString messaggio;
          for (com::tagELEMENTS& e : eventi)
            InoltroEventi::OnCompleteElement(*page, messaggio, 0, 195122, 32, &e);
          page->m_Grafica.Immagine();  // the elements drawn
        }));
        allocazioniPagina = bench_support::AllocationCount() - prima;
        prima = bench_support::AllocationCount();
        vista.push_back(Secondi([&] {
          for (const com::tagELEMENTS& e : elementi) Diretto(diretta, e);
          diretta.Immagine();
        }));
        allocazioniVista = bench_support::AllocationCount() - prima;
      }
      const bool uguali = page->m_Grafica.NumeroElementi() == diretta.NumeroElementi() &&
                          diretta.NumeroElementi() == static_cast<size_t>(kElements);
      const double p = kElements / MedianOf(pagina), v = kElements / MedianOf(vista);
      std::printf("%d elements, medians of %d interleaved rounds; both views %s\n", kElements,
                  kRounds, uguali ? "hold every element" : "DIFFER");
      std::printf("allocations per element: page %.3f, view alone %.3f\n",
                  static_cast<double>(allocazioniPagina) / kElements,
                  static_cast<double>(allocazioniVista) / kElements);
      std::printf("cncelements: %.0f el/s vs %.0f el/s = ratio %.2f (target at most 1.1)\n", p, v,
                  p > 0 ? v / p : 0.0);
      exitCode = uguali ? 0 : 1;
    } else {
      std::fprintf(stderr, "bench_cncelements: the page was not set up on FRESA\n");
    }
    diretta.setParent(nullptr);  // ours, not the frame's to delete
    delete page;
  }
  win32::SetCurrentRegistry(nullptr);
  return exitCode;
}
