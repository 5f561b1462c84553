/*
 * Checks how program text becomes instruction records, first for single lines and then for whole
 * files. The line tests compare the mnemonic, label, arguments and codes of a record and then give
 * it back to the allocator. Whether a block comment is open is not remembered between lines by the
 * line compiler: the caller passes it in and gets back what the line did. The file tests write a
 * source file, compile it into a pooled program and copy its line records into plain vectors
 * before the pools take them back, so the checks never touch recycled records.
 */
#include "server/language/gp_compiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "server/config/instruction_table.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

// A family is not always the start of its instruction's name: OR belongs to PL, and WFB and RFB
// belong to CO.
const uint32_t kMo = PackInstructionCode("MO");
const uint32_t kMov = PackInstructionCode("MOV");
const uint32_t kPl = PackInstructionCode("PL");
const uint32_t kOr = PackInstructionCode("OR");
const uint32_t kCo = PackInstructionCode("CO");
const uint32_t kWfb = PackInstructionCode("WFB");
const uint32_t kRfb = PackInstructionCode("RFB");

// Records come from the server's block allocator, so they go back through it, with its lock held,
// and not through delete.
void Release(GpInstruction* instruction) {
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(instruction);
}

// A record with empty texts and zero codes is not the same as no record: the compiler keeps a line
// it cannot understand but yields nothing for a blank line or a comment.
struct LineCase {
  const char* line;
  bool record;  // false: the line yields nothing
  const char* mnemonic;
  const char* label;
  const char* arguments;
  uint32_t family;
  uint32_t code;
};

using CompileGpLineTest = LanguageTest;

