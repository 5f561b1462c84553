// The jog dialog over the page on the FakeServer: jog and step buttons as the mouse drives
// them, the display choices, homing with the page's completions and events, the spindle.
#include "pages/CNC/dlg_jog.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>

#include "hmibase/tests/page_support.h"
#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;
using cnc::testing::Mouse;

// Press and release are separate, so a test can hold a button and act in between.
void Premi(QWidget* w) { Mouse(w, QEvent::MouseButtonPress); }
void Rilascia(QWidget* w) { Mouse(w, QEvent::MouseButtonRelease); }

// The stop of X as the server records it, with 2 as fourth argument; a continuous jog has 1 there
// and a move by or to a position has 3.
constexpr const char* kStop = "SendCommandAxis(1, \"X\", 0, 2, 0.0, 0, 0.0, 0.0, 0.0)";

// The fixture sets up the axes, opens the jog dialog over a page and collects the commands. Texts
// for the ini files must be written before Jog, since the dialog shows the stored choices as soon
// as it is open.
class JogTest : public DialoghiTest {
 protected:
  void SetUp() override {
    DialoghiTest::SetUp();
    // The full speed, of which the slider gives a percentage: at 50 % X jogs at 1000. For the
    // spindle the register is in thousandths, so 6000000 shows as 6000.
    server_.SetAxisRegister("X", 25, 2000);
    server_.SetAxisRegister("Y", 25, 1000);
    server_.SetAxisRegister("S1", 25, 6000000);
    server_.SetAxisRegister("X", 0, 12.5);
    // Status 4 has bit 2 set, which makes X a referenced axis; 0 makes it one not referenced.
    server_.SetAxisRegister("X", 12, 4);
  }
  // The jog dialog opened on the page, shown, the body run, then closed with "Esci".
  void Jog(const std::function<void(CDlgJog&)>& body) {
    CPaginaCNC& page = page_ ? *page_ : Page();
    CDlgJog dlg(&page);
    Run<CDlgJog>(dlg, [&](CDlgJog& d) {
      // The page points to the dialog while it is open and must drop the pointer when it closes,
      // as dlg is destroyed on return.
      EXPECT_EQ(page.m_pDialogoJog, &d);
      d.show();
      // Whatever opening and showing the dialog sends is left out of what the body checks.
      server_.ClearCalls();
      body(d);
      d.Clicca(1);
    });
    EXPECT_EQ(page.m_pDialogoJog, nullptr);
  }
  // Empties the record as it reads, so each check covers the time since the last. The axis handles
  // are included because homing opens and closes them.
  std::vector<std::string> Comandi() {
    auto c = server_.Calls({"SendCommandAxis", "ExecSubSystemInstruction", "CommandMotionAxes",
                            "OpenHandleAxes", "CloseHandleAxes"});
    server_.ClearCalls();
    return c;
  }
  std::string Label(CDlgJog& d, int id) { return d.Testo(id); }
};

// An axis not referenced starts at the slow speed of VelocitaJogNonAzzerato (written back with
// its default, 1000 mm/min), never above it; a referenced one keeps the stored percentage.
TEST_F(JogTest, AnAxisNotReferencedJogsAtTheSlowSpeed) {
  // Raised from 2000, where the slow speed of 1000 would equal the stored 50 % and the two could
  // not be told apart.
  server_.SetAxisRegister("X", 25, 10000);
  Utente("calvorin.ini", "[FRESA]\r\nPosizioneAsseX=50\r\n");
  server_.SetAxisRegister("X", 12, 0);
  Jog([&](CDlgJog& d) {
    EXPECT_EQ(d.Testo(1041), "1000");  // 10 % of 10000, not 50 %
  });
  EXPECT_EQ(Leggi("Sistema.txt", "ParametriCNC", "VelocitaJogNonAzzerato"), "1000");
  // The percentage is written again so that the second opening starts from 50, whatever the first
  // one stored.
  Utente("calvorin.ini", "[FRESA]\r\nPosizioneAsseX=50\r\n");
  server_.SetAxisRegister("X", 12, 4);
  Jog([&](CDlgJog& d) { EXPECT_EQ(d.Testo(1041), "5000"); });
}

