// The debugger page and its "MDI GP" dialog on the FakeServer: what each key sends and shows,
// what the tick reads into the listing, the grids, the stack label and the value tip, and what
// the MDI history file holds after each run.
#include "pages/Debug/pagina_debug.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <filesystem>
#include <map>

#include "hmibase/impostazioni.h"
#include "hmibase/tests/page_support.h"
#include "pages/common/dlg_mdi_gp.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/rich_edit.h"

namespace {

using tavix::testing::Eventually;

std::string Testo(const com::BSTR& b) { return b.Utf8(); }

// Stands in for the server with answers the tests set through its fields. Overrides write their
// calls as text, so a test can compare arguments and order as plain strings. The fields keep their
// value between calls, so a test that changes one must put it back before the next step that needs
// the old answer.
class ServerDebug : public tavix::testing::FakeServer {
 public:
  // GetSubSystemBreakPointsProcesses: the paths and lines (none: the call fails).
  std::vector<std::string> percorsiBP;
  // Pairs by index with percorsiBP, which alone gives the count reported to the caller, so the two
  // must have the same length.
  std::vector<double> lineeBP;
  // Process registers by "<name>:<n>"; a missing one fails with error 2.
  std::map<std::string, double> registri;
  // GetValueDebug's answer and what it was given.
  double valoreDebug = 0.0;
  // Zero makes GetValueDebug succeed; another value is handed out as the error together with
  // S_FALSE.
  int erroreDebug = 0;
  std::string lineaDebug, selezioneDebug;
  // Starts at a number no test expects, so a check for 0 proves that the call was made.
  int numeroLineaDebug = -99;
  // A value other than S_OK makes ExecSubSystemInstruction fail with error 4.
  com::HRESULT esitoIstruzione = com::S_OK;

