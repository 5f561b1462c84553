// Users and levels: the store's safe form, the login, minimum levels, the access code, the
// application of a level and the user-management dialogs.
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>

#include "hmibase/helpers.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/text.h"
#include "station/dialoghi_utenti.h"
#include "station/dlg_valori.h"
#include "station/logo_filtro.h"
#include "station/registro_stazione.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;

// Runs the station with chosen minimum levels and stored users, and reaches the login the way an
// operator does, through the dialog. Levels and users go to the registry; tests check them there
// and by their effect on the outlook bar's folders, the status bar and the keyboard filter.
class UsersTest : public StationTest {
 protected:
  void TearDown() override {
    // The filter is switched by a free function, not by a member of the fixture, so a lock left on
    // by one test is taken off here before the station is destroyed.
    AbilitaFiltroTastiera(false);
    StationTest::TearDown();
  }
  // Environment e's level, then its pages' levels.
  void StartWith(const std::vector<std::vector<int>>& levels, const std::string& values = "") {
    std::vector<int> pages;
    // The first number of each inner list is the environment's own level, so {1, 3, 3} means two
    // pages. Each list needs at least that first number. Layout pastes the counts in as the last
    // digit of a dword, so nine environments or nine pages are the limit.
    for (const auto& env : levels) pages.push_back(static_cast<int>(env.size()) - 1);
    // Installing comes first because it lays down the registry in which the levels are then
    // stored; starting comes last because loading reads them.
    InstallStation(Layout(pages, values));
    for (size_t e = 0; e < levels.size(); ++e)
      for (size_t p = 0; p < levels[e].size(); ++p)
        ASSERT_TRUE(SalvaLivelloMinimo(static_cast<int>(e + 1), static_cast<int>(p), levels[e][p]));
    ASSERT_TRUE(Start());
  }
  // Logs in through dialog 138.
  void Login(const char* user, const char* password) {
    // The hook plays the operator: it runs when the dialog opens modally, types the name and
    // password and confirms.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) {
      ASSERT_EQ(dialog.TemplateId(), 138);
      dialog.Item<QLineEdit>(1015)->setText(user);
      dialog.Item<QLineEdit>(1014)->setText(password);
      dialog.OnOK();
    });
    Frame().OnCambiaUtente();
    // The hook refers to this call's arguments, so it must be removed before they go out of scope,
    // and it would otherwise answer the next dialog too.
    mfc::Dialog::SetModalHook({});
  }
  // A user that cannot be read comes back as the word "missing", so tests can compare plain
  // strings.
  static std::string StoredText(const char* user) {
    return LeggiTestoUtente(user).value_or("missing");
  }
  std::vector<std::string> Folders() const {
    std::vector<std::string> names;
    for (int f = 0; f < app_->Frame()->m_wndOutlookBar->GetFolderCount(); ++f)
      names.push_back(app_->Frame()->m_wndOutlookBar->GetFolderText(f).Str());
    return names;
  }
};

TEST_F(UsersTest, TheStoreKeepsAHashAndNoPassword) {
  InstallStation("");
  // The password holds a comma on purpose, since commas separate name, password and level in the
  // stored text. Only the hash is stored, and it has no comma to upset the split.
  ASSERT_TRUE(SalvaUtente("operatore", "Segreto,1", "3"));
  const std::string text = StoredText("operatore");
  const auto fields = DividiTestoUtente(text);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->nome, "operatore");
  // The prefix $y$ marks a yescrypt hash in the crypt format.
  EXPECT_EQ(fields->password.rfind("$y$", 0), 0u) << text;
  EXPECT_EQ(fields->password.find(','), std::string::npos);
  EXPECT_EQ(fields->Livello(), 3);
  // The first letter is left out so that its case does not matter; the next check repeats the
  // search in upper case to catch any other spelling.
  EXPECT_EQ(text.find("egreto"), std::string::npos);
  EXPECT_EQ(win32::ToUpperAscii(text).find("SEGRETO"), std::string::npos);
  // Nor in the file, masked or clear.
  const std::string file = RegistryText();
  EXPECT_EQ(file.find("Segreto"), std::string::npos);
  // A user text over 255 characters would read as missing: refused.
  EXPECT_FALSE(SalvaUtente(std::string(200, 'u').c_str(), "x", "1"));
  // The name, two commas and a one-digit level take 203 characters, which leaves 52 for the hash,
  // too few. The refused save must leave no partial entry.
  EXPECT_EQ(StoredText(std::string(200, 'u').c_str()), "missing");
}

