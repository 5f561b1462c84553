// The CNC page's server events on the FakeServer: the keys' reset, the toolpath into the view,
// axis colours, the listing's reload, the start of work and the open jog dialog.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <optional>
#include <tuple>

#include "hmibase/elementi_percorso.h"
#include "hmibase/super_edit.h"
#include "pages/CNC/dlg_jog.h"
#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;

// Builds the block of numbers the server sends for one path element: 0 is the head, 2 the motion,
// 3 the kind and 9 the selector between feed and rapid. The kind comes before the motion in the
// parameters but after it in the block. The pairs are written last, so they can also replace one
// of these four.
tagELEMENTS Elemento(double testa, double tipo, double moto, double e9,
                     std::initializer_list<std::pair<int, double>> valori = {}) {
  tagELEMENTS e;
  e.dElements[0] = testa;
  e.dElements[2] = moto;
  e.dElements[3] = tipo;
  e.dElements[9] = e9;
  for (auto [i, v] : valori) e.dElements[i] = v;
  return e;
}

class EventiTest : public DialoghiTest {
 protected:
  // Delivers the block as the page's completed-element event. The key is a parameter because a
  // block under another key must be ignored.
  void Elementi(int chiave, tagELEMENTS e) {
    InoltroEventi::OnCompleteElement(*page_, "", 0, chiave, 32, &e);
  }
  // The page shown, its view empty, and the first n of five blocks announced: two feed lines,
  // a clockwise half circle over the top, a rapid, a feed line.
  CPaginaCNC& Annunciati(size_t n) {
    CPaginaCNC& page = Page();
    page.Attiva();
    page.m_Grafica.CancellaTutto(true);
    // Elements 23 and 24 are the start, 11 and 12 the end, 20 and 21 the centre of an arc. The
    // path runs (0,0), (10,0), (10,10), then over the top (15,15) of the circle of radius 5 around
    // (15,10) to (20,10), by a rapid down to (20,0) and back to (0,0). Each block starts where the
    // one before ends.
    const std::vector<tagELEMENTS> blocchi = {
        Elemento(1, 1, 2, 1, {{23, 0}, {24, 0}, {11, 10}, {12, 0}}),
        Elemento(1, 1, 2, 1, {{23, 10}, {24, 0}, {11, 10}, {12, 10}}),
        Elemento(1, 1, 3, 1, {{23, 10}, {24, 10}, {11, 20}, {12, 10}, {20, 15}, {21, 10}}),
        Elemento(1, 1, 2, 0, {{23, 20}, {24, 10}, {11, 20}, {12, 0}}),
        Elemento(1, 1, 2, 1, {{23, 20}, {24, 0}, {11, 0}, {12, 0}}),
    };
    // The bound on the list's size keeps a larger n from reading past the five blocks.
    for (size_t i = 0; i < n && i < blocchi.size(); ++i) Elementi(195122, blocchi[i]);
    return page;
  }
};

TEST_F(EventiTest, ToolpathElementsOfTheShownHeadReachTheView) {
  CPaginaCNC& page = Page();
  CGrafica2DFresa& vista = page.m_Grafica;
  // The count below is absolute, so the view has to start empty.
  vista.CancellaTutto(true);
  // Prepared and reached lines, an arc each way: four elements.
  Elementi(195122, Elemento(1, 2, 2, 1, {{11, 10}, {12, 0}, {23, 0}, {24, 0}}));
  Elementi(195122, Elemento(1, 1, 2, 0, {{11, 10}, {12, 10}, {23, 10}, {24, 0}}));
  Elementi(195122, Elemento(1, 1, 3, 0, {{11, 20}, {12, 0}, {20, 15}, {21, 0}}));
  Elementi(195122, Elemento(1, 2, 4, 1, {{11, 10}, {12, 0}, {20, 15}, {21, 0}}));
  EXPECT_EQ(vista.NumeroElementi(), 4u);
  // Another head, another key, an unknown kind or motion, a null block, values not finite.
  Elementi(195122, Elemento(2, 1, 2, 0));
  Elementi(195123, Elemento(1, 1, 2, 0));
  Elementi(195122, Elemento(1, 5, 2, 0));
  Elementi(195122, Elemento(1, 1, 7, 0));
  // A value that is not finite must stop the block before it reaches the view, or the count would
  // rise to five.
  Elementi(195122, Elemento(1, 1, 2, 0, {{11, std::nan("")}}));
  InoltroEventi::OnCompleteElement(page, "", 0, 195122, 32, nullptr);
  EXPECT_EQ(vista.NumeroElementi(), 4u);
  // Kind -1 clears, also with no program.
  page.m_stato.ultimoProgrammaScelto.clear();
  Elementi(195122, Elemento(1, -1, 0, 0));
  EXPECT_EQ(vista.NumeroElementi(), 0u);
}

