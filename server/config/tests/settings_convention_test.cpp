/*
 * Fixes the rules for turning setting text into numbers, trimming it, reading it from an INI file
 * and completing that file with defaults. The conversion and trimming tests work on literals
 * alone. The fixture tests read through a Windows path and then compare the exact bytes of the
 * file behind it, so CRLF line ends, key order and comments are part of what is checked.
 * Throughout, -999 is the value that ReadSetting and its integer forms treat as a missing key,
 * while the raw calls treat it as ordinary text.
 */
#include "server/config/settings_convention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

using namespace server_testing;

namespace {

// Must name the same file as File() in the fixture: the tests read through this path and inspect
// the bytes through the other.
constexpr const char* kFile = "C:\\SISTEMA\\prova.ini";

TEST(SettingConversionTest, IntegersStopAtTheFirstForeignCharacterAndSaturate) {
  struct Case {
    const char* text;
    int32_t int32;
    int16_t int16;
  };
  // Each width saturates on its own: 40000 fits 32 bits but stops at 32767 in 16, and twenty nines
  // stop at the maximum of both. Text with no leading number, a lone minus included, gives 0.
  const Case cases[] = {
      {"32", 32, 32},
      {"  -5", -5, -5},
      {"+7x", 7, 7},
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"1.9", 1, 1},
      {"40000", 40000, 32767},
      {"-40000", -40000, -32768},
      {"99999999999999999999", 2147483647, 32767},
      {"-2147483648", std::numeric_limits<int32_t>::min(), -32768},
      {"-99999999999999999999", std::numeric_limits<int32_t>::min(), -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingToInt32(c.text), c.int32) << c.text;
    EXPECT_EQ(SettingToInt16(c.text), c.int16) << c.text;
  }
}

