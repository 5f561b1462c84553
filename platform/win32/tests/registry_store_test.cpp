/*
 * Drives a RegistryStore, which keeps registry keys in a REGEDIT4 text file, through its reads,
 * listings, writes and deletes, and checks both the answers and the exact bytes left on disk. The
 * fixture works on a private copy of a sample file, so a test may change it freely and still
 * compare the result with the original text. Where persistence matters, a second store opened on
 * the same path reads back what the first one wrote. The later tests build their own files for
 * creation, refused writes, and threads and a process writing at the same time.
 */
#include "platform/win32/registry_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::TempFolder;

const std::string kDataDir = WIN32_TEST_DATA;
constexpr const char* kSrv = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV";

// Members are built in declaration order, and each step needs the ones before it: the folder, the
// sample text, the copy's path, then the store on that path. log_ stands before store_ because the
// store's callback appends to it, so the vector must exist first and be destroyed last.
class RegistryStoreTest : public ::testing::Test {
 protected:
  RegistryStoreTest()
      : original_(TempFolder::Read(kDataDir + "/registry.reg")),
        path_(folder_.Write("registry.reg", original_)),
        store_(path_, [this](const std::string& line) { log_.push_back(line); }) {}

  // Returns the text, or the numeric status in angle brackets, so that one EXPECT_EQ covers both:
  // a missing value reads as "<2>". The buffer starts full of 'X', so leftover bytes would show if
  // the store did not end its text with a NUL.
  std::string Text(const char* key, const char* name, size_t size = 128) {
    std::vector<char> buf(size, 'X');
    const RegStatus status = store_.QueryText(key, name, buf.data(), size);
    return status == RegStatus::Success ? std::string(buf.data())
                                        : "<" + std::to_string(static_cast<int>(status)) + ">";
  }

  TempFolder folder_;
  std::string original_;
  std::string path_;
  std::vector<std::string> log_;
  RegistryStore store_;
};

TEST_F(RegistryStoreTest, ReadsTextDwordAndBinary) {
  EXPECT_EQ(Text(kSrv, "Path"), "C:\\VELOMARCH\\");
  EXPECT_EQ(Text("software\\orvo\\velomarchsrv", "QUOTE"),
            "say \"ciao\"");  // hive optional, any case
  EXPECT_EQ(Text("HKLM\\SOFTWARE\\Orvo\\VelomarchSRV\\", ""), "default");
  EXPECT_EQ(Text(kSrv, "Extra"), "second block");  // a key's blocks are merged
  EXPECT_EQ(Text(kSrv, "Missing"), "<2>");
  EXPECT_EQ(Text("SOFTWARE\\Nessuno", "Path"), "<2>");
  EXPECT_EQ(Text(kSrv, "Count"), "<1630>");  // not a text

  uint32_t count = 0;
  ASSERT_EQ(store_.QueryDword(kSrv, "count", &count), RegStatus::Success);
  EXPECT_EQ(count, 0x1Fu);  // the first occurrence wins

  RegType type = RegType::None;
  unsigned char blob[8];
  // The value has 3 bytes and the buffer is declared as 2, so the call must fail and put the
  // needed size into size. It has to be set again before the retry, since it carries the capacity
  // in and the length out.
  uint32_t size = 2;
  EXPECT_EQ(store_.QueryValue(kSrv, "Blob", &type, blob, &size), RegStatus::MoreData);
  EXPECT_EQ(size, 3u);
  size = sizeof blob;
  ASSERT_EQ(store_.QueryValue(kSrv, "Blob", &type, blob, &size), RegStatus::Success);
  EXPECT_EQ(type, RegType::Binary);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob), size), "\x01\x02\xff");  // continued line
  // A null buffer asks for the size alone. It succeeds although size still holds 3 from the
  // previous call, less than the 14 needed: 13 characters and the NUL.
  ASSERT_EQ(store_.QueryValue(kSrv, "Path", &type, nullptr, &size), RegStatus::Success);
  EXPECT_EQ(size, 14u);  // the text and its NUL
}