TEST_F(JogTest, AReleaseAlwaysStopsAndAHeldStepIsNotRepeated) {
  Page();
  // PosizioneAsseX is the slider's percentage, not a position; QuotaIncrementoPosizioneAsseX is
  // the length of a step.
  Utente("calvorin.ini", "[FRESA]\r\nPosizioneAsseX=50\r\nQuotaIncrementoPosizioneAsseX=2.5\r\n");
  Jog([&](CDlgJog& d) {
    EXPECT_EQ(d.Testo(1004), "X +");
    EXPECT_EQ(d.Testo(1041), "1000");  // 50 % of 2000
    {
      SCOPED_TRACE("jog at the speed the label shows (mended)");
      Premi(d.PulsantePiu);
      // Pressing again without a release must not send a second jog.
      Premi(d.PulsantePiu);
      Rilascia(d.PulsantePiu);
      EXPECT_EQ(Comandi(),
                (std::vector<std::string>{
                    "SendCommandAxis(1, \"X\", 0, 1, 0.0, 0, 1000.0, 0.0, 0.0)", kStop}));
      Premi(d.PulsanteMeno);
      Rilascia(d.PulsanteMeno);
      // In a continuous jog the direction is the sign of the speed: plus sends 1000.0, minus
      // -1000.0.
      EXPECT_EQ(Comandi()[0], "SendCommandAxis(1, \"X\", 0, 1, 0.0, 0, -1000.0, 0.0, 0.0)");
    }
    {
      SCOPED_TRACE("step mode: one step a press, a stop at the release");
      d.Clicca(1025);
      // The choice is stored at the click, without waiting for the dialog to close.
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "IncrementoMovimentoX"), "1");
      Premi(d.PulsanteMeno);
      Premi(d.PulsanteMeno);
      Rilascia(d.PulsanteMeno);
      // In a step the sign is on the distance, -2.5, while the speed stays positive. The 0 after
      // the distance marks it as relative; the move to a typed position below has 1 there.
      EXPECT_EQ(Comandi(),
                (std::vector<std::string>{
                    "SendCommandAxis(1, \"X\", 0, 3, -2.5, 0, 1000.0, 0.0, 0.0)", kStop}));
    }
    {
      SCOPED_TRACE("slider at 0: no step, the release still stops");
      // At 0 % the speed is 0, so neither a step nor a move to a position may be sent. The release
      // still sends its stop.
      d.Item<QSlider>(1048)->setValue(0);
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "PosizioneAsseX"), "0");
      Premi(d.PulsantePiu);
      Rilascia(d.PulsantePiu);
      EXPECT_EQ(Comandi(), std::vector<std::string>{kStop});
      d.Item<QLineEdit>(1024)->setText("20");
      d.Clicca(1052);
      EXPECT_TRUE(Comandi().empty());
      d.Item<QSlider>(1048)->setValue(10);
      d.Clicca(1052);
      // 10 % of 2000 gives the speed of 200.0, and the target is the 20 typed in the field.
      EXPECT_EQ(Comandi(), std::vector<std::string>{
                               "SendCommandAxis(1, \"X\", 0, 3, 20.0, 1, 200.0, 0.0, 0.0)"});
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "QuotaPosizioneAsseX"), "20");
      d.Item<QLineEdit>(1024)->setText("nan");  // as a text that is no number: 0
      d.Clicca(1052);
      // The usual conversions from text accept "nan" as a number, so it needs its own check;
      // otherwise it would reach the server as the target.
      EXPECT_EQ(Comandi(), std::vector<std::string>{
                               "SendCommandAxis(1, \"X\", 0, 3, 0.0, 1, 200.0, 0.0, 0.0)"});
    }
  });
}

