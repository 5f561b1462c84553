#pragma once
// What the station's tests share: the library's scratch installation with a station key of
// the test's, the StationServer in place of the bus, a recorder in place of the power-off
// and of spawned programs, message boxes answered and recorded.
#include <QApplication>
#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/tests/tavix_fixture.h"
#include "platform/mfc/messages.h"
#include "station/app_stazione.h"
#include "station/log_giornaliero.h"
#include "station/main_frame.h"
#include "station/tests/fakes/station_server.h"
#include "station/utenti.h"

namespace station::testing {

class RecordingPowerOff : public Spegnimento {
 public:
  bool Spegni() override {
    ++calls;
    return true;
  }
  int calls = 0;
};

// Two environments: "Manuale" (TestPage "Prova A"; a TestPage without LivelloMinimo; a File
// of 128 characters) and "Automatico" (a module that is missing; TestPage without a title; a
// module without Open). Every level 1 but the missing one.
inline std::string TwoEnvironments(const std::string& stationValues = "") {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation";
  const auto page = [&](int e, int p, const std::string& file, const std::string& title) {
    std::string lines = key + "\\Ambiente" + std::to_string(e) + "\\Pagina" + std::to_string(p) +
                        "]\r\n\"Tipo\"=dword:00000001\r\n\"File\"=\"" + file + "\"\r\n";
    if (!title.empty()) lines += "\"Titolo\"=\"" + title + "\"\r\n";
    return lines;
  };
  return key + "]\r\n\"NumeroAmbienti\"=dword:00000002\r\n" + stationValues + key +
         "\\Ambiente1]\r\n\"Nome\"=\"Manuale\"\r\n\"NumeroPagine\"=dword:00000003\r\n" +
         page(1, 1, "C:\\\\Pagine\\\\TestPage.dll", "Prova A") +
         page(1, 2, "TestPage.dll", "Senza livello") +
         page(1, 3, "C:\\\\" + std::string(128 - 16, 'x') + "\\\\TestPage.dll", "Lungo") + key +
         "\\Ambiente2]\r\n\"Nome\"=\"Automatico\"\r\n\"NumeroPagine\"=dword:00000003\r\n" +
         page(2, 1, "Missing.dll", "Mancante") + page(2, 2, "TestPage.dll", "") +
         page(2, 3, "NoOpen.dll", "Senza Open");
}

// Environments of TestPages: pages[e] pages in environment e + 1 (levels set by the test).
inline std::string Layout(const std::vector<int>& pages, const std::string& stationValues = "") {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation";
  std::string lines = key + "]\r\n\"NumeroAmbienti\"=dword:0000000" + std::to_string(pages.size()) +
                      "\r\n" + stationValues;
  for (size_t e = 1; e <= pages.size(); ++e) {
    lines += key + "\\Ambiente" + std::to_string(e) + "]\r\n\"Nome\"=\"Ambiente " +
             std::to_string(e) + "\"\r\n\"NumeroPagine\"=dword:0000000" +
             std::to_string(pages[e - 1]) + "\r\n";
    for (int p = 1; p <= pages[e - 1]; ++p) {
      lines += key + "\\Ambiente" + std::to_string(e) + "\\Pagina" + std::to_string(p) +
               "]\r\n\"Tipo\"=dword:00000001\r\n\"File\"=\"TestPage.dll\"\r\n\"Titolo\"=\"P" +
               std::to_string(e) + std::to_string(p) + "\"\r\n";
    }
  }
  return lines;
}

class StationTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    CopyKeyFaces();
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& text, const CString&, unsigned) {
      boxes_.push_back(text.Str());
      return answer_;
    });
  }
  void TearDown() override {
    app_.reset();
    mfc::SetMessageBoxSeam({});
    TavixTest::TearDown();
  }

  // The installation with the station key's lines and the minimum levels given.
  void InstallStation(const std::string& stationLines, const std::string& extraSettings = "") {
    std::string lines = tavix::testing::ReadData("velomarch.reg");
    lines = lines.substr(lines.find('[')) + "\r\n" + stationLines;
    Install(lines, tavix::testing::ReadData("sistema.txt") +
                       "PathModuli=" HMIBASE_TEST_MODULE_DIR "\r\n" + extraSettings);
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Log"));
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
  }
  // TwoEnvironments with every level 1 but page 1.2's.
  void InstallTwoEnvironments(const std::string& stationValues = "",
                              const std::string& extraSettings = "") {
    InstallStation(TwoEnvironments(stationValues), extraSettings);
    for (auto [e, p] : {std::pair{1, 0}, {1, 1}, {1, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}})
      ASSERT_TRUE(SalvaLivelloMinimo(e, p, 1));
  }

  ServiziStazione Services() {
    ServiziStazione services;
    services.creaServer = [this](std::shared_ptr<com::IVelomarch>* server, com::bus::Executor) {
      if (!serverAvailable_) return com::REGDB_E_CLASSNOTREG;
      *server = server_;
      return com::S_OK;
    };
    services.spegnimento = &powerOff_;
    services.avviaProcesso = [this](const std::vector<std::string>& argv) {
      spawned_.push_back(argv);
      return static_cast<pid_t>(-1);
    };
    services.cartellaIstanza = folder_.File("run");
    std::filesystem::create_directories(services.cartellaIstanza);
    return services;
  }
  bool Start() {
    app_ = std::make_unique<CAppStazione>(Services());
    const bool started = app_->InitInstance();
    Deliver();
    return started;
  }
  // The posted messages and queued work, handled.
  static void Deliver() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // closed dialogs
    }
  }
  CMainFrame& Frame() { return *app_->Frame(); }
  CEventiServer& Sink() { return *app_->m_pEventi; }
  const std::vector<std::string>& PageEvents(CPagina* page) {
    using Events = const std::vector<std::string>* (*)(CPagina*);
    for (const auto& module : app_->m_arrayLibrerie) {
      if (auto events = module->Bind<Events>("TestPageEvents")) return *events(page);
    }
    static const std::vector<std::string> none;
    return none;
  }
  std::vector<CPagina*> Pages() const { return app_->m_pDatiGlobali->m_arrayPagine; }
  static std::string DailyLog() {
    return win32::testing::TempFolder::Read(FileLogGiornaliero("C:\\VelomarchStation\\Log\\"));
  }

  std::shared_ptr<StationServer> server_ = std::make_shared<StationServer>();
  bool serverAvailable_ = true;
  RecordingPowerOff powerOff_;
  std::vector<std::vector<std::string>> spawned_;
  std::vector<std::string> boxes_;
  int answer_ = mfc::IDYES;
  std::unique_ptr<CAppStazione> app_;
};

}  // namespace station::testing