  // Records the call and keeps no breakpoint of its own: what the server lists comes from
  // percorsiBP and lineeBP, whatever the page has set before.
  com::HRESULT SetBreakPoint(int sottosistema, int modo, const com::BSTR& percorso,
                             const com::BSTR& nome, int linea, int* errore) override {
    Record("SetBreakPoint(" + std::to_string(sottosistema) + ", " + std::to_string(modo) + ", \"" +
           Testo(percorso) + "\", \"" + Testo(nome) + "\", " + std::to_string(linea) + ")");
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT GetSubSystemBreakPointsProcesses(int sottosistema, int* numero,
                                                com::VARIANT* percorsi, com::VARIANT* linee,
                                                int* errore) override {
    Record("GetSubSystemBreakPointsProcesses(" + std::to_string(sottosistema) + ")");
    // With no breakpoints the call fails before the two arrays are written, so the caller must
    // look at the result before it reads them.
    if (percorsiBP.empty()) {
      if (errore) *errore = 1;
      return com::S_FALSE;
    }
    std::vector<com::Bstr> testi;
    for (const std::string& p : percorsiBP) testi.emplace_back(p);
    *percorsi = com::Variant::Array(com::SafeArray::FromTexts(testi));
    *linee = com::Variant::Array(com::SafeArray::FromDoubles(lineeBP));
    if (numero) *numero = static_cast<int>(percorsiBP.size());
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT GetSubSystemProcessRegistry(int sottosistema, const com::BSTR& percorso,
                                           const com::BSTR& nome, const com::BSTR& registro,
                                           int primo, int ultimo, int tipo, int* numero,
                                           com::VARIANT* v, int* errore) override {
    Record("GetSubSystemProcessRegistry(" + std::to_string(sottosistema) + ", \"" +
           Testo(percorso) + "\", \"" + Testo(nome) + "\", \"" + Testo(registro) + "\", " +
           std::to_string(primo) + ", " + std::to_string(ultimo) + ", " + std::to_string(tipo) +
           ")");
    // The key uses the register name and the first index alone: "Local" with primo 3 finds
    // "Local:3". The last index and the type are recorded but do not change the answer, which is a
    // single number.
    auto it = registri.find(Testo(registro) + ":" + std::to_string(primo));
    if (it == registri.end()) {
      if (errore) *errore = 2;
      return com::S_FALSE;
    }
    *v = com::Variant::Array(com::SafeArray::FromDoubles({it->second}));
    if (numero) *numero = 1;
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT GetValueDebug(int, const com::BSTR&, const com::BSTR&, const com::BSTR& linea,
                             const com::BSTR& selezione, int numeroLinea, double* valore,
                             int* errore) override {
    // Records just the name; the arguments that matter go into fields, because the long lines of
    // the tip test would make the call text hard to compare.
    Record("GetValueDebug");
    lineaDebug = Testo(linea);
    selezioneDebug = Testo(selezione);
    numeroLineaDebug = numeroLinea;
    // The value is written even when an error is set, so a caller that ignores the error would
    // show a number the server refused to vouch for.
    if (valore) *valore = valoreDebug;
    if (errore) *errore = erroreDebug;
    return erroreDebug == 0 ? com::S_OK : com::S_FALSE;
  }
  com::HRESULT ExecSubSystemInstruction(int a, const com::BSTR& b, const com::BSTR& c, int d, int e,
                                        com::VARIANT* f, int g, int h, int* errore,
                                        int i) override {
    // The base class runs first so that a failing instruction is recorded too; its own result is
    // dropped in favour of esitoIstruzione.
    FakeServer::ExecSubSystemInstruction(a, b, c, d, e, f, g, h, errore, i);
    if (esitoIstruzione != com::S_OK && errore) *errore = 4;
    return esitoIstruzione;
  }
};

constexpr const char* kDemo = "C:\\VelomarchStation\\GP\\DEMO.PP";
constexpr const char* kListato =
    "; demo\r\nLET G12 = 2.5\r\nWAI 100\r\nLET G13 = G12 * 2\r\nJMP 1\r\nEND\r\nRET\r\n";

// Gives the tests a folder with two programs, a page built on request and short helpers for keys,
// selections and the MDI dialog. A test puts files and server answers in place before it calls
// Page(), since the page reads them as it starts.
class DebugTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaDebug, ServerDebug> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    Scrivi("GP/DEMO.PP", kListato);
    Scrivi("GP/ALTRO.PP", "; altro\r\nEND\r\n");
    // A file with another extension, to show that the list leaves it out: the program count stays
    // at 2.
    Scrivi("GP/NOTE.TXT", "no");
    std::filesystem::create_directories(Host("Utente"));
    std::filesystem::create_directories(Host("Sistema"));
    // Message boxes are answered with IDOK at once and their text is kept, so no test waits for a
    // user and each refusal can be checked word for word.
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& testo, const CString&, unsigned) {
      messaggi_.push_back(testo.Str());
      return mfc::IDOK;
    });
    frame_.resize(925, 650);
  }
  void TearDown() override {
    // The seam's function holds this fixture's address, so it must be removed before the fixture
    // goes away.
    mfc::SetMessageBoxSeam({});
    PaginaOsservazioneTest::TearDown();
  }
  std::string Host(const std::string& r) const { return folder_.File("c/VelomarchStation/" + r); }
  void Scrivi(const std::string& r, const std::string& t) {
    folder_.Write("c/VelomarchStation/" + r, t);
  }
  std::string Leggi(const std::string& r) const {
    return win32::testing::TempFolder::Read(Host(r));
  }
  // Builds a page, gives it a fixed size and activates it. The calls made while starting are
  // cleared, so a test sees just those its own steps cause. A second call starts a new page on the
  // same files, which is how the tests check what is remembered.
  CPaginaDebug& Page() {
    CPaginaDebug& p = PaginaOsservazioneTest::Page("Debug.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    server_.ClearCalls();
    return p;
  }
  // DEMO.PP shown (key 1 on the list's entry).
  CPaginaDebug& PageDemo() {
    CPaginaDebug& p = Page();
    p.SelezionaPerNome("DEMO.PP");
    Premi(1);
    EXPECT_EQ(p.Programma(), "DEMO.PP");
    server_.ClearCalls();
    return p;
  }
  // Puts the caret at the start of a line counted from 0, the same numbering that SetBreakPoint
  // receives.
  void Caret(int linea) {
    QTextCursor c(page_->Listato()->document()->findBlockByNumber(linea));
    page_->Listato()->setTextCursor(c);
  }
  // Selects columns [da, a) of a line (or across to another line).
  void Seleziona(int linea, int da, int a, int lineaFine = -1) {
    QTextDocument* d = page_->Listato()->document();
    QTextCursor c(d);
    c.setPosition(d->findBlockByNumber(linea).position() + da);
    // KeepAnchor stretches the selection from the first position to this one. With no lineaFine
    // the end column belongs to the same line: Seleziona(1, 4, 7) on "LET G12 = 2.5" takes "G12".
    c.setPosition(d->findBlockByNumber(lineaFine < 0 ? linea : lineaFine).position() + a,
                  QTextCursor::KeepAnchor);
    page_->Listato()->setTextCursor(c);
  }
  // Tests one flag among those a line may carry, so a breakpoint and the execution mark can be
  // checked apart.
  bool Marcata(int linea, uint32_t flag) {
    return (page_->Listato()->GetDocument()->m_xTextBuffer.GetLineFlags(linea) & flag) != 0;
  }
  void Cella(mfc::GridCtrl* g, int r, int c, const char* t) { g->SetItemText(r, c, CString(t)); }
  std::string Valore(mfc::GridCtrl* g, int r, int c) { return g->GetItemText(r, c).Str(); }
  // Runs the MDI key with the dialog answered by act.
  void Mdi(const std::function<void(CDlgMdiGP&)>& act) {
    // The hook must be in place before key 3, because the dialog opens and ends inside that key
    // press. Casting to a reference throws if another kind of dialog turns up, so the test fails
    // rather than going on.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) { act(dynamic_cast<CDlgMdiGP&>(d)); });
    Premi(3);
    mfc::Dialog::SetModalHook({});
  }
  // Types the text in the combo's edit field instead of picking an entry, then confirms as the OK
  // button would.
  void Esegui(const std::string& testo) {
    Mdi([&](CDlgMdiGP& d) {
      d.Combo()->setEditText(QString::fromStdString(testo));
      d.OnOK();
    });
  }
  std::vector<std::string> messaggi_;
};

// ---- MDI ----

TEST_F(DebugTest, MdiHistoryKeepsTenDistinctInstructionsNewestFirst) {
  Page();
  Esegui("A");
  Esegui("B");
  Esegui("A");  // already there: the file stays
  FileImpostazioni storico(page_->FileStorico());
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_01", "-"), "B");
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_02", "-"), "A");
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_03", "-"), "-");
  // Nine more on top of B and A make eleven, one above the limit. I9 takes place 01, I1 falls to
  // 09 and B to 10.
  for (int k = 1; k <= 9; ++k) Esegui("I" + std::to_string(k));
  FileImpostazioni dopo(page_->FileStorico());
  EXPECT_EQ(dopo.Leggi("COMANDI_MDI", "Stringa_01", "-"), "I9");
  EXPECT_EQ(dopo.Leggi("COMANDI_MDI", "Stringa_09", "-"), "I1");
  EXPECT_EQ(dopo.Leggi("COMANDI_MDI", "Stringa_10", "-"), "B");  // "A", the oldest, dropped
  EXPECT_EQ(dopo.Leggi("COMANDI_MDI", "Stringa_11", "-"), "-");
  // Looks at the raw file, because a lookup by key would miss an "A" left under a key that was not
  // asked for. The "\r" makes it match the whole value.
  EXPECT_EQ(Leggi("Sistema/VosMdi.lst").find("=A\r"), std::string::npos);
  // Every run went to the server, the repeated one too, and became StringaMDI.
  EXPECT_EQ(Chiamate("ExecSubSystemInstruction").size(), 12u);
  EXPECT_EQ(Chiamate("ExecSubSystemInstruction").front(),
            "ExecSubSystemInstruction(1, \"A\", \"\", 0, 0, 0, 0, -1)");
  EXPECT_EQ(FileImpostazioni(dati_.m_strPathUtente.Str() + "calvorin.ini")
                .Leggi("ParametriCiclo", "StringaMDI", "-"),
            "I9");
}

TEST_F(DebugTest, MdiDialogOpensOnTheHistoryAndTheLastInstruction) {
  Scrivi("Sistema/VosMdi.lst",
         "[COMANDI_MDI]\r\nStringa_0=2\r\nStringa_01=LET G1 = 1\r\nStringa_02=LET G2 = 2\r\n");
  // This text differs from both history entries, so the test can tell the edit field's source from
  // that of the list.
  Scrivi("Utente/calvorin.ini", "[ParametriCiclo]\r\nStringaMDI=LET G9 = 9\r\n");
  Page();
  std::vector<std::string> voci;
  QString testo;
  int evidenziata = -1;
  Mdi([&](CDlgMdiGP& d) {
    for (int i = 0; i < d.Combo()->count(); ++i)
      voci.push_back(d.Combo()->itemText(i).toStdString());
    testo = d.Combo()->currentText();
    evidenziata = d.Combo()->currentIndex();
    d.OnCancel();
  });
  EXPECT_EQ(voci, (std::vector<std::string>{"LET G1 = 1", "LET G2 = 2"}));
  // The second and last entry is highlighted, while the edit field shows StringaMDI and not that
  // entry's text.
  EXPECT_EQ(evidenziata, 1);
  EXPECT_EQ(testo, "LET G9 = 9");
  EXPECT_TRUE(Chiamate("ExecSubSystemInstruction").empty());
}

TEST_F(DebugTest, ClearingTheHistoryThenCancelLeavesNoFileThenRunWritesItBack) {
  Page();
  Esegui("A");
  Esegui("B");
  // Clearing empties the list and removes the file at once, so Cancel does not bring it back. The
  // edit field keeps "B", the last instruction run.
  Mdi([](CDlgMdiGP& d) {
    d.OnAzzeraStorico();
    EXPECT_EQ(d.Combo()->count(), 0);
    EXPECT_EQ(d.Combo()->currentText(), "B");
    d.OnCancel();
  });
  EXPECT_FALSE(std::filesystem::exists(Host("Sistema/VosMdi.lst")));
  // Within one dialog: the entries it loaded are written back with the new one.
  Esegui("A");
  Esegui("B");
  Mdi([](CDlgMdiGP& d) {
    d.OnAzzeraStorico();
    d.Combo()->setEditText("C");
    d.OnOK();
  });
  FileImpostazioni storico(page_->FileStorico());
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_01", "-"), "C");
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_02", "-"), "B");
  EXPECT_EQ(storico.Leggi("COMANDI_MDI", "Stringa_03", "-"), "A");
}

// One limit for reading, storing and running: what was run comes back whole.
TEST_F(DebugTest, MdiInstructionsOf125CharactersComeBackWholeLongerOnesAreCut) {
  // "LET G1 = " has 9 characters, so 116 more give exactly 125, the longest accepted; the next
  // one, 9 + 121 = 130, is over the limit.
  const std::string lunga125 = "LET G1 = " + std::string(116, '1');
  const std::string lunga130 = "LET G2 = " + std::string(121, '2');
  Scrivi("Sistema/VosMdi.lst",
         "[COMANDI_MDI]\r\nStringa_01=" + lunga125 + "\r\nStringa_02=" + lunga130 + "\r\n");
  Page();
  std::vector<std::string> voci;
  Mdi([&](CDlgMdiGP& d) {
    for (int i = 0; i < d.Combo()->count(); ++i)
      voci.push_back(d.Combo()->itemText(i).toStdString());
    d.Combo()->setCurrentIndex(0);
    d.OnOK();
  });
  EXPECT_EQ(voci, std::vector<std::string>{lunga125});  // the stored 130 is left out
  ASSERT_EQ(Chiamate("ExecSubSystemInstruction").size(), 1u);
  // The closing quote is part of the search, so an instruction with anything after the 125
  // characters would not match.
  EXPECT_NE(Chiamate("ExecSubSystemInstruction")[0].find(lunga125 + "\""), std::string::npos);
  server_.ClearCalls();
  // A typed text over the limit is cut to its first 125 characters, both for the server and for
  // the history, whereas an overlong entry in the file is skipped altogether.
  Esegui(std::string(140, 'X'));
  ASSERT_EQ(Chiamate("ExecSubSystemInstruction").size(), 1u);
  EXPECT_NE(Chiamate("ExecSubSystemInstruction")[0].find("\"" + std::string(125, 'X') + "\""),
            std::string::npos);
  EXPECT_EQ(FileImpostazioni(page_->FileStorico()).Leggi("COMANDI_MDI", "Stringa_01", "-"),
            std::string(125, 'X'));
}

TEST_F(DebugTest, AFailingInstructionShowsString15AndIsStillStored) {
  server_.esitoIstruzione = com::S_FALSE;
  Page();
  Esegui("XYZ 1");
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Istruzione GP non corretta = "});
  // Both the history and StringaMDI take the text even though the server refused it, so the user
  // can reopen the dialog and correct it.
  EXPECT_EQ(FileImpostazioni(page_->FileStorico()).Leggi("COMANDI_MDI", "Stringa_01", "-"),
            "XYZ 1");
  EXPECT_EQ(FileImpostazioni(dati_.m_strPathUtente.Str() + "calvorin.ini")
                .Leggi("ParametriCiclo", "StringaMDI", "-"),
            "XYZ 1");
  // An empty text is stored and runs nothing.
  server_.ClearCalls();
  Esegui("");
  EXPECT_TRUE(Chiamate("ExecSubSystemInstruction").empty());
}

// ---- keys ----

TEST_F(DebugTest, WithoutAProgramTheKeysDoNothingAndKillStillDisablesBreakpoints) {
  // With both programs gone the folder holds just NOTE.TXT, which is not listed, so the page
  // starts with no program.
  std::filesystem::remove(Host("GP/DEMO.PP"));
  std::filesystem::remove(Host("GP/ALTRO.PP"));
  Page();
  for (int tasto : {2, 4, 5, 9, 10}) Premi(tasto);
  // The one call comes from key 4, which turns breakpoints off whether or not there is a program
  // to kill; keys 2, 5, 9 and 10 send nothing.
  EXPECT_EQ(server_.Calls(), std::vector<std::string>{"SetBreakPoint(1, 0, \"\", \"\", 0)"});
  Premi(1);  // nothing listed: nothing selected
  EXPECT_TRUE(page_->Programma().empty());
}

TEST_F(DebugTest, RunAndKillSendTheProgramAndShowTheServersRefusals) {
  PageDemo();
  Premi(2);
  // The comparison includes the order: breakpoints are enabled with mode 1 before the program is
  // started, and the folder and file name travel as separate arguments.
  EXPECT_EQ(
      server_.Calls(),
      (std::vector<std::string>{
          "SetBreakPoint(1, 1, \"\", \"\", 0)",
          "ExecSubSystemProcess(1, \"C:\\VelomarchStation\\GP\\\", \"DEMO.PP\", \"\", 0x0, 0, "
          "-, 0, -1)"}));
  struct Caso {
    int errore;
    const char* messaggio;
  };
  // Errors 11, 3 and 4 have their own message; 7 stands for a code without one, and the null
  // pointer means that no box may appear. The texts hold single-byte characters, so "\xE0" is one
  // byte and not a UTF-8 pair.
  for (const Caso& c : {Caso{11, "Part Program gi\xE0 attivo"}, Caso{3, "Part program non trovato"},
                        Caso{4, "Part Program non corretto"}, Caso{7, nullptr}}) {
    messaggi_.clear();
    server_.SetAnswer("ExecSubSystemProcess", com::S_FALSE, c.errore);
    Premi(2);
    EXPECT_EQ(messaggi_,
              c.messaggio ? std::vector<std::string>{c.messaggio} : std::vector<std::string>{})
        << c.errore;
  }
  server_.ClearCalls();
  messaggi_.clear();
  server_.SetAnswer("KillSubSystemProcess", com::S_FALSE, 3);
  Premi(4);
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Part program non trovato"});
  // A refused kill still turns breakpoints off, after the attempt.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{
                "KillSubSystemProcess(1, \"C:\\VelomarchStation\\GP\\\", \"DEMO.PP\")",
                "SetBreakPoint(1, 0, \"\", \"\", 0)"}));
  // Key 5 leaves step by step, key 10 asks for the next step, and key 8 sends SystemCommand(3) and
  // then turns breakpoints off as key 4 does.
  server_.ClearCalls();
  Premi(5);
  Premi(10);
  Premi(8);
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"SubSystemCommand(1, \"REMOVESTEPBYSTEP\", \"\", 0, -)",
                                      "SubSystemCommand(1, \"NEXTSTEP\", \"\", 0, -)",
                                      "SystemCommand(3)", "SetBreakPoint(1, 0, \"\", \"\", 0)"}));
}

