// The ISO program editor on the test's installation: the program extension and the process
// table of Sistema.txt, the keys' names and files, the saves (through a temporary file, a
// failed one said and the old file kept), the refused names, the list that follows the folder,
// export, a found program opened, and the colours of a grab.
#include "pages/Scrivan/pagina_editor_iso.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QImage>
#include <QListWidget>
#include <QTreeWidget>
#include <filesystem>

#include "hmibase/file_selection.h"
#include "hmibase/library_dialogs.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_editore_fixture.h"

namespace {

// Drives the editor through its keys on files in a test installation; file names given to the
// helpers are relative to the station's folder, so CNC/A.PRG is C:\VelomarchStation\CNC\A.PRG to
// the page.
class ScrivanTest : public editore::testing::PaginaEditoreTest<CPaginaEditorISO> {
 protected:
  // Some tests rewrite the settings in a loop and call this again, so each call has to give a page
  // that has read the files as they then stand.
  CPaginaEditorISO& Page() { return PaginaEditoreTest::Page("Scrivan.dll"); }
  // One base process on the CNC folder.
  CPaginaEditorISO& PaginaBase() {
    ScriviSistema(
        "[ParametriCNC]\r\nEstensioneNomeFileProgrammi=PRG\r\n"
        "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=Fresa\r\n"
        "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=%CNC\\\r\n");
    return Page();
  }
};

TEST_F(ScrivanTest, TheProgramExtensionComesFromTheSettingsAndIsWrittenBackWhenMissing) {
  struct Caso {
    const char* riga;
    const char* estensione;
  };
  // A dot is added when the setting lacks one, is not doubled when it is there, and a missing
  // setting falls back to .PRG.
  for (const Caso& c : {Caso{"EstensioneNomeFileProgrammi=CNC\r\n", ".CNC"},
                        Caso{"EstensioneNomeFileProgrammi=.NC\r\n", ".NC"}, Caso{"", ".PRG"}}) {
    SCOPED_TRACE(c.riga);
    ScriviSistema(std::string("[ParametriCNC]\r\n") + c.riga);
    EXPECT_EQ(Page().Estensione(), c.estensione);
  }
  // The case without the setting has to stay last: it leaves Sistema.txt without the key, so
  // finding it here proves that the page wrote it.
  EXPECT_NE(Leggi("Utente/Sistema.txt").find("EstensioneNomeFileProgrammi=PRG"), std::string::npos);
}

TEST_F(ScrivanTest, TheProcessTableHoldsTheConfiguredHeadsAndAnIndexOutOfRangeShowsTheFirst) {
  // Testa32 is named but does not enter the table, which ends up with two entries. Testa7 is given
  // no folder, so that the page has to supply one.
  ScriviSistema(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=Base\r\nTesta7_NOME_PROCESSO=Sette\r\n"
      "Testa32_NOME_PROCESSO=Troppo\r\n"
      "[AbbinamentoNumeroTesta]\r\nTesta7_NumeroTesta=7\r\n"
      "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=%CNC\\\r\n");
  // With two processes, 5 lies past the end and -1 before the start; both must select entry 0.
  for (const char* indice : {"5", "-1"}) {
    SCOPED_TRACE(indice);
    folder_.Write("c/VelomarchStation/Utente/calvorin.ini",
                  std::string("[EditCNC]\r\nUltimoProcessoScelto=") + indice + "\r\n");
    CPaginaEditorISO& page = Page();
    ASSERT_EQ(page.NumeroProcessi(), 2);
    EXPECT_EQ(page.Processo(0)->NomeProcesso, "Base");
    // Position in the table and head index are different things: entry 1 is head 7, because
    // unconfigured heads take no place.
    EXPECT_EQ(page.Processo(1)->IndiceTesta, 7);
    EXPECT_EQ(page.Processo(1)->NumeroTesta, 7);
    EXPECT_EQ(page.ProcessoCorrente(), page.Processo(0));
    EXPECT_EQ(page.Cartella().Str(), "C:\\VelomarchStation\\CNC\\") << "% is PathDefault";
    EXPECT_EQ(page.Processo(1)->DirectoryPP, "C:\\VelomarchStation\\CNC\\");
  }
  // The folder supplied for head 7 is written back in full, not in its % form.
  EXPECT_NE(Leggi("Utente/Sistema.txt").find("Testa7_Directory_PP=C:\\VelomarchStation\\CNC\\"),
            std::string::npos);
}

TEST_F(ScrivanTest, OneHeadAloneBlanksTheProcessKeyYetItsChooserOffersThatHead) {
  ScriviSistema("[AbbinamentoNomeProcesso]\r\nTesta7_NOME_PROCESSO=Sette\r\n");
  CPaginaEditorISO& page = Page();
  ASSERT_EQ(page.NumeroProcessi(), 1);
  EXPECT_EQ(page.Processo(0)->IndiceTesta, 7);
  // Tasto counts from 0 and Premi from 1, so this is the caption of key 10, the one pressed below.
  EXPECT_EQ(page.Tasto(9)->Didascalia().Str(), " ");
  std::vector<std::string> offerti;
  // The hook has to be in place before the key, because the chooser runs inside Premi. It notes
  // the names offered and cancels, so the process stays as it was.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    for (const CString& n : static_cast<CProcessSelection&>(d).m_arrayNomi)
      offerti.push_back(n.Str());
    d.OnCancel();
  });
  Premi(10);
  EXPECT_EQ(offerti, std::vector<std::string>{"Sette"});
}

