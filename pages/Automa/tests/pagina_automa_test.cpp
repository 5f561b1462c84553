// The automaton run page on the FakeServer: what Run and Start send for each wait, the listing
// that follows the running program, the display lines and value fields it draws, COMM, Shut
// Down and its settings.
#include "pages/Automa/pagina_automa.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <filesystem>

#include "hmibase/dati_globali.h"
#include "hmibase/dlg_comm.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/messages.h"

namespace {

// Stands in for the server where the page draws its display: the registries DIS, DRT and DRT_COLOR
// are answered whole from the vectors below, whatever range is asked, and other names go to
// FakeServer. A test changes a vector and calls Tick to see the page follow.
class ServerAutoma : public tavix::testing::FakeServer {
 public:
  // The sizes are what the page receives: sixteen display lines, then six value fields with a
  // colour for each at the same index.
  std::vector<std::string> dis = std::vector<std::string>(16), drt = std::vector<std::string>(6);
  std::vector<double> colori = std::vector<double>(6, 0.0);
  std::vector<double> sequenza;  // the last sequence's 64 values
  com::HRESULT GetSubSystemRegistry(int s, const com::BSTR& nome, int primo, int ultimo, int* n,
                                    com::VARIANT* v, int* errore) override {
    const std::string r = nome.Utf8();
    if (r != "DIS" && r != "DRT" && r != "DRT_COLOR")
      return FakeServer::GetSubSystemRegistry(s, nome, primo, ultimo, n, v, errore);
    // Recorded with the registry's name alone, so the range asked for does not show in the call
    // list.
    Record("GetSubSystemRegistry(" + r + ")");
    if (r == "DRT_COLOR") {
      *v = com::Variant::Array(com::SafeArray::FromDoubles(colori));
    } else {
      // SafeArray takes the texts as Bstr, so the strings are converted one by one from whichever
      // vector the name chose.
      std::vector<com::Bstr> testi;
      for (const std::string& t : r == "DIS" ? dis : drt) testi.emplace_back(t);
      *v = com::Variant::Array(com::SafeArray::FromTexts(testi));
    }
    if (errore) *errore = 0;
    return com::S_OK;
  }
  com::HRESULT ExecSubSystemSequence(int s, const com::BSTR& c, const com::BSTR& p,
                                     const com::BSTR& par, int m, int n, com::tagLOCALI* b, int k,
                                     int* e, int cookie) override {
    // The values are copied during the call, as b points to the caller's block; the base then
    // records and answers the call as usual.
    sequenza.assign(b->dLocali, b->dLocali + com::kLocaliCount);
    return FakeServer::ExecSubSystemSequence(s, c, p, par, m, n, b, k, e, cookie);
  }
};

// The Windows form of the folder SetUp fills as "GP/": the page sends and compares Windows paths,
// while the files lie below the temporary folder.
constexpr const char* kGP = "C:\\VelomarchStation\\GP\\";

// Builds the page over a temporary station folder with two part programs and a settings file. A
// test that needs other settings writes them before Page(), and then reads the calls, the messages
// and the saved file.
class AutomaTest
    : public osservazione::testing::PaginaOsservazioneTest<CPaginaAutoma, ServerAutoma> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    frame_.resize(925, 650);
    // The two programs differ in length so that a line count tells which is loaded: three lines
    // and the empty one after the last line break make 4 here, four lines and the empty one make 5
    // for ALTRO.PP.
    Scrivi("GP/CICLO.PP", "; ciclo\r\n-LET/G1,1\r\n-END\r\n");
    Scrivi("GP/ALTRO.PP", "; altro\r\n-END\r\n-END\r\n-END\r\n");
    Scrivi("Utente/calvorin.ini", "[ParametriCiclo]\r\nStringaLancio=CICLO.PP\r\n");
    // No box opens: its text is kept and risposta_ is returned. The answer is read at the moment
    // of the call, so a test may change it between two keys.
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& testo, const CString&, unsigned) {
      messaggi_.push_back(testo.Str());
      return risposta_;
    });
  }
  void TearDown() override {
    // The seam's lambda holds this, so it is taken away before the fixture goes.
    mfc::SetMessageBoxSeam({});
    PaginaOsservazioneTest::TearDown();
  }
  std::string Host(const std::string& r) const { return folder_.File("c/VelomarchStation/" + r); }
  void Scrivi(const std::string& r, const std::string& t) {
    folder_.Write("c/VelomarchStation/" + r, t);
  }
  std::string Ini() const { return win32::testing::TempFolder::Read(Host("Utente/calvorin.ini")); }
  // Creates and activates the page, then drops the calls made so far, so a test finds just those
  // its own steps cause.
  CPaginaAutoma& Page() {
    CPaginaAutoma& p = PaginaOsservazioneTest::Page("Automa.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    server_.ClearCalls();
    return p;
  }
  // Tells whether a listing line carries the execution mark; lines count from 0, so the last is
  // DammiNumeroLinee() - 1.
  bool Segnata(int linea) {
    return (page_->Listato()->GetDocument()->m_xTextBuffer.GetLineFlags(linea) &
            mfc::LF_EXECUTION) != 0;
  }
  std::vector<std::string> messaggi_;
  int risposta_ = mfc::IDOK;
};