TEST_F(DebugTest, BreakPointTogglesTheCaretLinesMarkAndClearAllClearsOnlyListedMarks) {
  PageDemo();
  Caret(2);
  Premi(9);
  EXPECT_TRUE(page_->Listato()->GetBreakPoint(2));
  Premi(9);
  EXPECT_FALSE(page_->Listato()->GetBreakPoint(2));
  // The first press sends mode 2 and sets the mark, the second sends mode 3 and removes it. The
  // caret's line goes out unchanged, counted from 0.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{
                "SetBreakPoint(1, 2, \"C:\\VelomarchStation\\GP\\\", \"DEMO.PP\", 2)",
                "SetBreakPoint(1, 3, \"C:\\VelomarchStation\\GP\\\", \"DEMO.PP\", 2)"}));
  Caret(1);
  Premi(9);
  Caret(4);
  Premi(9);
  // The server lists line 1 of this program and line 4 of another.
  server_.percorsiBP = {"c:\\velomarchstation\\gp\\demo.pp", "C:\\VelomarchStation\\GP\\ALTRO.PP"};
  server_.lineeBP = {1.0, 4.0};
  server_.ClearCalls();
  Premi(6);
  EXPECT_FALSE(page_->Listato()->GetBreakPoint(1));
  EXPECT_TRUE(page_->Listato()->GetBreakPoint(4));
  // One mode 99 call without program or line clears the server's side, in place of one call for
  // each breakpoint.
  EXPECT_EQ(Chiamate("SetBreakPoint"),
            std::vector<std::string>{"SetBreakPoint(1, 99, \"\", \"\", 0)"});
}