TEST_F(RegistryStoreTest, TextThatDoesNotFitReadsAsMissing) {
  // The two lengths straddle a 128-byte buffer: 127 characters and the NUL fill it exactly, 128
  // need one byte more.
  const std::string t127(127, 'a'), t128(128, 'b');
  ASSERT_EQ(store_.SetText(kSrv, "T127", t127), RegStatus::Success);
  ASSERT_EQ(store_.SetText(kSrv, "T128", t128), RegStatus::Success);
  EXPECT_EQ(Text(kSrv, "T127", 128), t127);
  char buf[128];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(store_.QueryText(kSrv, "T128", buf, sizeof buf), RegStatus::MoreData);
  // A text that does not fit is not cut short: the buffer holds an empty string, so a caller that
  // ignores the status sees no half value. The 'X' fill proves that the store wrote this NUL
  // itself.
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(Text(kSrv, "T128", 129), t128);
}

TEST_F(RegistryStoreTest, EnumeratesValuesAndSubkeysByIndex) {
  std::vector<std::string> names;
  char name[16];
  RegType type;
  uint32_t i = 0;
  // The loop leaves i at the first index past the end, 6 here, which the next check uses to tell
  // NoMoreItems from other failures.
  for (; store_.EnumValue(kSrv, i, name, sizeof name, &type) == RegStatus::Success; ++i)
    names.push_back(name);
  EXPECT_EQ(store_.EnumValue(kSrv, i, name, sizeof name), RegStatus::NoMoreItems);
  // File order, with Count listed once although the file has it twice, the default value under an
  // empty name, and Extra from the key's second block at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"Path", "Quote", "Count", "Blob", "", "Extra"}));
  EXPECT_EQ(store_.EnumValue(kSrv, 0, name, 4), RegStatus::MoreData);  // "Path" needs 5

  names.clear();
  for (i = 0; store_.EnumKey("SOFTWARE\\Orvo", i, name, sizeof name) == RegStatus::Success; ++i)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "VelomarchSRV"}));  // sorted
  EXPECT_EQ(store_.EnumKey("SOFTWARE", 0, name, sizeof name), RegStatus::Success);
  EXPECT_STREQ(name, "Orvo");  // a key that exists only through its subkeys
  // Index 1 is VelomarchSRV, which needs 13 bytes with its NUL.
  EXPECT_EQ(store_.EnumKey("SOFTWARE\\Orvo", 1, name, 5), RegStatus::MoreData);
  EXPECT_EQ(store_.EnumKey("SOFTWARE\\Nessuno", 0, name, sizeof name), RegStatus::FileNotFound);
  EXPECT_TRUE(store_.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE"));
  // A path must match whole components; being a prefix of Orvo is not enough.
  EXPECT_FALSE(store_.KeyExists("SOFTWARE\\Orv"));
}