TEST_F(UsersTest, LoginIgnoresCaseAndAppliesTheLevel) {
  // Environment 2 asks for level 3, so its folder can show up only once the login has applied the
  // operator's level.
  StartWith({{1, 1}, {3, 3}});
  ASSERT_TRUE(SalvaUtente("operatore", "Segreto", "3"));
  app_->m_bLog = true;
  Login("operatore", "sEGRETO");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(app_->m_nLivelloUtente, 3);
  // The level is held both by the application and by the global data, and the two have to change
  // together.
  EXPECT_EQ(app_->m_pDatiGlobali->m_nLivelloUtente, 3);
  EXPECT_EQ(Folders(), (std::vector<std::string>{"Ambiente 1", "Ambiente 2"}));
  EXPECT_NE(DailyLog().find("VelomarchStation: utente cambiato (operatore)"), std::string::npos);
  // Wrong password, unknown user, a value without a comma: messages, the level stays.
  struct Case {
    const char *user, *password, *message;
  };
  // This entry is masked correctly but has no separators, which makes it malformed rather than
  // unknown. The 12 is the length of "senzavirgola" and has to follow the text if that changes.
  win32::CurrentRegistry().SetBinary(kChiaveUtenti, "rotto", Maschera("senzavirgola").data(), 12);
  // A wrong password and an unknown name give the same message; only the malformed entry gets its
  // own.
  for (const Case& c : {Case{"operatore", "sbagliata", "Incorrect User or Password !"},
                        Case{"nessuno", "x", "Incorrect User or Password !"},
                        Case{"rotto", "x", "Invalid key registry !"}}) {
    boxes_.clear();
    Login(c.user, c.password);
    EXPECT_EQ(boxes_, std::vector<std::string>{c.message}) << c.user;
    EXPECT_EQ(app_->m_nLivelloUtente, 3);
  }
}

// The status bar names who is logged in and at which level; what the users dialog stores (a
// page's level, a user above the highest level) applies when it closes, not at a restart.
TEST_F(UsersTest, TheStatusBarNamesTheUserAndTheUsersDialogAppliesAtOnce) {
  // Environment 2 is itself open to level 1, but its one page asks for 4. A folder without
  // permitted pages is not shown, so it appears only after capo logs in.
  StartWith({{1, 1}, {1, 4}});
  EXPECT_EQ(Frame().m_wndStatusBar->Utente(), "Utente: -, livello 1");
  EXPECT_EQ(Folders(), std::vector<std::string>{"Ambiente 1"});
  ASSERT_TRUE(SalvaUtente("capo", "Segreto", "4"));
  Login("capo", "Segreto");
  EXPECT_EQ(Frame().m_wndStatusBar->Utente(), "Utente: capo, livello 4");
  EXPECT_EQ(Folders(), (std::vector<std::string>{"Ambiente 1", "Ambiente 2"}));
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    // What its "Aggiorna" and "Aggiungi" store.
    ASSERT_TRUE(SalvaLivelloMinimo(2, 1, 5));
    ASSERT_TRUE(SalvaUtente("super", "Altro", "6"));
    // Closing with Cancel shows that the new values apply however the dialog ends, since they were
    // stored while it was open.
    d.OnCancel();
  });
  Frame().OnGestioneUtenti();
  mfc::Dialog::SetModalHook({});
  // Page 2.1 now asks for 5 and capo has 4, so the second folder goes at once, without a new
  // login.
  EXPECT_EQ(Folders(), std::vector<std::string>{"Ambiente 1"});
  // The highest level follows the new user, while capo stays logged in at 4.
  EXPECT_EQ(app_->m_pDatiGlobali->m_nLivelloMassimo, 6);
  EXPECT_EQ(Frame().m_wndStatusBar->Utente(), "Utente: capo, livello 4");
}