TEST_F(DebugTest, SelectMarksTheServersBreakpointsAndIsRemembered) {
  server_.percorsiBP = {"C:\\VelomarchStation\\GP\\DEMO.PP", "C:\\VelomarchStation\\GP\\DEMO.PP",
                        "C:\\VelomarchStation\\GP\\ALTRO.PP"};
  server_.lineeBP = {1.0, 3.7, 2.0};
  PageDemo();
  EXPECT_TRUE(page_->Listato()->GetBreakPoint(1));
  EXPECT_TRUE(page_->Listato()->GetBreakPoint(3));
  EXPECT_FALSE(page_->Listato()->GetBreakPoint(2));
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 8);
  EXPECT_EQ(FileImpostazioni(dati_.m_strPathUtente.Str() + "calvorin.ini")
                .Leggi("Debug", "UltimoProgrammaScelto", "-"),
            "DEMO.PP");
  // A new page starts on it, without its marks.
  Page();
  EXPECT_EQ(page_->Programma(), "DEMO.PP");
  EXPECT_EQ(page_->Programmi()->currentItem()->text(), "DEMO.PP");
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 8);
  // The server still lists this line, so the marks come with key 1 and not with the program
  // reloaded at start.
  EXPECT_FALSE(page_->Listato()->GetBreakPoint(1));
}

