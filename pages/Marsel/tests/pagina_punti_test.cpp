// The teach-points page on the FakeServer: the point-program files it reads and writes, the
// part program of kind 1, the cells it refuses, teaching from the live axes and a run line by
// line through the motion handle, with its completions, stops and refusals.
#include "pages/Marsel/pagina_punti.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <filesystem>

#include "hmibase/dlg_salva_file.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/messages.h"

namespace {

using punti::Tabella;

// A fake server that counts opened and closed handles, answers the servo status as a test sets it,
// and can refuse one motion command by name. Everything else behaves as in FakeServer.
class ServerPunti : public tavix::testing::FakeServer {
 public:
  int handleAperti = 0, handleChiusi = 0;
  int statoServo = 1;
  com::HRESULT esitoInformazioni = com::S_OK;
  std::string comandoRifiutato;
  com::HRESULT GetInformations(int* stato, int*, double*, double*) override {
    // Returns before writing the status, so on a failed call the caller's variable keeps whatever
    // it held.
    if (esitoInformazioni != com::S_OK) return esitoInformazioni;
    if (stato) *stato = statoServo;
    return com::S_OK;
  }
  com::HRESULT OpenHandleAxes(int* handle, int* errore) override {
    Record("OpenHandleAxes");
    ++handleAperti;
    // The count is raised first, so the first handle is 201 and a second run gets 202; tests can
    // tell from the number which opening they see.
    if (handle) *handle = 200 + handleAperti;
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT CloseHandleAxes(int handle, int* errore) override {
    Record("CloseHandleAxes(" + std::to_string(handle) + ")");
    ++handleChiusi;
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT CommandMotionAxes(int h, const com::BSTR& c, const com::BSTR& p, int n, int* errore,
                                 int cookie) override {
    // The base call comes first because it records the command for Comandi(); a refused command is
    // therefore in the record as well. Its return value is dropped, since this override decides
    // the answer.
    FakeServer::CommandMotionAxes(h, c, p, n, errore, cookie);
    if (c.Utf8() == comandoRifiutato) {
      if (errore) *errore = 7;
      // S_FALSE passes a plain SUCCEEDED test, so the page has to treat it as a refusal for the
      // run to stop. The 7 is the error number expected in the operator's message.
      return com::S_FALSE;
    }
    return com::S_OK;
  }
};

// Returns the file's raw text, so the tests compare separators and line ends exactly. The table
// reader of the same name is called as punti::Leggi.
std::string Leggi(const std::string& p) { return win32::testing::TempFolder::Read(p); }

// ---- the file format ----

class FormatoTest : public ::testing::Test {
 protected:
  std::string File(const std::string& nome) { return cartella_.File(nome); }
  win32::testing::TempFolder cartella_;
};

// Writes a table with a nearly empty line and a wholly empty one, then reads it back to prove that
// both directions agree on the numbering.
TEST_F(FormatoTest, SavedLinesKeepTheirNumbersAcrossGaps) {
  Tabella t(6);
  t.Imposta(1, 1, "10.000");
  t.Imposta(1, 2, "20.000");
  t.Imposta(1, 5, "G81");
  t.Imposta(1, 6, "5");
  t.Imposta(2, 6, "7");  // only Parametro
  t.Imposta(4, 1, "4");  // line 3 empty
  ASSERT_TRUE(punti::Scrivi(File("p.TCH"), t));
  EXPECT_EQ(Leggi(File("p.TCH")),
            "10.000,20.000, , ,G81,5\r\n , , , , ,7\r\n , , , , , \r\n4, , , , , \r\n");
  Tabella letta(6);
  ASSERT_TRUE(punti::Leggi(File("p.TCH"), letta));
  EXPECT_EQ(letta.Cella(2, 6), "7");
  EXPECT_TRUE(letta.RigaVuota(3));
  EXPECT_EQ(letta.Cella(4, 1), "4");
  EXPECT_EQ(letta.UltimaRiga(), 4);
}

TEST_F(FormatoTest, ReadingSkipsEmptyFieldsAndCutsLongAndManyLines) {
  struct Caso {
    std::string riga;
    std::vector<std::string> celle;
  };
  // In order: an empty field between commas takes no column; single blanks take one each but are
  // stored empty; a leading comma yields no cell and the seventh value has no column left; bytes
  // outside printable ASCII pass unchanged.
  const std::vector<Caso> casi = {
      {"1,,2", {"1", "2", "", "", "", ""}},
      {" , , , , , ", {"", "", "", "", "", ""}},
      {",1,2,3,4,5,6,7,", {"1", "2", "3", "4", "5", "6"}},
      {"\x01\xff,x", {"\x01\xff", "x", "", "", "", ""}},
  };
  for (const Caso& c : casi) {
    cartella_.Write("c.TCH", c.riga + "\r\n");
    Tabella t(6);
    ASSERT_TRUE(punti::Leggi(File("c.TCH"), t));
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(t.Cella(1, k + 1), c.celle[static_cast<size_t>(k)]) << c.riga;
  }
  // Over-long lines in pieces of 255 characters, over 2000 lines cut.
  std::string testo = std::string(300, 'a') + "\r\n";
  for (int k = 0; k < 2100; ++k) testo += std::to_string(k) + "\n";
  cartella_.Write("l.TCH", testo);
  Tabella t(2);
  ASSERT_TRUE(punti::Leggi(File("l.TCH"), t));
  EXPECT_EQ(t.Cella(1, 1), std::string(255, 'a'));
  EXPECT_EQ(t.Cella(2, 1), std::string(45, 'a'));
  EXPECT_EQ(t.Cella(3, 1), "0");
  EXPECT_EQ(t.Cella(2000, 1), "1997");
  // A file that cannot be read leaves the table as it was.
  t.Imposta(1, 1, "keep");
  EXPECT_FALSE(punti::Leggi(File("missing.TCH"), t));
  EXPECT_EQ(t.Cella(1, 1), "keep");
}

TEST_F(FormatoTest, ThePartProgramTakesEveryLineWithTextAndItsNameAnyCase) {
  Tabella t(3);
  t.Imposta(1, 1, "10.000");
  t.Imposta(1, 2, "20.000");
  t.Imposta(1, 3, "M3");
  t.Imposta(3, 3, "M5");  // after an empty line
  EXPECT_EQ(punti::TestoPartProgram(t, {"X", "Y"}, 3), "G1\r\nX10.000Y20.000M3\r\nM5\r\n");
  EXPECT_EQ(punti::NomePartProgram("Pezzo.TCH", "PRG"), "Pezzo.PRG");
  EXPECT_EQ(punti::NomePartProgram("pezzo.tch", "PRG"), "pezzo.PRG");
  EXPECT_EQ(punti::NomePartProgram("pezzo", "PRG"), "pezzo");
  EXPECT_TRUE(punti::CellaAccettabile("10.5"));
  EXPECT_FALSE(punti::CellaAccettabile("1,5"));
}

// ---- the page ----

class MarselTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaPunti, ServerPunti> {
 protected:
  // The folders and Marsel.ini must be there before a test calls Page(). The message box seam
  // collects each text in messaggi_ and answers IDYES, so no box waits for an operator.
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    frame_.resize(925, 650);
    std::filesystem::create_directories(Host("Punti"));
    std::filesystem::create_directories(Host("CNC"));
    Marsel(0, "");
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& testo, const CString&, unsigned) {
      messaggi_.push_back(testo.Str());
      return mfc::IDYES;
    });
  }
  // Both hooks outlive the fixture unless cleared, and the message box one holds this, so a later
  // test would write into a destroyed object.
  void TearDown() override {
    mfc::SetMessageBoxSeam({});
    mfc::Dialog::SetModalHook({});
    PaginaOsservazioneTest::TearDown();
  }
  std::string Host(const std::string& r) const { return folder_.File("c/VelomarchStation/" + r); }
  void Scrivi(const std::string& r, const std::string& t) {
    folder_.Write("c/VelomarchStation/" + r, t);
  }
  // Two axes give six columns in kind 0: X, Y, two for the auxiliary output, the function and its
  // parameter. altro is appended after the section Asse_02, so it must begin with a section header
  // of its own.
  void Marsel(int tipo, const std::string& altro) {
    Scrivi("Utente/Marsel.ini", "[Configurazione]\r\nTipoProgramma=" + std::to_string(tipo) +
                                    "\r\nNumeroAssi=2\r\n[Asse_01]\r\nDescrizione=Asse X\r\n"
                                    "AsseFisico=X\r\n[Asse_02]\r\nDescrizione=Asse Y\r\n"
                                    "AsseFisico=Y\r\n" +
                                    altro);
  }
  // The calls made while the page starts are cleared at the end, so a test's record begins with
  // its own first key.
  CPaginaPunti& Page() {
    CPaginaPunti& p = PaginaOsservazioneTest::Page("Marsel.dll");
    dati_.m_arrayPagine = {&p};
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    server_.ClearCalls();
    return p;
  }
  // A program loaded from its text.
  CPaginaPunti& Programma(const std::string& testo) {
    // Both files are written before Page(), because the page loads the program named in
    // StringaLancio while it starts.
    Scrivi("Punti/P.TCH", testo);
    Scrivi("Utente/calvorin.ini", "[Marsel]\r\nStringaLancio=P.TCH\r\n");
    return Page();
  }
  // Keeps what lies between the first and the last quote of each recorded call, which is the
  // command and its parameters. The handle before them and the numbers after them are cut off, so
  // expectations don't depend on which handle was open.
  std::vector<std::string> Comandi() {
    std::vector<std::string> out;
    for (const std::string& c : Chiamate("CommandMotionAxes")) {
      const size_t da = c.find('"');
      out.push_back(c.substr(da, c.rfind('"') - da + 1));
    }
    return out;
  }
  // Plays the server's completion of the command in progress. The page continues through messages
  // posted to itself, so the events must be processed before a test looks for the next command.
  void Completa() {
    InoltroEventiPunti(CString("CommandMotionAxes"), 0, CPaginaPunti::kNotifica);
    QApplication::processEvents();
  }
  // Goes through InoltroEventi because the page's OnCompleteCommand is protected.
  void InoltroEventiPunti(const CString& testo, int p1, int p2) {
    InoltroEventi::OnCompleteCommand(*page_, testo, p1, p2, 0, nullptr);
  }
  std::vector<std::string> messaggi_;
};

