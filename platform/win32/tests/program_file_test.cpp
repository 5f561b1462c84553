#include "platform/win32/program_file.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::ScopedRegistry;
using testing::TempFolder;

int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class ProgramFileTest : public ::testing::Test {
 protected:
  ~ProgramFileTest() override { FailProgramFileReadAt(0); }
  TempFolder folder_;
  ScopedRegistry registry_{folder_};
};

TEST_F(ProgramFileTest, OpensAWindowsPathReadOnlyAndReadsAtOffsets) {
  folder_.Write("c/Programmi/Pezzo.prg", "N10 G0 X1\r\nN20 M30\r\n");
  const int before = OpenDescriptors();
  const int32_t handle = OpenProgramFile("C:\\PROGRAMMI\\PEZZO.PRG");
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(IsProgramFileOpen(handle));
  char text[8] = {};
  EXPECT_EQ(ReadProgramFile(handle, 11, text, 7), 7);
  EXPECT_STREQ(text, "N20 M30");
  char byte = 0;
  EXPECT_EQ(ReadProgramFileByte(handle, 0, &byte), 1);
  EXPECT_EQ(byte, 'N');
  EXPECT_EQ(ReadProgramFileByte(handle, 19, &byte), 1);
  EXPECT_EQ(byte, '\n');
  EXPECT_EQ(ReadProgramFileByte(handle, 20, &byte), 0);  // end of the file
  EXPECT_EQ(ReadProgramFile(handle, 100, text, 4), 0);   // past it
  EXPECT_EQ(ReadProgramFile(handle, -1, text, 4), -1);   // refused
  EXPECT_TRUE(CloseProgramFile(handle));
  EXPECT_FALSE(CloseProgramFile(handle));
  EXPECT_EQ(ReadProgramFileByte(handle, 0, &byte), -1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ProgramFileTest, MissingFilesAndFoldersAreNotOpened) {
  folder_.Write("c/Programmi/x.prg", "");
  const ProgramFileStats before = GetProgramFileStats();
  EXPECT_EQ(OpenProgramFile("C:\\PROGRAMMI\\MISSING.PRG"), kNoProgramFile);
  EXPECT_EQ(OpenProgramFile("C:\\PROGRAMMI"), kNoProgramFile);
  EXPECT_EQ(GetProgramFileStats().openHandles, before.openHandles);
}

TEST_F(ProgramFileTest, ByteReadsGoThroughTheBlockCache) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('A' + i % 26);
  const std::string path = folder_.Write("c/big.prg", content);
  const int32_t handle = OpenProgramFileHost(path);
  ASSERT_GT(handle, 0);
  const ProgramFileStats before = GetProgramFileStats();
  std::string read;
  char byte = 0;
  for (int64_t at = 0; ReadProgramFileByte(handle, at, &byte) == 1; ++at) read += byte;
  EXPECT_EQ(read, content);
  const ProgramFileStats after = GetProgramFileStats();
  EXPECT_EQ(after.bytesRead - before.bytesRead, 10000);
  EXPECT_LE(after.systemReads - before.systemReads, 4);  // 3 blocks and the end
  // A read across a block boundary.
  char two[2] = {};
  EXPECT_EQ(ReadProgramFile(handle, 4095, two, 2), 2);
  EXPECT_EQ(two[0], content[4095]);
  EXPECT_EQ(two[1], content[4096]);
  EXPECT_TRUE(CloseProgramFile(handle));
}