TEST_F(DebugTest, TheTraceScrollsFromItsEighthLineAndKeepsItsLast5000) {
  Page();
  mfc::RichEditCtrl* traccia = page_->Traccia();
  // Six texts and the empty last line make seven lines, which still fit without scrolling.
  for (int k = 1; k <= 6; ++k) InoltroEventi::Evento(*page_, 8, CString("riga"), 0.0);
  EXPECT_EQ(traccia->LinesScrolled(), 0);
  InoltroEventi::Evento(*page_, 8, CString("settima"), 0.0);  // 8 lines with the empty last
  EXPECT_EQ(traccia->LinesScrolled(), 1);
  EXPECT_EQ(traccia->document()->findBlockByNumber(6).text(), "settima");
  const QTextCharFormat formato =
      traccia->document()->findBlockByNumber(6).begin().fragment().charFormat();
  EXPECT_EQ(formato.foreground().color(), QColor(0, 0, 255));
  for (int k = 0; k < 5100; ++k) InoltroEventi::Evento(*page_, 8, CString(std::to_string(k)), 0.0);
  // The limit counts the empty last line: of the 5000, numbers 0 to 4998 hold text and 4999 is
  // empty, so the newest text, "5099", is at 4998.
  EXPECT_EQ(traccia->GetLineCount(), 5000);
  EXPECT_EQ(traccia->document()->findBlockByNumber(4998).text(), "5099");
  Premi(7);
  EXPECT_EQ(traccia->toPlainText(), "");
}

