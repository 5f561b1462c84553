// HEC's inline and file forms on the recording driver: the request, the shared area's life
// around it, the file rules; and the table-file text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win32/path_map.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/user_mappings.h"
#include "server/config/server_paths.h"
#include "server/language/table_files.h"
#include "server/language/tests/motion_fixture.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

namespace {

using namespace motion_testing;
using server_testing::FieldAt;
using server_testing::NameAt;

// D: is a data root in the scratch folder; its tables folder holds the test's files.
class MotionHecTest : public MotionTest {
 protected:
  MotionHecTest() {
    std::filesystem::create_directories(machine.Folder().File("d/tables"));
    // Maps drive D to the scratch folder, so the Windows paths in the instructions reach the files
    // that Table writes. DataRoots must name the drive as well: the E: case below is refused.
    win32::CurrentRegistry().SetText(win32::kDrivesKey, "D", machine.Folder().File("d"));
    savedRoots_ = Paths().DataRoots;
    Paths().DataRoots = {"D:\\"};
  }
  // Paths() is shared by the whole process, so the roots are put back for the tests that follow.
  ~MotionHecTest() override { Paths().DataRoots = savedRoots_; }
  void Table(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("d/tables/" + name), bytes);
  }
  std::vector<std::string> savedRoots_;
};

TEST_F(MotionHecTest, AFileTableIsLoadedIntoTheSharedAreaAndGivenBackWhenItsWaitEnds) {
  Table("cam.txt", "1 2.5 -3\r\n\t4,5;6.25\r\n");
  // Each answer is a status and a pending flag. The request is pending when sent, still pending at
  // the first event and complete at the second, which gives the two steps checked at the end.
  driver.Answer(31, {{0, 1}, {0, 1}, {0, 0}});
  CommandRecord* task = Task("-HEC/8: 0 : 3, 0, D:\\tables\\cam.txt");
  ASSERT_EQ(Run(task), 0);
  const auto areas = driver.AreaEvents();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].operation, 1u);
  // Six numbers of eight bytes each. Spaces, a tab, a comma, a semicolon and the line ends all
  // separate values.
  EXPECT_EQ(areas[0].size, 48u);
  const auto sent = driver.WithCode(31);
  ASSERT_EQ(sent.size(), 1u);
  const auto& b = sent[0].bytes;
  EXPECT_EQ(b.size(), 282u);
  EXPECT_EQ(FieldAt<int16_t>(b, 12), 0) << "rows";
  EXPECT_EQ(FieldAt<int16_t>(b, 14), 8);
  EXPECT_EQ(FieldAt<int32_t>(b, 22), 3) << "columns";
  // The request carries a 32-bit token for the area, at two offsets, and not a pointer. The test
  // turns it back into memory with ResolveMappedBytes.
  const uint32_t token = FieldAt<uint32_t>(b, 16);
  EXPECT_EQ(FieldAt<uint32_t>(b, 26), token);
  EXPECT_EQ(FieldAt<uint32_t>(b, 30), 48u);
  const auto area = win32::ResolveMappedBytes(token);
  // A mapping may be larger than what was asked for, so only the lower bound is checked before the
  // six values are copied out.
  ASSERT_GE(area.size(), 48u);
  double values[6];
  std::memcpy(values, area.data(), sizeof values);
  EXPECT_EQ(values[1], 2.5);
  EXPECT_EQ(values[2], -3.0);
  EXPECT_EQ(values[5], 6.25);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Hec));

  env.Locked([] { HandleMotionEvent(); });  // still pending: the area stays
  EXPECT_TRUE(driver.AreaHeld());
  EXPECT_EQ(driver.AreaEvents().size(), 1u);
  env.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(task->owner, ProcessStepList);
  ASSERT_EQ(driver.AreaEvents().size(), 2u);
  EXPECT_EQ(driver.AreaEvents()[1].operation, 0xFFFFFFFFu);
  // Comparing with the total number of commands shows that no command followed the release: the
  // area outlives the last query about the request.
  EXPECT_EQ(driver.AreaEvents()[1].afterCommands, driver.Commands().size())
      << "given back after the completion";
  EXPECT_FALSE(driver.AreaHeld());
}

