// The parts of a program's mail read that need no server: attachment names, files never
// overwritten, the Date field, and the senders list.
#include "server/remote/mail_receive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/testing/event_test_support.h"

namespace {

TEST(MailReceiveTest, AttachmentNamesKeepTheirLastComponentOrAreRefused) {
  struct Case {
    std::string name, safe;
  };
  // Slash, backslash and the drive colon each end a component. An empty expectation means refusal:
  // dot names, nothing after the last separator, control characters (the bell, 0x7f), or 256
  // characters where 255 still pass.
  for (const Case& c :
       {Case{"r.pdf", "r.pdf"}, Case{"../../x.pdf", "x.pdf"}, Case{"a\\b.pdf", "b.pdf"},
        Case{"C:evil.exe", "evil.exe"}, Case{"..", ""}, Case{".", ""}, Case{"dir/", ""},
        Case{"", ""}, Case{"bell\a.txt", ""}, Case{"del\x7f", ""},
        Case{std::string(255, 'n'), std::string(255, 'n')}, Case{std::string(256, 'n'), ""}}) {
    // Cut to 40 characters because two of the names are 255 and 256 long.
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(SafeAttachmentName(c.name), c.safe);
  }
}

TEST(MailReceiveTest, AStoredAttachmentTakesTheNextFreeNameAndLeavesNoTemporaryFile) {
  win32::testing::TempFolder folder;
  // The order matters: the first file keeps the plain name, and the later ones count up from (1),
  // before the extension or, for README, at the end.
  ASSERT_TRUE(StoreAttachment(folder.Path(), "r.pdf", "one"));
  ASSERT_TRUE(StoreAttachment(folder.Path(), "r.pdf", "two"));
  ASSERT_TRUE(StoreAttachment(folder.Path(), "r.pdf", "three"));
  ASSERT_TRUE(StoreAttachment(folder.Path(), "README", "four"));
  ASSERT_TRUE(StoreAttachment(folder.Path(), "README", "five"));
  EXPECT_EQ(server_testing::ReadWholeFile(folder.File("r.pdf")), "one");
  EXPECT_EQ(server_testing::ReadWholeFile(folder.File("r (1).pdf")), "two");
  EXPECT_EQ(server_testing::ReadWholeFile(folder.File("r (2).pdf")), "three");
  EXPECT_EQ(server_testing::ReadWholeFile(folder.File("README (1)")), "five");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    (void)entry;
    ++files;
  }
  // Five stores, five files: an overwritten file would make fewer, a leftover temporary one more.
  EXPECT_EQ(files, 5) << "no temporary file left";
  EXPECT_FALSE(StoreAttachment(folder.File("missing"), "r.pdf", "x")) << "no such folder";
}

TEST(MailReceiveTest, TheDateWithOrWithoutItsDayName) {
  struct Case {
    const char* text;
    bool read;
    double year, month, day, hour, minute, second;
  };
  // The zone is not applied: 05:25:04 +0100 stays hour 5. An unknown month name does not refuse
  // the date but gives month 0.
  for (const Case& c :
       {Case{"Mon, 14 Dec 2026 05:25:04 +0100", true, 2026, 12, 14, 5, 25, 4},
        Case{"14 Dec 2026 05:25:04 +0100", true, 2026, 12, 14, 5, 25, 4},
        Case{"Tue, 1 Jan 2030 23:59:59 GMT", true, 2030, 1, 1, 23, 59, 59},
        Case{"3 Foo 2026 01:02:03 +0000", true, 2026, 0, 3, 1, 2, 3},
        Case{"yesterday", false, 0, 0, 0, 0, 0, 0}, Case{"", false, 0, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(c.text);
    double v[6] = {};
    ASSERT_EQ(ParseMailDate(c.text, v), c.read);
    // After a refusal v is not examined; the zeros in those cases are just fillers.
    if (!c.read) continue;
    EXPECT_EQ(v[0], c.year);
    EXPECT_EQ(v[1], c.month);
    EXPECT_EQ(v[2], c.day);
    EXPECT_EQ(v[3], c.hour);
    EXPECT_EQ(v[4], c.minute);
    EXPECT_EQ(v[5], c.second);
  }
}

TEST(MailReceiveTest, OnlyListedSendersAndDomains) {
  struct Case {
    const char* from;
    const char* senders;
    bool allowed;
  };
  // An empty list admits nobody. Entries are split at semicolons, with blanks around them ignored
  // and letter case too. "@example.com" admits that exact domain, neither a subdomain nor a longer
  // name that begins with it, and a sender without an @ does not match.
  for (const Case& c :
       {Case{"qc@example.com", "", false}, Case{"qc@example.com", "qc@example.com", true},
        Case{"QC@Example.com", "qc@example.com", true},
        Case{"qc@example.com", " other@x.org ; @example.com ", true},
        Case{"qc@sub.example.com", "@example.com", false},
        Case{"qc@example.com.evil", "@example.com", false},
        Case{"example.com", "@example.com", false}, Case{"", "@example.com", false}}) {
    SCOPED_TRACE(std::string(c.from) + " / " + c.senders);
    EXPECT_EQ(MailSenderAllowed(c.from, c.senders), c.allowed);
  }
  // The address is taken from the angle brackets when present, else from the trimmed text; null
  // gives an empty string.
  EXPECT_EQ(MailAddressOf("Linea 3 <qc@example.com>"), "qc@example.com");
  EXPECT_EQ(MailAddressOf("  qc@example.com "), "qc@example.com");
  EXPECT_EQ(MailAddressOf(nullptr), "");
}

}  // namespace