// A key of many values, in two blocks with another key between and a name repeated in
// another case: listed by index in file order, each name once where it first stands.
TEST(RegistryStoreListingTest, ManyValuesListInFileOrder) {
  constexpr int kValues = 6000;
  std::string file = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\Many]\r\n";
  std::vector<std::pair<std::string, RegType>> expected;
  for (int i = 0; i < kValues; ++i) {
    const std::string name = "Valore" + std::to_string(i);
    if (i % 3 == 0) {
      // Seven zeros and one decimal digit make the eight digits of a dword.
      file += "\"" + name + "\"=dword:0000000" + std::to_string(i % 10) + "\r\n";
      expected.emplace_back(name, RegType::Dword);
    } else {
      file += "\"" + name + "\"=\"t" + std::to_string(i) + "\"\r\n";
      expected.emplace_back(name, RegType::Sz);
    }
    // After value 3000 another key's block cuts the list in two, so the indexes must run on from
    // the first block into the second without picking up Solo.
    if (i == kValues / 2)
      file +=
          "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\Altro]\r\n\"Solo\"=\"x\"\r\n"
          "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\Many]\r\n";
  }
  // VALORE7 repeats Valore7 in another case and adds no entry, so expected gains Ultimo alone and
  // ends with 6001 items.
  file += "\"VALORE7\"=\"again\"\r\n\"Ultimo\"=hex:01\r\n";
  expected.emplace_back("Ultimo", RegType::Binary);
  TempFolder folder;
  RegistryStore store(folder.Write("many.reg", file), [](const std::string&) {});

  std::vector<std::pair<std::string, RegType>> listed;
  char name[32];
  RegType type = RegType::None;
  uint32_t i = 0;
  for (; store.EnumValue("SOFTWARE\\Orvo\\Many", i, name, sizeof name, &type) == RegStatus::Success;
       ++i)
    listed.emplace_back(name, type);
  EXPECT_EQ(store.EnumValue("SOFTWARE\\Orvo\\Many", i, name, sizeof name), RegStatus::NoMoreItems);
  EXPECT_EQ(listed, expected);
  // "Valore0" needs 8 bytes with its NUL, one more than offered.
  EXPECT_EQ(store.EnumValue("SOFTWARE\\Orvo\\Many", 0, name, 7), RegStatus::MoreData);
  EXPECT_EQ(store.EnumValue("SOFTWARE\\Orvo\\Nessuno", 0, name, sizeof name),
            RegStatus::FileNotFound);
  // This key exists through its subkeys and has no values: the listing is empty, which is a
  // different answer from a missing key.
  EXPECT_EQ(store.EnumValue("SOFTWARE\\Orvo", 0, name, sizeof name), RegStatus::NoMoreItems);
}

TEST_F(RegistryStoreTest, MalformedLinesAreSkippedAndLoggedOnce) {
  EXPECT_EQ(Text(kSrv, "Bad"), "<2>");
  for (int i = 0; i < 3; ++i) Text(kSrv, "Path");
  ASSERT_EQ(store_.SetDword(kSrv, "Nuovo", 1), RegStatus::Success);  // the file is parsed again
  RegistryStore other(path_, [this](const std::string& line) { log_.push_back("other " + line); });
  other.KeyExists(kSrv);
  // Two malformed lines, reported once by each of the two stores: the repeated reads and the new
  // parse after SetDword add nothing.
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_NE(log_[0].find("this line is broken"), std::string::npos);
  EXPECT_NE(log_[1].find("\"Bad\"=dword:xyz"), std::string::npos);
  EXPECT_EQ(log_[2].rfind("other ", 0), 0u);  // each store logs for itself
}

TEST_F(RegistryStoreTest, WritesChangeOnlyTheirLinesAndPersist) {
  // The path and name differ in case from the file. The existing line must be changed where it
  // stands, keeping the file's spelling of the name.
  ASSERT_EQ(store_.SetDword("hklm\\software\\orvo\\velomarchsrv", "COUNT", 0xABCDEF01),
            RegStatus::Success);
  ASSERT_EQ(store_.SetText(kSrv, "Nuovo", "a\\b \"c\""), RegStatus::Success);
  const unsigned char bytes[] = {0x00, 0x7f, 0x80};
  ASSERT_EQ(store_.SetBinary("SOFTWARE\\Orvo\\Nuova\\Sotto", "Dati", bytes, sizeof bytes),
            RegStatus::Success);

  std::string expected = original_;
  // The 22 characters are the whole old entry, from the opening quote of the name to the last hex
  // digit. find() stops at the first occurrence, which is the one reads use; the later duplicate
  // must stay as it was.
  expected.replace(expected.find("\"Count\"=dword:0000001f"), 22, "\"Count\"=dword:abcdef01");
  // A new value goes into its key's block just before the malformed line, which is itself kept.
  // Backslashes and quotes are escaped, so a\b "c" is stored as a\\b \"c\".
  expected.insert(expected.find("this line is broken"), "\"Nuovo\"=\"a\\\\b \\\"c\\\"\"\r\n");
  // A key not yet in the file is appended after a blank line, under a heading with the full hive
  // name although the caller gave none.
  expected += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\Nuova\\Sotto]\r\n\"Dati\"=hex:00,7f,80\r\n";
  EXPECT_EQ(TempFolder::Read(path_), expected);

  RegistryStore fresh(path_, [](const std::string&) {});
  uint32_t count = 0;
  EXPECT_EQ(fresh.QueryDword(kSrv, "Count", &count), RegStatus::Success);
  EXPECT_EQ(count, 0xABCDEF01u);
  char buf[32];
  ASSERT_EQ(fresh.QueryText(kSrv, "nuovo", buf, sizeof buf), RegStatus::Success);
  EXPECT_STREQ(buf, "a\\b \"c\"");
  // Nuova has no heading of its own; it exists because Sotto lies below it.
  EXPECT_TRUE(fresh.KeyExists("SOFTWARE\\Orvo\\Nuova"));
}