TEST_F(DebugTest, ASavedProgramReloadsOnlyWhenShownAndEvent9SelectsAnotherProgram) {
  PageDemo();
  Caret(2);
  Premi(9);
  Scrivi("GP/DEMO.PP", "; nuovo\r\nEND\r\n");
  std::string altro = "ALTRO.PP";
  page_->ChiamataDaAmbiente(5, 0, reinterpret_cast<long>(altro.c_str()));
  // The file on disk now has fewer lines, so the old count of 8 shows that a save of ALTRO.PP left
  // the listing alone.
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 8);
  std::string demo = "DEMO.PP";
  page_->ChiamataDaAmbiente(5, 0, reinterpret_cast<long>(demo.c_str()));
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 3);
  EXPECT_FALSE(page_->Listato()->GetBreakPoint(2));
  // The program already shown is not reloaded; another one is selected and loaded.
  Scrivi("GP/DEMO.PP", kListato);
  InoltroEventi::Evento(*page_, 9, CString("c:\\velomarchstation\\gp\\demo.pp"), 0.0);
  // The file is back to the longer text, so a count of 3 proves that it was not read again; the
  // path matched although its case differs.
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 3);
  InoltroEventi::Evento(*page_, 9, CString("D:\\Altrove\\altro.pp"), 0.0);
  EXPECT_EQ(page_->Programma(), "ALTRO.PP");
  // The folder in the event is ignored: the program is found by name in the list and read from the
  // page's own folder. ALTRO.PP also gives 3 lines, two written and the empty last.
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 3);
}

TEST_F(DebugTest, ANewProgramRefreshesTheListAndKeepsTheShownOne) {
  PageDemo();
  EXPECT_EQ(page_->Programmi()->count(), 2);
  Scrivi("GP/AAA.PP", "END\r\n");
  ASSERT_TRUE(Eventually(
      [&] {
        // The page learns of the new file through the event loop, so events must be processed on
        // each attempt or the count would not change.
        QApplication::processEvents();
        return page_->Programmi()->count() == 3;
      },
      std::chrono::seconds(60)));
  // The highlight in the list and the program shown are separate: the refresh moves the first to
  // AAA.PP and leaves the second alone.
  EXPECT_EQ(page_->Programmi()->currentItem()->text(), "AAA.PP");
  EXPECT_EQ(page_->Programma(), "DEMO.PP");
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 8);
}

TEST_F(DebugTest, RunningProgramsDialogLoadsTheEntryDoubleClicked) {
  PageDemo();
  // One entry has a full path and the other a bare name; the dialog shows file names for both.
  server_.SetRunning({"C:\\VelomarchStation\\GP\\ALTRO.PP", "DEMO.PP"});
  std::vector<std::string> voci;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto& dialogo = dynamic_cast<CDlgPartProgramAttivi&>(d);
    for (int i = 0; i < dialogo.Lista()->count(); ++i)
      voci.push_back(dialogo.Lista()->item(i)->text().toStdString());
    dialogo.Scegli("ALTRO.PP");
  });
  page_->OnDblclkAttivi();
  mfc::Dialog::SetModalHook({});
  EXPECT_EQ(voci, (std::vector<std::string>{"ALTRO.PP", "DEMO.PP"}));
  EXPECT_EQ(page_->Programma(), "ALTRO.PP");
}

// ---- the tick ----

