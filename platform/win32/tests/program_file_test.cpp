#include "platform/win32/program_file.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace win32