TEST_F(MarselTest, ARunSendsEachLineAfterThePreviousCompletes) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n[PartProgramFINE]\r\nStringaLancio=\r\n");
  Programma("10.000,20.000,M3,1,G81,5\r\n11,21, , , , \r\n12, , , ,G80, \r\n");
  EXPECT_EQ(page_->Inizio(), "");
  Premi(2);
  EXPECT_EQ(Comandi(), std::vector<std::string>{"\"MOV\", \"10000000:X,10.000,Y,20.000:M3,1\""});
  EXPECT_EQ(page_->ColoreRiga(1), CPaginaPunti::kInEsecuzione);
  Completa();  // the move done: the call follows
  EXPECT_EQ(Comandi().back(), "\"CAL\", \",G81.pp:5\"");
  Completa();
  EXPECT_EQ(Comandi().back(), "\"MOV\", \"10000000:X,11,Y,21\"");
  Completa();
  EXPECT_EQ(Comandi().back(), "\"CAL\", \",G81.pp:5\"");  // the modal cycle again
  Completa();
  EXPECT_EQ(Comandi().back(), "\"MOV\", \"10000000:X,12\"");
  Completa();  // G80 with an axis: the move, then no call
  Completa();
  // The empty line 4: the end; no end program, so the handle closes.
  EXPECT_EQ(Comandi().size(), 5u);
  EXPECT_EQ(server_.handleChiusi, 1);
  EXPECT_EQ(page_->Handle(), -1);
  for (const std::string& c : Chiamate("CommandMotionAxes"))
    EXPECT_NE(c.find(", 11932, -1)"), std::string::npos) << c;
}