TEST_F(DebugTest, TheTickMarksTheProgramCounterUnlessFrozen) {
  PageDemo();
  server_.SetRunning({"C:\\VelomarchStation\\GP\\DEMO.PP"});
  server_.SetProgramCounter({3.0});
  ASSERT_TRUE(Tick());
  EXPECT_EQ(page_->LineaMostrata(), 3);
  EXPECT_TRUE(Marcata(3, mfc::LF_EXECUTION));
  EXPECT_EQ(page_->Attivi()->count(), 1);
  // The first click freezes the mark and the second releases it. In between, the counter moves to
  // 4 and the mark must stay on 3.
  page_->CasellaFerma()->click();
  server_.SetProgramCounter({4.0});
  Tick();
  EXPECT_TRUE(Marcata(3, mfc::LF_EXECUTION));
  page_->CasellaFerma()->click();
  Tick();
  EXPECT_TRUE(Marcata(4, mfc::LF_EXECUTION));
  // The mark moves and does not spread: the line it leaves must lose it.
  EXPECT_FALSE(Marcata(3, mfc::LF_EXECUTION));
  // Nothing running: the mark goes.
  server_.SetRunning({});
  Tick();
  EXPECT_FALSE(Marcata(4, mfc::LF_EXECUTION));
  EXPECT_EQ(page_->LineaMostrata(), -1);
  EXPECT_EQ(page_->Attivi()->count(), 0);
}

TEST_F(DebugTest, TheGridsShowWhatTheirNameCellsName) {
  PageDemo();
  server_.SetGlobal(12, 2.5);
  // The fractions are chosen to show the formats: a local keeps three decimals (7.25 gives
  // "7.250"), while a timer is cut, not rounded (1500.9 gives "1500").
  server_.registri = {{"Local:3", 7.25},    {"Timer:2", 1500.9},    {"Counter:1", 4.0},
                      {"AWL_STACK:5", 5.0}, {"AWL_STACK:6", 300.0}, {"AWL_STACK:0", 6.0}};
  server_.SetIO(1, "FC_X", 1.0);
  mfc::GridCtrl* v = page_->Variabili();
  mfc::GridCtrl* io = page_->GrigliaIO();
  struct Caso {
    mfc::GridCtrl* griglia;
    int riga, colonna;
    const char* nome;
    const char* atteso;
  };
  // A name sits in an even column and its value in the next one. The NET columns read AWL_STACK
  // and show the low eight bits: 5 gives "00000101", and 300, which is 256 + 44, gives "00101100".
  // A name that is not a number, or a register the server lacks, gives "Error".
  const Caso casi[] = {
      {v, 1, 0, "12", "2.500"},    {v, 2, 0, "X1", "Error"},  {v, 1, 2, "3", "7.250"},
      {v, 1, 4, "2", "1500"},      {v, 1, 6, "1", "4"},       {v, 2, 2, "9", "Error"},
      {io, 1, 0, "FC_X", "1"},     {io, 1, 4, "3", "-3"},     {io, 1, 6, "5", "00000101"},
      {io, 2, 6, "6", "00101100"}, {io, 2, 4, "E1", "Error"},
  };
  for (const Caso& c : casi) Cella(c.griglia, c.riga, c.colonna, c.nome);
  ASSERT_TRUE(Tick());
  for (const Caso& c : casi)
    EXPECT_EQ(Valore(c.griglia, c.riga, c.colonna + 1), c.atteso) << c.nome;
  // The label shows AWL_STACK element 0 in the same eight-bit form: 6 is 110 in binary.
  EXPECT_EQ(page_->Stack()->text(), "00000110");
  // "X1" is in the same column as "12" but causes no call, so it is turned down before it reaches
  // the server.
  EXPECT_EQ(Chiamate("GetSubSystemRegistry"),
            std::vector<std::string>{"GetSubSystemRegistry(1, \"Global\", 12, 12)"});
  EXPECT_EQ(Chiamate("ReadIO"), std::vector<std::string>{"ReadIO(1, \"FC_X\", 0, 1, 1)"});
  // A cleared name clears its value; an empty row costs nothing.
  Cella(v, 1, 0, "");
  server_.ClearCalls();
  Tick();
  EXPECT_EQ(Valore(v, 1, 1), "");
  EXPECT_TRUE(Chiamate("GetSubSystemRegistry").empty());
}

TEST_F(DebugTest, OnlyTheNameCellsTakeTyping) {
  Page();
  for (mfc::GridCtrl* g : {page_->Variabili(), page_->GrigliaIO()}) {
    EXPECT_EQ(g->rowCount(), 20);
    EXPECT_EQ(g->columnCount(), 8);
    // The eight columns are four pairs of name and value. Row 0 holds the headings and is locked
    // throughout; below it the odd columns are locked, since the tick writes them.
    for (int c = 0; c < 8; ++c) {
      EXPECT_TRUE(g->IsItemReadOnly(0, c));
      EXPECT_EQ(g->IsItemReadOnly(5, c), c % 2 == 1) << c;
    }
  }
  EXPECT_EQ(page_->Variabili()->GetItemText(0, 0), "G");
  EXPECT_EQ(page_->GrigliaIO()->GetItemText(0, 6), "NET");
  EXPECT_EQ(page_->GrigliaIO()->GetItemText(0, 7), "Value");
}