TEST_F(AutomaTest, AFreshSettingsFileGainsTheFourKeys) {
  std::filesystem::remove(Host("Utente/calvorin.ini"));
  Scrivi("Utente/altro.txt", "");
  Page();
  // The \r right after the equals sign is part of the search: it proves that the first two keys
  // are written with an empty value.
  for (const char* chiave : {"StringaLancio=\r", "StringaMDI=\r", "Wait=0\r", "VisualizzaPP=0\r"})
    EXPECT_NE(Ini().find(chiave), std::string::npos) << chiave;
}

// The wait in seconds goes to Run as text and again as milliseconds in hexadecimal: 2.5 gives
// 2500, 0x9C4, and -1 gives -1000, which as 32 bits is 0xFFFFFC18. The same wait decides which
// command Start sends.
TEST_F(AutomaTest, RunAndStartFollowTheWait) {
  struct Caso {
    const char* attesa;
    const char* maschera;
    const char* start;
    COLORREF colore;
  };
  const Caso casi[] = {
      {"0", "0x0", "SubSystemCommand(1, \"CYCLESTART\", \"\", 0, -)", CPaginaAutoma::kBianco},
      {"2.5", "0x9C4", "SubSystemCommand(1, \"CHANGETIME\", \"\", 2500, -)",
       CPaginaAutoma::kBianco},
      {"-1", "0xFFFFFC18", "SubSystemCommand(1, \"NEXTSTEP\", \"\", 0, -)",
       CPaginaAutoma::kRossoScuro},
  };
  for (const Caso& c : casi) {
    // The settings are written before the page is built again, so each case starts from its own
    // wait and an emptied call list.
    Scrivi("Utente/calvorin.ini",
           std::string("[ParametriCiclo]\r\nStringaLancio=CICLO.PP\r\nWait=") + c.attesa + "\r\n");
    Page();
    InoltroEventi::OnTasto(*page_, 2);
    EXPECT_EQ(Chiamate("ExecSubSystemProcess"),
              std::vector<std::string>{"ExecSubSystemProcess(1, \"" + std::string(kGP) +
                                       "\", \"CICLO.PP\", \"" + c.attesa + "\", " + c.maschera +
                                       ", 0, -, 0, -1)"})
        << c.attesa;
    // A wait of 0 does not count as running; a positive or a negative one does.
    EXPECT_EQ(page_->InCorso(), std::string(c.attesa) != "0");
    InoltroEventi::OnTasto(*page_, 5);
    EXPECT_EQ(Chiamate("SubSystemCommand"), std::vector<std::string>{c.start}) << c.attesa;
    // Keys are pressed by numbers from 1 but fetched by index from 0, so Tasto(4) is key 5.
    EXPECT_EQ(page_->Tasto(4)->ColoreTesto(), c.colore) << c.attesa;
  }
  // Reset: flags cleared, key 5 white.
  InoltroEventi::OnTasto(*page_, 8);
  // The last case ran with -1, so the step flag and the dark red text were there for Reset to
  // clear.
  EXPECT_FALSE(page_->Passo());
  EXPECT_EQ(page_->Tasto(4)->ColoreTesto(), CPaginaAutoma::kBianco);
  EXPECT_EQ(Chiamate("SystemCommand"), std::vector<std::string>{"SystemCommand(3)"});
}

// S_FALSE with an error number must reach the operator as a text: 11 when Run is refused, 3 when
// the stop key is.
TEST_F(AutomaTest, RunShowsTheServersRefusals) {
  Page();
  server_.SetAnswer("ExecSubSystemProcess", com::S_FALSE, 11);
  InoltroEventi::OnTasto(*page_, 2);
  server_.SetAnswer("KillSubSystemProcess", com::S_FALSE, 3);
  InoltroEventi::OnTasto(*page_, 4);
  // \xE0 is the Windows-1252 accented a. The blank after it ends the escape, which would otherwise
  // swallow a following hexadecimal digit.
  EXPECT_EQ(messaggi_,
            (std::vector<std::string>{"Part Program gi\xE0 attivo", "Part program non trovato"}));
}

