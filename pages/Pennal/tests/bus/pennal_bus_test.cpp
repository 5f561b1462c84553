// The automation program editor on the real server of the sample machine, over the bus: a
// running program changed and saved on the page, restarted by the server with the new code.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <chrono>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/super_edit.h"
#include "hmibase/tests/page_support.h"
#include "pages/Pennal/pagina_editor_pp.h"
#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"

namespace {

using tavix::testing::Eventually;

// Stands beside the page in m_arrayPagine and keeps the names that code 5 brings. The value is the
// address of a zero-terminated text; emplace_back copies the characters at once, so the list
// doesn't depend on how long the sender's buffer lives.
class Testimone : public CPagina {
 public:
  explicit Testimone(CDatiGlobali* dati) : CPagina(dati, "Testimone.dll") {}
  long ChiamataDaAmbiente(short codice, unsigned int, long valore) override {
    if (codice == 5 && valore) nomi.emplace_back(reinterpret_cast<const char*>(valore));
    return 0;
  }
  std::vector<std::string> nomi;
};

class PennalOnTheBus : public ::testing::Test {
 protected:
  // Asks for the range n to n, so a good answer is an array of exactly one double. An error or
  // another shape gives -1.0, which the polling callers, waiting for 1.0 or 2.0, take as "not
  // yet".
  double Globale(int n) {
    int count = 0, error = -1;
    com::VARIANT values;
    proxy_->GetSubSystemRegistry(1, com::BSTR("GLOBAL"), n, n, &count, &values, &error);
    if (error != 0 || !values.IsArray() || !values.ArrayValue() ||
        !values.ArrayValue()->Doubles() || values.ArrayValue()->Doubles()->size() != 1)
      return -1.0;
    return values.ArrayValue()->Doubles()->front();
  }
  // Looks for the name as a part of each listed text, so a folder before it does no harm. False
  // also covers an empty list or an answer of another shape.
  bool InCorso(const std::string& nome) {
    int count = 0, error = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(1, &count, &list, &error);
    if (count <= 0 || !list.IsArray() || !list.ArrayValue() || !list.ArrayValue()->Texts())
      return false;
    for (const com::BSTR& p : *list.ArrayValue()->Texts())
      if (p.Utf8().find(nome) != std::string::npos) return true;
    return false;
  }

  // The fixture holds the proxy for longer than the test's body; CDatiGlobali gets a bare pointer
  // to it.
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(PennalOnTheBus, ASavedRunningProgramRestartsWithItsNewCode) {
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
  dati.m_pServer = proxy_.get();
  const win32::MappedPath programma =
      win32::MapWindowsPath(dati.m_strPathPartProgramGP.Str() + "CICLO.PP");
  ASSERT_TRUE(programma.ok) << programma.error;
  // The machine's loop that sets G20 to 1.
  ASSERT_TRUE(QFile::exists(QString::fromStdString(programma.hostPath)));
  com::VARIANT none;
  // Starts at -1, so an error code the server leaves unset fails the check for 0.
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(1, com::BSTR("C:\\GP\\"), com::BSTR("CICLO.PP"),
                                         com::BSTR(""), 0, 0, &none, 0, &error, 0),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // The old code must be seen at work before the edit, so that a later G20 of 2.0 proves the
  // change.
  ASSERT_TRUE(Eventually([&] { return Globale(20) == 1.0; }, std::chrono::seconds(60)));

  QWidget frame;  // before the page, which goes first as its child
  CPaginaEditorPP page(&dati, "Pennal.dll");
  Testimone testimone(&dati);
  dati.m_arrayPagine = {&page, &testimone};
  ASSERT_EQ(page.Crea(&frame), 1);
  auto trovati = page.Lista()->findItems("CICLO.PP", Qt::MatchExactly);
  ASSERT_EQ(trovati.size(), 1);
  page.Lista()->setCurrentItem(trovati[0], QItemSelectionModel::ClearAndSelect);
  InoltroEventi::OnTasto(page, 1);
  page.Editor()->selectAll();
  page.Editor()->insertPlainText("CICLO -LET/G20,2\n-TIM/20\n-JMP/CICLO\n");
  std::vector<std::string> domande;
  // Answers Yes without showing a box. The lambda holds domande by reference, so it is taken off
  // again right after the save.
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& testo, const CString&, unsigned) {
    domande.push_back(testo.Str());
    return mfc::IDYES;
  });
  InoltroEventi::OnTasto(page, 3);
  mfc::SetMessageBoxSeam({});
  EXPECT_EQ(domande.size(), 1u) << "the running program asks";
  EXPECT_EQ(testimone.nomi, std::vector<std::string>{"CICLO.PP"});
  // Both must hold in the same poll: the value alone doesn't show that the program is still listed
  // as running.
  EXPECT_TRUE(Eventually([&] { return InCorso("CICLO.PP") && Globale(20) == 2.0; },
                         std::chrono::seconds(60)))
      << "G20 " << Globale(20);
  // The program ends with the page's own command.
  proxy_->SetSubSystemProcessParameters(1, com::BSTR("C:\\GP\\"), com::BSTR("CICLO.PP"),
                                        com::BSTR("CLOSEPROGRAM"), 0, 0, 0, 0, &none, &error);
  EXPECT_TRUE(Eventually([&] { return !InCorso("CICLO.PP"); }, std::chrono::seconds(60)));
}

}  // namespace