TEST_F(ScrivanTest, AnotherPagesProcessChoiceMovesTheListAndStopsTheOldWatcher) {
  ScriviSistema(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=Base\r\nTesta1_NOME_PROCESSO=Uno\r\n"
      "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=%CNC\\\r\nTesta1_Directory_PP=%T1\\\r\n");
  Scrivi("T1/UNO.PRG", "");
  CPaginaEditorISO& page = Page();
  // Code 4 carries the process index. With two processes, 2 is one past the last, and -1 becomes
  // the largest unsigned value; both must leave process 0 in place.
  page.ChiamataDaAmbiente(4, 2, 0);
  page.ChiamataDaAmbiente(4, static_cast<unsigned>(-1), 0);
  EXPECT_EQ(page.ProcessoCorrente(), page.Processo(0));
  page.ChiamataDaAmbiente(4, 1, 0);
  EXPECT_EQ(page.Cartella().Str(), "C:\\VelomarchStation\\T1\\");
  EXPECT_EQ(Elenco(), std::vector<std::string>{"UNO.PRG"});
  // The counter is taken before either file is written, and the file in the abandoned folder goes
  // first. A watcher still running there would add a post of its own and make the difference 2
  // instead of 1.
  const int prima = page.m_iNotifiche.load();
  Scrivi("CNC/VECCHIO.PRG", "");
  Scrivi("T1/DUE.PRG", "");
  ASSERT_TRUE(Attendi([&] { return Elenco().size() == 2; }));
  EXPECT_EQ(page.m_iNotifiche.load(), prima + 1) << "only the new folder's watcher posts";
}

TEST_F(ScrivanTest, TheKeysGiveTheirNamesTheExtensionAndASaveReachesEveryPage) {
  Scrivi("CNC/a.prg", "G00 X0\r\n");
  CPaginaEditorISO& page = PaginaBase();
  // Key 6 makes the name as typed; key 3 writes the text under the name with its extension.
  Nome("P2");
  Premi(6);
  EXPECT_TRUE(Esiste("CNC/P2"));
  EXPECT_TRUE(page.InModifica());
  Digita("G01 X10");
  Premi(1);  // off while editing: the list's program does not replace the edits
  EXPECT_EQ(Testo(), "G01 X10");
  Premi(3);
  // The save goes to P2.PRG although key 6 made P2, and the name field follows the file actually
  // written.
  EXPECT_EQ(Leggi("CNC/P2.PRG"), "G01 X10");
  EXPECT_EQ(page.CampoNome()->text().toStdString(), "P2.PRG");
  EXPECT_FALSE(page.InModifica());
  // The other page has noted a single call, the code 2 sent by Salvato; making a file and pressing
  // key 1 have told it nothing.
  EXPECT_EQ(testimone_->chiamate, std::vector<std::string>{"2:0:"});
  // A name ending in the extension in another case keeps it.
  Seleziona("a.prg");
  Premi(1);
  // The caret of a freshly opened program stands at its start, so typed text lands in front of
  // what is there: "N10 " before "G00 X0".
  Digita("N10 ");
  Premi(3);
  EXPECT_EQ(Leggi("CNC/a.prg"), "N10 G00 X0\r\n") << "its own line ends kept";
  EXPECT_FALSE(Esiste("CNC/a.prg.PRG"));
  // Key 2 after key 6 removes the new empty file again.
  Nome("ABCD");
  Premi(6);
  EXPECT_TRUE(Esiste("CNC/ABCD"));
  Premi(2);
  EXPECT_FALSE(Esiste("CNC/ABCD"));
  // Cancelling a new program leaves none open, so the path is emptied as well as the edit state.
  EXPECT_TRUE(page.Percorso().IsEmpty());
  EXPECT_FALSE(page.InModifica());
  // Rename and copy take the name rule; a four-character name always gets the extension.
  Nome("a.prg");
  // The answer is prepared before the key because the dialog asking for the new name runs inside
  // Premi.
  Rispondi("ABCD");
  Premi(4);
  EXPECT_TRUE(Esiste("CNC/ABCD.PRG"));
  EXPECT_FALSE(Esiste("CNC/a.prg"));
  // No name is chosen in between, so the copy starts from the program just renamed: the rename has
  // to leave ABCD.PRG in the name field.
  Rispondi("COPIA");
  Premi(5);
  EXPECT_EQ(Leggi("CNC/COPIA.PRG"), Leggi("CNC/ABCD.PRG"));
  EXPECT_TRUE(messaggi_.empty()) << messaggi_.front();
}

