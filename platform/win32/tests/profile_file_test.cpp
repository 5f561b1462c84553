/*
 * Checks settings files at two levels: the Windows-style functions, which take a drive path and
 * reach the host file through the registry of the test, and ProfileFile, which takes the host path
 * itself. Read tests compare values from a fixture file, while edit tests compare the whole file,
 * so a byte changed elsewhere is noticed. The cache tests set file times by hand, because a file
 * written a moment ago is checked by content and an older one by its identity, and they count
 * parses to tell whether cached data was used.
 */
#include "platform/win32/profile_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::ScopedRegistry;
using testing::TempFolder;

const std::string kDataDir = WIN32_TEST_DATA;
// The spelling differs in case from the c/Sistema/sistema.txt that the fixture writes, so calls
// using it also depend on the drive mapping and the lookup without case.
constexpr const char* kSistema = "C:\\SISTEMA\\SISTEMA.TXT";

std::string Fixture(const std::string& name) { return TempFolder::Read(kDataDir + "/" + name); }

// Sets a file's mtime to seconds ago, so that its cache entry is not racily fresh.
void AgeFile(const std::string& path, int secondsAgo, long nsec = 0) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {{now.tv_sec - secondsAgo, nsec}, {now.tv_sec - secondsAgo, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ProfileFileTest : public ::testing::Test {
 protected:
  ProfileFileTest() : registry_(folder_) {
    sistema_ = folder_.Write("c/Sistema/sistema.txt", Fixture("sistema_crlf.txt"));
  }

  // Every call also checks that the returned count is the length of the text without its closing
  // zero. The buffer starts full of X, so a zero written too late or not at all gives a different
  // length.
  std::string Get(const char* section, const char* key, const char* def = "?",
                  uint32_t size = 256) {
    std::string buf(size, 'X');
    const uint32_t n = GetPrivateProfileString(section, key, def, buf.data(), size, kSistema);
    EXPECT_EQ(n, std::strlen(buf.c_str()));
    return buf.substr(0, n);
  }

  // The registry is built from the folder, so the folder has to be declared first.
  TempFolder folder_;
  ScopedRegistry registry_;
  std::string sistema_;
};

TEST_F(ProfileFileTest, ReadsAsTheProfileFunctionsDo) {
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // "?" is the default passed by Get, so it stands for "not found".
  const Case cases[] = {
      {"ParametriGenerali", "NumeroAssi", "3"},
      {"PARAMETRIGENERALI", "numeroassi", "3"},     // case-insensitive; the first of two wins
      {"  ParametriGenerali ", " Lingua ", "ITA"},  // names and value trimmed, quotes removed
      {"ParametriGenerali", "TempoCiclo", "2"},
      {"ParametriGenerali", "Percorso", "C:\\VELOMARCH"},  // single quotes too
      {"X", "Kind_Axis", "ARM"},
      {"X", "i", "PHYSICAL_AXIS_NAME(1,\"X\")"},
      {"x", "VEL_MAX", "20000"},  // the later [x] section is never read
      {"Y", "e", "}"},
      {"Y", "/* tuned by hand */", "?"},  // neither section nor key line: never matched
      {"ParametriGenerali", "; axes", "?"},
      {"Comunicazione", "Porta", "COM1"},
      {"Comunicazione", "Vel_max", "?"},
      {"Nessuna", "Porta", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << " / " << c.key;
  }
  // The block before the first section is kept but belongs to no section.
  EXPECT_EQ(ProfileFile(sistema_).SectionNames(),
            (std::vector<std::string>{"ParametriGenerali", "X", "Y", "Comunicazione"}));
}

TEST_F(ProfileFileTest, CutsToTheBufferAndTrimsTheDefault) {
  // Size 4 leaves room for three characters and the closing zero, so "20000" becomes "200". Size 1
  // holds just the zero.
  EXPECT_EQ(Get("X", "Vel_max", "", 4), "200");
  EXPECT_EQ(Get("X", "Vel_max", "", 1), "");
  // A default is treated like a value: its trailing blanks go, and it is cut to the buffer.
  EXPECT_EQ(Get("X", "Missing", "def  \t", 64), "def");
  EXPECT_EQ(Get("X", "Missing", "abcdef", 4), "abc");
  EXPECT_EQ(Get("X", "Missing", nullptr, 64), "");
  char untouched = 'X';
  // With size 0 not even the closing zero may be written, so the character keeps its X.
  EXPECT_EQ(GetPrivateProfileString("X", "Vel_max", "", &untouched, 0, kSistema), 0u);
  EXPECT_EQ(untouched, 'X');
}

TEST_F(ProfileFileTest, ListsSectionAndKeyNames) {
  char buf[64];
  uint32_t n = GetPrivateProfileString("Y", nullptr, "", buf, sizeof buf, kSistema);
  // Each name ends in a zero and one more zero closes the list. The returned count leaves out that
  // last one: the five names with their zeros take 24 bytes, and n + 1 takes in the 25th.
  EXPECT_EQ(std::string(buf, n + 1), std::string("i\0b\0Kind_Axis\0Vel_max\0e\0\0", 25));

  n = GetPrivateProfileString(nullptr, nullptr, "", buf, 12, kSistema);  // cut to fit
  // A list that does not fit is cut to the size less two, here 12 - 2 = 10, so that both closing
  // zeros still fit.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, 12), std::string("ParametriG\0\0", 12));

  n = GetPrivateProfileString("Nessuna", nullptr, "", buf, sizeof buf, kSistema);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');
  // An empty list also gets both zeros, so a caller that walks name by name stops at once.
  EXPECT_EQ(buf[1], '\0');
}

TEST_F(ProfileFileTest, ReadsIntegers) {
  ProfileFile file(sistema_);
  // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0.
  // 4294967297 is 2^32 + 1 and keeps only the 1.
  const std::pair<const char*, uint32_t> cases[] = {
      {"12abc", 12},     {"-5", static_cast<uint32_t>(-5)}, {"0x1F", 31}, {"+7", 7}, {"abc", 0},
      {"4294967297", 1},  // wraps as the 32-bit conversion does
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(file.WriteString("Numeri", "N", text));
    EXPECT_EQ(GetPrivateProfileInt("Numeri", "N", 99, kSistema), expected) << text;
  }
  ASSERT_TRUE(file.WriteString("Numeri", "Vuoto", ""));
  // A key with an empty value gives the default, while text without digits gives 0.
  EXPECT_EQ(GetPrivateProfileInt("Numeri", "Vuoto", 99, kSistema), 99u);
  EXPECT_EQ(GetPrivateProfileInt("Numeri", "Manca", -1, kSistema), static_cast<uint32_t>(-1));
}

// Missing keys written back with their defaults land after the section's last key in
// the order written; a replaced key changes only its line; every other byte stays.
TEST_F(ProfileFileTest, RoundTripKeepsEveryOtherByte) {
  const std::pair<const char*, const char*> missing[] = {
      {"Velocita", "100"}, {"Unita", "mm"}, {"Debug", "0"}};
  for (const auto& [key, def] : missing) {
    // The key is missing, so its default comes back and is written as the value, as a program does
    // that fills in its settings at first start.
    const std::string value = Get("ParametriGenerali", key, def);
    EXPECT_EQ(value, def);
    EXPECT_TRUE(WritePrivateProfileString("ParametriGenerali", key, value.c_str(), kSistema));
  }
  EXPECT_TRUE(
      WritePrivateProfileString("x", "VEL_MAX", "25000", kSistema));  // spelled as in the file

  // One comparison covers it all: the place and order of the three new keys, the changed line and
  // every untouched byte.
  EXPECT_EQ(TempFolder::Read(sistema_), Fixture("sistema_crlf_golden.txt"));
  EXPECT_EQ(Get("ParametriGenerali", "Unita"), "mm");
  EXPECT_EQ(Get("X", "Vel_max"), "25000");

  // Writing the same value again leaves the file alone (same inode).
  struct stat before {
  }, after{};
  // A change puts a new file in place of the old one and so gives a new inode; the same inode
  // means that nothing was written.
  ASSERT_EQ(stat(sistema_.c_str(), &before), 0);
  EXPECT_TRUE(WritePrivateProfileString("X", "Vel_max", "25000", kSistema));
  ASSERT_EQ(stat(sistema_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(ProfileEditTest, EditsTouchOnlyTheirLines) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;    // nullptr: delete the section
    const char* value;  // nullptr: delete the key
    std::string after;
  };
  // A new key goes after the section's last key, or directly under the header if there is none,
  // which is why k=1 lands above the note. A last line without an end first gets CR LF, or the
  // addition would run into it.
  const Case cases[] = {
      {"new file", "", "A", "k", "1", "[A]\r\nk=1\r\n"},
      {"new section after a last line without end", "[A]\r\nk=1", "B", "j", "2",
       "[A]\r\nk=1\r\n[B]\r\nj=2\r\n"},
      {"new key after a last line without end", "[A]\r\nk=1", "A", "j", "2",
       "[A]\r\nk=1\r\nj=2\r\n"},
      {"new key in a section without keys", "[A]\r\n; note\r\n[B]\r\n", "A", "k", "1",
       "[A]\r\nk=1\r\n; note\r\n[B]\r\n"},
      {"replaced line keeps its LF", "[A]\nk = 1\nz=2\n", "A", "K", "7", "[A]\nk=7\nz=2\n"},
      {"new line ends with CR LF in an LF file", "[A]\nk=1\n", "A", "j", "2", "[A]\nk=1\nj=2\r\n"},
      {"CR-only lines are lines", "[A]\rk=1\r", "A", "k", "2", "[A]\rk=2\r"},
      {"delete key, every duplicate in the section", "[A]\r\nk=1\r\nj=2\r\nK=3\r\n", "A", "k",
       nullptr, "[A]\r\nj=2\r\n"},
      {"delete the last line without end", "[A]\r\nj=2\r\nk=1", "A", "k", nullptr,
       "[A]\r\nj=2\r\n"},
      {"delete section: all of its lines, every occurrence",
       "; top\r\n[A]\r\nk=1\r\n; a's note\r\n\r\n[B]\r\nj=2\r\n[a]\r\nz=3\r\n", "a", nullptr,
       nullptr, "; top\r\n[B]\r\nj=2\r\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string path = folder.File("f.ini");
    // Without earlier text no file is created, so the first case also covers writing to a path
    // that does not exist yet.
    if (!c.before.empty()) folder.Write("f.ini", c.before);
    ProfileFile file(path);
    // The key is tested before the value, because a case that deletes a section has neither.
    const bool ok = !c.key     ? file.DeleteSection(c.section)
                    : !c.value ? file.DeleteKey(c.section, c.key)
                               : file.WriteString(c.section, c.key, c.value);
    EXPECT_TRUE(ok) << c.name << ": " << file.LastError();
    EXPECT_EQ(TempFolder::Read(path), c.after) << c.name;
  }
}

TEST(ProfileEditTest, DeletingWhatIsMissingCreatesNothing) {
  TempFolder folder;
  ProfileFile file(folder.File("none.ini"));
  // The wanted state already holds, so deleting counts as success and no empty file appears.
  EXPECT_TRUE(file.DeleteKey("A", "k"));
  EXPECT_TRUE(file.DeleteSection("A"));
  EXPECT_FALSE(std::filesystem::exists(folder.File("none.ini")));
}

TEST(ProfileEditTest, RefusesWhatWouldNotReadBack) {
  TempFolder folder;
  const std::string original = "[A]\r\nk=1\r\n";
  const std::string path = folder.Write("f.ini", original);
  ProfileFile file(path);
  // Each of these would read back as something else: "k=j" as the key k with the value "j=1", the
  // line break as a new section, "A]" as a header that ends early, a blank key as no key and ";k"
  // as a comment.
  EXPECT_FALSE(file.WriteString("A", "k=j", "1"));
  EXPECT_FALSE(file.WriteString("A", "k", "1\r\n[B]"));
  EXPECT_FALSE(file.WriteString("A]", "k", "1"));
  EXPECT_FALSE(file.WriteString("", "k", "1"));
  EXPECT_FALSE(file.WriteString("A", " ", "1"));
  EXPECT_FALSE(file.WriteString("A", ";k", "1"));
  EXPECT_EQ(TempFolder::Read(path), original);
}

TEST(ProfileEditTest, ReadOnlyFileReportsFailureAndKeepsItsBytes) {
  TempFolder folder;
  const std::string original = "[A]\r\nk=1\r\n";
  const std::string path = folder.Write("f.ini", original);
  // Putting a new file in place of the old one needs rights on the folder, not on the file, so
  // this mode would not stop a write by itself; it has to be looked at first.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ProfileFile file(path);
  EXPECT_FALSE(file.WriteString("A", "k", "2"));
  EXPECT_NE(file.LastError().find("read-only"), std::string::npos);
  EXPECT_FALSE(file.DeleteSection("A"));
  EXPECT_EQ(TempFolder::Read(path), original);
  // Only writing is refused; the value can still be read.
  EXPECT_EQ(file.ReadString("A", "k"), "1");
}

TEST(ProfileEditTest, UnreadableFileReadsAsDefaultsAndRefusesWrites) {
  TempFolder folder;
  std::filesystem::create_directories(folder.File("dir.ini"));  // a folder where the file should be
  ProfileFile file(folder.File("dir.ini"));
  // A read that fails looks like a missing key, while a write reports the failure.
  EXPECT_EQ(file.ReadString("A", "k"), std::nullopt);
  EXPECT_FALSE(file.WriteString("A", "k", "1"));
  EXPECT_FALSE(ProfileFile(folder.File("no/such/folder.ini")).WriteString("A", "k", "1"));

  ASSERT_EQ(mkfifo(folder.File("fifo.ini").c_str(), 0666),
            0);  // opening must not wait for a writer
  ProfileFile fifo(folder.File("fifo.ini"));
  EXPECT_EQ(fifo.ReadString("A", "k"), std::nullopt);
  EXPECT_FALSE(fifo.WriteString("A", "k", "1"));
}

TEST(ProfileEditTest, ReplacedFileKeepsItsPermissions) {
  TempFolder folder;
  const std::string path = folder.Write("f.ini", "[A]\r\nk=1\r\n");
  // Unlike the usual 0644 of a new file, so a replacement made with default permissions would be
  // noticed.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ProfileFile(path).WriteString("A", "k", "2"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ProfileCacheTest, UnchangedFileIsNotParsedAgain) {
  TempFolder folder;
  const std::string path = folder.Write("f.ini", "[A]\r\nk=1\r\n");
  // Old enough for the cached entry to be accepted on the file's identity alone.
  AgeFile(path, 10);
  ProfileFile file(path);
  EXPECT_EQ(file.ReadString("A", "k"), "1");
  // The counter is a running total, so it is read after the first parse and only its growth is
  // checked.
  const uint64_t parses = ProfileParseCount();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(file.ReadString("A", "k"), "1");
  EXPECT_EQ(ProfileParseCount(), parses);
}

TEST(ProfileCacheTest, ChangeOnDiskIsSeen) {
  TempFolder folder;
  const std::string path = folder.Write("f.ini", "[A]\r\nk=1\r\n");
  AgeFile(path, 20);
  ProfileFile file(path);
  EXPECT_EQ(file.ReadString("A", "k"), "1");

  folder.Write("f.ini", "[A]\r\nk=2\r\n");  // rewritten in place: same inode and size
  // With inode and size unchanged, the modification time is all that differs: 10 seconds ago
  // instead of 20.
  AgeFile(path, 10);
  EXPECT_EQ(file.ReadString("A", "k"), "2");

  // Replaced by another file of the same size and the same mtime: a new inode.
  folder.Write("g.ini", "[A]\r\nk=3\r\n");
  AgeFile(folder.File("g.ini"), 10);
  ASSERT_EQ(std::rename(folder.File("g.ini").c_str(), path.c_str()), 0);
  EXPECT_EQ(file.ReadString("A", "k"), "3");

  // Once the file is gone, the value parsed earlier must not be returned.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(file.ReadString("A", "k"), std::nullopt);
}

// A file read right after it was written may be rewritten within the same coarse file
// time: such a read is checked by content, yet not parsed again while the bytes agree.
TEST(ProfileCacheTest, FreshlyWrittenFileIsCheckedByContent) {
  TempFolder folder;
  const std::string path = folder.Write("f.ini", "[A]\r\nk=1\r\n");
  // Taken before the first read, so these times can be put back after the rewrite below.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ProfileFile file(path);
  EXPECT_EQ(file.ReadString("A", "k"), "1");

  folder.Write("f.ini", "[A]\r\nk=2\r\n");
  const timespec same[2] = {st.st_atim, st.st_mtim};
  // Both texts have the same length and the file is written in place, so with the old times
  // restored only the bytes can reveal the change.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);  // identity unchanged
  EXPECT_EQ(file.ReadString("A", "k"), "2");

  // The file still counts as fresh, so reading its bytes again is allowed but parsing them again
  // is not.
  const uint64_t parses = ProfileParseCount();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(file.ReadString("A", "k"), "2");
  EXPECT_EQ(ProfileParseCount(), parses);
}

TEST(ProfileWindowsPathTest, UnmappedDriveReadsDefaultsAndRefusesWrites) {
  TempFolder folder;
  ScopedRegistry registry(folder);
  char buf[16];
  // The returned 3 is the length of "def": for the caller an unmapped drive looks like a file
  // without that key.
  EXPECT_EQ(GetPrivateProfileString("A", "k", "def", buf, sizeof buf, "E:\\X.INI"), 3u);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(GetPrivateProfileInt("A", "k", 5, "E:\\X.INI"), 5u);
  EXPECT_FALSE(WritePrivateProfileString("A", "k", "1", "E:\\X.INI"));
  EXPECT_FALSE(WritePrivateProfileString("A", "k", "1", nullptr));
  // Section, key and value are all null, so there is nothing to write: the call succeeds and, as
  // the next check shows, creates no file.
  EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, "C:\\X.INI"));  // a flush
  EXPECT_FALSE(std::filesystem::exists(registry.DriveC() + "/X.INI"));

  // The folder NUOVO does not exist. The ".." removes it from the path before the host sees it;
  // opened as it stands, the path would fail.
  EXPECT_TRUE(WritePrivateProfileString("A", "k", "1", "C:\\NUOVO\\..\\X.INI"));
  EXPECT_EQ(TempFolder::Read(registry.DriveC() + "/X.INI"), "[A]\r\nk=1\r\n");
}

}  // namespace
}  // namespace win32