// The server announces blocks as it queues them, ahead of the tool: they show prepared, and
// the reached trail follows the tool's position that the tick reads, ending under the tool.
TEST_F(EventiTest, TheReachedTrailEndsAtTheTool) {
  CPaginaCNC& page = Annunciati(5);
  CGrafica2DFresa& vista = page.m_Grafica;
  // The five events show on the prepared layer, although their kind is 1, which
  // DisegnaElementoPercorso draws as reached when called directly. The reached layer fills from
  // the tool's position.
  EXPECT_EQ(vista.Livello(1).size(), 5u);
  EXPECT_TRUE(vista.Livello(2).empty()) << "reached before the tool moved";

  // Puts the tool at x, y in the head's POSITIONS record and fires the page's timer, which reads
  // it. An ASSERT inside a lambda leaves the lambda only, not the test.
  auto tool = [&](double x, double y) {
    std::vector<double> p(32, 0.0);
    p[0] = 1, p[2] = 2, p[3] = 3, p[5] = 2, p[11] = x, p[12] = y;
    server_.SetRecord("POSITIONS", p);
    ASSERT_TRUE(page.m_timer.Fire(1));
  };
  // The last reached element tells where the trail ends. The caller checks the layer's size first,
  // since back() needs an element.
  auto end = [&] {
    const ElementoPercorso& e = vista.Livello(2).back();
    return std::tuple{e.forma, e.tipo, e.e, e.f};
  };
  struct Passo {
    const char* nome;
    double x, y;
    size_t reached;                             // elements of the reached layer
    std::tuple<int, int, double, double> fine;  // its last: forma, tipo, end
  };
  // Each step draws what lies between the old and the new position. At (10,4) that is the whole
  // first block and part of the second; at (15,15) the rest of the second and half the arc. (15,5)
  // is also 5 from the centre but below it, where the arc does not pass. At (20.05,5) the rest of
  // the arc and half the rapid are drawn, and the end is put on the line at x = 20. (0,0) adds the
  // rest of the rapid and the last block.
  const std::vector<Passo> passi = {
      {"on the second block", 10, 4, 2, {0, 2, 10, 4}},
      {"on top of the arc", 15, 15, 4, {1, 2, 15, 15}},
      {"on the circle but off the arc's sweep: nothing", 15, 5, 4, {1, 2, 15, 15}},
      {"off the path: nothing", 50, 50, 4, {1, 2, 15, 15}},
      {"a little off the rapid's line, within the tolerance", 20.05, 5, 6, {0, 3, 20, 5}},
      {"back at the start, the end of the last block", 0, 0, 8, {0, 2, 0, 0}},
  };
  for (const Passo& p : passi) {
    SCOPED_TRACE(p.nome);
    tool(p.x, p.y);
    ASSERT_EQ(vista.Livello(2).size(), p.reached);
    EXPECT_EQ(end(), p.fine);
  }
  // The trail's queue has been used up, while the prepared layer keeps its five elements: reaching
  // a block adds to one layer and takes nothing from the other.
  EXPECT_EQ(page.m_traccia.InAttesa(), 0u);
  EXPECT_EQ(vista.Livello(1).size(), 5u);
  // The first block wholly, from its start.
  const ElementoPercorso& primo = vista.Livello(2).front();
  EXPECT_EQ(std::tuple(primo.a, primo.b, primo.e, primo.f), std::tuple(0.0, 0.0, 10.0, 0.0));

  // A clear drops what waits: a later tool position draws nothing.
  Elementi(195122, Elemento(1, 1, 2, 1, {{23, 0}, {24, 0}, {11, 5}, {12, 5}}));
  Elementi(195122, Elemento(1, -1, 0, 0));
  tool(5, 5);
  EXPECT_EQ(vista.NumeroElementi(), 0u);
}