// For each way of losing the button the stop must come without a release, and the flag of the
// movement must be cleared with it.
TEST_F(JogTest, AHeldButtonStopsWhenTheOperatorCanNoLongerLetGo) {
  Page();
  for (const cnc::testing::Perdita& c : cnc::testing::PerditeDelPulsante()) {
    SCOPED_TRACE(c.nome);
    Jog([&](CDlgJog& d) {
      Premi(d.PulsantePiu);
      // Confirms that the jog started and clears the record, so that the next check holds the stop
      // alone.
      ASSERT_EQ(Comandi().size(), 1u);
      c.fare(d, *d.PulsantePiu);
      EXPECT_EQ(Comandi(), std::vector<std::string>{kStop});
      EXPECT_FALSE(d.InMovimentoPiu);
      Rilascia(d.PulsantePiu);  // a late release stops once more, which is harmless
      server_.ClearCalls();
    });
  }
  SCOPED_TRACE("destroyed while held");
  {
    // Here the dialog is on the heap, so that it can be destroyed on its own after Run.
    auto dlg = std::make_unique<CDlgJog>(page_.get());
    Run<CDlgJog>(*dlg, [&](CDlgJog& d) {
      d.show();
      Premi(d.PulsantePiu);
      server_.ClearCalls();
    });
    dlg.reset();
    // Checked after the destruction: ending the run and destroying the dialog give one stop
    // between them, not two.
    EXPECT_EQ(Comandi(), std::vector<std::string>{kStop});
  }
}

TEST_F(JogTest, DisplayChoicesFollowTheSelectedAxis) {
  Page(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
      "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\n"
      "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_A=A\r\n");
  // The dialog opens on Y because NomeAsseX holds the name of the selected axis. The display
  // choices are stored by axis name: theoretical for Y, read from register 0, and real for A, read
  // from register 1.
  Utente("calvorin.ini", "[FRESA]\r\nNomeAsseX=Y\r\nTeoricheY=1\r\nRealiA=1\r\n");
  server_.SetAxisRegister("Y", 0, 3.25);
  server_.SetAxisRegister("Y", 12, 4);
  server_.SetAxisRegister("A", 1, 90.5);
  server_.SetAxisRegister("A", 25, 50);
  Jog([&](CDlgJog& d) {
    EXPECT_EQ(d.Testo(1035), "Y");
    EXPECT_EQ(d.Testo(1005), "Y -");
    EXPECT_EQ(d.Testo(1047), "1000");
    d.m_timer.Fire(1);
    EXPECT_EQ(d.Testo(1016), "3.250");
    EXPECT_EQ(d.ColoreQuota(), RGB(0, 0, 255));
    {
      SCOPED_TRACE("diameter, then a relative zero: 0 in both displays (mended)");
      // As a diameter the position is doubled: 3.25 becomes 6.500.
      d.Clicca(5080);
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "DiametroY"), "1");
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Testo(1016), "6.500");
      // 1033 switches the relative display on and off, and 1034 takes the present position as its
      // zero. The relative value is written in green.
      d.Clicca(1033);
      d.Clicca(1034);
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Testo(1016), "0.000");
      EXPECT_EQ(d.ColoreQuota(), RGB(0, 128, 0));
      // Back to the radius, and the zero is taken again: the difference must be 0 here as it was
      // for the diameter.
      d.Clicca(5081);
      d.Clicca(1034);
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Testo(1016), "0.000");
      // The relative display goes off first, so the inches are those of the full position: 3.25 /
      // 25.4 = 0.1280.
      d.Clicca(1033);
      d.Clicca(5074);  // inches
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Testo(1016), "0.1280\"");
    }
    SCOPED_TRACE("a rotary axis: no inch or diameter choice, real, %.3lf");
    auto* assi = d.Item<QComboBox>(1035);
    assi->setCurrentIndex(2);
    // In Qt setCurrentIndex does not emit activated, which is sent only when the user chooses, so
    // the test emits it itself.
    emit assi->activated(2);
    EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "NomeAsseX"), "A");
    EXPECT_EQ(d.Testo(1004), "A +");
    EXPECT_EQ(d.Testo(1047), "50");
    // isVisible() is true only for widgets actually on screen, so this check means something only
    // because Jog has shown the dialog.
    for (int id : {5074, 5073, 5080, 5081}) EXPECT_FALSE(d.GetDlgItem(id)->isVisible()) << id;
    EXPECT_TRUE(d.Marcato(5075));
    d.m_timer.Fire(1);
    EXPECT_EQ(d.Testo(1016), "90.500");
    EXPECT_EQ(d.ColoreQuota(), RGB(255, 0, 0));  // no status: red
  });
}

