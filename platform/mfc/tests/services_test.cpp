// Texts, resource modules, timers, posted messages, message boxes and dialogs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/mfc/cstring.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/timers.h"

namespace {

TEST(CStringTest, HoldsWindows1252AndConvertsOnce) {
  mfc::CString text("Avvio|ciclo");
  EXPECT_EQ(text.Find('|'), 5);
  EXPECT_EQ(text.Left(5), "Avvio");
  EXPECT_EQ(text.Mid(6), "ciclo");
  // A start past the end gives an empty string instead of failing.
  EXPECT_EQ(text.Mid(40), "");
  EXPECT_EQ(text.Replace('|', ' '), 1);
  EXPECT_EQ(text, "Avvio ciclo");
  mfc::CString number;
  number.Format("X %.3lf", 12.5);
  EXPECT_EQ(number, "X 12.500");
  // The narrow side holds one byte per character, 0xB0 for the degree sign and 0xE8 for the
  // accented e, while the source literals on the Qt side are UTF-8 and take two bytes for each.
  EXPECT_EQ(mfc::ToQString("N\xB0"), QString::fromUtf8("N°"));
  EXPECT_EQ(mfc::FromQString(QString::fromUtf8("è")), "\xE8");
}

TEST(ResourceModuleTest, OwnResourcesAndALanguageThatTranslatesThem) {
  mfc::ResourceModule* own = mfc::ResourceModule::Own("MfcTest");
  ASSERT_NE(own, nullptr);
  // The name is matched without regard to case and yields the same object, so modules can be
  // compared by pointer.
  EXPECT_EQ(mfc::ResourceModule::Own("mfctest"), own);
  EXPECT_EQ(mfc::ResourceModule::Own("NoSuchModule"), nullptr);
  EXPECT_EQ(own->String(2), "Due \xE8");
  // An id the module does not have is nullopt here, whereas LoadString further down turns it into
  // an empty string.
  EXPECT_EQ(own->String(3), std::nullopt);

  // The second argument is the module to fall back on, for texts the language file does not
  // translate.
  auto english = mfc::ResourceModule::LoadLanguage(MFC_TEST_RCC, own);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->String(1), "One");
  EXPECT_EQ(english->String(2), "Due \xE8");  // untranslated: the module's own
  EXPECT_EQ(english->DialogText(7, 0), "Prova");
  EXPECT_EQ(english->DialogText(7, 1), "Fine");
  EXPECT_EQ(english->Bitmap(5).size(), QSize(2, 1));
  EXPECT_TRUE(own->Bitmap(5).isNull());

  {
    // The scope makes the module current for the free LoadString functions and puts back the
    // previous one, here none, at the closing brace.
    mfc::ResourceScope scope(english.get());
    EXPECT_EQ(mfc::LoadString(1), "One");
    // The second argument limits the length: the first two characters of the fallback text remain.
    EXPECT_EQ(mfc::LoadString(2, 2), "Du");
    EXPECT_EQ(mfc::LoadString(99), "");
  }
  EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);
  // A module that goes stops being current.
  mfc::AfxSetResourceHandle(english.get());
  english.reset();
  EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);
}

TEST(ResourceModuleTest, ALanguageFileThatDoesNotLoadSaysWhy) {
  std::string error;
  EXPECT_EQ(mfc::ResourceModule::LoadLanguage("/no/such/file.rcc", nullptr, &error), nullptr);
  EXPECT_NE(error.find("no such file"), std::string::npos);
  const std::string garbage = ::testing::TempDir() + "mfc_not_a_resource.rcc";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(garbage) << "not a resource file";
  EXPECT_EQ(mfc::ResourceModule::LoadLanguage(garbage, nullptr, &error), nullptr);
  std::remove(garbage.c_str());
  EXPECT_NE(error.find("not a resource file"), std::string::npos);
}

TEST(ModuleBaseNameTest, FileNameWithoutFolderOrExtension) {
  EXPECT_EQ(mfc::ModuleBaseName("C:\\Pages\\Setup.dll"), "Setup");
  // The dot in the folder name must not be taken for the start of the extension; only the part
  // after the last separator counts.
  EXPECT_EQ(mfc::ModuleBaseName("D:\\V1.2\\CNC.dll"), "CNC");
  EXPECT_EQ(mfc::ModuleBaseName("/x/TestPage"), "TestPage");
}

TEST(TimerHostTest, InTestModeRunsOnlyWhenFired) {
  ASSERT_TRUE(mfc::TimerTestMode());
  std::vector<int> fired;
  mfc::TimerHost host([&](int id) { fired.push_back(id); });
  // Id 0 is refused, so a return of 0 can only mean that no timer was started.
  EXPECT_EQ(host.SetTimer(0, 10), 0);
  EXPECT_EQ(host.SetTimer(1, 500), 1);
  EXPECT_EQ(host.Period(1), 500);
  // Test mode creates no QTimer, so turning the event loop cannot run the handler.
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(host.Fire(1));
  EXPECT_FALSE(host.Fire(2));
  EXPECT_TRUE(host.KillTimer(1));
  EXPECT_FALSE(host.KillTimer(1));
  EXPECT_FALSE(host.Fire(1));
  EXPECT_EQ(fired, std::vector<int>{1});
}