TEST_F(MarselTest, ALoneG80WaitsWithThePreviousLineYellow) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n");
  Programma("1,2, , , , \r\n , , , ,G80, \r\n3,4, , , , \r\n");
  Premi(2);
  Completa();
  EXPECT_EQ(Comandi().size(), 1u);
  EXPECT_EQ(page_->ColoreRiga(1), CPaginaPunti::kAttesa);
  EXPECT_EQ(page_->Handle(), 201);
}

TEST_F(MarselTest, StopLetsTheLineFinishThenRunResumesAtTheNext) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n");
  std::string testo;
  for (int k = 1; k <= 9; ++k) testo += std::to_string(k) + ", , , , , \r\n";
  Programma(testo);
  Premi(2);
  for (int k = 1; k < 7; ++k) Completa();
  EXPECT_EQ(Comandi().back(), "\"MOV\", \"10000000:X,7\"");
  Premi(7);
  Completa();
  EXPECT_EQ(Comandi().size(), 7u);
  EXPECT_EQ(page_->ColoreRiga(7), CPaginaPunti::kFermata);
  Premi(2);
  EXPECT_EQ(Comandi().back(), "\"MOV\", \"10000000:X,8\"");
  EXPECT_EQ(server_.handleAperti, 2);
}

TEST_F(MarselTest, TheStartAndEndProgramsFrameTheRun) {
  Marsel(0,
         "[PartProgramINIZIO]\r\nStringaLancio=INIZIO.PP\r\n[PartProgramFINE]\r\n"
         "StringaLancio=FINE.PP\r\n");
  Programma("1,2, , , , \r\n");
  Premi(2);
  EXPECT_EQ(Comandi(), std::vector<std::string>{"\"CAL\", \",INIZIO.PP\""});
  Completa();
  Completa();
  EXPECT_EQ(Comandi().back(), "\"CAL\", \",FINE.PP\"");
  Completa();
  EXPECT_EQ(page_->Handle(), -1);
}

