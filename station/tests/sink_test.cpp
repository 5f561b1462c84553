// The event sink on the FakeServer: keyword commands posted to the frame, what reaches the
// pages, the message ranges, the answers to GetMessage and to input requests.
#include <QMessageBox>

#include "hmibase/tests/page_support.h"
#include "station/dialoghi_stazione.h"
#include "station/eventi_server.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::StationTest;

// Records the frame's WM_USER+2 and WM_USER+3 messages instead of handling them.
class MessageSpy : public QObject {
 public:
  // Returning true swallows the message, so the frame never acts on it and the tests can post
  // commands without their effects. Other events return false and go on as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != mfc::MessageEvent::Kind()) return false;
    auto* m = static_cast<mfc::MessageEvent*>(event);
    seen.push_back({m->Message() - mfc::WM_USER, static_cast<long>(m->WParam()),
                    static_cast<long>(m->LParam())});
    return true;
  }
  struct Seen {
    uint32_t user;  // WM_USER + user
    long wParam, lParam;
    // Lets EXPECT_EQ compare whole vectors of messages.
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

// A page that keeps what EventoArray hands it.
class ArrayPage : public CPagina {
 public:
  explicit ArrayPage(CDatiGlobali* dati) : CPagina(dati, "ArrayPage") {}
  std::vector<std::string> texts;

 protected:
  // Reads the bytes as a C string, which works only if the sink adds a closing zero. Code 9 with
  // A, B, C is kept as "9:ABC".
  void EventoArray(short codice, unsigned char* dati) override {
    texts.push_back(std::to_string(codice) + ":" + reinterpret_cast<const char*>(dati));
  }
};

class SinkTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    InstallTwoEnvironments("\"GestioneErrori\"=dword:00000001\r\n");
    folder_.Write("c/VelomarchStation/Utente/ErrorsMsg.txt",
                  "4,Asse,FF,0,0,0\r\n5,Cinque,FF,0,1,0\r\n6,Sei,0,0,0,0\r\n7,Sette,0,0,0,0\r\n"
                  "8,Citt\xE0,0,0,0,0\r\n");
    ASSERT_TRUE(Start());
    // The filter is installed after Start, so messages handled during the start are not recorded.
    Frame().installEventFilter(&spy_);
  }
  // Deliver comes first because the commands are posted, not sent. The exchange empties the
  // record, so each call returns only what has arrived since the last one.
  std::vector<MessageSpy::Seen> Posted() {
    Deliver();
    return std::exchange(spy_.seen, {});
  }
  // The events each TestPage saw, both pages' lines joined.
  std::vector<std::string> Seen() {
    // Lines are grouped by page, not by time: all of the first page's events stand before the
    // second's.
    std::vector<std::string> all;
    for (CPagina* page : Pages()) {
      for (const std::string& line : PageEvents(page)) all.push_back(line);
    }
    return all;
  }
  // Fills the list and the count directly, without the sink, so there are no server calls or
  // messages. The first number becomes the head. Each number must be in the catalogue, or the
  // count would rise without an entry.
  void Activate(std::initializer_list<int> numbers) {
    CDatiGlobali& dati = *app_->m_pDatiGlobali;
    for (int n : numbers) {
      for (const auto& voce : app_->m_arrayErrori) {
        if (voce->m_nNumero == n) dati.m_listMessaggi.push_back(voce.get());
      }
      ++dati.m_nNumeroAllarmi;
    }
  }
  std::vector<int> Active() const {
    std::vector<int> numbers;
    for (CVoceErrore* voce : app_->m_pDatiGlobali->m_listMessaggi)
      numbers.push_back(voce->m_nNumero);
    return numbers;
  }

  MessageSpy spy_;
};