// The values dialog does not open over a modal dialog, where it could not be used.
TEST_F(UsersTest, TheValuesDialogWaitsForTheModalDialogToClose) {
  StartWith({{1, 1}});
  // Checked first, so that the refusal below can come only from the blocking dialog and not from
  // too low a level.
  ASSERT_GE(app_->m_nLivelloUtente, app_->m_pDatiGlobali->m_nLivelloMassimo);
  QDialog blocker(&Frame());
  blocker.setModal(true);
  blocker.show();
  ASSERT_NE(QApplication::activeModalWidget(), nullptr);
  Frame().OnVisualizzaValori();
  EXPECT_EQ(app_->m_pDlgValori, nullptr);
  blocker.hide();
  Frame().OnVisualizzaValori();
  EXPECT_NE(app_->m_pDlgValori, nullptr);
}

TEST_F(UsersTest, AnOldClearEntryLogsInAndComesBackHashed) {
  StartWith({{1, 1}});
  const std::string old = Maschera("Vecchio,Parola,2");
  win32::CurrentRegistry().SetBinary(kChiaveUtenti, "Vecchio", old.data(), old.size());
  // Both name and password are typed in another case than stored. A successful login rewrites the
  // clear entry with a hash, keeping the stored spelling of the name and the level.
  Login("vecchio", "PAROLA");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(app_->m_nLivelloUtente, 2);
  const auto fields = DividiTestoUtente(StoredText("Vecchio"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->nome, "Vecchio");
  EXPECT_EQ(fields->password.rfind("$y$", 0), 0u);
  EXPECT_EQ(fields->Livello(), 2);
  EXPECT_EQ(NomiUtenti(), std::vector<std::string>{"Vecchio"});
  // And the hashed entry logs in again.
  Frame().ApplicaLivelloUtente(1);
  // The level was put back to 1 just before, so the 2 checked below can come only from this login.
  Login("Vecchio", "parola");
  EXPECT_EQ(app_->m_nLivelloUtente, 2);
}

TEST_F(UsersTest, LevelsReadBackByTheirLastCharacter) {
  InstallStation("");
  ASSERT_TRUE(SalvaUtente("capo", "x", "12"));
  // Just the last character counts as the level, so "12" reads as 2, and the highest level of all
  // users follows the same reading.
  EXPECT_EQ(DividiTestoUtente(StoredText("capo"))->Livello(), 2);
  EXPECT_EQ(LivelloMassimoUtenti(), 2);
  WORD level = 99;
  ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 12));
  // A minimum level is stricter than a user's: a stored 12 fails to read instead of being cut to
  // 2.
  EXPECT_FALSE(LeggiLivelloMinimo(1, 0, &level));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 2, 7));
  ASSERT_TRUE(LeggiLivelloMinimo(1, 2, &level));
  EXPECT_EQ(level, 7);
  // Another environment's value does not pass for this one's.
  const std::string other = Maschera("Livello213");
  // The text carries its own place, here environment 2, page 1 and level 3. Stored under page 1.3
  // it does not match, so a value copied from another key is rejected.
  win32::CurrentRegistry().SetBinary(ChiaveAmbientePagina(1, 3), "LivelloMinimo", other.data(),
                                     other.size());
  EXPECT_FALSE(LeggiLivelloMinimo(1, 3, &level));
  // A level that was never stored is a failure, not a level 0 open to everyone.
  EXPECT_FALSE(LeggiLivelloMinimo(4, 0, &level));
}

