/*
 * Sets up everything a dialog of the CNC page needs to run in a test without a machine, an
 * operator or a visible message box. SetUp loads the parameters, connects the recording server and
 * puts timers in test mode; the test then writes its user files and calls Page, which writes
 * Sistema.txt, creates the page from it and empties the call record. Run replaces a dialog's modal
 * loop with the test's body, and the results are read back from the recorded calls, the messages
 * and the files. The server, the shared data and the frame have to outlive the page, which points
 * to them.
 */
#pragma once
// The CNC page on the FakeServer with its dialogs: a server that also records motion handles
// and answers the axis configuration, the page made as the station makes it, modal runs
// answered by the test and message boxes recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"
#include "platform/win32/profile_file.h"

namespace cnc::testing {

// A left-button press or release in the middle of w, as the mouse gives it.
inline void Mouse(QWidget* w, QEvent::Type type) {
  const QPointF p(w->width() / 2.0, w->height() / 2.0);
  // Qt's convention for the held buttons: a press already counts the left button among them, a
  // release no longer does.
  QMouseEvent e(type, p, w->mapToGlobal(p), Qt::LeftButton,
                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// The ways a held button is let go, other than by the button's own release.
struct Perdita {
  const char* nome;
  // Both widgets are passed to every entry and each uses the one its event goes to. The entries
  // capture nothing, so they convert to plain function pointers.
  void (*fare)(QWidget& dialogo, QWidget& pulsante);
};
inline const std::vector<Perdita>& PerditeDelPulsante() {
  static const std::vector<Perdita> perdite = {
      {"grab lost",
       [](QWidget&, QWidget& pulsante) {
         QEvent e(QEvent::UngrabMouse);
         QApplication::sendEvent(&pulsante, &e);
       }},
      {"dialog deactivated",
       [](QWidget& dialogo, QWidget&) {
         // Just the event is sent; the window's real activation does not change.
         QEvent e(QEvent::ActivationChange);
         QApplication::sendEvent(&dialogo, &e);
       }},
      {"Esc",
       [](QWidget& dialogo, QWidget&) {
         QKeyEvent e(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&dialogo, &e);
       }},
  };
  return perdite;
}

class ServerDialoghi : public tavix::testing::FakeServer {
 public:
  com::HRESULT OpenHandleAxes(int* piHandle, int* piError) override {
    Record("OpenHandleAxes()");
    // Handles count up from 1 and are not reused, so a recorded command or close shows which
    // opening it belongs to.
    if (piHandle) *piHandle = ++handle;
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT CommandMotionAxes(int iHandle, const com::BSTR& sCommand,
                                 const com::BSTR& sParameters, int iNotifyRequest, int* piError,
                                 int iCookie) override {
    Record("CommandMotionAxes(" + std::to_string(iHandle) + ", \"" + sCommand.Utf8() + "\", \"" +
           sParameters.Utf8() + "\", " + std::to_string(iNotifyRequest) + ", " +
           std::to_string(iCookie) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT CloseHandleAxes(int iHandle, int* piError) override {
    Record("CloseHandleAxes(" + std::to_string(iHandle) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                           com::VARIANT* pVarBSTR, int* piError) override {
    // A kind that the test has not filled in is refused with S_FALSE and error 2, leaving the
    // count and the array as they were.
    auto it = elementi.find(iKindOfElement);
    if (it == elementi.end()) {
      if (piError) *piError = 2;
      return com::S_FALSE;
    }
    return Testi(it->second, piNumberBSTR, pVarBSTR);
  }
  com::HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int,
                                        const com::BSTR& sName, int* piNumberBSTR,
                                        com::VARIANT* pVarBSTR, int* piError) override {
    auto it = configurazioni.find(sName.Utf8());
    // Answers for kind 2 with mode 2 alone, looked up by name; any other request gets the same
    // refusal as an unknown name.
    if (iKindOfElement != 2 || iModeNumberOrName != 2 || it == configurazioni.end()) {
      if (piError) *piError = 2;
      return com::S_FALSE;
    }
    return Testi(it->second, piNumberBSTR, pVarBSTR);
  }
  static com::HRESULT Testi(const std::vector<std::string>& testi, int* numero,
                            com::VARIANT* valori) {
    std::vector<com::Bstr> texts;
    for (const std::string& t : testi) texts.emplace_back(t);
    // The count is of texts, not of pairs: {"1", "M1", "2", "M2"} gives 4. It is taken before the
    // next step moves the texts into the array and leaves the vector without them.
    if (numero) *numero = static_cast<int>(texts.size());
    if (valori) *valori = com::Variant::Array(com::SafeArray::FromTexts(std::move(texts)));
    return com::S_OK;
  }
  // The calls whose text starts with one of the prefixes.
  std::vector<std::string> Calls(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> out;
    for (const std::string& c : FakeServer::Calls()) {
      for (const char* p : prefixes) {
        // A search from the end limited to position 0 is a test for the beginning of the text. The
        // break lists a call once even if two prefixes fit it, and the order of the calls is kept.
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  using FakeServer::Calls;

  int handle = 0;
  std::map<int, std::vector<std::string>> elementi;                // kind: texts
  std::map<std::string, std::vector<std::string>> configurazioni;  // pair name: key, value ...
};

// A head of three axes X Y Z and spindle S1, its services and tables in the user folder.
inline constexpr const char* kSistemaFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\n"
    "[AbbinamentoMandrinoTeste]\r\nBase_Mandrino=S1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n"
    "[AbbinamentoFileServizi]\r\nBase_FILE_Servizi=C:\\VelomarchStation\\Utente\\servizi.ini\r\n"
    "[AbbinamentoORIGINI]\r\nBase_FILE_ORIGINE=C:\\VelomarchStation\\Utente\\origin.dat\r\n"
    "[AbbinamentoTOOL]\r\nBase_FILE_TOOL=C:\\VelomarchStation\\Utente\\tool.dat\r\n"
    "[AbbinamentoCORREZ]\r\nBase_FILE_CORREZIONI=C:\\VelomarchStation\\Utente\\correz.dat\r\n"
    "[AbbinamentoDATA_TOOL]\r\nBase_FILE_DataTool=C:\\VelomarchStation\\Utente\\datatool.dat\r\n";

class DialoghiTest : public tavix::testing::TavixTest {
 protected:
  // Test mode comes before any page exists, so the page's timer fires when a test calls Fire and
  // not by the clock. A fatal failure in loading the parameters ends SetUp, and the test body is
  // then skipped.
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    frame_.resize(1000, 700);
    mfc::SetMessageBoxSeam(
        [this](QWidget*, const CString& testo, const CString& caption, unsigned) {
          messaggi_.push_back(std::string(caption.Str()) + ": " + testo.Str());
          return mfc::IDOK;
        });
  }
  // The page goes while the data and the frame it was made with are still there and before timers
  // return to normal.
  void TearDown() override {
    mfc::SetMessageBoxSeam({});
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  void Utente(const std::string& name, const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/" + name, text);
  }
  // "(none)" marks a missing key, which an empty value could not be told from otherwise.
  std::string Leggi(const std::string& file, const std::string& section, const std::string& key) {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/" + file))
        .ReadString(section, key)
        .value_or("(none)");
  }
  std::string FileUtente(const std::string& name) {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/" + name));
  }
  // The new page is created before the old one is destroyed by the assignment; a test that wants
  // the old one gone first resets page_ itself. The check on Crea is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  CPaginaCNC& Page(const std::string& sistema = kSistemaFresa) {
    Utente("Sistema.txt", sistema);
    page_ = std::make_unique<CPaginaCNC>(&dati_, "CNC.dll");
    EXPECT_EQ(page_->Crea(&frame_), 1);
    server_.ClearCalls();
    return *page_;
  }
  // Runs dialog d modally, the test's body standing in for the operator.
  template <class D>
  int Run(D& d, const std::function<void(D&)>& body) {
    // The cast holds as long as d is the one dialog that runs, since the hook is called for any
    // dialog. It captures body by reference, so it is removed before returning.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) { body(static_cast<D&>(dialog)); });
    const int result = d.DoModal();
    mfc::Dialog::SetModalHook({});
    return result;
  }

  ServerDialoghi server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<CPaginaCNC> page_;
  std::vector<std::string> messaggi_;
};

}  // namespace cnc::testing
