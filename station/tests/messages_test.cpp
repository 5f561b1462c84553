// The active catalogue messages on the FakeServer and the test clock: set within and after
// the latency, clear, clear all, scrolling, the daily log and the FileSystem file.
#include <filesystem>
#include <stdexcept>

#include "hmibase/tests/page_support.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/eventi_server.h"
#include "station/messaggi_attivi.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::StationTest;

// Catalogue messages are set and cleared through the event sink, and each test then compares the
// active list, the message line, the dated log and the alarm count mirrored to the server.
// StartWith must come first, because the other helpers read the running application. Set and Clear
// send a keyword event and then deliver the message it posted, while the manual clock decides
// whether a repeat falls inside the entry's latency. A catalogue line gives number, text, text
// colour, background colour, blinking and latency in seconds, so 12 has a latency of 1 s and does
// not blink.
constexpr const char* kCatalogo =
    "12,Porta aperta,0000FF,00FFFF,0,1\r\n"
    "13,Pressione bassa,FFFFFF,FF0000,1,0\r\n"
    "15,Lubrificazione,000000,00FF00,0,0\r\n";

class MessagesTest : public StationTest {
 protected:
  void SetUp() override { StationTest::SetUp(); }
  // The win32 layer holds a pointer to clock_, a member of this fixture, so the pointer is taken
  // back before the fixture is destroyed.
  void TearDown() override {
    win32::SetCurrentClock(nullptr);
    StationTest::TearDown();
  }
  // The catalogue is written even when gestioneErrori is false, so an empty m_arrayErrori then
  // comes from the setting and not from an absent file. The calls are cleared last, which keeps
  // those made during the start out of the tests' counts.
  void StartWith(bool gestioneErrori, const std::string& settings = "") {
    InstallTwoEnvironments(gestioneErrori ? "\"GestioneErrori\"=dword:00000001\r\n" : "", settings);
    folder_.Write("c/VelomarchStation/Utente/ErrorsMsg.txt", kCatalogo);
    clock_.SetLocalTime({2026, 12, 16, 10, 20, 30, 0});
    win32::SetCurrentClock(&clock_);
    ASSERT_TRUE(Start());
    server_->ClearCalls();
  }
  // As a program sets them: the keyword event, then the frame's posted message.
  void Set(int n) {
    Sink().Evento(1, com::BSTR("SET_MESSAGE"), n);
    Deliver();
  }
  void Clear(int n) {
    Sink().Evento(1, com::BSTR("CLR_MESSAGE"), n);
    Deliver();
  }
  // Gives the numbers in list order, newest first: setting 12, 13 and 15 yields 15, 13, 12.
  // Scrolling follows the same order.
  std::vector<int> Active() const {
    std::vector<int> numbers;
    for (CVoceErrore* voce : app_->m_pDatiGlobali->m_listMessaggi)
      numbers.push_back(voce->m_nNumero);
    return numbers;
  }
  // Returns the catalogue's own object, the one the active list points to, so the date and time
  // stored by a set can be read here. An unknown number throws and fails the test.
  CVoceErrore& Entry(int n) {
    for (const auto& voce : app_->m_arrayErrori)
      if (voce->m_nNumero == n) return *voce;
    throw std::runtime_error("no entry");
  }
  CVisualizzatoreMsg& Line() { return *Frame().m_pVisualizzatoreMsg; }
  // The log is one file a day, named by the date: "2026-12-16" reads Log\2026-12-16.txt through
  // its host path.
  static std::string LogOf(const char* date) {
    return win32::testing::TempFolder::Read(
        win32::MapWindowsPath(std::string("C:\\VelomarchStation\\Log\\") + date + ".txt").hostPath);
  }

  win32::ManualClock clock_;
};