TEST_F(SinkTest, KeywordCommandsArePostedToTheFrame) {
  struct Case {
    const char* text;
    double value;
    MessageSpy::Seen posted;
  };
  // Each case expects the offset from WM_USER, then wParam and lParam. Feed steps are cut towards
  // zero, so -3.7 gives -3. The two ABS commands and CLOSE_KYB carry thousandths: 12.3456 becomes
  // 12345.6 and is cut to 12345, and 1.5 becomes 1500.
  const Case cases[] = {
      {"KYB_MESSAGE_FEED", -3.7, {2, 2, -3}},
      {"KYB_MESSAGE_FEED", 3.7, {2, 2, 3}},
      {"KYB_MESSAGE_ABS_FEED", 12.3456, {2, 9, 12345}},
      {"KYB_MESSAGE_ABS_SPEED", 50.0, {2, 7, 50000}},
      {"KYB_MESSAGE_TASTO", 114, {2, 5, 114}},
      {"KYB_MESSAGE_EXECUTE_APP", 3, {2, 15, 3}},
      {"CLOSE_KYB", 1.5, {2, 16, 1500}},
      {"SET_MESSAGE", 17, {3, 1, 17}},
      {"CLR_ALL_MESSAGES", 0, {3, 3, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sink().Evento(1, com::BSTR(c.text), c.value), com::S_OK);
    EXPECT_EQ(Posted(), std::vector<MessageSpy::Seen>{c.posted}) << c.text << " " << c.value;
  }
  // Unlisted and wrongly cased texts post nothing; a wild value is bounded.
  Sink().Evento(1, com::BSTR("kyb_message_feed"), 1);
  Sink().Evento(1, com::BSTR("NOTHING"), 1);
  EXPECT_TRUE(Posted().empty());
  // This value does not fit an integer, and converting it unchecked would be undefined; it is held
  // at the largest 32-bit number.
  Sink().Evento(1, com::BSTR("KYB_MESSAGE_ABS_FEED"), 1e300);
  EXPECT_EQ(Posted(), (std::vector<MessageSpy::Seen>{{2, 9, 2147483647}}));
}

TEST_F(SinkTest, EventsReachEveryPlugInPageButCodesSixAndSeven) {
  Sink().Evento(1, com::BSTR("SET_MESSAGE"), 17);
  Sink().Evento(3, com::BSTR("tre"), 3);
  Sink().Evento(7, com::BSTR("riga"), 0);
  Sink().Evento(6, com::BSTR("Quota"), 12.5);
  // Negative codes are forwarded like the others.
  Sink().Evento(-4, com::BSTR("meno"), 0);
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "Evento(1, SET_MESSAGE, 17.000000)", "Evento(3, tre, 3.000000)",
                        "Evento(-4, meno, 0.000000)", "Evento(1, SET_MESSAGE, 17.000000)",
                        "Evento(3, tre, 3.000000)", "Evento(-4, meno, 0.000000)"}));
  // Code 7 goes to the message line, code 6 opens the input window; a second request while it
  // is open is answered at once with its default.
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->Messaggio(), "riga");
  ASSERT_NE(app_->m_pDlgInputTastiera, nullptr);
  // The first request stays unanswered while its window waits for the operator.
  EXPECT_TRUE(server_->CallsOf("WriteServiceElementAndContinue").empty());
  Sink().Evento(6, com::BSTR("Quota"), 12.5);
  EXPECT_EQ(server_->CallsOf("WriteServiceElementAndContinue"),
            std::vector<std::string>{
                "WriteServiceElementAndContinue(1, \"Quota\", -9696, -9696, 1, 12.5, rest 0.0)"});
}

TEST_F(SinkTest, EventoZerosBoxDoesNotHoldTheEvent) {
  // The call returns with the box still open; a box that waited for its answer would stop the test
  // here.
  Sink().Evento(0, com::BSTR("Attenzione"), 0);
  // Forwarded while the box is still open.
  EXPECT_EQ(Seen().size(), 2u);
  QMessageBox* box = Frame().findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->text(), "Attenzione");
  box->accept();
}

TEST_F(SinkTest, ChangePagePostsTheEnvironmentThenThePage) {
  Sink().EventoDoppio(1, com::BSTR("CHANGE_PAGE"), 2, 3);
  // Numbers counted from 1 become indexes from 0: environment 2 is posted as 1 and page 3 as 2.
  // The environment goes first because the page index counts within it.
  EXPECT_EQ(Posted(), (std::vector<MessageSpy::Seen>{{2, 12, 1}, {2, 11, 2}}));
  Sink().EventoDoppio(2, com::BSTR("CHANGE_PAGE"), 2, 3);
  EXPECT_TRUE(Posted().empty());
  // Code 2 posts nothing but is still forwarded, so two events on two pages make 4.
  EXPECT_EQ(Seen().size(), 4u);  // both forwarded to both pages
}

TEST_F(SinkTest, ClearingARangeRemovesEachActiveMessageAndShowsTheHead) {
  Activate({6, 4, 5, 7});
  server_->ClearCalls();
  // A range whose start is above its end removes nothing.
  Sink().EventoDoppio(1, com::BSTR("CLR_MESSAGE"), 7, 5);
  EXPECT_EQ(Active(), (std::vector<int>{6, 4, 5, 7}));
  // The range 5 to 7 includes both ends and ignores list order: 6, 5 and 7 go, and 4 stays as the
  // new head.
  Sink().EventoDoppio(1, com::BSTR("CLR_MESSAGE"), 5, 7);
  EXPECT_EQ(Active(), std::vector<int>{4});
  EXPECT_EQ(app_->m_pDatiGlobali->m_nNumeroAllarmi, 1);
  // The count mirrored after each removal (GlobaleNumeroAllarmi is 5).
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry").size(), 3u);
  EXPECT_EQ(server_->Global(5), 1.0);
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->Messaggio(), "Asse");
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->ColoreTesto(), 0xFFu);
  Sink().EventoDoppio(1, com::BSTR("CLR_MESSAGE"), 4, 4);
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->Messaggio(), "");
  // Ranges are cleared inside the call. Had they been posted, the spy would have swallowed them
  // and the list would be unchanged.
  EXPECT_TRUE(Posted().empty());
}