TEST_F(ScrivanTest, SavingAVanishedProgramWritesItAnew) {
  Scrivi("CNC/X.PRG", "G00\r\n");
  CPaginaEditorISO& page = PaginaBase();
  Seleziona("X.PRG");
  Premi(1);
  // The file goes while its text is open in the editor. The save must not need the old file, and
  // it counts as an ordinary one: the edit state ends and the other pages are told once.
  std::filesystem::remove(Host("CNC/X.PRG"));
  Digita("G01 ");
  Premi(3);
  EXPECT_EQ(Leggi("CNC/X.PRG"), "G01 G00\r\n");
  EXPECT_FALSE(page.InModifica());
  EXPECT_EQ(testimone_->chiamate.size(), 1u);
}

TEST_F(ScrivanTest, AFailedSaveSaysSoKeepsTheOldFileAndTheEditState) {
  Scrivi("CNC/Y.PRG", "vecchio");
  CPaginaEditorISO& page = PaginaBase();
  Seleziona("Y.PRG");
  Premi(1);
  // Only the file becomes read-only; its folder stays writable. Replacing a file by renaming
  // another over it needs just the folder's permission, so a save through a temporary file has to
  // heed the file's own mode to fail here.
  ASSERT_EQ(::chmod(Host("CNC/Y.PRG").c_str(), 0444), 0);
  Digita("nuovo ");
  Premi(3);
  EXPECT_EQ(Leggi("CNC/Y.PRG"), "vecchio");
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("NON e' stato salvato"), std::string::npos) << messaggi_[0];
  EXPECT_TRUE(page.InModifica()) << "the text can be saved again";
  // Pages reload on the notice of a save, so a failed one must not send it.
  EXPECT_TRUE(testimone_->chiamate.empty());
  // Once the file can be written the same text goes out.
  ASSERT_EQ(::chmod(Host("CNC/Y.PRG").c_str(), 0644), 0);
  Premi(3);
  EXPECT_EQ(Leggi("CNC/Y.PRG"), "nuovo vecchio");
}

TEST_F(ScrivanTest, NamesReachingOutsideTheFolderAreRefusedBeforeAnyFileIsTouched) {
  Scrivi("CNC/A.PRG", "A");
  PaginaBase();
  Nome("A.PRG");
  // The three names leave the folder in different ways, each through another key: a backslash
  // climb for rename, a drive prefix for copy and a forward slash climb for a new program.
  Rispondi("..\\x");
  Premi(4);
  Nome("A.PRG");
  Rispondi("C:x");
  Premi(5);
  Nome("../y");
  Premi(6);
  ASSERT_EQ(messaggi_.size(), 3u);
  for (const std::string& m : messaggi_)
    EXPECT_NE(m.find("Nome rifiutato"), std::string::npos) << m;
  EXPECT_EQ(Leggi("CNC/A.PRG"), "A");
  // The escapes would land beside CNC: x with the extension that rename adds, y bare because key 6
  // takes the name as typed.
  EXPECT_FALSE(Esiste("x.PRG"));
  EXPECT_FALSE(Esiste("y"));
  // Counting the entries also catches a stray file under an unexpected name inside the folder,
  // such as one with the drive prefix in it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host("CNC")), {}), 1);
}