TEST_F(UsersTest, TheAccessCodeLiftsEveryLevel) {
  const std::string hash = HashPassword("16-12-2026");
  ASSERT_FALSE(hash.empty());
  // The code and its hash must both be in the station's key before the start. Page 1.2 is
  // installed without a level, which would normally keep it from loading.
  InstallTwoEnvironments("\"SecurityCode\"=\"16-12-2026\"\r\n\"HashCodiceAccesso\"=\"" + hash +
                         "\"\r\n");
  // Of the three pages of environment 1, 1.1 and 1.2 load; 1.3, with its File of 128 characters,
  // does not, hence the 2 below.
  ASSERT_TRUE(Start());
  // Page 1.2 has no level of its own and loads all the same; every level is 0.
  ASSERT_EQ(app_->m_arrayAmbienti[0]->m_arrayPagine.size(), 2u);
  for (const auto& env : app_->m_arrayAmbienti) {
    EXPECT_EQ(env->m_nLivelloMinimo, 0);
    for (const auto& page : env->m_arrayPagine) EXPECT_EQ(page->m_nLivelloMinimo, 0);
  }
  // A wrong code, or a code without its hash, lifts nothing.
  ASSERT_EQ(win32::CurrentRegistry().SetText(kChiaveStazione, "SecurityCode", "01-01-2000"),
            win32::RegStatus::Success);
  EXPECT_FALSE(CodiceAccessoValido());
  ASSERT_EQ(win32::CurrentRegistry().SetText(kChiaveStazione, "SecurityCode", "16-12-2026"),
            win32::RegStatus::Success);
  // The right code has been restored, so the missing hash is the sole reason for the failure that
  // follows. Each check reads the registry afresh, with no restart.
  ASSERT_EQ(win32::CurrentRegistry().DeleteValue(kChiaveStazione, "HashCodiceAccesso"),
            win32::RegStatus::Success);
  EXPECT_FALSE(CodiceAccessoValido());
}

TEST_F(UsersTest, ALevelShowsOnlyEnvironmentsWithAllowedPages) {
  StartWith({{1, 3, 3}, {2, 2, 5}});
  // At level 1 nothing is allowed: the home view, an empty bar.
  EXPECT_TRUE(Folders().empty());
  EXPECT_EQ(app_->m_pPaginaCorrente, nullptr);
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), Frame().m_pVistaPrincipale);
  // At level 2 environment 1 is allowed but none of its pages: its folder goes.
  Frame().ApplicaLivelloUtente(2);
  EXPECT_EQ(Folders(), std::vector<std::string>{"Ambiente 2"});
  // This list holds only the environments shown, so its index 0 is environment 2 here; its indexes
  // do not match those of m_arrayAmbienti.
  ASSERT_EQ(app_->m_arrayAmbientiVisualizzati.size(), 1u);
  EXPECT_EQ(app_->m_arrayAmbientiVisualizzati[0]->m_arrayPagineVisualizzate.size(), 1u);
  // Environment 1's two pages take icons 0 and 1 even while its folder is hidden, so page 2.1 has
  // icon 2.
  EXPECT_EQ(Frame().m_wndOutlookBar->GetItemImage(0, 0), 2);  // icons count every page
  EXPECT_EQ(app_->m_pPaginaCorrente->m_pPagina->m_strTitolo, "P21");
  Frame().ApplicaLivelloUtente(5);
  EXPECT_EQ(Folders(), (std::vector<std::string>{"Ambiente 1", "Ambiente 2"}));
  EXPECT_EQ(Frame().m_wndOutlookBar->GetItemCount(1), 2);
}

TEST_F(UsersTest, TheKeyboardLockHoldsBelowTheHighestLevel) {
  const std::string lines = Layout({1}, "\"BloccaTastiWindows\"=dword:00000001\r\n");
  InstallStation(lines);
  // The highest level is the highest among the stored users, here 5. Both users are saved before
  // the start, which is why StartWith is not used.
  ASSERT_TRUE(SalvaUtente("capo", "x", "5"));
  ASSERT_TRUE(SalvaUtente("operatore", "y", "3"));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
  ASSERT_TRUE(Start());
  EXPECT_EQ(app_->m_pDatiGlobali->m_nLivelloMassimo, 5);
  EXPECT_TRUE(FiltroTastieraAttivo());  // level 1 at start
  Login("capo", "X");
  // At 5, equal to the highest level, the lock and the stay-on-top flag are both lifted; at 3 they
  // come back together.
  EXPECT_FALSE(FiltroTastieraAttivo());
  EXPECT_FALSE(Frame().windowFlags() & Qt::WindowStaysOnTopHint);
  Login("operatore", "y");
  EXPECT_TRUE(FiltroTastieraAttivo());
  EXPECT_TRUE(Frame().windowFlags() & Qt::WindowStaysOnTopHint);
  // The filter swallows Ctrl+Esc on its way to any window of the station.
  QKeyEvent ctrlEsc(QEvent::KeyPress, Qt::Key_Escape, Qt::ControlModifier);
  // In Qt a true result from an event filter means that the event goes no further.
  EXPECT_TRUE(app_->eventFilter(&Frame(), &ctrlEsc));
}