TEST_F(MotionHecTest, AKilledWaitAndARequestDoneAtOnceGiveTheAreaBackToo) {
  Table("bin.dat", std::string(24, '\x01'));
  // No answer is queued here, so the request completes inside Run. Both area events, the request
  // and the return, have then happened before it comes back.
  CommandRecord* once = Task("-HEC/8: 0 : 0, 0, D:\\tables\\bin.dat");
  EXPECT_EQ(Run(once), 0);
  ASSERT_EQ(driver.AreaEvents().size(), 2u);
  EXPECT_EQ(driver.AreaEvents()[0].size, 24u) << "a binary file counts its length";
  EXPECT_FALSE(driver.AreaHeld());

  driver.Answer(31, {{0, 1}});
  CommandRecord* parked = Task("-HEC/8: 0 : 0, 0, D:\\tables\\bin.dat");
  ASSERT_EQ(Run(parked), 0);
  EXPECT_TRUE(driver.AreaHeld());
  // The pointer is saved first because the kill gives up the task record; the block is then freed
  // under the allocator's lock.
  GpInstruction* instruction = parked->instruction;  // the kill drops it: freed here
  env.Locked([parked] { EndGpTask(parked); });
  EXPECT_FALSE(driver.AreaHeld()) << "the kill gives it back";
  {
    win32::Guard guard(AllocatorLock());
    ReleaseBlock(instruction);
  }

  // A status of 43 with nothing pending is an immediate failure. The area must be returned on this
  // path too, although no wait was ever entered.
  driver.Answer(31, {{43, 0}});
  EXPECT_EQ(Run(Task("-HEC/8: 0 : 0, 0, D:\\tables\\bin.dat")), -113);
  EXPECT_FALSE(driver.AreaHeld());
  EXPECT_NE(env.Log().find("43"), std::string::npos);
}