TEST_F(RegistryStoreTest, TextWithLineBreaksRoundTripsAsHex) {
  // A quoted value has to stay on one line, so a text with line breaks is written as hex(1), the
  // string type given in bytes, with its closing 00 included.
  ASSERT_EQ(store_.SetText(kSrv, "Righe", "uno\r\ndue"), RegStatus::Success);
  EXPECT_NE(TempFolder::Read(path_).find("\"Righe\"=hex(1):75,6e,6f,0d,0a,64,75,65,00\r\n"),
            std::string::npos);
  RegistryStore fresh(path_, [](const std::string&) {});
  char buf[32];
  ASSERT_EQ(fresh.QueryText(kSrv, "Righe", buf, sizeof buf), RegStatus::Success);
  EXPECT_STREQ(buf, "uno\r\ndue");
}

TEST_F(RegistryStoreTest, DeletesValuesAndKeys) {
  ASSERT_EQ(store_.DeleteValue(kSrv, "count"), RegStatus::Success);  // both occurrences go
  uint32_t v;
  // Had the first occurrence alone been removed, the second would now surface here.
  EXPECT_EQ(store_.QueryDword(kSrv, "Count", &v), RegStatus::FileNotFound);
  EXPECT_EQ(store_.DeleteValue(kSrv, "Count"), RegStatus::FileNotFound);
  ASSERT_EQ(store_.DeleteValue(kSrv, "Blob"), RegStatus::Success);  // with its continuation line
  EXPECT_EQ(TempFolder::Read(path_).find("  ff"), std::string::npos);

  // A key with subkeys is refused, so Canali has to go before its parent can be deleted.
  EXPECT_EQ(store_.DeleteKey(kSrv), RegStatus::AccessDenied);  // it has a subkey
  EXPECT_EQ(store_.DeleteKey("HKEY_LOCAL_MACHINE"), RegStatus::AccessDenied);
  ASSERT_EQ(store_.DeleteKey("SOFTWARE\\Orvo\\VelomarchSRV\\Canali"), RegStatus::Success);
  ASSERT_EQ(store_.DeleteKey(kSrv), RegStatus::Success);
  EXPECT_FALSE(store_.KeyExists(kSrv));
  EXPECT_TRUE(store_.KeyExists("SOFTWARE\\Orvo\\Alpha"));
  EXPECT_EQ(store_.DeleteKey(kSrv), RegStatus::FileNotFound);
  // Both blocks of the key are gone with everything in them, while the comment at the top and
  // Alpha's heading, in its own spelling, are untouched.
  EXPECT_EQ(TempFolder::Read(path_),
            "REGEDIT4\r\n\r\n; sample registry\r\n[hklm\\SOFTWARE\\Orvo\\Alpha]\r\n\r\n");
}