// With no program the head's record is gone while its last move may still run: the trail
// follows the head's axes instead, whose registers hold millimetres whatever the head's unit.
TEST_F(EventiTest, WithNoProgramTheTrailFollowsTheHeadAxes) {
  struct Caso {
    const char* nome;
    std::optional<double> unita;  // PARAMETERS element 3; none: the record refused
    double mm;                    // the registers' millimetres per unit of the blocks
    size_t raggiunti[2];          // the reached layer after each of the two positions
  };
  // The second block runs from (10,0) to (10,10). The first position, (10,3), gives two reached
  // elements, the whole first block and a part; the second, (10,10), adds one more. For a head in
  // inches the registers hold 254 and 76.2 for the same first point, and the page has to divide by
  // 25.4.
  const std::vector<Caso> casi = {
      {"a head in millimetres", 0.0, 1.0, {2, 3}},
      {"a head in inches", 1.0, 25.4, {2, 3}},
      {"the head's unit unread: the trail waits", std::nullopt, 1.0, {0, 0}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CPaginaCNC& page = Annunciati(2);
    CGrafica2DFresa& vista = page.m_Grafica;
    // Without a cycle in course the position comes from the axes' registers; with one the test
    // would not exercise this path.
    ASSERT_EQ(page.m_iCicloInCorso, 0);
    std::vector<double> parametri(32, 0.0);
    parametri[3] = c.unita.value_or(0.0);
    // S_FALSE makes the server refuse the record. The page then cannot tell millimetres from
    // inches, so it draws nothing and both blocks go on waiting.
    server_.SetRecord("PARAMETERS", parametri, c.unita ? com::S_OK : com::S_FALSE);
    server_.SetAxisRegister("X", 0, 10 * c.mm);
    server_.SetAxisRegister("Y", 0, 3 * c.mm);
    ASSERT_TRUE(page.m_timer.Fire(1));
    ASSERT_EQ(vista.Livello(2).size(), c.raggiunti[0]);
    if (c.raggiunti[0] > 0) {
      // The division by 25.4 leaves a rounding error, hence the tolerance.
      EXPECT_NEAR(vista.Livello(2).back().e, 10.0, 1e-9);
      EXPECT_NEAR(vista.Livello(2).back().f, 3.0, 1e-9);
    }
    server_.SetAxisRegister("Y", 0, 10 * c.mm);
    ASSERT_TRUE(page.m_timer.Fire(1));
    EXPECT_EQ(vista.Livello(2).size(), c.raggiunti[1]);
    EXPECT_EQ(page.m_traccia.InAttesa(), c.raggiunti[1] > 0 ? 0u : 2u);
    page.m_traccia.Svuota();
  }
}

TEST_F(EventiTest, TheTranslationCallsTheViewAsTheElementsSay) {
  struct Caso {
    const char* nome;
    tagELEMENTS e;
    EsitoElemento esito;
    ElementoPercorso atteso;  // forma, tipo, a-f, direzione
  };
  // For a line a, b is the start and e, f the end, with c and d zero. For an arc a to d are the
  // box around the whole circle: centre (15,0) and end (20,0) give radius 5, so the box runs from
  // (10,-5) to (20,5). Kind 1 gives types 2 and 3, kind 2 gives 0 and 1, the lower of each pair
  // when the selector is set. Direction 1 is clockwise, 2 counter-clockwise.
  const std::vector<Caso> casi = {
      {"reached line, selector set",
       Elemento(1, 1, 2, 1, {{11, 10}, {12, 5}, {23, 1}, {24, 2}}),
       EsitoElemento::Tracciato,
       {0, 2, 1, 2, 0, 0, 10, 5, 0}},
      {"reached line",
       Elemento(1, 1, 2, 0, {{11, 10}, {12, 5}, {23, 1}, {24, 2}}),
       EsitoElemento::Tracciato,
       {0, 3, 1, 2, 0, 0, 10, 5, 0}},
      {"prepared clockwise arc",
       Elemento(1, 2, 3, 1, {{11, 20}, {12, 0}, {20, 15}, {21, 0}}),
       EsitoElemento::Tracciato,
       {1, 0, 10, -5, 20, 5, 20, 0, 1}},
      {"prepared counter-clockwise arc",
       Elemento(1, 2, 4, 0, {{11, 15}, {12, 5}, {20, 15}, {21, 0}}),
       EsitoElemento::Tracciato,
       {1, 1, 10, -5, 20, 5, 15, 5, 2}},
      {"motion 0", Elemento(1, 2, 0, 0), EsitoElemento::FineMoto, {}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CGrafica2DFresa vista;
    EXPECT_EQ(DisegnaElementoPercorso(c.e, vista).esito, c.esito);
    // An element that is not traced must leave the view empty, and there is no element to compare.
    if (c.esito != EsitoElemento::Tracciato) {
      EXPECT_EQ(vista.NumeroElementi(), 0u);
      continue;
    }
    ASSERT_EQ(vista.NumeroElementi(), 1u);
    // Types 0 and 1 go to the prepared layer, types 2 and 3 to the reached one.
    const ElementoPercorso& e = vista.Livello(c.atteso.tipo <= 1 ? 1 : 2).back();
    const ElementoPercorso& a = c.atteso;
    EXPECT_EQ(std::tie(e.forma, e.tipo, e.a, e.b, e.c, e.d, e.e, e.f, e.direzione),
              std::tie(a.forma, a.tipo, a.a, a.b, a.c, a.d, a.e, a.f, a.direzione));
  }
}

TEST_F(EventiTest, ResetClearsTheHandshakesOfKeysOneToTen) {
  // All twelve keys take part in the handshake, so that keys 11 and 12 are left out of the reset
  // by their position and not by their configuration.
  Utente("SFK_CONF.TXT", [] {
    std::string s = "[CNC_MENU]\r\n";
    for (int k = 1; k <= 12; ++k) s += "F" + std::to_string(k) + "_IntegrazionePlc=1\r\n";
    return s;
  }());
  CPaginaCNC& page = Page();
  for (int k = 0; k < 12; ++k) page.m_TastiConfigurati.Tasto(k).StatoHandshake = 2;
  // Every handshake starts at 2; after the reset the first ten are 0 and the last two still 2.
  InoltroEventi::Evento(page, 1, "RESET", 0);
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(page.m_TastiConfigurati.Tasto(k).StatoHandshake, k < 10 ? 0 : 2) << k;
  InoltroEventi::Evento(page, 2, "RESET", 0);
}

TEST_F(EventiTest, AxisColourRequestsAreAlwaysAnswered) {
  CPaginaCNC& page = Page();
  // Sends one colour request and returns the answers to it alone, because the calls recorded
  // earlier are cleared first. Head and axis both count from 1.
  auto chiedi = [&](double testa, double asse, double colore) {
    tagELEMENTS e;
    e.dElements[0] = testa;
    e.dElements[1] = asse;
    e.dElements[2] = colore;
    server_.ClearCalls();
    InoltroEventi::OnRequestServiceEventElement(page, "CNC", "ChangeAxisColor", 5, 77, 3, &e);
    return server_.Calls({"WriteServiceElementAndContinue"});
  };
  const std::vector<std::string> risposta = {
      "WriteServiceElementAndContinue(1, \"CNC\", 5, 77, 0, [])"};
  const auto prima = page.Processo(0)->ColoreAsse;
  // Axis 0, axis 10 and head 9 do not exist. They get the same answer as a good request, but no
  // colour may change.
  EXPECT_EQ(chiedi(1, 0, 255), risposta);
  EXPECT_EQ(chiedi(1, 10, 255), risposta);
  EXPECT_EQ(chiedi(9, 1, 255), risposta);
  EXPECT_EQ(page.Processo(0)->ColoreAsse, prima);
  // Axis 2 is index 1 of the process's colours and label 5008 of the form. The colour number has
  // red in its low byte, so 255 is pure red.
  EXPECT_EQ(chiedi(1, 2, 255), risposta);  // Y red
  EXPECT_EQ(page.Processo(0)->ColoreAsse[1], 255);
  auto* y = qobject_cast<QLabel*>(page.DammiDlgItem(5008));
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  // Another service is not answered.
  server_.ClearCalls();
  tagELEMENTS e;
  InoltroEventi::OnRequestServiceEventElement(page, "CNC", "Altro", 5, 77, 3, &e);
  EXPECT_TRUE(server_.Calls({"WriteServiceElementAndContinue"}).empty());
}

TEST_F(EventiTest, SavedProgramReloadsTheListingOrEmptiesIt) {
  folder_.Write("c/CNC/A.PRG", "G1 X1\r\nG1 X2\r\nM30\r\n");
  CPaginaCNC& page = Page();
  page.m_stato.percorsoProgramma = "C:\\CNC\\A.PRG";
  // Code 2 makes the page read the file at percorsoProgramma again. The file has three lines, and
  // the listing counts four because the text ends in CRLF and an empty line follows it.
  EXPECT_EQ(page.ChiamataDaAmbiente(2, 0, 0), 0);
  EXPECT_EQ(page.m_pLista->DammiNumeroLinee(), 4);
  page.m_stato.percorsoProgramma.clear();
  page.ChiamataDaAmbiente(2, 0, 0);
  EXPECT_LE(page.m_pLista->DammiNumeroLinee(), 1);
}

TEST_F(EventiTest, StartOfWorkOpensFromThePostedMessageAndAnswersTheHead) {
  CPaginaCNC& page = Page();
  // OK in the dialog answers the head with 1.0, Cancel with -1.0.
  for (auto caso : {std::pair{mfc::IDOK, "1.0"}, std::pair{mfc::IDCANCEL, "-1.0"}}) {
    const int risultato = caso.first;
    const char* valore = caso.second;
    std::vector<int> aperti;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      aperti.push_back(d.TemplateId());
      d.EndDialog(risultato);
    });
    server_.ClearCalls();
    InoltroEventi::EventoDoppio(page, 10, "Attendo via per blocco cnc", 3, 3);
    EXPECT_TRUE(aperti.empty());  // never inside the event's call
    // The event posts a message to the page; the dialog opens, and the answer is written, when the
    // message loop handles it here.
    QApplication::processEvents();
    // The hook refers to locals of this round, so it is taken off before they go.
    mfc::Dialog::SetModalHook({});
    EXPECT_EQ(aperti, std::vector<int>{5008});
    EXPECT_EQ(server_.Calls({"WriteServiceElementAndContinue"}),
              std::vector<std::string>{"WriteServiceElementAndContinue(2, "
                                       "\"EVENTO_INIZIO_LAVORAZIONE\", -9696, -9696, 1, [" +
                                       std::string(valore) + "])"});
  }
  InoltroEventi::EventoDoppio(page, 11, "", 0, 0);
  QApplication::processEvents();
}

