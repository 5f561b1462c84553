#pragma once
// The editor pages' tests: the page P made in a frame on the test's installation (drive C: in a
// scratch folder, the CNC, GP and log folders on it), message boxes answered and recorded, the
// dialogs answered by the test, a page beside it that records the page calls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QTextCursor>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/super_edit.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "pages/common/dlg_nome.h"

namespace editore::testing {

// A page that only records the calls it gets (code, first value, the text of the second).
class PaginaTestimone : public CPagina {
 public:
  explicit PaginaTestimone(CDatiGlobali* dati) : CPagina(dati, "Testimone.dll") {}
  long ChiamataDaAmbiente(short codice, unsigned int valore1, long valore2) override {
    std::string testo;
    if (codice == 5 && valore2) testo = reinterpret_cast<const char*>(valore2);
    chiamate.push_back(std::to_string(codice) + ":" + std::to_string(valore1) + ":" + testo);
    return 0;
  }
  std::vector<std::string> chiamate;
};

template <class P>
class PaginaEditoreTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    for (const char* cartella : {"CNC", "GP", "Log", "Utente"})
      std::filesystem::create_directories(Host(cartella));
    mfc::SetMessageBoxSeam(
        [this](QWidget*, const CString& testo, const CString& titolo, unsigned tipo) {
          messaggi_.push_back(titolo.Str() + "|" + testo.Str());
          return rispostaBox_ ? rispostaBox_(tipo) : mfc::IDOK;
        });
  }
  void TearDown() override {
    page_.reset();
    testimone_.reset();
    mfc::SetMessageBoxSeam({});
    TavixTest::TearDown();
  }
  // A host path below C:\VelomarchStation\.
  std::string Host(const std::string& relativo) const {
    return folder_.File("c/VelomarchStation/" + relativo);
  }
  void Scrivi(const std::string& relativo, const std::string& testo) {
    folder_.Write("c/VelomarchStation/" + relativo, testo);
  }
  std::string Leggi(const std::string& relativo) const {
    return win32::testing::TempFolder::Read(Host(relativo));
  }
  bool Esiste(const std::string& relativo) const { return std::filesystem::exists(Host(relativo)); }
  void ScriviSistema(const std::string& testo) { Scrivi("Utente/Sistema.txt", testo); }

  // The page made anew, with the recording page beside it in the station's list.
  P& Page(const char* modulo) {
    page_.reset();
    testimone_ = std::make_unique<PaginaTestimone>(&dati_);
    page_ = std::make_unique<P>(&dati_, modulo);
    dati_.m_arrayPagine = {page_.get(), testimone_.get()};
    EXPECT_EQ(page_->Crea(&frame_), 1);
    return *page_;
  }
  void Premi(int tasto) { InoltroEventi::OnTasto(*page_, tasto); }
  // The next name dialog answered: the name typed (none: left as preset), OK or Cancel.
  void Rispondi(const std::string& nome, int esito = mfc::IDOK) {
    mfc::Dialog::SetModalHook([this, nome, esito](mfc::Dialog& d) {
      auto& dialogo = dynamic_cast<CDlgNome&>(d);
      titoli_.push_back(dialogo.windowTitle().toStdString());
      auto* edit = dynamic_cast<QLineEdit*>(dialogo.GetDlgItem(
          dynamic_cast<CDlgNomeLog*>(&d) ? CDlgNomeLog::kNome : CDlgNomeFile::kNome));
      if (!nome.empty()) edit->setText(QString::fromStdString(nome));
      if (esito == mfc::IDOK)
        dialogo.OnOK();
      else
        dialogo.OnCancel();
    });
  }
  void Nome(const std::string& nome) { page_->CampoNome()->setText(QString::fromStdString(nome)); }
  // The list's texts.
  std::vector<std::string> Elenco() const {
    std::vector<std::string> out;
    for (int i = 0; i < page_->Lista()->count(); ++i)
      out.push_back(page_->Lista()->item(i)->text().toStdString());
    return out;
  }
  void Seleziona(const std::string& nome) {
    auto trovati = page_->Lista()->findItems(QString::fromStdString(nome), Qt::MatchExactly);
    ASSERT_EQ(trovati.size(), 1) << nome;
    page_->Lista()->setCurrentItem(trovati[0], QItemSelectionModel::ClearAndSelect);
  }
  std::string Testo() const { return page_->Editor()->GetDocument()->m_xTextBuffer.Bytes(); }
  // Typed at the start of the text.
  void Digita(const std::string& testo) {
    page_->Editor()->setFocus();
    page_->Editor()->moveCursor(QTextCursor::Start);
    page_->Editor()->insertPlainText(QString::fromStdString(testo));
  }
  // Events served until the condition holds, at most 20 s.
  bool Attendi(const std::function<bool()>& condizione) {
    QElapsedTimer tempo;
    tempo.start();
    while (!condizione()) {
      if (tempo.elapsed() > 20000) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<P> page_;
  std::unique_ptr<PaginaTestimone> testimone_;
  std::vector<std::string> messaggi_;
  std::vector<std::string> titoli_;
  std::function<int(unsigned)> rispostaBox_;
};

}  // namespace editore::testing