// VisualizzaPP=1 turns following on. Running programs and the program counter are set on the
// server, and a Tick lets the page see them.
TEST_F(AutomaTest, TheListingFollowsTheRunningProgram) {
  Scrivi("Utente/calvorin.ini", "[ParametriCiclo]\r\nStringaLancio=CICLO.PP\r\nVisualizzaPP=1\r\n");
  Page();
  // Nothing running: the mark on the last line once one was shown, 1067 empty.
  server_.SetRunning({std::string(kGP) + "ALTRO.PP"});
  // The counter comes as a double and is used as a line index from 0: 1.0 marks the second line.
  server_.SetProgramCounter({1.0});
  ASSERT_TRUE(Tick());
  EXPECT_EQ(page_->Mostrato()->text(), "ALTRO.PP");
  EXPECT_TRUE(Segnata(1));
  server_.SetRunning({});
  Tick();
  EXPECT_TRUE(Segnata(page_->Listato()->DammiNumeroLinee() - 1));
  EXPECT_EQ(page_->Mostrato()->text(), "");
  // Two running: the one shown stays; when it ends, the last listed.
  server_.SetRunning({std::string(kGP) + "ALTRO.PP"});
  Tick();
  // ALTRO.PP is listed first and CICLO.PP last, so a page that simply took the last one would fail
  // here.
  server_.SetRunning({std::string(kGP) + "ALTRO.PP", std::string(kGP) + "CICLO.PP"});
  Tick();
  EXPECT_EQ(page_->ProgrammaMostrato(), std::string(kGP) + "ALTRO.PP");
  server_.SetRunning({std::string(kGP) + "CICLO.PP"});
  Tick();
  EXPECT_EQ(page_->ProgrammaMostrato(), std::string(kGP) + "CICLO.PP");
  EXPECT_EQ(page_->Mostrato()->text(), "CICLO.PP");
  // Four lines prove that CICLO.PP was really loaded and not just named.
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 4);
}

// With no VisualizzaPP key the listing stays on the launch program. Select changes the launch name
// and the file, and the listing changes when the environment call asks for it.
TEST_F(AutomaTest, TheLaunchListingWithoutFollowingAndTheSelectKey) {
  Page();
  EXPECT_EQ(page_->Mostrato()->text(), "CICLO.PP");
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 4);
  ASSERT_GE(page_->Lista()->count(), 2);
  page_->Lista()->setCurrentRow(0);  // ALTRO.PP
  InoltroEventi::OnTasto(*page_, 1);
  EXPECT_EQ(page_->Lancio(), "ALTRO.PP");
  EXPECT_NE(Ini().find("StringaLancio=ALTRO.PP"), std::string::npos);
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 4);  // not loaded by Select
  std::string nome = "ALTRO.PP";
  // The name travels as an address inside a long, so the string must live until the call returns.
  // The listing then has ALTRO.PP's 5 lines.
  page_->ChiamataDaAmbiente(5, 0, reinterpret_cast<long>(nome.c_str()));
  EXPECT_EQ(page_->Listato()->DammiNumeroLinee(), 5);
}

TEST_F(AutomaTest, DisplayLinesRedrawOnlyOnChangeAndKeepLongTexts) {
  Page();
  // 6 + 300 + 5 = 311 characters, to show that a long line is kept whole.
  const std::string lunga = "Ciclo " + std::string(300, '#') + " fine";
  server_.dis[0] = "Pezzo 1";
  server_.dis[3] = lunga;
  Tick();
  EXPECT_EQ(page_->Riga(0)->Testo(), "Pezzo 1");
  EXPECT_EQ(page_->Riga(3)->Testo().Str(), lunga);
  // Counted after the first refresh; an equal text must leave the count alone and a changed one
  // must add exactly one.
  const int disegni = page_->Riga(0)->Disegni();
  Tick();
  EXPECT_EQ(page_->Riga(0)->Disegni(), disegni);
  server_.dis[0] = "Pezzo 2";
  Tick();
  EXPECT_EQ(page_->Riga(0)->Disegni(), disegni + 1);
  EXPECT_EQ(page_->Riga(0)->Testo(), "Pezzo 2");
}

