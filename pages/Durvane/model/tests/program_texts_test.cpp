/*
 * Checks how the four program texts of a ParametriConversione are stored in one file and read
 * back. Each text fills a block of 1024 characters, and each LF becomes CR LF on disk, so a
 * block's offset grows by one for every line break before it. The tests cover the round trip,
 * files of unexpected length or line ends, and writes that must fail without harming the file
 * already there. Each test works in a temporary folder that the fixture creates and removes.
 */
#include "program_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_fixture.h"

namespace durvane {
namespace {

namespace fs = std::filesystem;
using fixture::ReadAll;

class ProgramTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder. The
    // file itself does not exist until a test writes it.
    folder_ = fs::temp_directory_path() / ("durvane_texts_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    path_ = (folder_ / "Durvane.txt").string();
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next read.
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  fs::path folder_;
  std::string path_;
};

TEST_F(ProgramTextsTest, FourBlocksRoundTripWithCrLf) {
  ParametriConversione p;
  std::strcpy(p.TestoInizioProgramma, "G17\nG90");
  std::strcpy(p.TestoFineProgramma, "M5");
  std::strcpy(p.TestoInizioProfilo, "");
  std::strcpy(p.TestoFineProfilo, "M9\n\nM30\xB0");
  ASSERT_EQ(WriteProgramTexts(path_.c_str(), p), 1);
  const std::string disk = ReadAll(path_);
  // 1024 bytes a block plus one CR per LF.
  ASSERT_EQ(disk.size(), 4 * 1024u + 3);
  // The length is given so that the terminating zero is compared too.
  EXPECT_EQ(disk.substr(0, 9), std::string("G17\r\nG90\0", 9));
  // The first text holds one LF, so block two starts at 1024 + 1; the second and third hold none,
  // which puts the later blocks at 2049 and 3073.
  EXPECT_EQ(disk.substr(1025, 3), std::string("M5\0", 3));
  EXPECT_EQ(disk[2049], '\0');
  EXPECT_EQ(disk.substr(3073, 10), std::string("M9\r\n\r\nM30\xB0", 10));
  ParametriConversione back;
  // Old content shows that reading replaces a text.
  std::strcpy(back.TestoFineProgramma, "stale");
  ASSERT_EQ(ReadProgramTexts(path_.c_str(), back), 1);
  EXPECT_STREQ(back.TestoInizioProgramma, "G17\nG90");
  EXPECT_STREQ(back.TestoFineProgramma, "M5");
  EXPECT_STREQ(back.TestoInizioProfilo, "");
  EXPECT_STREQ(back.TestoFineProfilo, "M9\n\nM30\xB0");
}

TEST_F(ProgramTextsTest, LfShortAndLongFiles) {
  // Written by a Linux tool: LF alone; a lone CR is kept.
  std::string lf(4 * 1024, '\0');
  std::memcpy(lf.data(), "G17\nG90", 7);
  std::memcpy(lf.data() + 1024, "A\rB", 3);
  Write(lf + "past the four blocks");
  ParametriConversione p;
  ASSERT_EQ(ReadProgramTexts(path_.c_str(), p), 1);
  EXPECT_STREQ(p.TestoInizioProgramma, "G17\nG90");
  EXPECT_STREQ(p.TestoFineProgramma, "A\rB");
  // Short: the block cut short keeps what was read, the later ones are empty.
  Write(std::string("first\0", 6) + std::string(1018, '\0') + "sec");
  // Six bytes and 1018 zeros fill block one exactly, so "sec" opens block two. The stale text must
  // be cleared although the file has no third block.
  std::strcpy(p.TestoInizioProfilo, "stale");
  ASSERT_EQ(ReadProgramTexts(path_.c_str(), p), 1);
  EXPECT_STREQ(p.TestoInizioProgramma, "first");
  EXPECT_STREQ(p.TestoFineProgramma, "sec");
  EXPECT_STREQ(p.TestoInizioProfilo, "");
  // A block without terminator gives its first 1023 bytes.
  Write(std::string(1024, 'x'));
  ASSERT_EQ(ReadProgramTexts(path_.c_str(), p), 1);
  // The last byte of the 1024 is needed for the terminator.
  EXPECT_EQ(std::strlen(p.TestoInizioProgramma), 1023u);
  // Missing: empty texts.
  fs::remove(path_);
  EXPECT_EQ(ReadProgramTexts(path_.c_str(), p), 0);
  // The text still held 1023 characters from the read before, so a failed read must clear it.
  EXPECT_STREQ(p.TestoInizioProgramma, "");
}

TEST_F(ProgramTextsTest, RefusedWriteKeepsTheOldFile) {
  Write("old");
  ParametriConversione p;
  std::memset(p.TestoFineProfilo, 'M', sizeof p.TestoFineProfilo);  // no terminator
  EXPECT_EQ(WriteProgramTexts(path_.c_str(), p), 0);
  EXPECT_EQ(ReadAll(path_), "old");
  // Makes the parameters valid again, so the next refusal can only come from the folder that does
  // not exist.
  p.TestoFineProfilo[0] = '\0';
  EXPECT_EQ(WriteProgramTexts((folder_ / "missing" / "Durvane.txt").c_str(), p), 0);
  EXPECT_EQ(WriteProgramTexts(path_.c_str(), p), 1);
  // No CR was added, so the size is exactly four blocks.
  EXPECT_EQ(ReadAll(path_).size(), 4096u);
}

}  // namespace
}  // namespace durvane