TEST_F(CompileGpLineTest, LinesGiveTheirMnemonicLabelArgumentsAndCodes) {
  // These sit around the length limits: 24 letters are too long for a mnemonic and 32 for a label,
  // and the line then keeps no fields at all. The label of 31 letters still fits.
  const std::string longMnemonic = "-" + std::string(24, 'M') + "/1";
  const std::string longLabel = std::string(32, 'L') + " -MOV/X,1";
  const std::string name31(31, 'L');
  const std::string label31 = name31 + " -MOV/X,1";
  const LineCase cases[] = {
      {"LOOP -MOV/G1,5", true, "MOV", "LOOP", "G1,5", kMo, kMov},
      {"PartProgram[ CYCLE1 ]", true, "", "CYCLE1", "", kSectionFamilyCode, kSectionHeaderCode},
      {"PartProgram[ CYCLE1 ", true, "", "", "", 0, 0},
      {"partprogram[ CYCLE1 ]", true, "", "", "", 0, 0},  // a label without its '-'
      {"-", true, "", "", "", kSectionFamilyCode, kEmptyInstructionCode},
      {"  --- ", true, "", "", "", kSectionFamilyCode, kEmptyInstructionCode},
      {"-ON/1", true, "ON ", "", "", 0, 0},  // looked up as "ON ", which no family has
      {"-or/I1", true, "OR ", "", "I1", kPl, kOr},
      {"-MOV/G1,5 ;set", true, "MOV", "", "G1,5 ", kMo, kMov},
      {"-M O V/1", true, "MOV", "", "1", kMo, kMov},
      {"--MOV-X,1", true, "MOV", "", "X,1", kMo, kMov},
      {"-MOV/a/b//c", true, "MOV", "", "a/b", kMo, kMov},
      {"-MOV/a[b", true, "MOV", "", "a", kMo, kMov},
      // A drive command's "[n]" index of WFB and RFB stays; any other '[' ends the text.
      {"-WFB/130:5,PXA[3]:,1 [note]", true, "WFB", "", "130:5,PXA[3]:,1 ", kCo, kWfb},
      {"-RFB/130:5, P XA [12] :,G1", true, "RFB", "", "130:5, P XA [12] :,G1", kCo, kRfb},
      {"-WFB/129:5,0x6040,0,2,15[1]:", true, "WFB", "", "129:5,0x6040,0,2,15", kCo, kWfb},
      {"-WFB/130:5,PXA[x]:,1", true, "WFB", "", "130:5,PXA", kCo, kWfb},
      {"-WFB/130:5,PXA[3],1", true, "WFB", "", "130:5,PXA", kCo, kWfb},
      {"-MOV/PXA[3]:,1", true, "MOV", "", "PXA", kMo, kMov},
      {"-MOV/x/", true, "MOV", "", "x/", kMo, kMov},
      {"-XYZ/1", true, "XYZ", "", "", 0, 0},
      {"LOOP", true, "", "", "", 0, 0},
      {"*odd", true, "", "", "", 0, 0},
      {longMnemonic.c_str(), true, "", "", "", 0, 0},
      {longLabel.c_str(), true, "", "", "", 0, 0},
      {label31.c_str(), true, "MOV", name31.c_str(), "X,1", kMo, kMov},
      {"", false, "", "", "", 0, 0},
      {"    ", false, "", "", "", 0, 0},
      {"; note", false, "", "", "", 0, 0},
      {"  [section note]", false, "", "", "", 0, 0},
      {"// note", false, "", "", "", 0, 0},
      {"/* opens", false, "", "", "", 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    GpInstruction* record = CompileGpLine(c.line);
    ASSERT_EQ(record != nullptr, c.record);
    if (record == nullptr) continue;
    EXPECT_STREQ(record->mnemonic, c.mnemonic);
    EXPECT_STREQ(record->label, c.label);
    EXPECT_STREQ(record->argumentText, c.arguments);
    EXPECT_EQ(record->familyCode, c.family);
    EXPECT_EQ(record->code, c.code);
    // The source text is the untouched line, with its comment and its case, even where the other
    // fields were left empty.
    EXPECT_STREQ(record->sourceText, c.line);
    Release(record);
  }
}

TEST_F(CompileGpLineTest, ABlockCommentOpensAtSlashStarAndClosesOnALaterLineWithStarSlash) {
  int state = -1;
  EXPECT_EQ(CompileGpLine("/* one line */", &state, nullptr), nullptr);
  EXPECT_EQ(state, kCommentOpened);  // the opening line is not searched for "*/"
  // The previous state is passed as a separate constant because each call overwrites state with
  // its own result.
  const int open = kCommentOpened;
  EXPECT_EQ(CompileGpLine("-MOV/X,1", &state, &open), nullptr);
  // The result describes this line alone: kCommentNone here does not mean that the comment has
  // ended, so a caller must keep the open state until it sees kCommentClosed.
  EXPECT_EQ(state, kCommentNone);
  // The rest of the closing line is dropped as well, so the MOV after the star and slash yields no
  // record.
  EXPECT_EQ(CompileGpLine("  done */ -MOV/X,1", &state, &open), nullptr);
  EXPECT_EQ(state, kCommentClosed);
  GpInstruction* after = CompileGpLine("-MOV/X,1", &state, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(state, kCommentNone);
  Release(after);
}

// The compiled lines of a file: source line number, file offset, running total, source text.
struct Compiled {
  // The four vectors run in parallel, one entry per compiled line; characters is the program's
  // final position and reads counts the reader's read calls.
  int result = 0;
  std::vector<int32_t> numbers;
  std::vector<int32_t> offsets;
  std::vector<int32_t> totals;
  std::vector<std::string> texts;
  int32_t characters = 0;
  int32_t reads = 0;
};

class CompileGpFileTest : public LanguageTest {
 protected:
  Compiled CompileText(const std::string& bytes) {
    const std::string path = machine.Folder().File("c/GP/FILE.PP");
    server_testing::WriteWholeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    auto reader = std::make_unique<GpSourceReader>(fd);
    CompiledProgram* program = GpProgramPool.NewProgram(GpProgramStore);
    Compiled out;
    out.result = CompileGpFile(program, *reader);
    out.characters = program->characterPosition;
    out.reads = reader->ReadCalls();
    // Positions in a line list start at 1, and the first null marks its end.
    for (int32_t p = 1;; ++p) {
      GpLineRecord* line = GpLinePool.GetLineAt(program->lineIndex, p);
      if (line == nullptr) break;
      out.numbers.push_back(line->sourceLine);
      out.offsets.push_back(line->fileOffset);
      out.totals.push_back(line->characterTotal);
      out.texts.push_back(line->instruction->sourceText);
    }
    EXPECT_EQ(static_cast<size_t>(program->instructionCount), out.numbers.size());
    // The line list is deleted before the program is recycled, and the pointer is cleared so that
    // the next user of the record does not find a freed list.
    if (program->lineIndex != nullptr) GpLinePool.DeleteLineList(program->lineIndex);
    program->lineIndex = nullptr;
    GpProgramPool.RecycleProgram(GpProgramStore, program);
    ::close(fd);
    return out;
  }
};

TEST_F(CompileGpFileTest, CrLfCrAndLfFilesAndStrayNulBytesCompileAlike) {
  const Compiled crlf = CompileText("; head\r\nA -MOV/X,1\r\n\r\n\t-MOV/X,2\r\n");
  EXPECT_EQ(crlf.result, 1);
  EXPECT_EQ(crlf.numbers, (std::vector<int32_t>{2, 4}));
  // The tab of the source has become a blank in the compiled text.
  EXPECT_EQ(crlf.texts, (std::vector<std::string>{"A -MOV/X,1", " -MOV/X,2"}));
  // As read a byte at a time: a line starts at the LF its CR left behind.
  EXPECT_EQ(crlf.offsets, (std::vector<int32_t>{7, 21}));
  EXPECT_EQ(crlf.totals, (std::vector<int32_t>{18, 29}));
  EXPECT_EQ(crlf.characters, 29);
  for (const std::string& other :
       {std::string("; head\rA -MOV/X,1\r\r\t-MOV/X,2\r"),
        std::string("; head\nA -MOV/X,1\n\n\t-MOV/X,2\n"),
        std::string("; he") + '\0' + "ad\r\nA -MOV/" + '\0' + "X,1\r\n\r\n\t-MOV/X,2"}) {
    // Offsets are left out of the comparison because they depend on the line ends and the NUL
    // bytes; numbers, texts and totals must not. The last variant also ends without a line end and
    // still gives the same total.
    const Compiled c = CompileText(other);
    EXPECT_EQ(c.numbers, crlf.numbers);
    EXPECT_EQ(c.texts, crlf.texts);
    EXPECT_EQ(c.totals, crlf.totals);
  }
}

TEST_F(CompileGpFileTest, LongLinesContinueAndBlockCommentsSpanLines) {
  const std::string longLine = "-MOV/" + std::string(295, '1');
  const Compiled c = CompileText(longLine + "\r\n/* a */\r\n-MOV/X,1\r\n*/\r\n-MOV/X,2\r\n");
  EXPECT_EQ(c.numbers, (std::vector<int32_t>{1, 2, 6}));
  EXPECT_EQ(c.texts[0].size(), kGpLineChars);
  EXPECT_EQ(c.texts[1], std::string(longLine.substr(kGpLineChars)));
  // An unclosed block comment takes the rest of the file: nothing compiles, no list stays.
  const Compiled none = CompileText("/* forever\r\n-MOV/X,1\r\n");
  EXPECT_EQ(none.result, 0);
  EXPECT_TRUE(none.numbers.empty());
  EXPECT_EQ(CompileText("; only a note\r\n\r\n").result, 0);
}

TEST_F(CompileGpFileTest, TheFileIsReadInBufferSizedReads) {
  std::string big;
  while (big.size() < 3 * static_cast<size_t>(kGpReadBufferBytes)) big += "LOOP -MOV/X,1\r\n";
  const Compiled c = CompileText(big);
  // LOOP -MOV/X,1 has 13 characters and its line end 2, so the file holds one instruction for
  // every 15 bytes.
  EXPECT_EQ(c.numbers.size(), big.size() / 15);
  EXPECT_LE(c.reads, 5);  // three full buffers, a part and the end
}

}  // namespace