TEST_F(EventiTest, EventsReachTheOpenJogDialog) {
  CPaginaCNC& page = Page();
  // Overrides the two event methods to record what arrives, so the dialog need not be run: the
  // page forwards through m_pDialogoJog alone.
  struct Jog : CDlgJog {
    using CDlgJog::CDlgJog;
    void Evento(short c, CString, double) override { eventi.push_back(c); }
    void OnCompleteCommand(CString m, int, int, int, VARIANT*) override {
      completati.push_back(m.Str());
    }
    std::vector<int> eventi;
    std::vector<std::string> completati;
  } jog(&page);
  page.m_pDialogoJog = &jog;
  InoltroEventi::Evento(page, 5, "errore", 0);
  InoltroEventi::OnCompleteCommand(page, "CommandMotionAxes", 1, 12889, 1, nullptr);
  // With the pointer cleared event 6 goes to no dialog, and the page no longer points to a local
  // object that is about to end.
  page.m_pDialogoJog = nullptr;
  InoltroEventi::Evento(page, 6, "", 0);
  EXPECT_EQ(jog.eventi, std::vector<int>{5});
  EXPECT_EQ(jog.completati, std::vector<std::string>{"CommandMotionAxes"});
}

}  // namespace

namespace {

TEST_F(EventiTest, TheVariableDialogOpensFromItsLabelAndChecksTheNumberWhole) {
  CPaginaCNC& page = Page();
  page.setGeometry(0, 0, 1000, 700);
  struct Caso {
    int id;
    const char* numero;
    const char* scritto;
    int valore;
  };
  // 300 > 256; 40000 and 70000 are not G numbers (70000 would narrow to 4464).
  const Caso casi[] = {{5111, "12", "12", 12},          {5111, "300", "0", 0},
                       {5112, "40000", "0", 0},         {5112, "70000", "0", 0},
                       {5112, "32767", "32767", 32767}, {5111, "", "0", 0}};
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.numero);
    std::vector<std::string> mostrati;
    // The hook plays the user: it types the number, reads back what the field made of it, gives a
    // name and confirms.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      auto* numero = d.Item<QLineEdit>(5118);
      numero->setText(c.numero);
      mostrati.push_back(numero->text().toStdString());
      d.Item<QLineEdit>(5116)->setText("Contatore");
      d.OnOK();
    });
    QWidget* etichetta = page.DammiDlgItem(c.id);
    ASSERT_NE(etichetta, nullptr);
    // The click is given in page coordinates, just inside the label's corner, because the page
    // finds the label by position.
    page.OnLButtonDown(etichetta->mapTo(&page, QPoint(2, 2)));
    mfc::Dialog::SetModalHook({});
    ASSERT_EQ(mostrati.size(), 1u);
    const bool p = c.id == 5111;
    // Turned into "0" while typing; an empty field is left as it is.
    EXPECT_EQ(mostrati[0], *c.numero ? c.scritto : "");
    EXPECT_EQ(p ? page.m_stato.varP : page.m_stato.varG, c.valore);
    EXPECT_EQ(Leggi("calvorin.ini", "FRESA", p ? "Var_P" : "Var_G"), c.scritto);
    EXPECT_EQ(Leggi("calvorin.ini", "FRESA", p ? "NomeVar_P" : "NomeVar_G"), "Contatore");
    EXPECT_EQ(qobject_cast<QLabel*>(etichetta)->text(), "Contatore");
  }
}

}  // namespace