TEST_F(MessagesTest, ARepeatInsideTheLatencyIsLoggedButNotShownAgain) {
  StartWith(true);
  Set(12);
  EXPECT_EQ(Active(), std::vector<int>{12});
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
  EXPECT_EQ(Line().ColoreTesto(), 0x0000FFu);
  EXPECT_EQ(Line().ColoreSfondo(), 0x00FFFFu);
  EXPECT_FALSE(Line().Lampeggia());
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry"),
            std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [1.0])"});
  // Another text is put in the line by hand; otherwise a second "Porta aperta" could not be told
  // from the first.
  Line().VisualizzaMessaggio("altro");
  clock_.Advance(1000);  // 1 s: not above the latency of 1 s
  Set(12);
  EXPECT_EQ(Line().Messaggio(), "altro");
  // The repeat adds neither to the alarm count nor to the calls that mirror it.
  EXPECT_EQ(app_->m_pDatiGlobali->m_nNumeroAllarmi, 1);
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry").size(), 1u);
  EXPECT_EQ(Entry(12).m_strOra, "10:20:30");
  // Both sets logged, the second with the first one's date and time.
  EXPECT_EQ(LogOf("2026-12-16"),
            "2026-12-16 10:20:30\tPorta aperta\n2026-12-16 10:20:30\tPorta aperta\n");
}

TEST_F(MessagesTest, ARepeatAfterTheLatencyIsShownInItsPlaceWithItsTimeRenewed) {
  StartWith(true);
  Set(12);
  Set(13);
  EXPECT_EQ(Line().Messaggio(), "Pressione bassa");
  EXPECT_TRUE(Line().Lampeggia());
  // 2 s is above the latency of 1 s, so the repeat counts as new and its time moves from 10:20:30
  // to 10:20:32.
  clock_.Advance(2000);
  Set(12);
  EXPECT_EQ(Active(), (std::vector<int>{13, 12}));  // its place kept
  EXPECT_EQ(app_->m_pDatiGlobali->m_nNumeroAllarmi, 2);
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
  EXPECT_EQ(Line().ColoreSfondo(), 0x00FFFFu);
  EXPECT_EQ(Entry(12).m_strData, "2026-12-16");
  EXPECT_EQ(Entry(12).m_strOra, "10:20:32");
  // The first star opens the optional and the second the list position. The current message is 12
  // although 13 is still the head.
  EXPECT_EQ(**app_->m_pDatiGlobali->m_posMessaggioCorrente, &Entry(12));
  // Clearing 13 shows the head, 12, in its own colours and without the blinking.
  Clear(13);
  EXPECT_EQ(Active(), std::vector<int>{12});
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
  EXPECT_EQ(Line().ColoreTesto(), 0x0000FFu);
  EXPECT_EQ(Line().ColoreSfondo(), 0x00FFFFu);
  EXPECT_FALSE(Line().Lampeggia());
}

TEST_F(MessagesTest, ALatencyAcrossMidnightCountsTheDays) {
  StartWith(true);
  clock_.SetLocalTime({2026, 12, 31, 23, 59, 59, 0});
  Set(12);
  Line().VisualizzaMessaggio("altro");
  // 23:59:59 plus 2 s is 00:00:01 on the next day. Times of day alone would differ by -86398 s and
  // look like a repeat inside the latency.
  clock_.Advance(2000);
  Set(12);
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
  EXPECT_EQ(Entry(12).m_strData, "2027-01-01");
  // The log changes file with the date, so the new day's file holds just the second set.
  EXPECT_EQ(LogOf("2027-01-01"), "2027-01-01 00:00:01\tPorta aperta\n");
}

TEST_F(MessagesTest, ClearAllEmptiesTheListAndMirrorsZero) {
  StartWith(true);
  Set(12);
  Set(15);
  server_->ClearCalls();
  Sink().Evento(1, com::BSTR("CLR_ALL_MESSAGES"), 0);
  Deliver();
  EXPECT_TRUE(Active().empty());
  // The current position must be emptied with the list, as it would otherwise refer to a removed
  // element.
  EXPECT_FALSE(app_->m_pDatiGlobali->m_posMessaggioCorrente.has_value());
  EXPECT_EQ(Line().Messaggio(), "");
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry"),
            std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [0.0])"});
  // A clear of a number not active removes nothing.
  Set(12);
  Clear(13);
  EXPECT_EQ(Active(), std::vector<int>{12});
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
}