TEST_F(AutomaTest, ValueFieldsTakeTheirTextsAndColours) {
  Page();
  // Checked before any Tick and with drt[0] empty: this text and this purple do not come from the
  // server's vectors.
  EXPECT_EQ(page_->Valore(0)->Testo(), " 1.0");
  EXPECT_EQ(page_->Valore(0)->ColoreTesto(), RGB(128, 0, 128));
  server_.drt[2] = "X: 12.500";
  // A colour crosses as a double holding the COLORREF; pure red is 255.0, since red is the low
  // byte.
  server_.colori[2] = static_cast<double>(RGB(255, 0, 0));
  Tick();
  EXPECT_EQ(page_->Valore(2)->Testo(), "X: 12.500");
  EXPECT_EQ(page_->Valore(2)->ColoreTesto(), RGB(255, 0, 0));
  frame_.show();
  page_->show();
  Tick();
  const QImage campo = page_->Valore(2)->Immagine();
  // One pure red pixel is enough, as smoothed letter edges may blend with the background.
  bool rosso = false;
  for (int y = 0; y < campo.height(); ++y)
    for (int x = 0; x < campo.width(); ++x) rosso |= QColor(campo.pixel(x, y)) == QColor(255, 0, 0);
  EXPECT_TRUE(rosso);
}

TEST_F(AutomaTest, CommRunsTheCommandsSequenceWithItsNumbersAmongTheSixteenSent) {
  Scrivi("Utente/Command.ini",
         "[Parameter]\r\nNumberCommand=1\r\n[Command_01]\r\nName=HOME\r\nPartProgram=HOME.PP\r\n");
  Page();
  // The hook plays the operator. Casting to a reference makes the test fail with an exception if
  // another dialog opens.
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& c = dynamic_cast<CDlgComm&>(d);
    // The name before the first comma finds the command and its part program; the numbers after it
    // become the first values, 10 and 2.5.
    c.Riga()->setText("HOME,10,2.5");
    c.OnOK();
  });
  InoltroEventi::OnTasto(*page_, 6);
  mfc::Dialog::SetModalHook({});
  ASSERT_EQ(Chiamate("ExecSubSystemSequence").size(), 1u);
  const std::string atteso =
      "ExecSubSystemSequence(1, \"" + std::string(kGP) + "\", \"HOME.PP\", \"0\", 0, 16, ";
  // Just the beginning is compared; the values themselves are checked on the copy the server kept.
  EXPECT_EQ(Chiamate("ExecSubSystemSequence")[0].substr(0, atteso.size()), atteso);
  ASSERT_EQ(server_.sequenza.size(), 64u);
  EXPECT_EQ(server_.sequenza[0], 10.0) << "the count of 16 sends the first sixteen values";
  EXPECT_EQ(server_.sequenza[1], 2.5);
  for (size_t k = 2; k < server_.sequenza.size(); ++k) EXPECT_EQ(server_.sequenza[k], 0.0);
}

// Both answers are tried on one page: No must leave the flag and the window as they are, Yes must
// set the flag and close the window. Events are processed before looking, so that a queued close
// has taken place.
TEST_F(AutomaTest, ShutDownAnsweredNoChangesNothing) {
  Page();
  frame_.show();
  risposta_ = mfc::IDNO;
  InoltroEventi::OnTasto(*page_, 7);
  QApplication::processEvents();
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Sei sicuro di voler SPEGNERE il controllo ?"});
  EXPECT_FALSE(dati_.m_bSpegnimentoWindows);
  EXPECT_TRUE(frame_.isVisible());
  risposta_ = mfc::IDYES;
  InoltroEventi::OnTasto(*page_, 7);
  QApplication::processEvents();
  EXPECT_TRUE(dati_.m_bSpegnimentoWindows);
  EXPECT_FALSE(frame_.isVisible());
}

// Before Run, OnImposta sends nothing. Once running, -1 asks for step by step and 0 takes it away,
// also ending the running state, as a wait of 0 does at Run.
TEST_F(AutomaTest, ImpostaChangesTheStepOnlyWhileRunning) {
  Scrivi("Utente/calvorin.ini", "[ParametriCiclo]\r\nStringaLancio=CICLO.PP\r\nWait=1\r\n");
  Page();
  page_->OnImposta();
  EXPECT_TRUE(Chiamate("SubSystemCommand").empty());
  InoltroEventi::OnTasto(*page_, 2);
  page_->Attesa()->setText("-1");
  page_->OnImposta();
  page_->Attesa()->setText("0");
  page_->OnImposta();
  EXPECT_EQ(Chiamate("SubSystemCommand"),
            (std::vector<std::string>{"SubSystemCommand(1, \"SETSTEPBYSTEP\", \"\", 0, -)",
                                      "SubSystemCommand(1, \"REMOVESTEPBYSTEP\", \"\", 0, -)"}));
  EXPECT_FALSE(page_->InCorso());
  EXPECT_NE(Ini().find("Wait=0"), std::string::npos);
}

}  // namespace