TEST_F(SinkTest, GetMessageIsAnsweredFromTheCatalogue) {
  struct Case {
    double number;
    const char* answer;
  };
  // An answer is the text's length followed by its character codes: "Asse" gives 4, 65, 115, 115,
  // 101. Characters count as signed, so the byte E0, 224, arrives as 224 - 256 = -32. An unknown
  // number gets a length of 0.
  const Case cases[] = {
      {4, "[4.0, 65.0, 115.0, 115.0, 101.0]"},
      {8, "[5.0, 67.0, 105.0, 116.0, 116.0, -32.0]"},
      {99, "[0.0]"},
  };
  for (const Case& c : cases) {
    server_->ClearCalls();
    com::tagELEMENTS request{};
    request.dElements[0] = c.number;
    Sink().OnRequestServiceEventElement(com::BSTR("System"), com::BSTR("GetMessage"), 11, 22, 1,
                                        &request);
    const auto calls = server_->CallsOf("WriteServiceParameterAndContinue");
    ASSERT_EQ(calls.size(), 1u) << c.number;
    // rfind from position 0 tests the start of the text: the answer must repeat the service name
    // and the numbers 11 and 22 of the request.
    EXPECT_EQ(calls[0].rfind("WriteServiceParameterAndContinue(1, \"System\", 11, 22, ", 0), 0u);
    EXPECT_NE(calls[0].find(c.answer), std::string::npos) << calls[0];
  }
  // Answered, not forwarded; any other request is forwarded.
  EXPECT_TRUE(Seen().empty());
  // A request without elements may pass a null pointer; it is forwarded once to each of the two
  // pages.
  Sink().OnRequestServiceEventElement(com::BSTR("System"), com::BSTR("Other"), 1, 2, 0, nullptr);
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(SinkTest, AnArrayReachesThePagesWholeAndTerminated) {
  ArrayPage page(app_->m_pDatiGlobali.get());
  auto voce = std::make_unique<CVocePagina>();
  voce->m_pPagina = &page;
  app_->m_arrayAmbienti[1]->m_arrayPagine.push_back(std::move(voce));
  auto array = com::SafeArray::FromBytes({'A', 'B', 'C'});
  Sink().EventoArray(9, array.get());
  // This array starts at index 1, and both bytes must still arrive.
  auto shifted = com::SafeArray::FromBytes({'x', 'y'}, 1);
  Sink().EventoArray(2, shifted.get());
  EXPECT_EQ(page.texts, (std::vector<std::string>{"9:ABC", "2:xy"}));
  // The entry is removed before page goes out of scope, or the station would keep a pointer to a
  // destroyed page.
  app_->m_arrayAmbienti[1]->m_arrayPagine.pop_back();
}

TEST_F(SinkTest, NothingHappensOnceTheStationExits) {
  app_->m_bUscita = true;
  Sink().Evento(1, com::BSTR("KYB_MESSAGE_FEED"), -5);
  Sink().Evento(3, com::BSTR("tre"), 3);
  Sink().Evento(7, com::BSTR("riga"), 0);
  EXPECT_TRUE(Posted().empty());
  EXPECT_TRUE(Seen().empty());
  // The line still shows its earlier text, so code 7 was dropped as well.
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->Messaggio(), "!!! Assi non azzerati !!!");
  // Put back so that the fixture is not torn down with the exit flag set.
  app_->m_bUscita = false;
}

TEST(SinkIdentity, AnswersItsTwoInterfacesOnly) {
  auto sink = std::make_shared<CEventiServer>(nullptr);
  std::shared_ptr<com::IUnknown> object;
  EXPECT_EQ(sink->QueryInterface(com::IID__IVelomarchEventi, &object), com::S_OK);
  EXPECT_NE(object, nullptr);
  // The refusal must also reset the pointer, which still holds the sink from the query before.
  EXPECT_EQ(sink->QueryInterface(com::IID_IDispatch, &object), com::E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

// Kept apart from SinkTest, whose SetUp has already started the station; here the hook must be in
// place before Start.
class EarlySinkTest : public StationTest {};

TEST_F(EarlySinkTest, AnEventBeforeTheFrameIsHandledAfterTheStartUp) {
  InstallTwoEnvironments();
  bool fired = false;
  server_->duringSetRegistry = [&] {
    // The hook can run more than once during the start. The flag is set before the event is fired,
    // so a nested call cannot fire it again.
    if (fired) return;
    fired = true;
    server_->FireEvento(1, "KYB_MESSAGE_FEED", -10);
  };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(fired);
  // The event came before the frame existed and was not lost: the slider shows the feed lowered by
  // 10.
  EXPECT_EQ(Frame().m_sliderFeed->value(), 90);
}

}  // namespace