TEST(SettingConversionTest, RealsReadInTheCLocale) {
  struct Case {
    const char* text;
    double value;
  };
  // The comma is a foreign character here, so "1,5" ends at 1, whatever decimal sign the machine's
  // locale uses. 1e-400 is too small for a double and reads as 0.
  const Case cases[] = {
      {"0.050", 0.05}, {" -1.5e3", -1500.0}, {"1,5", 1.0},
      {".5", 0.5},     {"+2", 2.0},          {"x1", 0.0},
      {"", 0.0},       {"1e-400", 0.0},      {"5000.000", 5000.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SettingToDouble(c.text), c.value) << c.text;
  // Reals overflow to infinity instead of stopping at the largest value as the integers do. isinf
  // accepts both signs, so the negative case needs its own comparison.
  EXPECT_TRUE(std::isinf(SettingToDouble("1e400")));
  EXPECT_TRUE(std::isinf(SettingToDouble("-1e400")) && SettingToDouble("-1e400") < 0);
}

TEST(BlankTrimmerTest, LeadingBlanksAndTrailingBlanksAndTabs) {
  char a[] = "   Cor.txt \t ";
  TrimLeadingBlanks(a);
  EXPECT_STREQ(a, "Cor.txt \t ");
  EXPECT_STREQ(TrimTrailingBlanks(a), "Cor.txt");
  char blanks[] = "  \t ";
  // Text made only of blanks must shrink to nothing without the backward scan passing the start of
  // the buffer.
  EXPECT_STREQ(TrimTrailingBlanks(blanks), "");
  std::string s = "  x  ";
  // The string overloads differ: this one edits its argument in place, while the trailing one
  // hands back the result.
  TrimLeadingBlanks(s);
  EXPECT_EQ(TrimTrailingBlanks(s), "x");
}

class SettingConventionTest : public ::testing::Test {
 protected:
  std::string File() const { return machine_.SystemFile("prova.ini"); }
  // GoogleTest builds a new fixture object for each test, so each test has its own folder object.
  ScopedMachineFolder machine_;
};

TEST_F(SettingConventionTest, MissingKeyTakesTheDefaultAndWritesItBackAtOnce) {
  // No file exists yet, so one read has to create the file, the section and the key.
  EXPECT_EQ(ReadSetting(kFile, "Sez", "Chiave", "12"), "12");
  EXPECT_EQ(ReadWholeFile(File()), "[Sez]\r\nChiave=12\r\n");
  // Now stored: the stored value wins over another default.
  EXPECT_EQ(ReadSetting(kFile, "Sez", "Chiave", "99"), "12");
  // Integer readers take the default as text; the new key joins the end of the section that is
  // already there.
  EXPECT_EQ(ReadSettingInt32(kFile, "Sez", "Altra", "-3"), -3);
  EXPECT_EQ(ReadWholeFile(File()), "[Sez]\r\nChiave=12\r\nAltra=-3\r\n");
}

// A file cut short is completed with defaults; what it held before is kept in its .bak, once
// per run (the second default leaves the first backup alone).
TEST_F(SettingConventionTest, TheContentBeforeTheFirstDefaultIsKeptInTheBackup) {
  const std::string cut = "[Sezione]\r\nA=1\r\n[Alt";
  const std::string path = machine_.WriteSystemFile("cut.ini", cut);
  EXPECT_EQ(ReadSetting("C:\\SISTEMA\\cut.ini", "Sezione", "A", "9"), "1");
  EXPECT_FALSE(std::filesystem::exists(path + ".bak")) << "nothing written, nothing kept";
  EXPECT_EQ(ReadSetting("C:\\SISTEMA\\cut.ini", "Sezione", "B", "2"), "2");
  EXPECT_EQ(ReadWholeFile(path + ".bak"), cut);
  EXPECT_EQ(ReadSetting("C:\\SISTEMA\\cut.ini", "Sezione", "C", "3"), "3");
  // Still without B: the backup holds the content before the first write, not before the latest
  // one.
  EXPECT_EQ(ReadWholeFile(path + ".bak"), cut);
  EXPECT_NE(ReadWholeFile(path).find("C=3"), std::string::npos);
}

TEST_F(SettingConventionTest, StoredMinus999CountsAsMissingAndIsOverwritten) {
  machine_.WriteSystemFile("prova.ini", "; c\r\n[Sez]\r\nChiave = -999\r\n");
  // Section and key match without regard to case. The rewrite keeps the spelling and the comment
  // line of the file but drops the blanks around the equals sign.
  EXPECT_EQ(ReadSettingInt16(kFile, "sez", "CHIAVE", "4"), 4);
  EXPECT_EQ(ReadWholeFile(File()), "; c\r\n[Sez]\r\nChiave=4\r\n");
}

TEST_F(SettingConventionTest, EmptyDefaultIsWrittenAsAnEmptyValue) {
  EXPECT_EQ(ReadSetting(kFile, "Sez", "Programma", ""), "");
  EXPECT_EQ(ReadWholeFile(File()), "[Sez]\r\nProgramma=\r\n");
  // The raw read returns the empty text and not its -999 default, which proves that the key is
  // present with an empty value.
  EXPECT_EQ(ReadSettingRaw(kFile, "Sez", "Programma", "-999"), "");
}

TEST_F(SettingConventionTest, ValueIsCutToTheBuffer) {
  const std::string longValue(200, 'a');
  machine_.WriteSystemFile("prova.ini", "[Sez]\r\nK=" + longValue + "\r\n");
  // The last buffer position is kept for the terminator: 127 characters remain without a size
  // argument, and 63 with a size of 64.
  EXPECT_EQ(ReadSetting(kFile, "Sez", "K", "0"), std::string(127, 'a'));
  EXPECT_EQ(ReadSetting(kFile, "Sez", "K", "0", 64), std::string(63, 'a'));
  // A default longer than the buffer is written whole but used cut, as a read would be.
  EXPECT_EQ(ReadSetting(kFile, "Sez", "L", "123456", 4), "123");
  EXPECT_EQ(ReadSettingRaw(kFile, "Sez", "L", "-999"), "123456");
}

TEST_F(SettingConventionTest, RawReadAndWriteLeaveMissingKeysAlone) {
  EXPECT_EQ(ReadSettingRaw(kFile, "Sez", "Nessuna", "-998"), "-998");
  EXPECT_FALSE(::server_testing::FileExists(File()));
  EXPECT_TRUE(WriteSetting(kFile, "Sez", "Nessuna", "-999"));
  // Asking with -998 tells the cases apart: -999 can only come from the file, so the raw read does
  // not count it as missing.
  EXPECT_EQ(ReadSettingRaw(kFile, "Sez", "Nessuna", "-998"), "-999");
}

// Runs check in a child process that cannot write the file: as root, the child drops to an
// unprivileged user first, since root writes read-only files. Returns the child's result.
bool InReadOnlyChild(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 2 reaches the caller as false, like a failed check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SettingConventionTest, ReadOnlyFileKeepsMissingKeysMissingAndUsesTheValuesRead) {
  const std::string before = "[Sez]\r\nA=5\r\n";
  machine_.WriteSystemFile("prova.ini", before);
  // Readable and searchable by anyone, writable by none.
  for (std::string dir = machine_.SystemFolder(); dir.size() > machine_.Folder().Path().size();
       dir = std::filesystem::path(dir).parent_path().string()) {
    // Without write permission on the folders, a new file cannot be created beside the old one or
    // renamed over it either.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  // The unprivileged child needs search permission on the top folder to reach the file at all.
  ASSERT_EQ(::chmod(machine_.Folder().Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(File().c_str(), 0444), 0);
  EXPECT_TRUE(InReadOnlyChild([] {
    return ReadSettingInt32(kFile, "Sez", "A", "1") == 5 &&
           ReadSettingInt32(kFile, "Sez", "B", "7") == 7 &&
           ReadSettingRaw(kFile, "Sez", "B", "-999") == "-999";
  }));
  EXPECT_EQ(ReadWholeFile(File()), before);
  ::chmod(machine_.SystemFolder().c_str(), 0755);
  ::chmod(machine_.Folder().File("c").c_str(), 0755);
}

}  // namespace