TEST_F(ScrivanTest, DeleteRemovesTheFileAtOnceAndAFailedDeleteSaysWhichPath) {
  Scrivi("CNC/Z.PRG", "Z");
  // A folder named like a program makes the deletion fail without any change of permissions.
  std::filesystem::create_directories(Host("CNC/D.PRG"));
  CPaginaEditorISO& page = PaginaBase();
  Nome("D.PRG");
  // An empty answer confirms the dialog with the name it already holds, here D.PRG.
  Rispondi("");
  Premi(7);
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("C:\\VelomarchStation\\CNC\\D.PRG"), std::string::npos);
  EXPECT_EQ(titoli_.back(), "Nome del file da cancellare!");
  Nome("Z.PRG");
  Rispondi("", mfc::IDCANCEL);
  Premi(7);
  EXPECT_EQ(Leggi("CNC/Z.PRG"), "Z");
  // The name is not set again: the cancelled dialog must have left Z.PRG in the field. Only the
  // deletion that succeeds clears it.
  Rispondi("");
  Premi(7);
  EXPECT_FALSE(Esiste("CNC/Z.PRG"));
  EXPECT_TRUE(page.CampoNome()->text().isEmpty());
}

TEST_F(ScrivanTest, TheListFollowsTheFolderAndShowsTheDefinitionsOnRequest) {
  Scrivi("CNC/A.PRG", "");
  Scrivi("CNC/C.PRG", "");
  Scrivi("CNC/A.DEF", "");
  CPaginaEditorISO& page = PaginaBase();
  EXPECT_EQ(Elenco(), (std::vector<std::string>{"A.PRG", "C.PRG"}));
  // Row 1 is C.PRG at this point. What is checked after B.PRG arrives is the row number, not the
  // program on it.
  page.Lista()->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
  // Another program makes a file: the list gets it, the selected row stays.
  const int prima = page.m_iNotifiche.load();
  Scrivi("CNC/B.PRG", "");
  ASSERT_TRUE(Attendi([&] { return Elenco().size() == 3; }));
  // At least one post is asked for, not an exact number, since one new file may be reported more
  // than once.
  EXPECT_GT(page.m_iNotifiche.load(), prima);
  EXPECT_EQ(page.Lista()->currentRow(), 1);
  auto* def = dynamic_cast<QCheckBox*>(page.DammiDlgItem(CPaginaEditore::kVisualizzaDef));
  ASSERT_NE(def, nullptr);
  def->click();
  ASSERT_TRUE(Attendi([&] { return Elenco().size() == 4; }));
  EXPECT_EQ(Elenco()[0], "A.DEF");
  def->click();
  ASSERT_TRUE(Attendi([&] { return Elenco().size() == 3; }));
}

TEST_F(ScrivanTest, ExportCopiesEverySelectedProgramAndSaysWhichFailed) {
  // Each program holds its own name as text, so a copy written under the wrong name would show.
  for (const char* n : {"A.PRG", "B.PRG", "C.PRG"}) Scrivi(std::string("CNC/") + n, n);
  // The read-only target blocks just the middle program; A before it and C after it show that one
  // failure does not stop the export.
  Scrivi("Export/B.PRG", "sola lettura");
  ASSERT_EQ(::chmod(Host("Export/B.PRG").c_str(), 0444), 0);
  CPaginaEditorISO& page = PaginaBase();
  page.Lista()->selectAll();
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& scelta = static_cast<CFileSelection&>(d);
    scelta.Albero()->setCurrentItem(scelta.CercaCartella("C:\\VelomarchStation\\Export\\"));
    // For an export the dialog only supplies the folder, so it is confirmed with no file selected.
    scelta.Lista()->clearSelection();
    scelta.OnOK();
  });
  page.OnExport();
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_EQ(messaggi_[0], "VelomarchStation|Errore esportazione file");
  EXPECT_EQ(Leggi("Export/A.PRG"), "A.PRG");
  EXPECT_EQ(Leggi("Export/B.PRG"), "sola lettura");
  EXPECT_EQ(Leggi("Export/C.PRG"), "C.PRG");
}

