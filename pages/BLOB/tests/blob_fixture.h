#pragma once
// The vision page's tests: the page made on the test installation with the FakePixora's
// binding (or the real libraries), the server's replies recorded, the posted replies
// delivered by the test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "pages/BLOB/pagina_visione.h"
#include "pages/BLOB/tests/fakes/fake_pixora.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/message_beep.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/save_dialog.h"
#include "platform/mfc/timers.h"
#include "platform/win32/profile_file.h"

namespace visione::testing {

// The server's two ways of taking an answer, recorded as
// "Parameter(1, \"Lumagra\", 7, 12, 1, [1.0])" and "Element(...)".
class ServerVisione : public tavix::testing::FakeServer {
 public:
  com::HRESULT WriteServiceParameterAndContinue(int sub, const com::BSTR& msg, int p1, int key,
                                                int n, com::VARIANT* v, int* err) override {
    std::string valori = "-";
    if (v && v->ArrayValue() && v->ArrayValue()->Doubles()) {
      const std::vector<double>& d = *v->ArrayValue()->Doubles();
      valori = tavix::testing::Numbers(d.data(), d.size());
    }
    return Risposta("Parameter", sub, msg, p1, key, n, valori, err);
  }
  com::HRESULT WriteServiceElementAndContinue(int sub, const com::BSTR& msg, int p1, int key, int n,
                                              com::tagELEMENTS* e, int* err) override {
    const std::string valori =
        e ? tavix::testing::Numbers(e->dElements, static_cast<size_t>(std::clamp(n, 0, 32))) : "-";
    return Risposta("Element", sub, msg, p1, key, n, valori, err);
  }

  std::vector<std::string> risposte;
  com::HRESULT esito = com::S_OK;  // of the next answer
  std::function<void()> durante;   // runs inside the call, after its answer is taken

 private:
  com::HRESULT Risposta(const char* forma, int sub, const com::BSTR& msg, int p1, int key, int n,
                        const std::string& valori, int* err) {
    risposte.push_back(std::string(forma) + "(" + std::to_string(sub) + ", \"" + msg.ToCp1252() +
                       "\", " + std::to_string(p1) + ", " + std::to_string(key) + ", " +
                       std::to_string(n) + ", " + valori + ")");
    if (err) *err = 0;
    const com::HRESULT r = esito;
    if (durante) durante();
    return r;
  }
};

class BlobTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    std::filesystem::create_directories(Utente());
    // The window's client area with the grabber's picture: x0 = y0 = -8.
    fake_.Script("GetGlobals", 0, {784, 591, -8, 583, -8, -8});
    // The parameter dialogs are cancelled unless a test answers them; beeps are counted.
    mfc::Dialog::SetModalHook([](mfc::Dialog&) {});
    mfc::SetMessageBeepSeam([this](unsigned) { ++beep_; });
    mfc::SetSaveDialogSeam([](QWidget*, const mfc::SaveDialogRequest&) {
      ADD_FAILURE() << "a save dialog the test did not expect";
      return std::optional<std::string>();
    });
  }
  void TearDown() override {
    page_.reset();
    mfc::Dialog::SetModalHook({});
    mfc::SetMessageBeepSeam({});
    mfc::SetSaveDialogSeam({});
    mfc::SetMessageBoxSeam({});
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }

  std::string Utente() const { return folder_.File("c/VelomarchStation/Utente"); }
  void VisionIni(const std::string& testo) {
    folder_.Write("c/VelomarchStation/Utente/vision.ini", testo);
  }

  CPaginaVisione& Page(bool reale = false) {
    page_ = reale ? std::make_unique<CPaginaVisione>(&dati_, "BLOB.dll")
                  : std::make_unique<CPaginaVisione>(&dati_, "BLOB.dll", fake_.Libreria());
    EXPECT_EQ(page_->Crea(&frame_), 1);
    return *page_;
  }

  // An array-form request (a null values object when valori is null).
  void RichiestaVariant(const std::string& servizio, const std::string& comando,
                        const std::vector<double>* valori, int id1 = 7, int chiave = 12,
                        int limiteInferiore = 0) {
    com::Variant v;
    if (valori) v = com::Variant::Array(com::SafeArray::FromDoubles(*valori, limiteInferiore));
    InoltroEventi::OnRequestServiceEvent(*page_, servizio, comando, id1, chiave,
                                         valori ? static_cast<int>(valori->size()) : 0,
                                         valori ? &v : nullptr);
  }
  void Richiesta(const std::string& servizio, const std::string& comando,
                 std::vector<double> valori, int id1 = 7, int chiave = 12) {
    RichiestaVariant(servizio, comando, &valori, id1, chiave);
  }
  // An element-form request: the block holds the values, numero says how many count.
  void Elementi(const std::string& servizio, const std::string& comando,
                const std::vector<double>& blocco, int numero, int id1 = 7, int chiave = 12) {
    com::tagELEMENTS e;
    std::copy(blocco.begin(), blocco.end(), e.dElements);
    InoltroEventi::OnRequestServiceEventElement(*page_, servizio, comando, id1, chiave, numero, &e);
  }
  // Delivers the posted replies; the answers the server took.
  std::vector<std::string> Risposte() {
    QCoreApplication::sendPostedEvents(nullptr, mfc::MessageEvent::Kind());
    return server_.risposte;
  }
  // A key of the page's vision.ini ("<none>" when missing).
  std::string Chiave(const char* sezione, const char* chiave) const {
    char buffer[128] = {};
    win32::GetPrivateProfileString(sezione, chiave, "<none>", buffer, sizeof buffer,
                                   page_->NomeFileVisione().c_str());
    return buffer;
  }
  std::string Ultima() {
    const std::vector<std::string> r = Risposte();
    return r.empty() ? "<none>" : r.back();
  }

  FakePixora fake_;
  ServerVisione server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<CPaginaVisione> page_;
  int beep_ = 0;
};

}  // namespace visione::testing