TEST(TimerHostTest, AHandlerMayKillItsOwnTimer) {
  // The handler needs the host, which is still being constructed when the lambda is made; the
  // pointer is filled in before the first Fire.
  mfc::TimerHost* self = nullptr;
  int runs = 0;
  mfc::TimerHost host([&](int id) {
    ++runs;
    self->KillTimer(id);
  });
  self = &host;
  host.SetTimer(3, 100);
  // Fire reports that the handler ran, even though the timer is gone afterwards. It looks the
  // entry up again after the handler and so does not touch the erased one.
  EXPECT_TRUE(host.Fire(3));
  EXPECT_FALSE(host.IsRunning(3));
  EXPECT_EQ(runs, 1);
}

TEST(PostMessageTest, ArrivesInPostingOrder) {
  std::vector<std::pair<uintptr_t, intptr_t>> got;
  mfc::MessageWindow window([&](uint32_t message, uintptr_t w, intptr_t l) {
    EXPECT_EQ(message, mfc::WM_USER + 2);
    got.emplace_back(w, l);
  });
  // Posting only queues, so nothing has arrived until sendPostedEvents below. The negated index
  // checks that the signed parameter keeps its sign.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(mfc::PostMessage(&window, mfc::WM_USER + 2, i, -i));
  EXPECT_FALSE(mfc::PostMessage(nullptr, 1, 0, 0));
  EXPECT_TRUE(got.empty());
  QCoreApplication::sendPostedEvents(&window);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], (std::pair<uintptr_t, intptr_t>(i, -i)));
}

TEST(MessageBoxTest, TheSeamAnswersAndRecords) {
  std::vector<std::string> asked;
  // The setter hands back the previous seam, which is put back at the end so that other tests are
  // not affected.
  auto old = mfc::SetMessageBoxSeam(
      [&](QWidget*, const mfc::CString& text, const mfc::CString& caption, unsigned type) {
        asked.push_back(text.Str() + "|" + caption.Str() + "|" + std::to_string(type));
        return mfc::IDNO;
      });
  EXPECT_EQ(mfc::AfxMessageBox("Sicuro?", mfc::MB_YESNO), mfc::IDNO);
  // The 4 is the value of MB_YESNO, and the caption is the default one, since the call gives none.
  EXPECT_EQ(asked, std::vector<std::string>{"Sicuro?|Velomarch|4"});
  mfc::SetMessageBoxSeam(old);
}

// The texts given here are defaults: a dialog text in the current resource module replaces them by
// dialog id 7 and control id. OnInitDialog counts its runs to show that each DoModal initialises
// the form anew.
class TestDialog : public mfc::Dialog {
 public:
  TestDialog() : mfc::Dialog(7, nullptr) {}
  int inits = 0;

 protected:
  void BuildForm() override {
    SetFormSize(100, 50, "Titolo");
    AddStatic(1000, "Testo", 5, 5, 40, 8);
    AddButton(mfc::IDOK, "OK", 5, 30, 40, 14, true);
    AddButton(mfc::IDCANCEL, "Annulla", 50, 30, 40, 14, false);
  }
  bool OnInitDialog() override {
    ++inits;
    return true;
  }
};

TEST(DialogTest, ModalHookAnswersAndTextsComeFromTheCurrentModule) {
  TestDialog dialog;
  int hooked = 0;
  // The hook runs in place of the wait for the user, while the dialog counts as running; the click
  // inside it decides what DoModal returns.
  auto old = mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    ++hooked;
    EXPECT_TRUE(d.Running());
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  mfc::ResourceScope scope(mfc::ResourceModule::Own("MfcTest"));
  EXPECT_EQ(dialog.DoModal(), mfc::IDOK);
  EXPECT_EQ(dialog.windowTitle(), "Prova");
  EXPECT_EQ(dialog.Item<QPushButton>(mfc::IDOK)->text(), "Va bene");
  // This button keeps the text it was built with, while the title and the OK button show the
  // module's.
  EXPECT_EQ(dialog.Item<QPushButton>(mfc::IDCANCEL)->text(), "Annulla");
  // Sizes are in dialog units: 100 * 6/4 = 150 and 50 * 13/8 = 81.25, so 81. The label below goes
  // from (5, 5, 40, 8) to (8, 8, 60, 13).
  EXPECT_EQ(dialog.size(), QSize(150, 81));
  EXPECT_EQ(dialog.Item<QLabel>(1000)->geometry(), QRect(8, 8, 60, 13));

  // The form is used a second time. With no button pressed the result is IDCANCEL, not the IDOK
  // left from the first run.
  mfc::Dialog::SetModalHook([](mfc::Dialog&) {});  // leaves without a button
  EXPECT_EQ(dialog.DoModal(), mfc::IDCANCEL);
  EXPECT_EQ(dialog.inits, 2);
  EXPECT_EQ(hooked, 1);
  mfc::Dialog::SetModalHook(old);
}

}  // namespace