TEST_F(ProgramFileTest, HandlesArePositiveAndDistinct) {
  const std::string path = folder_.Write("c/a.prg", "x");
  int32_t handles[50];
  for (int32_t& h : handles) {
    h = OpenProgramFileHost(path);
    ASSERT_GT(h, 0);
  }
  for (int i = 0; i < 50; ++i) {
    for (int j = i + 1; j < 50; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  for (int32_t h : handles) EXPECT_TRUE(CloseProgramFile(h));
}

TEST_F(ProgramFileTest, ReadsOnTwoHandlesInTurnEachGetTheirOwnFile) {
  const int32_t a = OpenProgramFileHost(folder_.Write("c/a.prg", "AAAA"));
  const int32_t b = OpenProgramFileHost(folder_.Write("c/b.prg", "BB"));
  char byte = 0;
  for (int at = 0; at < 3; ++at) {
    EXPECT_EQ(ReadProgramFileByte(a, at, &byte), 1);
    EXPECT_EQ(byte, 'A');
    EXPECT_EQ(ReadProgramFileByte(b, at, &byte), at < 2 ? 1 : 0);
  }
  // The latest file read is closed: its handle is refused, the other still reads.
  EXPECT_TRUE(CloseProgramFile(b));
  EXPECT_EQ(ReadProgramFileByte(b, 0, &byte), -1);
  EXPECT_EQ(ReadProgramFileByte(a, 3, &byte), 1);
  EXPECT_TRUE(CloseProgramFile(a));
  EXPECT_EQ(ReadProgramFileByte(a, 0, &byte), -1);
}

TEST_F(ProgramFileTest, TheHookFailsTheNthRead) {
  const std::string path = folder_.Write("c/a.prg", "ABCDEF");
  const int32_t handle = OpenProgramFileHost(path);
  FailProgramFileReadAt(3);
  char byte = 0;
  EXPECT_EQ(ReadProgramFileByte(handle, 0, &byte), 1);
  EXPECT_EQ(ReadProgramFileByte(handle, 1, &byte), 1);
  EXPECT_EQ(ReadProgramFileByte(handle, 2, &byte), -1);
  EXPECT_EQ(ReadProgramFileByte(handle, 2, &byte), 1);  // only once
  EXPECT_EQ(byte, 'C');
  EXPECT_TRUE(CloseProgramFile(handle));
}

// Reads that stay in one block are served from the reading thread's copy of it once it reads
// there line after line; whatever changes the table's state (a block loaded by any thread, a
// close, the hook armed) must be seen by the next read exactly as the table would give it.
TEST_F(ProgramFileTest, ReadsInOneBlockSeeWhatTheTableWouldGive) {
  const std::string first(5000, 'a');
  const std::string path = folder_.Write("c/a.prg", first);
  const int32_t handle = OpenProgramFileHost(path);
  ASSERT_GT(handle, 0);
  char text[4] = {};
  const auto readsInBlockZero = [&](char expected) {
    for (int at = 0; at < 3; ++at) {  // the copy is taken by the second read
      ASSERT_EQ(ReadProgramFile(handle, at * 10, text, 4), 4);
      ASSERT_EQ(text[0], expected);
    }
  };
  const std::string second(5000, 'b');
  char byte = 0;
  const auto rewritten = [&](auto&& moveTheTable) {
    folder_.Write("c/a.prg", first);
    EXPECT_EQ(ReadProgramFileByte(handle, 4500, &byte), 1);
    readsInBlockZero('a');
    folder_.Write("c/a.prg", second);  // the table still holds block 0 as first read
    ASSERT_EQ(ReadProgramFile(handle, 40, text, 4), 4);
    EXPECT_EQ(text[0], 'a');
    moveTheTable();  // block 1 loaded: the next read of block 0 reads the file anew
    const ProgramFileStats before = GetProgramFileStats();
    ASSERT_EQ(ReadProgramFile(handle, 50, text, 4), 4);
    EXPECT_EQ(text[0], 'b');
    EXPECT_EQ(GetProgramFileStats().systemReads - before.systemReads, 1);
  };
  rewritten([&] { EXPECT_EQ(ReadProgramFileByte(handle, 4500, &byte), 1); });
  rewritten([&] {
    std::thread other([&] {
      char its = 0;
      EXPECT_EQ(ReadProgramFileByte(handle, 4500, &its), 1);
    });
    other.join();
  });

  readsInBlockZero('b');
  FailProgramFileReadAt(1);
  EXPECT_EQ(ReadProgramFile(handle, 0, text, 4), -1);
  EXPECT_EQ(ReadProgramFile(handle, 0, text, 4), 4);
  // Past the end of the file's last block: nothing, from the copy as from the table.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ReadProgramFile(handle, 4998, text, 4), 2);
    EXPECT_EQ(ReadProgramFile(handle, 5000, text, 4), 0);
  }
  readsInBlockZero('b');
  EXPECT_TRUE(CloseProgramFile(handle));
  EXPECT_EQ(ReadProgramFile(handle, 0, text, 4), -1);
}

// A peek shows the copy's bytes from the offset to the block's end where a read would be
// served from the copy, and nothing wherever the table must be asked.
TEST_F(ProgramFileTest, APeekShowsWhatAReadFromTheCopyWouldGive) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const int32_t handle = OpenProgramFileHost(folder_.Write("c/a.prg", bytes));
  const int32_t other = OpenProgramFileHost(folder_.Write("c/b.prg", bytes));
  ASSERT_GT(handle, 0);
  ASSERT_GT(other, 0);
  const auto shows = [&](int64_t offset, int32_t length) {
    const ProgramFileBytes peek = PeekProgramFile(handle, offset);
    ASSERT_EQ(peek.length, length) << offset;
    if (length > 0) EXPECT_EQ(std::string(peek.data, length), bytes.substr(offset, length));
  };
  char text[4] = {};
  ASSERT_EQ(ReadProgramFile(handle, 0, text, 4), 4);
  shows(10, 0);  // one read: no copy yet
  ASSERT_EQ(ReadProgramFile(handle, 20, text, 4), 4);
  shows(0, 4096);
  shows(4095, 1);
  shows(4096, 0);  // the next block
  EXPECT_EQ(PeekProgramFile(other, 10).length, 0);
  EXPECT_EQ(PeekProgramFile(handle, -1).length, 0);

  // The last block: up to the file's end, nothing at it.
  ASSERT_EQ(ReadProgramFile(handle, 4100, text, 4), 4);
  ASSERT_EQ(ReadProgramFile(handle, 4200, text, 4), 4);
  shows(4100, 900);
  shows(4999, 1);
  shows(5000, 0);
  shows(100, 0);

  FailProgramFileReadAt(2);
  shows(4100, 0);
  EXPECT_EQ(ReadProgramFile(handle, 4100, text, 4), 4);
  EXPECT_EQ(ReadProgramFile(handle, 4100, text, 4), -1);  // the hook's read, not a peek's
  ASSERT_EQ(ReadProgramFile(handle, 4200, text, 4), 4);
  ASSERT_EQ(ReadProgramFile(handle, 4300, text, 4), 4);
  shows(4100, 900);
  EXPECT_TRUE(CloseProgramFile(handle));
  shows(4100, 0);
  EXPECT_TRUE(CloseProgramFile(other));
}

}  // namespace
}  // namespace win32