TEST_F(JogTest, TheSpindleGroupFollowsTheHeadAndItsState) {
  struct Case {
    const char* name;
    const char* mandrino;
    const char* orientamento;
    double m12;
    int marcato;
  };
  // m12 chooses the marked button: 3 marks 5097, 4 marks 5099, and both 5 and 0 mark 5100. The
  // last case has no spindle, yet 5097 is still marked while the whole group is disabled.
  const Case cases[] = {
      {"M04 running", "S1", "S1O", 4, 5099},
      {"M05", "S1", "", 5, 5100},
      {"no spindle function", "S1", "", 0, 5100},
      {"no spindle at all", "", "", 3, 5097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new page, so no spindle name or state is carried over from the one
    // before.
    page_.reset();
    CPaginaCNC& page = Page();
    page.ProcessoAttivo->Mandrino = c.mandrino;
    page.ProcessoAttivo->ParametriTesta = c.orientamento;
    std::vector<double> parametri(32, 0.0);
    // Element 12 holds the spindle function; the others stay 0, so no coolant is on either.
    parametri[12] = c.m12;
    server_.SetRecord("PARAMETERS", parametri);
    Jog([&](CDlgJog& d) {
      for (int id : {5097, 5099, 5100}) EXPECT_EQ(d.Marcato(id), id == c.marcato) << id;
      const bool mandrino = *c.mandrino != 0;
      for (int id : {5105, 1054, 1058, 5106, 5107, 5108, 1019, 5097, 5099, 5100, 5078, 5079, 1055})
        EXPECT_EQ(d.Abilitato(id), mandrino) << id;
      const bool orientamento = *c.orientamento != 0;
      for (int id : {5103, 5104, 1027, 1053}) EXPECT_EQ(d.Abilitato(id), orientamento) << id;
      EXPECT_TRUE(d.DisegnatoPremuto(1020));  // no coolant
    });
  }
  server_.SetAxisRegister("S1O", 25, 720);
  // The page is the one left by the last case, which had no spindle, so both names are set again
  // before the dialog opens.
  page_->ProcessoAttivo->Mandrino = "S1";
  page_->ProcessoAttivo->ParametriTesta = "S1O";
  Jog([&](CDlgJog& d) {
    d.Item<QSlider>(1055)->setValue(25);
    // The label shows 1500, but the command carries thousandths: 25 % of 6000000 gives
    // M03S1500000, and 1 % gives M04S60000.
    EXPECT_EQ(d.Testo(1054), "1500");  // 25 % of 6000
    EXPECT_EQ(d.Testo(1058), "6000");
    d.Clicca(5097);
    // Orientation is not offered while the spindle turns; M05 enables it again.
    EXPECT_FALSE(d.Abilitato(1053));
    d.Item<QSlider>(1055)->setValue(1);
    d.Clicca(5099);
    d.Clicca(5100);
    EXPECT_TRUE(d.Abilitato(1053));
    d.Item<QLineEdit>(1027)->setText("90");
    d.Clicca(1053);
    d.Clicca(1018);
    EXPECT_TRUE(d.DisegnatoPremuto(1018));
    EXPECT_FALSE(d.DisegnatoPremuto(1020));
    d.Clicca(1020);
    d.Clicca(1021);
    // One comparison for all the clicks, so it checks their order too and that nothing was sent in
    // between.
    EXPECT_EQ(Comandi(), (std::vector<std::string>{
                             "ExecSubSystemInstruction(-1, \"M03S1500000\", \"\", 0, 0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M04S60000\", \"\", 0, 0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M05\", \"\", 0, 0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M19 90I          7.200\", \"\", 0, "
                             "0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M08\", \"\", 0, 0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M09\", \"\", 0, 0, 0, 0, -1)",
                             "ExecSubSystemInstruction(-1, \"M98\", \"\", 0, 0, 0, 0, -1)"}));
  });
}

// Runs three homings with handles 1, 2 and 3: one that ends well, one with a server error, and one
// still running when the dialog closes.
TEST_F(JogTest, HomingEndsWithItsCompletionAndAServerErrorIsAcknowledgedFirst) {
  Page();
  Jog([&](CDlgJog& d) {
    d.Clicca(5095);
    EXPECT_EQ(Comandi(),
              (std::vector<std::string>{"OpenHandleAxes()",
                                        "CommandMotionAxes(1, \"HOM\", \"X\", 12889, -1)"}));
    EXPECT_TRUE(d.DisegnatoPremuto(5095));
    d.OnCompleteCommand("CommandMotionAxes", 1, 12889, 1, nullptr);
    // The completion takes effect through an event posted to the dialog, so that event has to be
    // delivered before the button is checked.
    QCoreApplication::sendPostedEvents(&d);
    EXPECT_FALSE(d.DisegnatoPremuto(5095));
    SCOPED_TRACE("at the present position, with a server error on the way");
    d.Clicca(5098);
    EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "HomingPos"), "1");
    d.Clicca(5095);
    // The handle of the first homing is closed before a new one is opened. Homing at the present
    // position changes the axis text from "X" to "3:X".
    EXPECT_EQ(Comandi(),
              (std::vector<std::string>{"CloseHandleAxes(1)", "OpenHandleAxes()",
                                        "CommandMotionAxes(2, \"HOM\", \"3:X\", 12889, -1)"}));
    // Two errors during the same homing: only the first gives a message.
    d.Evento(5, "Asse X: errore di inseguimento", 0);
    d.Evento(5, "Asse X: altro", 0);
    // During the homing the message names the axis and what to do.
    EXPECT_EQ(messaggi_, std::vector<std::string>{
                             "Anomalia di sistema \"Velomarch\": Azzeramento dell'asse X non "
                             "riuscito: Asse X: errore di inseguimento. Portare l'asse vicino al "
                             "riferimento a velocit\xE0 lenta e ripetere l'azzeramento"});
    d.OnCompleteCommand("CommandMotionAxes", 2, 12889, 1, nullptr);
    QCoreApplication::sendPostedEvents(&d);
    // After an error the completion closes the handle but leaves the button pushed, so the failure
    // stays visible until the operator clicks.
    EXPECT_TRUE(d.DisegnatoPremuto(5095));  // kept pushed
    EXPECT_EQ(Comandi(), std::vector<std::string>{"CloseHandleAxes(2)"});
    d.Clicca(5095);  // acknowledges
    // The first click only releases the button; a homing starts at the next one.
    EXPECT_TRUE(Comandi().empty());
    d.Clicca(5095);
    EXPECT_EQ(Comandi().back(), "CommandMotionAxes(3, \"HOM\", \"3:X\", 12889, -1)");
  });
  // The third homing never completed, so closing the dialog has to close its handle.
  EXPECT_EQ(Comandi(), std::vector<std::string>{"CloseHandleAxes(3)"});  // the dialog's end
}

}  // namespace