TEST_F(DebugTest, TheValueTipFollowsTheSelectionAndThePointer) {
  PageDemo();
  const std::string lunga = "LET G1 = " + std::string(300, '1') + " + G12";
  Scrivi("GP/DEMO.PP", std::string(kListato) + lunga + "\r\n");
  std::string demo = "DEMO.PP";
  page_->ChiamataDaAmbiente(5, 0, reinterpret_cast<long>(demo.c_str()));
  QPoint puntatore(100, 100);
  // The page asks this function for the pointer's place instead of the real mouse. It reads
  // puntatore by reference, so changing the variable is enough to move the pointer before the next
  // tick.
  page_->posizioneMouse = [&] { return page_->Listato()->mapToGlobal(puntatore); };
  QLabel* tip = page_->Listato()->Suggerimento();
  server_.valoreDebug = 2.0;
  Seleziona(1, 4, 7);  // "G12"
  Tick();
  ASSERT_TRUE(!tip->isHidden());
  // A whole number is shown without decimals, others with three: 2.0 gives "2" and 2.5 gives
  // "2.500".
  EXPECT_EQ(tip->text(), "2");
  EXPECT_EQ(server_.selezioneDebug, "G12");
  EXPECT_EQ(server_.lineaDebug, "LET G12 = 2.5");
  // The server gets the text of the line and the number 0, not the line's place in the listing,
  // which is 1.
  EXPECT_EQ(server_.numeroLineaDebug, 0);
  EXPECT_EQ(tip->geometry().left(), 100);
  // The tip opens 20 pixels below the pointer, at the same left edge.
  EXPECT_EQ(tip->geometry().top(), 120);
  server_.valoreDebug = 2.5;
  Tick();
  EXPECT_EQ(tip->text(), "2.500");
  // Off the listing, over two lines, wider than 125 columns, a refused evaluation: hidden.
  const std::vector<std::function<void()>> nascondono = {
      [&] { puntatore = QPoint(-5, 100); },
      [&] { Seleziona(1, 4, 2, 2); },
      [&] { Seleziona(7, 0, 126); },
      [&] { server_.erroreDebug = 3; },
  };
  // Each round first brings the tip back and checks it, so that its vanishing can be due to that
  // round's case alone.
  for (size_t k = 0; k < nascondono.size(); ++k) {
    puntatore = QPoint(100, 100);
    Seleziona(1, 4, 7);
    server_.erroreDebug = 0;
    Tick();
    ASSERT_TRUE(!tip->isHidden()) << k;
    nascondono[k]();
    Tick();
    EXPECT_FALSE(!tip->isHidden()) << k;
  }
  // A long line goes to the server whole.
  server_.erroreDebug = 0;
  puntatore = QPoint(100, 100);
  // The last three characters of the 315 are "G12". The 125-column limit is on the width of the
  // selection and not on where it begins, so this one is accepted.
  Seleziona(7, static_cast<int>(lunga.size()) - 3, static_cast<int>(lunga.size()));
  Tick();
  EXPECT_EQ(server_.lineaDebug, lunga);
  EXPECT_EQ(server_.selezioneDebug, "G12");
  // Hidden page: the tip goes, nothing is read.
  ASSERT_TRUE(!tip->isHidden());
  page_->Disattiva();
  server_.ClearCalls();
  Tick();
  EXPECT_FALSE(!tip->isHidden());
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(DebugTest, ScreenShowsTheExecutionLineAndTheGridColours) {
  PageDemo();
  server_.SetRunning({"C:\\VelomarchStation\\GP\\DEMO.PP"});
  server_.SetProgramCounter({5.0});
  server_.SetGlobal(12, 2.5);
  Cella(page_->Variabili(), 1, 0, "12");
  frame_.show();
  page_->show();
  Tick();
  QApplication::processEvents();
  const QImage schermo = page_->grab().toImage();
  std::filesystem::create_directories(DEBUG_SCREENS);
  schermo.save(QString(DEBUG_SCREENS) + "/debug.png");
  CListatoDebug* l = page_->Listato();
  const QRect riga = l->cursorRect(QTextCursor(l->document()->findBlockByNumber(5)));
  // Samples the line near the right edge, where the short text "END" does not reach, so the colour
  // read is the background. The point is mapped to the page because the picture was taken of the
  // page.
  const QPoint inRiga =
      l->viewport()->mapTo(page_.get(), QPoint(l->viewport()->width() - 10, riga.center().y()));
  EXPECT_EQ(QColor(schermo.pixel(inRiga)), QColor(0, 128, 0));
  mfc::GridCtrl* g = page_->Variabili();
  const QRect cella = g->visualRect(g->model()->index(3, 0));
  // Three pixels inside an empty cell avoid both the grid lines and any text.
  const QPoint inCella = g->viewport()->mapTo(page_.get(), cella.topLeft() + QPoint(3, 3));
  EXPECT_EQ(QColor(schermo.pixel(inCella)), QColor(224, 224, 255));
  EXPECT_EQ(g->item(1, 1)->foreground().color(), QColor(0, 0, 102));
}

}  // namespace