// The servo status must be answered: a failed call is no servo on.
TEST_F(MarselTest, ServoOffOrAFailedStatusOpensNoHandle) {
  Programma("1,2, , , , \r\n");
  for (int caso = 0; caso < 2; ++caso) {
    messaggi_.clear();
    // The first case answers properly with status 0. The second has status 1 ready but fails the
    // call, so a page looking only at the status could take the servo for on.
    server_.statoServo = caso == 0 ? 0 : 1;
    server_.esitoInformazioni = caso == 0 ? com::S_OK : com::S_FALSE;
    Premi(2);
    EXPECT_EQ(messaggi_, std::vector<std::string>{"Servo off!"}) << caso;
    EXPECT_EQ(server_.handleAperti, 0) << caso;
  }
}

TEST_F(MarselTest, ARefusedCommandStopsTheRunAndSaysWhere) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n");
  Programma("1,2, , , , \r\n3,4, , , , \r\n");
  Premi(2);
  server_.SetAnswerError(0);
  server_.comandoRifiutato = "MOV";
  Completa();
  EXPECT_EQ(page_->ColoreRiga(2), CPaginaPunti::kFermata);
  EXPECT_EQ(page_->Handle(), -1);
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_EQ(messaggi_[0], "Programma punti fermato alla linea 2: comando rifiutato, errore 7");
}

TEST_F(MarselTest, ResetOrEvent5ClosesTheHandleAtTheNextCompletion) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n");
  Programma("1,2, , , , \r\n3,4, , , , \r\n");
  Premi(2);
  InoltroEventi::Evento(*page_, 5, CString("x"), 0.0);
  InoltroEventiPunti(CString("CommandMotionAxes"), 0, 0);
  QApplication::processEvents();
  EXPECT_EQ(page_->Handle(), -1);
  EXPECT_EQ(Comandi().size(), 1u);
}