TEST(RegistryFileTest, CreatesTheFileAndRefusesWithoutOne) {
  TempFolder folder;
  RegistryStore store(folder.File("new.reg"), [](const std::string&) {});
  EXPECT_FALSE(store.KeyExists("SOFTWARE\\A"));
  ASSERT_EQ(store.CreateKey("SOFTWARE\\A"), RegStatus::Success);
  // The name matches in any case; a second heading would show in the file comparison below.
  ASSERT_EQ(store.CreateKey("software\\a"), RegStatus::Success);  // already there: no change
  ASSERT_EQ(store.SetText("SOFTWARE\\A", "", "x"), RegStatus::Success);
  EXPECT_EQ(TempFolder::Read(folder.File("new.reg")),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n@=\"x\"\r\n");

  RegistryStore none("", [](const std::string&) {});
  EXPECT_FALSE(none.KeyExists("SOFTWARE\\A"));
  EXPECT_EQ(none.SetText("SOFTWARE\\A", "v", "x"), RegStatus::AccessDenied);
  // Line breaks in a text can be stored as hex, but a name has no such form and would split its
  // line, so it is refused.
  EXPECT_EQ(store.SetText("SOFTWARE\\A", "bad\nname", "x"), RegStatus::InvalidParameter);
  EXPECT_EQ(store.SetText("", "v", "x"), RegStatus::InvalidParameter);
}

TEST(RegistryFileTest, ReadOnlyAndUtf16FilesAreNotChanged) {
  TempFolder folder;
  const std::string text = "REGEDIT4\r\n\r\n[SOFTWARE\\A]\r\n\"v\"=\"1\"\r\n";
  const std::string path = folder.Write("ro.reg", text);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  std::vector<std::string> log;
  RegistryStore store(path, [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(store.SetText("SOFTWARE\\A", "v", "2"), RegStatus::AccessDenied);
  EXPECT_EQ(TempFolder::Read(path), text);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("read-only"), std::string::npos);

  // The length is given because the bytes contain NULs, at which a plain literal would end. FF FE
  // is the little-endian byte order mark, followed by "[S]" in two bytes a character: 8 bytes.
  const std::string utf16("\xFF\xFE[\0S\0]\0", 8);
  const std::string path16 = folder.Write("u16.reg", utf16);
  RegistryStore store16(path16, [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(store16.KeyExists("S"));
  // The store cannot read this file, and writing would replace contents it never understood, so it
  // refuses and the bytes stay.
  EXPECT_EQ(store16.SetText("S", "v", "1"), RegStatus::InvalidData);
  EXPECT_EQ(TempFolder::Read(path16), utf16);
  EXPECT_NE(log.back().find("UTF-16"), std::string::npos);
}

TEST(RegistryFileTest, WritersInThreadsAndAProcessLoseNoUpdate) {
  TempFolder folder;
  const std::string path = folder.Write("c.reg", "REGEDIT4\r\n");
  constexpr int kValues = 100;
  // Each writer opens its own store on the shared file, so a lock inside one store object would
  // not be enough: an update must take in what the others have already written.
  auto writeValues = [&](const std::string& prefix) {
    RegistryStore store(path, [](const std::string&) {});
    int failures = 0;
    for (int i = 0; i < kValues; ++i) {
      if (store.SetDword("SOFTWARE\\C", prefix + std::to_string(i), static_cast<uint32_t>(i)) !=
          RegStatus::Success) {
        ++failures;
      }
    }
    return failures;
  };
  // The fork comes before the threads start, because a child gets a copy of the calling thread
  // alone and could inherit a lock that another thread held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since its memory is separate. _exit skips the
  // destructors and the test framework's own exit work, so the child does not remove the folder
  // that the parent still uses.
  if (child == 0) _exit(writeValues("P") == 0 ? 0 : 1);
  // Starting at -1 keeps a writer that never finished from passing as one without failures.
  int failures[2] = {-1, -1};
  std::thread a([&] { failures[0] = writeValues("A"); });
  std::thread b([&] { failures[1] = writeValues("B"); });
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);

  RegistryStore store(path, [](const std::string&) {});
  // All 300 values must be there: one writer saving over another's update would leave a gap.
  for (const char* prefix : {"A", "B", "P"}) {
    for (int i = 0; i < kValues; ++i) {
      uint32_t v = 0;
      ASSERT_EQ(store.QueryDword("SOFTWARE\\C", prefix + std::to_string(i), &v), RegStatus::Success)
          << prefix << i;
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace
}  // namespace win32
