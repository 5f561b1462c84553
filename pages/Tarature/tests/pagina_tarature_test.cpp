// The axis tuning page on the FakeServer: its settings, what "Attiva", "Salva" and "Leggi" send
// and show, what a typed field must be before anything reaches a running axis, the sampling
// and the trace drawn from it.
#include "pages/Tarature/pagina_tarature.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <filesystem>

#include "hmibase/visualizzatore_msg.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"

namespace {

// Stands in for the server on the two calls that change something. Each call goes as one text line
// into the general call log and into its own vector, so a test can compare exact arguments and
// order. Setting registroRifiutato or chiaveRifiutata makes that one register or key fail while
// the others still succeed.
class ServerTarature : public tavix::testing::FakeServer {
 public:
  std::vector<std::string> scritture, configurazioni;
  // The page writes registers 7 to 14, so -1 matches none and nothing is refused until a test sets
  // it.
  int registroRifiutato = -1;
  std::string chiaveRifiutata;
  com::HRESULT WriteAxisRegister(int tipoNome, const com::BSTR& asse, int numero, int registro,
                                 int modo, double valore, int* errore) override {
    char t[160];
    // One decimal is enough to tell the values apart, but it rounds: a field of 2.25 appears as
    // 2.2 in the expected lines.
    std::snprintf(t, sizeof t, "WriteAxisRegister(%d, \"%s\", %d, %d, %d, %.1f)", tipoNome,
                  asse.Utf8().c_str(), numero, registro, modo, valore);
    Record(t);
    scritture.push_back(t);
    // The refusal comes after the recording, so a refused write still counts in scritture, while
    // the register keeps its old value. S_FALSE is a success code in COM, so a test for failure
    // alone would miss it; errore is set to 5 as well.
    if (registro == registroRifiutato) {
      if (errore) *errore = 5;
      return com::S_FALSE;
    }
    SetAxisRegister(asse.Utf8(), registro, valore);
    if (errore) *errore = 0;
    return com::S_OK;
  }
  // Only records the edit and answers; the configuration the fake hands out stays as SetUp gave
  // it. Values shown after a save therefore can't come from here.
  com::HRESULT EditElementConfiguration(int tipo, int modo, int numero, const com::BSTR& nome,
                                        int scrittura, const com::BSTR& chiave,
                                        const com::BSTR& testo, int* errore) override {
    const std::string t = "EditElementConfiguration(" + std::to_string(tipo) + ", " +
                          std::to_string(modo) + ", " + std::to_string(numero) + ", \"" +
                          nome.Utf8() + "\", " + std::to_string(scrittura) + ", \"" +
                          chiave.Utf8() + "\", \"" + testo.Utf8() + "\")";
    Record(t);
    configurazioni.push_back(t);
    if (errore) *errore = chiave.Utf8() == chiaveRifiutata ? 3 : 0;
    return chiave.Utf8() == chiaveRifiutata ? com::S_FALSE : com::S_OK;
  }
};

// A physical axis's configuration texts: keys at even places, values at odd ones.
std::vector<std::string> Configurazione(const std::string& kind, double kp) {
  // Makes 25 pairs whose keys are only K0, K2 and so on, so the values must be found by position,
  // not by key name. Position 5 holds the flag word, 27 KP and 35 the value the reference field
  // 1089 shows; odd places not set below stay "0".
  std::vector<std::string> t(50);
  for (size_t k = 0; k < t.size(); k += 2) t[k] = "K" + std::to_string(k);
  for (size_t k = 1; k < t.size(); k += 2) t[k] = "0";
  t[5] = kind;
  t[27] = std::to_string(kp);
  t[29] = "0.5";
  t[31] = "2";
  t[33] = "3";
  t[35] = "9.75";
  t[41] = "1";
  t[43] = "0.25";
  return t;
}

class TaratureTest
    : public osservazione::testing::PaginaOsservazioneTest<CPaginaTarature, ServerTarature> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    // Messages from the page land in riga_, which Messaggio() reads back; this has to be set
    // before Page() opens the page.
    dati_.m_pVisualizzatoreMsg = &riga_;
    frame_.resize(925, 650);
    folder_.Write("c/VelomarchStation/Utente/calvorin.ini", "");
    // Pairs of number and name, left unsorted: Y is first for the server but X is first by name,
    // so a test can tell the two orders apart.
    server_.SetElementList(1, {"1", "Y", "2", "X", "3", "Z"});
    // Bit 0x08000000 of this word is the configured "Mov" flag: X has it, Y and Z don't.
    server_.SetElementConfiguration(1, "X", Configurazione("0x8000001", 31));
    server_.SetElementConfiguration(1, "Y", Configurazione("0x1", 12));
    server_.SetElementConfiguration(1, "Z", Configurazione("0", 5));
    for (const char* a : {"X", "Y", "Z"})
      for (int r : {2, 6, 7, 8, 9, 10, 11, 12, 13, 14}) server_.SetAxisRegister(a, r, 0.0);
    server_.SetAxisRegister("X", 7, 31.0);
    // 257 is 0x101, so the box is ticked only if bit 0x100 is tested by itself; comparing with 256
    // would leave it empty. It follows the loop that zeroes the registers, which would otherwise
    // erase it.
    server_.SetAxisRegister("Y", 12, 256.0 + 1.0);
  }
  // Opens and activates the page, then forgets every call made so far, so tests see only what
  // their own actions send. Whatever the page must find on opening, such as a missing settings
  // file or another axis list, has to be set up before this call.
  CPaginaTarature& Page() {
    CPaginaTarature& p = PaginaOsservazioneTest::Page("Tarature.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    server_.ClearCalls();
    server_.scritture.clear();
    server_.configurazioni.clear();
    return p;
  }
  std::string Ini() const {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  void Digita(int id, const char* testo) { page_->Campo(id)->setText(testo); }
  std::string Testo(int id) { return page_->Campo(id)->text().toStdString(); }
  // Moves the slider in code, which is no mouse release, then reports the release itself, since
  // the page is told of a new position through RilasciaSlider.
  void Rilascia(int id, int posizione) {
    for (QSlider* s : page_->findChildren<QSlider*>())
      if (mfc::GetDlgCtrlID(s) == id) s->setValue(posizione);
    page_->RilasciaSlider(id);
  }
  QCheckBox* Casella(int id) { return dynamic_cast<QCheckBox*>(page_->DammiDlgItem(id)); }
  std::string Messaggio() { return riga_.Messaggio().Str(); }

  CVisualizzatoreMsg riga_;
};

TEST_F(TaratureTest, AFreshSettingsFileGainsItsKeysAndTheFirstAxis) {
  std::filesystem::remove(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  Page();
  const std::string ini = Ini();
  for (const char* chiave :
       {"ScalaErrore=50", "ScalaTensione=50", "Offset=0", "Offset2=0", "ScalaCampionatura=1",
        "Errore=1", "Tensione=1", "CheckRiferimento=1", "Asse=Y", "AsseRiferimento=Y"})
    EXPECT_NE(ini.find(chiave), std::string::npos) << chiave;
  // The axis list sorted, the reference list in the server's order.
  EXPECT_EQ(page_->Lista(false)->itemText(0), "X");
  EXPECT_EQ(page_->Lista(true)->itemText(0), "Y");
  // The default axis is the server's first, Y, although X heads the sorted list.
  EXPECT_EQ(page_->Asse(), "Y");
  // Register 12 with 0x100 ticks the box.
  EXPECT_TRUE(Casella(CPaginaTarature::kMovAsse)->isChecked());
  // Numbers are shown ten characters wide with three decimals, hence the five leading blanks.
  EXPECT_EQ(Testo(1077), "     0.000");
}

TEST_F(TaratureTest, ChoosingAnAxisReadsItsLiveParameters) {
  Page();
  page_->Lista(false)->setCurrentText("X");
  page_->SelezionaAsse(false);
  EXPECT_EQ(page_->Asse(), "X");
  EXPECT_EQ(Testo(1077), "    31.000");
  EXPECT_FALSE(Casella(CPaginaTarature::kMovAsse)->isChecked());
  // Keeps the end of each logged call, from the last space on, which is the register number and
  // the closing bracket. The exact match below also proves that each register is read once, with
  // 12, the "Mov" word, last.
  std::vector<std::string> letti;
  for (const std::string& c : Chiamate("ReadAxisRegister(1, \"X\""))
    letti.push_back(c.substr(c.rfind(' ') + 1));
  EXPECT_EQ(letti, (std::vector<std::string>{"7)", "8)", "9)", "10)", "11)", "13)", "14)", "12)"}));
  EXPECT_NE(Ini().find("Asse=X"), std::string::npos);
}

TEST_F(TaratureTest, AttivaWritesTheFieldsInRegisterOrderThenMov) {
  Page();
  // Same order as kRegistri, which isn't the order of writing: the fourth field, 1086, belongs to
  // register 13 and its 4 goes out seventh. A decimal comma and surrounding blanks are accepted.
  const int campi[7] = {1077, 1078, 1079, 1086, 1084, 1085, 1081};
  const char* testi[7] = {"31", "1,5", " 2.25 ", "4", "5", "6", "7"};
  for (int k = 0; k < 7; ++k) Digita(campi[k], testi[k]);
  Casella(CPaginaTarature::kMovAsse)->setChecked(true);
  InoltroEventi::OnTasto(*page_, 4);
  EXPECT_EQ(
      server_.scritture,
      (std::vector<std::string>{
          "WriteAxisRegister(1, \"Y\", 0, 7, 1, 31.0)", "WriteAxisRegister(1, \"Y\", 0, 8, 1, 1.5)",
          "WriteAxisRegister(1, \"Y\", 0, 9, 1, 2.2)", "WriteAxisRegister(1, \"Y\", 0, 10, 1, 5.0)",
          "WriteAxisRegister(1, \"Y\", 0, 11, 1, 7.0)",
          "WriteAxisRegister(1, \"Y\", 0, 14, 1, 6.0)",
          "WriteAxisRegister(1, \"Y\", 0, 13, 1, 4.0)",
          "WriteAxisRegister(1, \"Y\", 0, 12, 1, 256.0)"}));
  server_.scritture.clear();
  // Unticking must send a 0 to register 12 rather than skip the write, or the axis would keep its
  // earlier 256.
  Casella(CPaginaTarature::kMovAsse)->setChecked(false);
  InoltroEventi::OnTasto(*page_, 4);
  EXPECT_EQ(server_.scritture.back(), "WriteAxisRegister(1, \"Y\", 0, 12, 1, 0.0)");
}

// Typed text reaches a running axis only as a number.
TEST_F(TaratureTest, OneBadFieldStopsAttivaAndSalvaBeforeAnyWrite) {
  Page();
  for (const char* cattivo : {"abc", "-1", "1e5", "inf", "", "1,5,2"}) {
    // Keeps P valid, so the message can only come from the bad Aff field. Both buttons are pressed
    // before the log is checked, so neither may have written.
    Digita(1077, "1");
    Digita(1085, cattivo);
    server_.ClearCalls();
    InoltroEventi::OnTasto(*page_, 4);
    InoltroEventi::OnTasto(*page_, 6);
    EXPECT_TRUE(Chiamate("WriteAxisRegister").empty()) << cattivo;
    EXPECT_TRUE(Chiamate("EditElementConfiguration").empty()) << cattivo;
    EXPECT_EQ(Messaggio(), "Valore non valido nel campo Aff") << cattivo;
  }
  // Aff is made valid again, leaving P as the only field the message can name.
  Digita(1085, "1");
  Digita(1077, "abc");
  InoltroEventi::OnTasto(*page_, 4);
  EXPECT_EQ(Messaggio(), "Valore non valido nel campo P");
}

TEST_F(TaratureTest, SalvaSendsTheEightKeysAndLeggiShowsWhatWasSaved) {
  Page();
  const int campi[7] = {1077, 1078, 1079, 1086, 1084, 1085, 1081};
  // The text is saved as typed apart from trimming and the comma: "   31.000" becomes "31.000" and
  // "1,5" becomes "1.5", while "2" gains no decimals. In the flag word only the "Mov" bit is
  // added: Y's 0x1 becomes 0x08000001.
  const char* testi[7] = {"   31.000", "1,5", "2", "3", "4", "5", "6"};
  for (int k = 0; k < 7; ++k) Digita(campi[k], testi[k]);
  Casella(CPaginaTarature::kMovAsse)->setChecked(true);
  InoltroEventi::OnTasto(*page_, 6);
  const std::string e = "EditElementConfiguration(1, 2, 0, \"Y\", 1, ";
  EXPECT_EQ(server_.configurazioni,
            (std::vector<std::string>{e + "\"Molt_VFF\", \"4\")", e + "\"KP\", \"31.000\")",
                                      e + "\"KI\", \"1.5\")", e + "\"KD\", \"2\")",
                                      e + "\"VoltMaxIntegratedError\", \"6\")",
                                      e + "\"Molt_AFF\", \"5\")", e + "\"KD2\", \"3\")",
                                      e + "\"Kind_axis_1\", \"0x08000001\")"}));
  EXPECT_TRUE(Chiamate("WriteAxisRegister").empty());
  // Overwrites the fields and unticks the box, so what appears next must come from "Leggi".
  for (int k = 0; k < 7; ++k) Digita(campi[k], "0");
  Casella(CPaginaTarature::kMovAsse)->setChecked(false);
  server_.ClearCalls();
  InoltroEventi::OnTasto(*page_, 7);
  // No server call is made, so the page shows its own copy, which the save must have updated; a
  // stale copy would show Y's original KP of 12.
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_EQ(Testo(1077), "    31.000");
  EXPECT_EQ(Testo(1078), "     1.500");
  EXPECT_EQ(Testo(1081), "     6.000");
  EXPECT_TRUE(Casella(CPaginaTarature::kMovAsse)->isChecked());
  // The reference (Y too) follows its flag word; X's has the flag.
  page_->Lista(true)->setCurrentText("X");
  page_->SelezionaAsse(true);
  // X's register 12 is 0 while its configured flag is set, and register 11 is 0 while the
  // configured value is 9.75, so the checks below tell configured values from live ones. P is 31
  // in both places and proves less.
  InoltroEventi::OnTasto(*page_, 7);
  EXPECT_TRUE(Casella(CPaginaTarature::kMovRif)->isChecked());
  EXPECT_EQ(Testo(1082), "    31.000");
  EXPECT_EQ(Testo(1089), "     9.750");
}

TEST_F(TaratureTest, RefusedWritesAndSavesAreReported) {
  Page();
  server_.registroRifiutato = 9;
  InoltroEventi::OnTasto(*page_, 4);
  // All eight writes are attempted: a refusal of register 9 doesn't stop those after it, and the
  // message names only the refused one.
  EXPECT_EQ(server_.scritture.size(), 8u);
  EXPECT_EQ(Messaggio(), "Scrittura rifiutata dal server, registri 9");
  server_.chiaveRifiutata = "KD2";
  InoltroEventi::OnTasto(*page_, 6);
  EXPECT_EQ(Messaggio(), "Configurazione rifiutata dal server, chiavi KD2");
}

TEST_F(TaratureTest, AnAxisWithoutItsConfigurationIsKeptButNeitherShownNorSaved) {
  server_.SetElementConfiguration(1, "Y", {"Kind_axis_1", "0x1"});  // too short to hold the keys
  Page();
  ASSERT_EQ(page_->Assi().size(), 3u);
  EXPECT_FALSE(page_->Assi()[0].configurato);
  EXPECT_TRUE(page_->Assi()[1].configurato);
  // Typed without padding, so an unchanged "7" shows that "Leggi" left the field alone instead of
  // rewriting it as "     7.000".
  Digita(1077, "7");
  InoltroEventi::OnTasto(*page_, 7);
  EXPECT_EQ(Testo(1077), "7");
  InoltroEventi::OnTasto(*page_, 6);
  EXPECT_TRUE(server_.configurazioni.empty());
  EXPECT_EQ(Messaggio(), "Configurazione non letta, asse Y");
}

TEST_F(TaratureTest, AtMost128AxesAreKept) {
  std::vector<std::string> lista;
  // None of these axes is given a configuration, yet they count towards the limit, since an axis
  // is kept even when unconfigured.
  for (int k = 1; k <= 130; ++k) {
    lista.push_back(std::to_string(k));
    lista.push_back("A" + std::to_string(k));
  }
  lista.push_back("131");
  // 32 characters, one more than kMassimoNome.
  lista.push_back(std::string(32, 'N'));
  server_.SetElementList(1, lista);
  Page();
  EXPECT_EQ(page_->Assi().size(), 128u);
  EXPECT_EQ(page_->Assi().back().nome, "A128");
  EXPECT_EQ(page_->Lista(true)->count(), 128);
  bool scritto = false;
  for (const std::string& l : log_) scritto |= l.find("more than 128 axes") != std::string::npos;
  EXPECT_TRUE(scritto);
}

TEST_F(TaratureTest, TheSamplingSliderClearsTheTracesOnlyWhenMoved) {
  Page();
  // 1 is already the setting, so the five samples start from an unchanged step.
  Rilascia(CPaginaTarature::kCampionatura, 1);
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(Tick());
  EXPECT_EQ(page_->Traccia()->canali[0].conteggio, 5);
  Rilascia(CPaginaTarature::kCampionatura, 1);
  EXPECT_EQ(page_->Traccia()->canali[0].conteggio, 5);
  Rilascia(CPaginaTarature::kCampionatura, 3);
  EXPECT_EQ(page_->Traccia()->canali[0].conteggio, 0);
  EXPECT_NE(Ini().find("ScalaCampionatura=3"), std::string::npos);
}

TEST_F(TaratureTest, WithBothTracesOffTheTimerTicksAt200msReadingNothing) {
  Page();
  EXPECT_EQ(page_->m_timer.Period(CPaginaTarature::kTimerAggiorna), 10);
  Tick();
  // Axis and reference are both Y here, and each still makes its own two reads.
  EXPECT_EQ(Chiamate("ReadAxisRegister").size(), 4u);  // error and voltage of both axes
  Casella(CPaginaTarature::kCasellaErrore)->click();
  Casella(CPaginaTarature::kCasellaTensione)->click();
  server_.ClearCalls();
  Tick();
  EXPECT_TRUE(Chiamate("ReadAxisRegister").empty());
  EXPECT_EQ(page_->m_timer.Period(CPaginaTarature::kTimerAggiorna), 200);
  EXPECT_NE(Ini().find("Errore=0"), std::string::npos);
  // Hidden: nothing read either.
  Casella(CPaginaTarature::kCasellaErrore)->click();
  page_->Disattiva();
  server_.ClearCalls();
  Tick();
  EXPECT_TRUE(server_.Calls().empty());
}

// Adding 2000 samples fills a channel to its limit, which stays within the 1200 places of the
// arrays. At step 1 that is positions 0 to 1000, each valid: 1001 samples. At step 20 it is
// positions 0 to 1019, valid only at 0, 20 and so on up to 1000: 51 samples, with the places
// between marked invalid.
TEST_F(TaratureTest, TheChannelsStopAt1000PlusTheirStep) {
  for (short passo : {short(1), short(20)}) {
    CanaleTraccia c;
    c.Pulisci();
    c.passo = passo;
    for (int k = 0; k < 2000; ++k) c.Aggiungi(k);
    EXPECT_EQ(c.conteggio, 1000 + passo);
    int validi = 0;
    for (int i = 0; i < c.conteggio; ++i) validi += c.validi[static_cast<size_t>(i)];
    EXPECT_EQ(validi, passo == 1 ? 1001 : 51);
    EXPECT_EQ(c.valori[0], 1999.0);
    EXPECT_EQ(c.valori[static_cast<size_t>(passo)], 1998.0);
    if (passo == 20) EXPECT_EQ(c.validi[10], 0);
  }
}

TEST_F(TaratureTest, TheTraceOfAnErrorRampIsDrawnWhereTheMappingPutsIt) {
  Page();
  Casella(CPaginaTarature::kCasellaTensione)->click();
  Casella(CPaginaTarature::kAbilita)->click();
  Rilascia(CPaginaTarature::kScalaErrore, 50);
  // A ramp: the newest sample 0, older ones 0.5 higher each, oldest 600 ticks ago.
  for (int k = 600; k >= 0; --k) {
    // The sample that ends up at position i holds i * 0.005: 0.5 at 100 and 3.0 at 600. The 601
    // samples fit below the channel's limit, so none is pushed out.
    server_.SetAxisRegister("Y", 2, k * 0.005);
    Tick();
  }
  frame_.show();
  page_->show();
  page_->Traccia()->Disegna();
  // Keeps the image as drawn now; a later repaint doesn't alter this copy.
  const QImage traccia = page_->Traccia()->Immagine();
  // Saving an image doesn't create missing folders. The screenshot is only written out, not
  // compared.
  std::filesystem::create_directories(TARATURE_SCREENS);
  page_->grab().save(QString(TARATURE_SCREENS) + "/tarature.png");
  CFinestraTraccia* t = page_->Traccia();
  for (int i : {100, 300, 550}) {
    // The newest sample sits at x = 1000 and older ones to its left; y is the value times 10000
    // over the scale of 50. At i = 300 the value 1.5 gives y = 300, so the ramp is a straight
    // diagonal.
    const QPoint p = t->Punto(1000 - i, static_cast<int>(i * 0.005 * 10000 / 50));
    EXPECT_EQ(QColor(traccia.pixel(p)), QColor(255, 0, 0)) << i;
  }
  // Older than the ramp: nothing; the zero line green there.
  const QPoint zero = t->Punto(200, 0);
  // x = 200 is position 800, beyond the oldest sample at 600, so only the zero line is drawn in
  // that column.
  EXPECT_EQ(QColor(traccia.pixel(zero)), QColor(0, 255, 0));
  EXPECT_EQ(QColor(traccia.pixel(t->Punto(200, 500))), QColor(0, 0, 0));
  EXPECT_EQ(page_->DammiDlgItem(CPaginaTarature::kValoreErrore)->property("text").toString(),
            "     0.000");
}

}  // namespace
