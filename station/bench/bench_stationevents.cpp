// A server event through the station to its pages against a bare signal, both on a private
// bus that this program starts and ends.
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     ours: BusServer + CVelomarch; the station started as the program starts it (its own
//           registry in a scratch folder, the home view), its sink advised on the bus and
//           queuing each event onto this thread; 8 small pages that set a label, the last
//           one stamping the time. One event: CVelomarch::FireEvento(2, "Prova", 1.0) until
//           the eighth label is set.
//     bare: one sd-bus object sending the same Evento signal ("nsd") to a client whose match
//           wakes this thread on its bus thread.
//
// The server end lives in stationevents_server.cpp. Samples alternate between the two sides,
// one event at a time, in 5 rounds of 10 000 each; the last line gives both p99s of the round
// whose ratio (ours / bare) is the median.
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "platform/com/bus_names.h"
#include "platform/mfc/messages.h"
#include "platform/win32/registry_store.h"
#include "server/bench/bare_evento.h"
#include "server/bench/private_bus.h"
#include "station/app_stazione.h"
#include "station/bench/stationevents_server.h"
#include "station/main_frame.h"

namespace {

using bench_support::PrivateBus;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10000;
constexpr int kWarmUp = 200;  // per side, not counted
constexpr int kRounds = 5;    // the median round's figures are the result
constexpr int kPages = 8;
constexpr auto kEventBound = std::chrono::seconds(10);  // an event not seen by then is lost
constexpr const char* kBareService = "VelomarchBench.BareEvents";
constexpr const char* kBareSinkPath = "/VelomarchBench/Sink0";
constexpr int16_t kEventKind = 2;
constexpr const char* kEventText = "Prova";
constexpr double kEventValue = 1.0;

// ---- the station's side ----

struct Arrivals {
  int count = 0;  // events the last page has seen
  int wrong = 0;  // events any page saw with other values than sent
  Clock::time_point last;
};

// A small page: the event's text and value in its label; the last page stamps the time.
class LabelPage final : public CPagina {
 public:
  LabelPage(CDatiGlobali* dati, Arrivals* arrivals, bool last)
      : CPagina(dati, "LabelPage"), label_(new QLabel(this)), arrivals_(arrivals), last_(last) {}

 protected:
  void Evento(short codice, CString messaggio, double valore) override {
    if (codice != kEventKind || !(messaggio == kEventText) || valore != kEventValue)
      ++arrivals_->wrong;
    label_->setText(QString("%1 %2").arg(mfc::ToQString(messaggio.Str())).arg(valore));
    if (last_) {
      arrivals_->last = Clock::now();
      ++arrivals_->count;
    }
  }

 private:
  QLabel* label_;
  Arrivals* arrivals_;
  bool last_;
};

class NoPowerOff : public Spegnimento {
 public:
  bool Spegni() override { return false; }
};

// A scratch installation: the server's paths, the settings file, a station key with the
// home view only, drive C: on the folder. Removed at the end.
class Installation {
 public:
  bool Make(std::string* error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "stationevents_XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "no scratch folder";
      return false;
    }
    folder_ = pattern;
    for (const char* sub : {"c/VelomarchStation/Sistema", "c/VelomarchStation/Log",
                            "c/VelomarchStation/Utente", "run"})
      std::filesystem::create_directories(folder_ / sub);
    Write("c/VelomarchStation/Sistema/SISTEMA.TXT", "[ParametriGenerali]\r\nLingua=ITA\r\n");
    const std::string paths = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV\\Percorsi]\r\n";
    std::string lines =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\"c\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV]\r\n"
        "\"PathRegistry\"=\"SOFTWARE\\\\Orvo\\\\VelomarchSRV\\\\Percorsi\"\r\n" +
        paths;
    for (const char* value : {"PathPartProgramAWL=AWL", "PathPartProgramCNC=CNC",
                              "PathPartProgramGP=GP", "PathUtente=Utente", "PathSistema=Sistema",
                              "PathPunti=Punti", "PathLogErrori=Log", "PathFileErrori=Aiuto"}) {
      const std::string text = value;
      const size_t eq = text.find('=');
      lines += "\"" + text.substr(0, eq) + "\"=\"C:\\\\VelomarchStation\\\\" + text.substr(eq + 1) +
               "\\\\\"\r\n";
    }
    lines +=
        "\"PathDefault\"=\"C:\\\\VelomarchStation\\\\\"\r\n"
        "\"FileSistemaCNF\"=\"C:\\\\VelomarchStation\\\\Sistema\\\\SISTEMA.TXT\"\r\n"
        "\"FileGlobali\"=\"GLOBALI.TXT\"\r\n\"FileUtente\"=\"UTENTE.TXT\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation]\r\n"
        "\"NumeroAmbienti\"=dword:00000000\r\n\"Log\"=dword:00000000\r\n"
        "\"TastiPotenza\"=dword:00000001\r\n";
    registry_ = std::make_unique<win32::RegistryStore>(Write("registry.reg", lines));
    win32::SetCurrentRegistry(registry_.get());
    return true;
  }
  std::string RunFolder() const { return folder_ / "run"; }
  ~Installation() {
    win32::SetCurrentRegistry(nullptr);
    registry_.reset();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string Write(const std::string& relative, const std::string& bytes) const {
    const std::string path = folder_ / relative;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  std::filesystem::path folder_;
  std::unique_ptr<win32::RegistryStore> registry_;
};

struct OursSide {
  NoPowerOff powerOff;
  std::unique_ptr<CAppStazione> app;
  Arrivals arrivals;

  bool Start(const std::string& runFolder, std::string* error) {
    stationevents::StartServer();
    ServiziStazione services;
    services.spegnimento = &powerOff;
    services.cartellaIstanza = runFolder;
    app = std::make_unique<CAppStazione>(std::move(services));
    if (!app->InitInstance() || app->Frame() == nullptr) {
      *error = "the station did not start";
      return false;
    }
    // One environment of the small pages: the sink hands every event to each of them.
    auto ambiente = std::make_unique<CAmbiente>();
    ambiente->m_strNome = "Prova";
    for (int p = 0; p < kPages; ++p) {
      auto voce = std::make_unique<CVocePagina>();
      voce->m_nTipo = TipoPagina::Plugin;
      voce->m_pPagina = new LabelPage(app->m_pDatiGlobali.get(), &arrivals, p == kPages - 1);
      if (voce->m_pPagina->Crea(app->Frame()) == 0) {  // the frame owns it from here
        *error = "a page could not be made";
        return false;
      }
      ambiente->m_arrayPagine.push_back(std::move(voce));
    }
    app->m_arrayAmbienti.push_back(std::move(ambiente));
    return true;
  }

  // Microseconds from the fire to the last page's label; negative when it never came.
  double Sample() {
    const int before = arrivals.count;
    const Clock::time_point start = Clock::now();
    stationevents::Fire(kEventKind, kEventText, kEventValue);
    while (arrivals.count == before) {
      if (Clock::now() - start > kEventBound) return -1.0;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return std::chrono::duration<double, std::micro>(arrivals.last - start).count();
  }

  void Stop() {
    if (app) app->ExitInstance();
    app.reset();
    stationevents::StopServer();
  }
};

// ---- the bare side ----

struct BareSide {
  std::unique_ptr<sdbus::IConnection> serverConnection;
  std::unique_ptr<sdbus::IObject> sinkObject;
  std::unique_ptr<sdbus::IConnection> clientConnection;
  sdbus::Slot eventMatch;
  std::string clientName;
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  int wrong = 0;
  Clock::time_point last;

  bool Start(std::string*) {
    serverConnection = sdbus::createSessionBusConnection(kBareService);
    sinkObject = sdbus::createObject(*serverConnection, kBareSinkPath);
    serverConnection->enterEventLoopAsync();
    clientConnection = sdbus::createSessionBusConnection();
    clientName = clientConnection->getUniqueName();
    eventMatch = bench_support::MatchEvento(
        *clientConnection, [this](int16_t kind, const std::string& text, double value) {
          const Clock::time_point now = Clock::now();
          std::lock_guard lock(mutex);
          if (kind != kEventKind || text != kEventText || value != kEventValue) ++wrong;
          last = now;
          ++count;
          arrived.notify_all();
        });
    clientConnection->enterEventLoopAsync();
    return true;
  }

  double Sample() {
    std::unique_lock lock(mutex);
    const int before = count;
    lock.unlock();
    const Clock::time_point start = Clock::now();
    bench_support::SendEvento(*sinkObject, clientName, kEventKind, kEventText, kEventValue);
    lock.lock();
    if (!arrived.wait_for(lock, kEventBound, [&] { return count != before; })) return -1.0;
    return std::chrono::duration<double, std::micro>(last - start).count();
  }

  void Stop() {
    if (clientConnection) clientConnection->leaveEventLoop();
    eventMatch.reset();
    clientConnection.reset();
    if (serverConnection) serverConnection->leaveEventLoop();
    sinkObject.reset();
    serverConnection.reset();
  }
};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const size_t rank =
      static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

// Alternates the two sides, one event each; false when an event was lost.
bool Measure(OursSide& ours, BareSide& bare, int events, std::vector<double>* oursUs,
             std::vector<double>* bareUs) {
  for (int i = 0; i < events; ++i) {
    const double a = ours.Sample();
    const double b = bare.Sample();
    if (a < 0.0 || b < 0.0) return false;
    if (oursUs) oursUs->push_back(a);
    if (bareUs) bareUs->push_back(b);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_stationevents: no private bus: %s\n", error.c_str());
    return 1;
  }
  QApplication qtApp(argc, argv);
  QTimer wakeUp;  // the wait for an event looks at its bound at least once a second
  wakeUp.start(1000);
  // A box (a failed connection) is reported here, never waited on.
  mfc::SetMessageBoxSeam([](QWidget*, const CString& text, const CString&, unsigned) {
    std::fprintf(stderr, "bench_stationevents: box: %s\n", text.Str().c_str());
    return mfc::IDOK;
  });
  Installation installation;
  OursSide ours;
  BareSide bare;
  bool started = false;
  try {
    started = installation.Make(&error) && ours.Start(installation.RunFolder(), &error) &&
              bare.Start(&error);
  } catch (const sdbus::Error& e) {
    error = e.getName() + ": " + e.getMessage();
  }
  int exitCode = 1;
  if (!started) {
    std::fprintf(stderr, "bench_stationevents: %s\n", error.c_str());
  } else {
    struct Round {
      double oursMedian, oursP99, bareMedian, bareP99, ratio;
    };
    std::vector<Round> rounds;
    bool complete = false;
    try {
      complete = Measure(ours, bare, kWarmUp, nullptr, nullptr);
      for (int r = 0; complete && r < kRounds; ++r) {
        std::vector<double> oursUs, bareUs;
        oursUs.reserve(kEvents);
        bareUs.reserve(kEvents);
        complete = Measure(ours, bare, kEvents, &oursUs, &bareUs);
        const double oursP99 = Percentile(oursUs, 0.99), bareP99 = Percentile(bareUs, 0.99);
        rounds.push_back({Percentile(oursUs, 0.5), oursP99, Percentile(bareUs, 0.5), bareP99,
                          bareP99 > 0.0 ? oursP99 / bareP99 : 0.0});
      }
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "bench_stationevents: %s\n", e.getMessage().c_str());
      complete = false;
    }
    const bool rightPayloads = ours.arrivals.wrong == 0 && bare.wrong == 0;
    if (!complete) std::fprintf(stderr, "bench_stationevents: an event was lost (10 s)\n");
    if (!rightPayloads)
      std::fprintf(stderr, "bench_stationevents: an event arrived with other values than sent\n");
    if (complete && rightPayloads) {
      std::printf("%d rounds of %d events each side, alternating, after %d unmeasured; %d pages\n",
                  kRounds, kEvents, kWarmUp, kPages);
      for (const Round& r : rounds)
        std::printf(
            "round: ours median %.1f us p99 %.1f us, bare median %.1f us p99 %.1f us, "
            "ratio %.2f\n",
            r.oursMedian, r.oursP99, r.bareMedian, r.bareP99, r.ratio);
      // Other work on the machine moves a p99 by milliseconds: the round of the median ratio.
      std::sort(rounds.begin(), rounds.end(),
                [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
      const Round& median = rounds[rounds.size() / 2];
      std::printf("stationevents: %.1f us vs %.1f us = ratio %.2f (target at most 1.5)\n",
                  median.oursP99, median.bareP99, median.ratio);
      exitCode = 0;
    }
  }
  try {
    ours.Stop();
    bare.Stop();
  } catch (const sdbus::Error&) {
    // The bus goes next anyway.
  }
  mfc::SetMessageBoxSeam({});
  bus.Stop();
  return exitCode;
}