TEST_F(UsersTest, TheManagementDialogAsksBeforeRemovingAndRenamingKeepsTheOld) {
  StartWith({{1, 1}});
  ASSERT_TRUE(SalvaUtente("anna", "pw", "4"));
  const std::string annaBefore = StoredText("anna");
  CDlgGestioneUtenti dialog(&Frame());
  // Removing and modifying act on the list's current row, so the name is selected again before
  // each of them.
  auto select = [&](const char* name) {
    auto* list = dialog.Item<QListWidget>(1003);
    const auto found = list->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    list->setCurrentItem(found[0]);
  };
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    // The same hook serves two dialogs, as OnModifica opens 8606 from inside the management
    // dialog. The early return keeps 8606 away from the casts below, which hold only for
    // CDlgGestioneUtenti.
    if (d.TemplateId() == 8606) {
      // "&Modifica": the name and level filled, the password fields empty.
      EXPECT_EQ(d.Item<QLineEdit>(1015)->text(), "anna");
      EXPECT_EQ(d.Item<QLineEdit>(1017)->text(), "4");
      EXPECT_TRUE(d.Item<QLineEdit>(1014)->text().isEmpty());
      d.Item<QLineEdit>(1015)->setText("bruna");
      d.Item<QLineEdit>(1017)->setText("6");
      d.OnOK();
      return;
    }
    select("anna");
    answer_ = mfc::IDNO;
    static_cast<CDlgGestioneUtenti&>(d).OnRimuovi();
    select("anna");
    static_cast<CDlgGestioneUtenti&>(d).OnModifica();
  });
  dialog.DoModal();
  mfc::Dialog::SetModalHook({});
  // Exactly one question was asked, for the removal; modifying asks nothing.
  EXPECT_EQ(boxes_, std::vector<std::string>{"Are you sure to remove anna ?"});
  EXPECT_EQ(NomiUtenti(), (std::vector<std::string>{"anna", "bruna"}));
  EXPECT_EQ(StoredText("anna"), annaBefore);
  // The new user keeps anna's password.
  const auto bruna = DividiTestoUtente(StoredText("bruna"));
  ASSERT_TRUE(bruna);
  EXPECT_EQ(bruna->Livello(), 6);
  // The password fields were left empty, so the stored hash is carried over unchanged instead of
  // being computed again.
  EXPECT_EQ(bruna->password, DividiTestoUtente(annaBefore)->password);
  // Yes removes.
  answer_ = mfc::IDYES;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    select("anna");
    static_cast<CDlgGestioneUtenti&>(d).OnRimuovi();
  });
  dialog.DoModal();
  mfc::Dialog::SetModalHook({});
  EXPECT_EQ(NomiUtenti(), std::vector<std::string>{"bruna"});
}

TEST_F(UsersTest, TheUserLevelIsWrittenToItsGlobalOnlyWhenOneIsSet) {
  struct Case {
    const char* setting;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"GlobaleLivelloUtente=7\r\n", {"SetSubSystemRegistry(1, \"Global\", 7, 7, 1, [3.0])"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The previous row's station is destroyed before its installation is replaced.
    app_.reset();
    InstallStation(Layout({1}), c.setting);
    ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
    ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
    ASSERT_TRUE(Start());
    // Start-up's own calls are dropped, so only the change to level 3 is compared.
    server_->ClearCalls();
    Frame().ApplicaLivelloUtente(3);
    EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry"), c.calls) << c.setting;
  }
}

}  // namespace