TEST_F(MotionHecTest, FileRulesRefuseBeforeAnyAreaIsAsked) {
  Table("cam.txt", "1 2 3\r\n");
  struct Case {
    const char* line;
    int16_t result;
  };
  // Paths that climb with .. or leave the data root give -105, and a missing file inside the root
  // gives -106. The sizes test the arithmetic: 70000 times 70000 is 4.9 thousand million, more
  // than 32 bits hold, and must be refused rather than wrap to a small number.
  const Case cases[] = {
      {"-HEC/8: 0 : 3, 0, ..\\x.txt", -105},
      {"-HEC/8: 0 : 3, 0, D:\\tables\\..\\..\\x.txt", -105},
      {"-HEC/8: 0 : 3, 0, E:\\tables\\cam.txt", -105},
      {"-HEC/8: 0 : 70000, 70000, D:\\tables\\cam.txt", -105},
      {"-HEC/8: 0 : 2147483647, 2147483647, D:\\tables\\cam.txt", -105},
      {"-HEC/8: 0 : -1, 2, D:\\tables\\cam.txt", -105},
      {"-HEC/8: 0 : 3, 0, D:\\tables\\none.txt", -106},
      {"-HEC/8: 0 : 3, 0, 5", -105},
      {"-HEC/8: 0 : 3, 0", -105},
      {"-HEC/8 0", -105},
      {"-HEC/(1/): 0", -103},
      {"-HEC/8: 1,2,3,4 : 3, 0, D:\\tables\\cam.txt", -105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Counted around each run to show that a refused line hands its argument record back.
    const int inUse = InUse();
    EXPECT_EQ(Run(Task(c.line)), c.result);
    EXPECT_EQ(InUse(), inUse);
  }
  EXPECT_TRUE(driver.AreaEvents().empty());
  EXPECT_TRUE(driver.Commands().empty());
  EXPECT_NE(env.Log().find("..\\x.txt"), std::string::npos) << "a refused name is logged";

  Table("empty.txt", "no numbers here\r\n");
  // A text file without numbers needs no area, so the instruction ends with 0 and nothing is
  // requested.
  EXPECT_EQ(Run(Task("-HEC/8: 0 : 0, 0, D:\\tables\\empty.txt")), 0);
  EXPECT_TRUE(driver.AreaEvents().empty());

  // When the area itself is refused the instruction fails and logs it, and no request may go out
  // without its table.
  driver.refuseArea = true;
  EXPECT_EQ(Run(Task("-HEC/8: 0 : 3, 1, D:\\tables\\cam.txt")), -113);
  EXPECT_NE(env.Log().find("Errore in attesa HEC:"), std::string::npos);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(MotionHecTest, TheInlineFormSendsItsPairsOrNothing) {
  EXPECT_EQ(Run(Task("-HEC/3: 1, 70000, 5 : X, 10, Y, -2")), 0);
  const auto sent = driver.WithCode(31);
  ASSERT_EQ(sent.size(), 1u);
  const auto& b = sent[0].bytes;
  EXPECT_EQ(b.size(), 42u + 32u);
  // Two pairs, each a name and a double. The second pair's name starts at offset 42 and its value
  // eight bytes later.
  EXPECT_EQ(FieldAt<int16_t>(b, 12), 2);
  EXPECT_EQ(FieldAt<int16_t>(b, 14), 3);
  EXPECT_EQ(FieldAt<int32_t>(b, 16), 70000);
  EXPECT_EQ(FieldAt<int16_t>(b, 20), 1);
  EXPECT_EQ(FieldAt<int32_t>(b, 22), 5);
  EXPECT_EQ(NameAt(b, 42), "Y");
  EXPECT_EQ(FieldAt<double>(b, 50), -2.0);
  EXPECT_EQ(Run(Task("-HEC/2:")), 0);
  // An instruction with nothing after its colon is still sent, with 2000 in the field that held 5
  // above.
  EXPECT_EQ(FieldAt<int32_t>(driver.Commands().back().bytes, 22), 2000) << "c's default";

  std::string many = "-HEC/1: 0 : ";
  for (int i = 0; i < 19; ++i) many += std::string(i ? "," : "") + "X,1";
  // Taken after the valid sends, so that equality at the end shows none of the refused lines
  // reached the driver.
  const size_t before = driver.Commands().size();
  for (const std::string& line :
       {many, std::string("-HEC/1: 0 : X,(1/)"), std::string("-HEC/1: 0 : Q,1"),
        std::string("-HEC/1: 0 : X,1 : Y,2")}) {
    SCOPED_TRACE(line);
    EXPECT_NE(Run(Task(line.c_str())), 0);
  }
  EXPECT_EQ(Run(Task("-HEC/1: 0 : X,(1/)")), -103);
  EXPECT_EQ(driver.Commands().size(), before);
}

TEST(TableFilesTest, NamesNumbersAndLines) {
  EXPECT_TRUE(IsTxtFileName("A.TXT"));
  EXPECT_TRUE(IsTxtFileName("b.tXt"));
  // A name needs at least one character before the extension; the dot is required and letter case
  // is ignored.
  EXPECT_FALSE(IsTxtFileName(".txt"));
  EXPECT_FALSE(IsTxtFileName("a.tx"));
  EXPECT_FALSE(IsTxtFileName("a_txt"));

  double numbers[kMostLineNumbers];
  // Letters, = and ; only separate the numbers. A sign or a leading point belongs to the number it
  // stands before.
  ASSERT_EQ(ParseNumberLine("x=1.5; y=-2 .25 +3", numbers), 4);
  EXPECT_EQ(numbers[0], 1.5);
  EXPECT_EQ(numbers[1], -2.0);
  EXPECT_EQ(numbers[2], 0.25);
  EXPECT_EQ(numbers[3], 3.0);
  EXPECT_EQ(ParseNumberLine("1e5", numbers), 2) << "no exponent: 1 and 5";
  std::string crowded;
  for (int i = 0; i < 70; ++i) crowded += "1 ";
  // Numbers past the 63rd on a line are dropped and the count says 63, so a long line cannot run
  // over the array.
  EXPECT_EQ(ParseNumberLine(crowded, numbers), 63);
  EXPECT_EQ(ParseNumberLine("none", numbers), 0);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The literal is split after \x1A because the following c is a hex digit and would be taken into
  // the escape. The tab and the \x1A each come back as a space, the \n disappears and the \r ends
  // the line, which makes eight bytes consumed.
  const std::string text =
      "a\tb\x1A"
      "c\nd\r" +
      std::string(200, 'x') + "\r";
  std::fwrite(text.data(), 1, text.size(), file);
  char line[kLineChars + 1];
  long consumed = 0;
  ASSERT_EQ(ReadFileLine(line, file, 0, consumed), 1);
  EXPECT_EQ(std::string(line), "a b cd");
  EXPECT_EQ(consumed, 8);
  // Starts where the first line ended. The 200 characters there are cut to what the buffer takes
  // in one read.
  ASSERT_EQ(ReadFileLine(line, file, 8, consumed), 1);
  EXPECT_EQ(std::strlen(line), 127u) << "a line is read within 127 characters";
  // Reading from the end of the file returns 0, which is how a caller's loop stops.
  ASSERT_EQ(ReadFileLine(line, file, static_cast<long>(text.size()), consumed), 0);
  std::fclose(file);
}

}  // namespace