TEST_F(MessagesTest, TheMessageButtonScrollsBothWaysAndWraps) {
  StartWith(true);
  ASSERT_NE(Frame().m_pulsanteMessaggi, nullptr);
  EXPECT_EQ(mfc::GetDlgCtrlID(Frame().m_pulsanteMessaggi), 256);
  EXPECT_EQ(Frame().m_pulsanteMessaggi->parentWidget(), &Line());
  // Calls the scrolling function directly and returns the text then shown. The cast to
  // CStatoStazione comes before the one to long, because a base part can lie at another address
  // than the whole object.
  const auto click = [&](bool upper) {
    ScorriMessaggi(reinterpret_cast<long>(static_cast<CStatoStazione*>(app_.get())), upper);
    return std::string(Line().Messaggio().Str());
  };
  // No message: nothing.
  Line().VisualizzaMessaggio("vuoto");
  EXPECT_EQ(click(true), "vuoto");
  Set(12);
  Set(13);
  Set(15);
  EXPECT_EQ(Active(), (std::vector<int>{15, 13, 12}));
  // The upper half moves towards older messages: 15 to 13, 13 to 12, then round to 15.
  EXPECT_EQ(click(true), "Pressione bassa");
  EXPECT_EQ(click(true), "Porta aperta");
  EXPECT_EQ(click(true), "Lubrificazione");
  EXPECT_EQ(click(false), "Porta aperta");  // from 15 the newer end wraps to the oldest
  EXPECT_EQ(click(false), "Pressione bassa");
  // The button's own halves.
  CPulsante& button = *Frame().m_pulsanteMessaggi;
  Frame().show();
  Frame().resize(1024, 768);
  Deliver();
  // One point just inside each edge, taken after the resize has been delivered so that the button
  // has its final height. The line stands at 13, so the upper click leads to 12 and the lower one
  // back to 13.
  const QPoint upper(button.width() / 2, 1), lower(button.width() / 2, button.height() - 2);
  tavix::testing::Click(&button, upper);
  EXPECT_EQ(Line().Messaggio(), "Porta aperta");
  tavix::testing::Click(&button, lower);
  EXPECT_EQ(Line().Messaggio(), "Pressione bassa");
}

TEST_F(MessagesTest, ANumberOutsideTheCatalogueChangesNothingButTheFileSystemKey) {
  StartWith(true, "FileSystem=C:\\VelomarchStation\\Sistema\\System.ini\r\n");
  Set(12);
  server_->ClearCalls();
  const std::string before = LogOf("2026-12-16");
  // 5 s is well past the latency of 12, so an unchanged log cannot be put down to a repeat inside
  // it.
  clock_.Advance(5000);
  Line().VisualizzaMessaggio("come prima");
  Set(99);
  EXPECT_EQ(Active(), std::vector<int>{12});
  EXPECT_EQ(Line().Messaggio(), "come prima");
  EXPECT_EQ(LogOf("2026-12-16"), before);
  EXPECT_TRUE(server_->CallsOf("SetSubSystemRegistry").empty());
  char value[128] = {};
  // The default is empty, so a key that was never written fails the comparison below.
  win32::GetPrivateProfileString("SystemName", "FileName", "", value, sizeof value,
                                 "C:\\VelomarchStation\\Sistema\\System.ini");
  EXPECT_STREQ(value, "C:\\VelomarchStation\\Log\\2026-12-16.txt");
}

TEST_F(MessagesTest, WithoutTheCatalogueSetsAreIgnoredAndClearsStillWork) {
  StartWith(false);
  ASSERT_TRUE(app_->m_arrayErrori.empty());
  EXPECT_EQ(Frame().m_pulsanteMessaggi, nullptr);
  Set(12);
  EXPECT_TRUE(Active().empty());
  EXPECT_NE(Line().Messaggio(), "Porta aperta");
  // With nothing active a clear still blanks the line, unlike the clear of 13 above, where 12 was
  // left to show.
  Clear(12);
  EXPECT_EQ(Line().Messaggio(), "");
  Sink().Evento(1, com::BSTR("CLR_ALL_MESSAGES"), 0);
  Deliver();
  // The one call comes from the clear all; neither the ignored set nor the clear of 12 mirrored a
  // count.
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry"),
            std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [0.0])"});
}

}  // namespace