TEST_F(ScrivanTest, ANewSubfolderBecomesTheProgramFolderAndImportCopiesIntoIt) {
  Scrivi("Fuori/I1.PRG", "I1");
  Scrivi("Fuori/I2.PRG", "I2");
  CPaginaEditorISO& page = PaginaBase();
  // The parent folder is refused as a name and the program folder stays put; this is the first of
  // the two messages counted at the end.
  Rispondi("..");
  page.OnCreaDirectory();
  EXPECT_EQ(page.Cartella().Str(), "C:\\VelomarchStation\\CNC\\");
  Rispondi("SUB");
  page.OnCreaDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(Host("CNC/SUB")));
  EXPECT_EQ(page.Cartella().Str(), "C:\\VelomarchStation\\CNC\\SUB\\");
  EXPECT_NE(Leggi("Utente/calvorin.ini").find("StringaLancio="), std::string::npos);
  // I2 cannot replace a folder of its name: one box, I1 copied.
  std::filesystem::create_directories(Host("CNC/SUB/I2.PRG"));
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& scelta = static_cast<CFileSelection&>(d);
    scelta.Albero()->setCurrentItem(scelta.CercaCartella("C:\\VelomarchStation\\Fuori\\"));
    // Every file of the folder is selected, so the import meets both I1.PRG, which can be copied,
    // and I2.PRG, which cannot.
    for (int i = 0; i < scelta.Lista()->topLevelItemCount(); ++i)
      scelta.Lista()->topLevelItem(i)->setSelected(true);
    scelta.OnOK();
  });
  page.OnImport();
  EXPECT_EQ(Leggi("CNC/SUB/I1.PRG"), "I1");
  ASSERT_EQ(messaggi_.size(), 2u);
  EXPECT_NE(messaggi_[0].find("Nome rifiutato"), std::string::npos);
  EXPECT_EQ(messaggi_[1], "VelomarchStation|Errore importazione file");
  // The subfolder named I2.PRG stays out of the list despite its extension: only files count as
  // programs.
  ASSERT_TRUE(Attendi([&] { return Elenco() == std::vector<std::string>{"I1.PRG"}; }));
}

TEST_F(ScrivanTest, AFoundProgramOpensOnlyWhenItsNameEndsWithTheExtension) {
  Scrivi("CNC/SUB/a.prg", "G00 X5");
  // The extension stands inside this name but not at its end, so a plain search for .PRG would
  // wrongly accept it.
  Scrivi("CNC/x.PRG.exe", "MZ");
  CPaginaEditorISO& page = PaginaBase();
  page.ApriTrovato("C:\\VelomarchStation\\CNC\\x.PRG.exe");
  EXPECT_TRUE(page.Percorso().IsEmpty());
  // The ending is compared without regard to case, so .prg passes for .PRG. Opening the program
  // also moves the list to its subfolder.
  page.ApriTrovato("C:\\VelomarchStation\\CNC\\SUB\\a.prg");
  EXPECT_EQ(page.Percorso().Str(), "C:\\VelomarchStation\\CNC\\SUB\\a.prg");
  EXPECT_EQ(Testo(), "G00 X5");
  EXPECT_EQ(Elenco(), std::vector<std::string>{"a.prg"});
  // Never over unsaved edits.
  Digita("N1 ");
  // Refused even for the program already open, since reading it again would drop the typed "N1 ".
  page.ApriTrovato("C:\\VelomarchStation\\CNC\\SUB\\a.prg");
  EXPECT_EQ(Testo(), "N1 G00 X5");
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("prima di aprirne un altro"), std::string::npos);
}

// The grab of the page with a program: the keyword's glyphs in the keyword colour, the
// comment's in the comment colour.
TEST_F(ScrivanTest, TheGrabShowsTheKeywordAndTheCommentInTheirColours) {
  // One line holds both colours: a keyword at the front and a comment from the bracket on.
  Scrivi("CNC/NOTA.PRG", "G01 X10 [ nota");
  CPaginaEditorISO& page = PaginaBase();
  page.resize(915, 620);
  page.show();
  Seleziona("NOTA.PRG");
  Premi(1);
  QApplication::processEvents();
  const QImage grab = page.grab().toImage();
  std::filesystem::create_directories(EDITORE_SCREENS);
  grab.save(EDITORE_SCREENS "/scrivan.png");
  const QColor parola = mfc::ToQColor(page.Editor()->GetColor(mfc::COLORINDEX_KEYWORD));
  const QColor commento = mfc::ToQColor(page.Editor()->GetColor(mfc::COLORINDEX_COMMENT));
  // Moving the bottom edge up by the height less 40 leaves the editor's top 40 pixels, where the
  // first line of text is drawn.
  const QRect riga = page.Editor()->geometry().adjusted(0, 0, 0, -page.Editor()->height() + 40);
  int nelParola = 0, nelCommento = 0;
  for (int y = riga.top(); y < riga.bottom(); ++y) {
    for (int x = riga.left(); x < riga.right(); ++x) {
      const QColor c = grab.pixelColor(x, y);
      // Only pixels of the exact colour count. Smoothed glyph edges blend with the ground and are
      // missed, hence a low threshold below and not a fixed count.
      nelParola += c == parola;
      nelCommento += c == commento;
    }
  }
  EXPECT_GT(nelParola, 5);
  EXPECT_GT(nelCommento, 5);
}

}  // namespace