TEST_F(MarselTest, ACommaInACellIsRefusedAndTypedCellsAreSaved) {
  Page();
  // Key 5 switches the grid to editing, and the same key further down switches it back before
  // saving.
  Premi(5);
  ASSERT_TRUE(page_->GrigliaAttiva());
  EXPECT_FALSE(page_->ScriviCella(1, 1, "1,5"));
  EXPECT_EQ(messaggi_, std::vector<std::string>{
                           "Una cella non puo' contenere la virgola: modifica rifiutata."});
  EXPECT_TRUE(page_->ScriviCella(1, 1, "1.5"));
  EXPECT_TRUE(page_->ScriviCella(3, 6, "9"));
  Premi(5);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& s = dynamic_cast<CDlgSalvaFile&>(d);
    // No program was loaded, so the dialog offers the page's initial name.
    EXPECT_EQ(s.Testo(CDlgSalvaFile::kNome), "NewProgram.TCH");
    s.SetTesto(CDlgSalvaFile::kNome, "NUOVO.TCH");
    s.OnOK();
  });
  Premi(3);
  EXPECT_EQ(Leggi(Host("Punti/NUOVO.TCH")), "1.5, , , , , \r\n , , , , , \r\n , , , , ,9\r\n");
  // A name reaching outside the points folder: refused, said, nothing written.
  messaggi_.clear();
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& s = dynamic_cast<CDlgSalvaFile&>(d);
    // From the points folder this path climbs into Utente, where the last check makes sure no file
    // appeared.
    s.SetTesto(CDlgSalvaFile::kNome, "..\\Utente\\X.TCH");
    s.OnOK();
  });
  Premi(3);
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Nome rifiutato: ..\\Utente\\X.TCH"});
  EXPECT_FALSE(std::filesystem::exists(Host("Utente/X.TCH")));
}

// Kind 1 has three columns here, X, Y and the function, and one save must leave both the points
// and the part program on disk.
TEST_F(MarselTest, KindOneWritesThePartProgramAndRefusesToOverwriteThePoints) {
  Marsel(1, "");
  Scrivi("Utente/Sistema.txt",
         "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=C:\\VelomarchStation\\CNC\\\r\n");
  Programma("10.000,20.000,M3\r\n");
  EXPECT_EQ(page_->Inizio(), "0");  // missing in Marsel.ini
  // ".TCH" in any case gives the part program's extension.
  for (const auto& [nome, atteso] :
       {std::pair{"Pezzo.TCH", "Pezzo.PRG"}, {"pezzo.tch", "pezzo.PRG"}}) {
    // Emptied on each pass, so the listing below shows only what this save wrote.
    std::filesystem::remove_all(Host("CNC"));
    std::filesystem::create_directories(Host("CNC"));
    mfc::Dialog::SetModalHook([nome = std::string(nome)](mfc::Dialog& d) {
      auto& s = dynamic_cast<CDlgSalvaFile&>(d);
      s.SetTesto(CDlgSalvaFile::kNome, nome);
      s.OnOK();
    });
    Premi(3);
    std::vector<std::string> nomi;
    for (const auto& e : std::filesystem::directory_iterator(Host("CNC")))
      nomi.push_back(e.path().filename().string());
    EXPECT_EQ(nomi, std::vector<std::string>{atteso}) << nome;
    EXPECT_EQ(Leggi(Host(std::string("CNC/") + atteso)), "G1\r\nX10.000Y20.000M3\r\n");
  }
  EXPECT_EQ(Leggi(Host("Punti/Pezzo.TCH")), "10.000,20.000,M3\r\n");
  // The part programs' folder the points folder and a name without ".TCH": refused.
  Scrivi("Utente/Sistema.txt",
         "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=C:\\VelomarchStation\\Punti\\\r\n");
  Programma("10.000,20.000,M3\r\n");
  messaggi_.clear();
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& s = dynamic_cast<CDlgSalvaFile&>(d);
    // NomePartProgram leaves a name without ".TCH" as it is. With both folders the same, the two
    // files would share one path and the part program would replace the points, so nothing may be
    // written.
    s.SetTesto(CDlgSalvaFile::kNome, "PEZZO");
    s.OnOK();
  });
  Premi(3);
  EXPECT_EQ(messaggi_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Host("Punti/PEZZO")));
}

