// One refresh of the digital I/O watch page on the real server against the same points read
// one by one through the client library's proxy, rounds in turn, on a private bus that this
// program starts and ends:
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     server: VelomarchSRV, started by the bus for the first call, on a fixture machine of
//             64 BYTE inputs and 64 BYTE outputs (512 + 512 points) in a scratch folder
//     ours:   CPaginaIngressiUscite offscreen on the proxy, its refresh timer fired
//     bare:   ReadIO value kind 1 for each of the 1024 points, one call after another
#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hmibase/dati_globali.h"
#include "pages/Sarvel/pagina_ingressi_uscite.h"
#include "pages/common/bench/pagina_sul_bus.h"
#include "pages/common/griglia_osservazione.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/timers.h"
#include "server/bench/private_bus.h"

namespace {

constexpr int kRounds = 7;
constexpr int kRefreshesPerRound = 5;
constexpr int kBytePoints = 64;  // per direction: 512 points each
constexpr int kPoints = kBytePoints * 8;

// The fixture's sistema.txt: the points alone, on no board (the periodic timer of the sample
// machine's device list runs the core).
std::string FixtureSistema() {
  std::string text = "; The watch page benchmark's machine: 64 BYTE inputs, 64 BYTE outputs.\r\n";
  for (const char* kind : {"INPUT", "OUTPUT"}) {
    for (int k = 0; k < kBytePoints; ++k) {
      const std::string name = std::string(kind[0] == 'I' ? "I" : "O") + std::to_string(k);
      const int number = 1 + 8 * k;
      text += "\r\n[" + name + "]\r\ni=IO_NAME(" + std::to_string(number) + ",\"" + name +
              "\")\r\nb={\r\nDESCRIPTION=\"" + name + "\"\r\nKIND_SENSOR=\"DIGITAL_" + kind +
              "\"\r\nDATA_TYPE=\"BYTE\"\r\nEXTENSION=0\r\nKIND_BOARD=0\r\nADDRESS_PORT=0\r\n"
              "PHYSICAL_NUMBER=" +
              std::to_string(number) + "\r\nFALSETRUE_LOGIC=1\r\nDISABLED=0\r\ne=}\r\n";
    }
  }
  return text;
}

bool MakeMachine(const std::filesystem::path& root, std::string* error) {
  const std::filesystem::path machine = root / "machine";
  std::error_code ec;
  std::filesystem::create_directories(root / "data/dbus-1/services", ec);
  for (const char* folder : {"UTENTE", "LOG", "CNC", "GP", "AWL", "PTS"})
    std::filesystem::create_directories(machine / folder, ec);
  for (const char* file : {"registry.reg", "devices.txt"}) {
    std::filesystem::copy_file(std::filesystem::path(IOWATCH_SAMPLE_MACHINE) / file, machine / file,
                               ec);
    if (ec) {
      *error = std::string("cannot copy ") + file + ": " + ec.message();
      return false;
    }
  }
  std::ofstream(machine / "sistema.txt", std::ios::binary) << FixtureSistema();
  return true;
}

// The server answers once the bus has started it and its configuration is read: the last
// output point then reads without an error (bounded; a first start may take seconds).
bool ServerUp(com::bus::BusVelomarchProxy* proxy) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    double value = 0.0;
    int error = -1;
    if (proxy->ReadIO(2, com::BSTR(""), kPoints, 2, 1, &value, &error) == com::S_OK && error == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int Run(int argc, char** argv, const std::filesystem::path& root) {
  std::string error;
  if (!MakeMachine(root, &error)) {
    std::fprintf(stderr, "bench_iowatch: %s\n", error.c_str());
    return 1;
  }
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("VELOMARCH_REGISTRY", (root / "machine/registry.reg").c_str(), 1);
  const std::string reg = std::string("'") + IOWATCH_SERVER + "' -RegServer >/dev/null";
  if (std::system(reg.c_str()) != 0) {
    std::fprintf(stderr, "bench_iowatch: %s -RegServer failed\n", IOWATCH_SERVER);
    return 1;
  }
  bench_support::PrivateBus bus;  // before any thread: the daemon is forked
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_iowatch: no private bus: %s\n", error.c_str());
    return 1;
  }
  int exitCode = 1;
  {
    QApplication app(argc, argv);
    mfc::SetTimerTestMode(true);  // the benchmark fires the page's refresh
    std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
    if (com::bus::BusVelomarchProxy::Create(&proxy) != com::S_OK || !ServerUp(proxy.get())) {
      std::fprintf(stderr, "bench_iowatch: the server did not answer on the private bus\n");
    } else {
      CDatiGlobali dati;
      if (!dati.CaricaParametri()) std::fprintf(stderr, "bench_iowatch: no station settings\n");
      dati.m_pServer = proxy.get();
      QWidget frame;
      frame.resize(925, 650);
      auto* page = new CPaginaIngressiUscite(&dati, "Sarvel.dll");
      if (page->Crea(&frame) != 1) {
        std::fprintf(stderr, "bench_iowatch: the page was not created\n");
      } else {
        page->setGeometry(0, 0, 925, 650);
        frame.show();
        page->Attiva();
        const int inputs = osservazione::RigheRiempite(*page->GrigliaIngressi());
        const int outputs = osservazione::RigheRiempite(*page->GrigliaUscite());
        page->m_timer.Fire(CPaginaIngressiUscite::kTimerAggiorna);  // the LEDs set once
        int failed = 0;
        const auto bare = [&] {
          for (int tipo : {1, 2}) {
            for (int n = 1; n <= kPoints; ++n) {
              double value = 0.0;
              int e = 0;
              if (proxy->ReadIO(2, com::BSTR(""), n, tipo, 1, &value, &e) != com::S_OK || e != 0)
                ++failed;
            }
          }
        };
        std::vector<double> ours, theirs;
        for (int round = 0; round < kRounds; ++round) {
          ours.push_back(bench_support::MicrosPerRun(
                             kRefreshesPerRound,
                             [&] { page->m_timer.Fire(CPaginaIngressiUscite::kTimerAggiorna); }) /
                         1000.0);
          theirs.push_back(bench_support::MicrosPerRun(kRefreshesPerRound, bare) / 1000.0);
        }
        const double oursMs = bench_support::MedianOf(ours);
        const double bareMs = bench_support::MedianOf(theirs);
        std::printf("%d inputs and %d outputs on the page; medians of %d rounds of %d refreshes\n",
                    inputs, outputs, kRounds, kRefreshesPerRound);
        std::printf("point reads that failed one by one: %d\n", failed);
        std::printf("iowatch: %.2f ms vs %.2f ms = ratio %.3f (target at most 0.2)\n", oursMs,
                    bareMs, bareMs > 0 ? oursMs / bareMs : 0.0);
        exitCode = inputs == kPoints && outputs == kPoints && failed == 0 ? 0 : 1;
      }
      delete page;
    }
  }  // the proxy goes before the bus; the bus-started server leaves with the bus
  bus.Stop();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::filesystem::path root;
  int exitCode = 1;
  {
    QTemporaryDir scratch;
    scratch.setAutoRemove(false);  // removed below, once the server has let it go
    root = scratch.path().toStdString();
    exitCode = Run(argc, argv, root);
  }
  // The server leaves after the bus and may still write its log: the removal is tried again
  // for a while.
  for (int tries = 0; tries < 300; ++tries) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ec && !std::filesystem::exists(root)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return exitCode;
}
