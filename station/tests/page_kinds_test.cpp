// Registry pages of kind 2 (a document) and kind 3 (a control plug-in) in the station.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "hmibase/pagina_ocx.h"
#include "hmibase/visualizzatore_msg.h"
#include "station/tests/station_fixture.h"

namespace {

// A registry text with four pages of kinds 2, 3, 9 and 1 is installed, and the tests check what
// the station makes of each kind and where function keys go. StartKinds must run first; the tests
// then reach the pages through m_arrayPagine of the first environment. To change page they call
// DisattivaPaginaCorrente, assign m_pPaginaCorrente and call AttivaPaginaCorrente, in that order,
// so that the old page is left before the new one is entered.
class PageKindsTest : public station::testing::StationTest {
 protected:
  // The environment of Kinds() started, every page at level 1, its document written.
  void StartKinds();
};

std::string Kinds() {
  // The bracket stays open so that each use can add a subkey before closing it.
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation";
  // The kind is appended to seven zeros to make the eight digits of a dword, so it must be a
  // single digit: 2 gives 00000002.
  const auto page = [&](int p, int kind, const std::string& file, const std::string& title) {
    return key + "\\Ambiente1\\Pagina" + std::to_string(p) + "]\r\n\"Tipo\"=dword:0000000" +
           std::to_string(kind) + "\r\n\"File\"=\"" + file + "\"\r\n\"Titolo\"=\"" + title +
           "\"\r\n";
  };
  // Backslashes inside values are doubled in the registry text, hence four in the source. The
  // control is found in two steps: its name leads to the class {5}, and that class to the DLL.
  return key + "]\r\n\"NumeroAmbienti\"=dword:00000001\r\n" + key +
         "\\Ambiente1]\r\n\"Nome\"=\"Pagine\"\r\n\"NumeroPagine\"=dword:00000004\r\n" +
         page(1, 2, "C:\\\\VelomarchStation\\\\Aiuto\\\\Guida.htm", "Guida") +
         page(2, 3, "Velomarch.TestControl", "Controllo") + page(3, 9, "x", "Ignota") +
         page(4, 1, "TestPage.dll", "Prova") +
         "[HKEY_CLASSES_ROOT\\Velomarch.TestControl\\CLSID]\r\n@=\"{5}\"\r\n"
         "[HKEY_CLASSES_ROOT\\CLSID\\{5}\\InprocServer32]\r\n@=\"C:\\\\Ocx\\\\TestControl."
         "dll\"\r\n";
}

void PageKindsTest::StartKinds() {
  InstallStation(Kinds());
  for (int p : {0, 1, 2, 3, 4}) ASSERT_TRUE(SalvaLivelloMinimo(1, p, 1));
  folder_.Write("c/VelomarchStation/Aiuto/Guida.htm", "<h1>Foratura</h1>");
  ASSERT_TRUE(Start());
}

TEST_F(PageKindsTest, DocumentAndControlPagesStandBesidePlugInPages) {
  StartKinds();
  // A failed ASSERT in StartKinds leaves only that helper, so the test has to stop itself before
  // it uses a station that did not start.
  if (HasFatalFailure()) return;
  auto& pages = app_->m_arrayAmbienti.at(0)->m_arrayPagine;
  // The skipped page leaves no gap: index 2 holds Pagina4, the plug-in page.
  ASSERT_EQ(pages.size(), 3u);  // kind 9 skipped
  CPaginaHTML* html = pages[0]->m_pPaginaHTML;
  ASSERT_NE(html, nullptr);
  // A document entry has no CPagina, so code that walks the entries must expect a null m_pPagina.
  EXPECT_EQ(pages[0]->m_pPagina, nullptr);
  EXPECT_EQ(html->m_strTitolo, "Guida");
  EXPECT_TRUE(html->toPlainText().contains("Foratura"));
  auto* control = dynamic_cast<CPaginaOCX*>(pages[1]->m_pPagina);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->m_strProgID, "Velomarch.TestControl");
  // Only plug-in pages are in the global data's page list.
  EXPECT_EQ(Pages(), std::vector<CPagina*>{pages[2]->m_pPagina});
  mfc::OutlookBar& bar = *Frame().m_wndOutlookBar;
  EXPECT_EQ(bar.GetItemText(0, 0), "Guida");
  EXPECT_EQ(bar.GetItemText(0, 1), "Controllo");
  // The document page is the first pane.
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), html);

  app_->DisattivaPaginaCorrente();
  app_->m_pPaginaCorrente = pages[1].get();
  app_->AttivaPaginaCorrente();
  EXPECT_TRUE(html->isHidden());
  (void)control->grab();
  ASSERT_EQ(control->NumeroTasti(), 12);
  EXPECT_EQ(control->Tasto(0)->Didascalia(), "Uno");
  control->PremiTasto(VK_F1);
  control->RilasciaTasto(VK_F1);
  EXPECT_EQ(app_->m_pDatiGlobali->m_pVisualizzatoreMsg->Messaggio(), "Tasto premuto");
}

TEST_F(PageKindsTest, AFunctionKeyOnADocumentPageReachesNoPageAndFreesTheNextKey) {
  StartKinds();
  if (HasFatalFailure()) return;
  auto& pages = app_->m_arrayAmbienti.at(0)->m_arrayPagine;
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(app_->m_pPaginaCorrente, pages[0].get());  // the document page
  CPaginaHTML* html = pages[0]->m_pPaginaHTML;
  CPagina* plugin = pages[2]->m_pPagina;
  // sendEvent delivers at once and does not take ownership, so the event can live on the stack.
  const auto key = [&](QWidget* to, QEvent::Type type) {
    QKeyEvent event(type, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(to, &event);
  };
  key(html, QEvent::KeyPress);
  EXPECT_EQ(app_->m_nTastoFunzionePremuto, VK_F1);  // taken, as on any page
  key(html, QEvent::KeyRelease);
  // The release returns the held key to 0 although no page received the press, and the plug-in
  // page below starts from that state.
  EXPECT_EQ(app_->m_nTastoFunzionePremuto, 0);
  EXPECT_TRUE(PageEvents(plugin).empty());
  EXPECT_FALSE(plugin->Tasto(0)->isDown());

  // The plug-in page current: its key 1 answers F1 as before.
  app_->DisattivaPaginaCorrente();
  app_->m_pPaginaCorrente = pages[2].get();
  app_->AttivaPaginaCorrente();
  key(plugin, QEvent::KeyPress);
  EXPECT_TRUE(plugin->Tasto(0)->isDown());
  key(plugin, QEvent::KeyRelease);
  // A press and its release give one event. Its number counts from 1 while Tasto counts from 0, so
  // Tasto(0) reports OnTasto(1).
  EXPECT_EQ(PageEvents(plugin), std::vector<std::string>{"OnTasto(1)"});
}

}  // namespace