namespace {

// The jog dialog on FRESA with X at 12.5 theoretical: the value blue while the axis status
// has bit 2, red once it is cleared.
TEST_F(JogTest, Screenshot) {
  Page();
  server_.SetAxisRegister("S1", 0, 1200);
  Jog([&](CDlgJog& d) {
    d.m_timer.Fire(1);
    EXPECT_EQ(d.Testo(1016), "12.500");
    EXPECT_EQ(d.Testo(1004), "X +");
    EXPECT_EQ(d.Testo(1005), "X -");
    EXPECT_TRUE(d.Abilitato(5097));
    // Takes a new picture at each call, so the same lambda can be used before and after the colour
    // changes. It looks only inside the value's rectangle, leaving out the rest of the dialog.
    const auto pixels = [&](QRgb colore) {
      // A 32-bit RGB format gives pixels that compare directly with qRgb values.
      const QImage image = d.grab().toImage().convertToFormat(QImage::Format_RGB32);
      QWidget* valore = d.GetDlgItem(1016);
      return tavix::testing::CountColour(image, colore, valore->geometry());
    };
    const QImage image = d.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // QImage::save does not create directories, so the folder must exist first.
    QDir().mkpath(CNC_SCREENS);
    ASSERT_TRUE(image.save(CNC_SCREENS "/jog.png"));
    EXPECT_GT(pixels(qRgb(0, 0, 255)), 50);
    server_.SetAxisRegister("X", 12, 0);
    // The new status reaches the screen only with the next tick.
    d.m_timer.Fire(1);
    EXPECT_GT(pixels(qRgb(255, 0, 0)), 50);
    // No blue may be left: the value has been redrawn completely in red.
    EXPECT_EQ(pixels(qRgb(0, 0, 255)), 0);
  });
}

}  // namespace