// Adds an increment to a selected column, then has the timer show live positions on the focus line
// while the texts they cover are kept for later.
TEST_F(MarselTest, TheIncrementAndLiveReading) {
  Programma("abc, , , , , \r\n1.5, , , , , \r\n");
  Premi(5);
  mfc::GridCtrl* g = page_->Griglia();
  g->setRangeSelected(QTableWidgetSelectionRange(1, 1, 2, 1), true);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& i = dynamic_cast<CDlgIncremento&>(d);
    i.Campo()->setText("2.5");
    i.OnOK();
  });
  Premi(1);
  // "abc" counts as 0, so 0 + 2.5 gives 2.500, and 1.5 + 2.5 gives 4.000; results are written with
  // three decimals.
  EXPECT_EQ(page_->Tabella().Cella(1, 1), "2.500");
  EXPECT_EQ(page_->Tabella().Cella(2, 1), "4.000");
  // Over two columns: nothing.
  g->clearSelection();
  g->setRangeSelected(QTableWidgetSelectionRange(1, 1, 1, 2), true);
  Premi(1);
  EXPECT_EQ(page_->Tabella().Cella(1, 1), "2.500");
  // Live reading on line 4, then line 9: line 4 gets its texts back.
  server_.SetAxisRegister("X", 0, 10.25);
  server_.SetAxisRegister("Y", 0, -3.0);
  page_->ScriviCella(4, 1, "old");
  g->SetFocusCell(4, 1);
  Premi(10);
  ASSERT_TRUE(Tick());
  // Live values appear in short form, 10.25 and -3, unlike the three decimals of a taught point.
  EXPECT_EQ(page_->Tabella().Cella(4, 1), "10.25");
  EXPECT_EQ(page_->Tabella().Cella(4, 2), "-3");
  g->SetFocusCell(9, 1);
  Tick();
  EXPECT_EQ(page_->Tabella().Cella(4, 1), "old");
  EXPECT_EQ(page_->Tabella().Cella(4, 2), "");
  EXPECT_EQ(page_->Tabella().Cella(9, 1), "10.25");
}

// Sends the same teaching event twice, with the grid inactive and then active, to show that only
// the second changes the table.
TEST_F(MarselTest, TeachingWritesTheAxesIntoTheFocusLineAndMovesOn) {
  Page();
  server_.SetAxisRegister("X", 0, 1.25);
  server_.SetAxisRegister("Y", 0, 2.0);
  InoltroEventi::Evento(*page_, 1, CString("APPRENDI_PUNTO"), 0.0);
  QApplication::processEvents();
  EXPECT_TRUE(page_->Tabella().RigaVuota(1));  // the grid not active: nothing
  Premi(5);
  // The focus is on column 2, yet both axes are written from column 1 on, and the focus then goes
  // to column 1 of the next line, ready for another point.
  page_->Griglia()->SetFocusCell(3, 2);
  InoltroEventi::Evento(*page_, 1, CString("APPRENDI_PUNTO"), 0.0);
  QApplication::processEvents();
  EXPECT_EQ(page_->Tabella().Cella(3, 1), "1.250");
  EXPECT_EQ(page_->Tabella().Cella(3, 2), "2.000");
  EXPECT_EQ(page_->Griglia()->GetFocusCell(), std::make_pair(4, 1));
}

TEST_F(MarselTest, StartLineRunsFromTheChosenLine) {
  Marsel(0, "[PartProgramINIZIO]\r\nStringaLancio=\r\n");
  Programma("1, , , , , \r\n2, , , , , \r\n3, , , , , \r\n");
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& l = dynamic_cast<CDlgLineaPartenza&>(d);
    // One past the last line, 2000, so OnOK must refuse it and leave the dialog running.
    l.Campo()->setText("2001");
    l.OnOK();  // out of range: stays open
    EXPECT_TRUE(l.Running());
    l.Campo()->setText("2");
    l.OnOK();
  });
  Premi(9);
  EXPECT_EQ(Comandi(), std::vector<std::string>{"\"MOV\", \"10000000:X,2\""});
}

}  // namespace
