// The data-file family on a scratch user folder C:\UTENTE\ and the manual clock.
#include "server/language/data_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"

namespace {

// Runs file instructions against a scratch folder and compares the bytes they leave on disk, their
// result codes and the variables they set. The fixture points the server's paths at that folder,
// fixes the clock and fills G1 to G20 with -1, so an untouched variable can be told from a written
// one. Tests that follow a read file across several instructions keep the CommandRecord, since the
// open handle and file name live in it; the others run a line on a fresh task. The destructor puts
// the global paths and the count of locals back.
class DataFilesTest : public language_testing::TaskTest {
 protected:
  DataFilesTest() {
    // Copied before any path changes. The whole structure is restored later, so a test may alter
    // other paths, such as FileSistemaTxt, without its own clean-up.
    saved_ = Paths();
    Paths().PathUtente = "C:\\UTENTE\\";
    Paths().DataRoots = {"D:\\"};
    std::filesystem::create_directories(machine.Folder().File("c/UTENTE"));
    Settings().NumeroLocali = 8;
    // Day 16 cannot be a month, so an exchange of day and month in a stamp would show.
    env.clock.SetLocalTime({2026, 12, 16, 18, 30, 15, 0});
    for (int n = 1; n <= 20; ++n) GlobalVariables[n] = -1.0;
  }
  ~DataFilesTest() override {
    Paths() = saved_;
    Settings().NumeroLocali = savedLocals_;
  }
  std::string UserFile(const std::string& name) const {
    return machine.Folder().File("c/UTENTE/" + name);
  }
  void WriteUser(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(UserFile(name), bytes);
  }
  std::string ReadUser(const std::string& name) const {
    return server_testing::ReadWholeFile(UserFile(name));
  }
  bool UserExists(const std::string& name) const {
    return server_testing::FileExists(UserFile(name));
  }
  // Takes a kept task, so that a second run meets the file state left by the first.
  int16_t Run(CommandRecord* task) { return Exec(task, ExecFileInstruction); }
  int16_t Run(const char* line) { return Run(NewTask(line)); }

 private:
  ServerPaths saved_;
  // Default member initialisers run before the constructor body, so this holds the count from
  // before it was set to 8.
  int32_t savedLocals_ = Settings().NumeroLocali;
};

// A PLC clock write moves the server's local time only: the data files' stamps, GDT and the
// event log read that time, never the host's.
TEST_F(DataFilesTest, StampsDatesAndTheEventLogReadTheServersLocalTime) {
  // The offset is not part of the fixture's state. A destructor clears it on every way out,
  // including the early return of a failed ASSERT.
  struct ClearOffset {
    ~ClearOffset() { win32::ClearServerTimeOffset(); }
  } clearAtEnd;
  // Every field has a different value, so each format shows its own order: 2031-03-04 for FWA,
  // 04/03/2031 for FWR and 03/04/31 for the event log.
  win32::SetServerLocalTime({2031, 3, 4, 5, 6, 7, 0});
  ASSERT_EQ(Run("-FWA/DATA.TXT,TIME"), 0);
  EXPECT_EQ(ReadUser("DATA.TXT"), "2031-03-04 05:06:07\t\r\n");
  ASSERT_EQ(Run("-FWR/REC.TXT,TIME"), 0);
  EXPECT_EQ(ReadUser("REC.TXT"), "04/03/2031 05:06:07  \r\n");
  ASSERT_EQ(Exec(NewTask("-GDT/G1,G6"), ExecMachineInstruction), 0);
  const double date[] = {2031, 3, 4, 5, 6, 7};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(GlobalVariables[1 + i], date[i]) << i;
  LogEvent("moved clock", 0);
  const std::string path = EventLogPath();
  ASSERT_TRUE(server_testing::FileExists(path));
  EXPECT_NE(server_testing::ReadWholeFile(path).find("03/04/31 05:06:07  moved clock"),
            std::string::npos);
  EXPECT_EQ(win32::CurrentClock().Now().year, 2026) << "the host's clock stays";
}

TEST_F(DataFilesTest, FrdSkipsLinesWithoutNumbersAndWalksTheFileToItsEnd) {
  WriteUser("DATA.TXT", "title\r\nno digits here\r\nX 1.5, -2 3\r\n\r\n7\r\n");
  CommandRecord* task = NewTask("-FRD/DATA.TXT,G10,G1,G2,G3,G4");
  // The arguments are the file, the start offset, the variable for the next offset, the variable
  // for the count, and the first and last variable for the values. The third number on the line,
  // 3, finds no place in G3 to G4 and is dropped.
  GlobalVariables[10] = 0.0;
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(GlobalVariables[2], 2.0) << "count limited to the range G3-G4";
  EXPECT_EQ(GlobalVariables[3], 1.5);
  EXPECT_EQ(GlobalVariables[4], -2.0);
  EXPECT_EQ(GlobalVariables[1], 35.0) << "the offset after the first line with a number";
  EXPECT_NE(task->fileOpen, 0);
  // The returned offset is fed back as the next start, which is how a program walks through a
  // file.
  GlobalVariables[10] = GlobalVariables[1];
  // The blank line is passed over and 7 is the only number left, so the count is 1.
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(GlobalVariables[2], 1.0);
  EXPECT_EQ(GlobalVariables[3], 7.0);
  GlobalVariables[10] = GlobalVariables[1];
  // G3 held 7 from the last read; a fresh marker shows whether the read at the end writes to it.
  GlobalVariables[3] = -5.0;
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(GlobalVariables[2], 0.0);
  EXPECT_EQ(GlobalVariables[1], -1.0);
  EXPECT_EQ(GlobalVariables[3], -5.0) << "no value written at the end";
  EXPECT_EQ(task->fileOpen, 0) << "closed at the end";
  GlobalVariables[10] = 0.0;
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(GlobalVariables[3], 1.5) << "the next FRD opens it again";
}

TEST_F(DataFilesTest, LegReadsTokensAndANewNameOpensTheNewFile) {
  WriteUser("A.TXT", "X10,5\r\n");
  WriteUser("B.TXT", "42\r\n");
  CommandRecord* task = NewTask("-LEG/1:A.TXT,0,G1,G2,G3,G12");
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(GlobalVariables[2], 8.0);
  // Each token takes two variables, a kind and a value: kind 1 is a number, kind 2 a character
  // code. X10,5 becomes X (88), 10, comma (44) and 5, so 8 of the 10 variables in G3 to G12 are
  // filled.
  const double pairs[] = {2, 88, 1, 10, 2, 44, 1, 5};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GlobalVariables[3 + i], pairs[i]) << i;
  // Another name while A is open: LEG opens B.
  CommandRecord* other = NewTask("-LEG/B.TXT,0,G1,G2,G3,G3");
  // Hands the open file from one task to another by copying handle, flag and name. Clearing the
  // flag in the first task leaves a single record that owns the handle.
  other->fileHandle = task->fileHandle;
  other->fileOpen = task->fileOpen;
  std::memcpy(other->dataFileName, task->dataFileName, sizeof other->dataFileName);
  task->fileOpen = 0;
  ASSERT_EQ(Run(other), 0);
  EXPECT_EQ(GlobalVariables[3], 42.0);
  EXPECT_EQ(std::string(other->dataFileName), "B.TXT");
  // FRD too: with A open it reads B when B is named.
  CommandRecord* frd = NewTask("-FRD/A.TXT,0,G1,G2,G3,G3");
  ASSERT_EQ(Run(frd), 0);
  ASSERT_NE(frd->fileOpen, 0);
  // The argument text is rewritten in place, so the same task, with A.TXT still open, now names
  // B.TXT.
  std::snprintf(frd->instruction->argumentText, 64, "B.TXT,0,G1,G2,G3,G3");
  ASSERT_EQ(Run(frd), 0);
  EXPECT_EQ(GlobalVariables[3], 42.0);
}

TEST_F(DataFilesTest, FwaAppendsItsItemsAsTheSettingsFormatThem) {
  struct Case {
    const char* line;
    int16_t result;
    const char* appended;  // to DATA.TXT; null: nothing
  };
  GlobalVariables[3] = 7.9;
  // A blank after a comma makes the line invalid. The item 255:4:-1 is written as four hex digits,
  // 00ff, while 1:4 lacks its third part and is refused, as is a line with 17 items.
  const Case cases[] = {
      {"-FWA/DATA.TXT,1,\" \",2.5", 0, "1.0000 2.5000\r\n"},
      {"-FWA/DATA.TXT, 1, \" \", 2.5", -105, nullptr},
      {"-FWA/DATA.TXT,255:4:-1", 0, "00ff\r\n"},
      {"-FWA/DATA.TXT,TIME,G3", 0, "2026-12-16 18:30:15\t7.9000\r\n"},
      {"-FWA/DATA.TXT,(1/", -105, nullptr},
      {"-FWA/DATA.TXT,1:4", -105, nullptr},
      {"-FWA/DATA.TXT,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", -105, nullptr},
      {"-FWA/DATA.TXT", 0, "\r\n"},
  };
  for (const Case& c : cases) {
    // The cases append to one file, so each is judged by what it adds to the earlier content. A
    // refused line must add nothing, and a file that does not exist yet counts as empty.
    const std::string before = UserExists("DATA.TXT") ? ReadUser("DATA.TXT") : "";
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    const std::string after = UserExists("DATA.TXT") ? ReadUser("DATA.TXT") : "";
    EXPECT_EQ(after, before + (c.appended != nullptr ? c.appended : "")) << c.line;
  }
  // The value 7.9 of G3 enters the name as 7, its whole part.
  ASSERT_EQ(Run("-FWA/DATA#G3.TXT,1"), 0);
  EXPECT_EQ(ReadUser("DATA7.TXT"), "1.0000\r\n");
  ASSERT_EQ(Run("-FWA/C:\\UTENTE\\ABS.TXT,2"), 0);
  EXPECT_EQ(ReadUser("ABS.TXT"), "2.0000\r\n") << "a drive letter rebuilt whole";
}

TEST_F(DataFilesTest, FilesystemNamesTheFileOfTheSystemNameSettings) {
  Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
  Paths().PathDefault = "C:\\UTENTE\\";
  // The name is found in two steps: sistema.txt gives NAME.INI, and that file's FileName entry
  // gives SYS.TXT. The leading % stands for a folder, here C:\UTENTE\.
  server_testing::WriteWholeFile(machine.SystemFile("sistema.txt"),
                                 "[ParametriGenerali]\r\nFileSystem= %NAME.INI\r\n");
  WriteUser("NAME.INI", "[SystemName]\r\nFileName=%SYS.TXT\r\n");
  ASSERT_EQ(Run("-FWA/FileSystem,3"), 0);
  EXPECT_EQ(ReadUser("SYS.TXT"), "3.0000\r\n");
  WriteUser("NAME.INI", "[SystemName]\r\n");
  ASSERT_EQ(Run("-FWA/FILESYSTEM,4"), 0);
  EXPECT_EQ(ReadUser("FILESYSTEM"), "4.0000\r\n") << "no FileName: the name stays";
}

TEST_F(DataFilesTest, FocEmptiesOrDeletesOnlyFilesOfTheUserFolders) {
  // Without a mode the file is created empty or emptied. Mode 1 deletes, and a file that is not
  // there still gives 0 and is not created.
  ASSERT_EQ(Run("-FOC/NEW.TXT"), 0);
  EXPECT_TRUE(UserExists("NEW.TXT"));
  EXPECT_EQ(ReadUser("NEW.TXT"), "");
  EXPECT_EQ(Run("-FOC/1:GONE.TXT"), 0);
  EXPECT_FALSE(UserExists("GONE.TXT"));
  WriteUser("FULL.TXT", "1\r\n");
  EXPECT_EQ(Run("-AZZ/FULL.TXT"), 0);
  EXPECT_EQ(ReadUser("FULL.TXT"), "");
  EXPECT_EQ(Run("-AZZ/1:FULL.TXT"), 0);
  EXPECT_FALSE(UserExists("FULL.TXT"));
  EXPECT_EQ(Run("-FOC/2:FULL.TXT"), 0);

  const std::string system = machine.SystemFile("sistema.txt");
  server_testing::WriteWholeFile(system, "[ParametriGenerali]\r\n");
  // The system file is tried by a relative climb and by a full path, for emptying, deleting and
  // appending. The proof is its unchanged content; the result codes are not compared.
  for (const char* line : {"-FOC/..\\SISTEMA\\SISTEMA.TXT", "-FOC/C:\\SISTEMA\\SISTEMA.TXT",
                           "-AZZ/1:C:\\SISTEMA\\SISTEMA.TXT", "-FWA/..\\SISTEMA\\SISTEMA.TXT,1"}) {
    Run(line);
    EXPECT_EQ(server_testing::ReadWholeFile(system), "[ParametriGenerali]\r\n") << line;
  }
  EXPECT_NE(env.Log().find("SISTEMA.TXT"), std::string::npos) << "refusals are logged";
  EXPECT_EQ(Run("-OPT/1"), -105);
  EXPECT_EQ(Run("-ODC"), 0);
  // An instruction the family does not know gives -9999, unlike the -105 of a known one with bad
  // arguments.
  EXPECT_EQ(Run("-QQQ"), -9999);
}

// Names of up to 63 characters and texts of up to 62 fit their buffers; one more is refused
// with nothing written, created or read.
TEST_F(DataFilesTest, NamesAndTextsPastTheirBuffersAreRefused) {
  const std::string fits(59, 'N');    // + ".TXT": 63
  const std::string longer(60, 'N');  // 64
  const std::string text62(62, 'x');
  const std::string text63(63, 'x');
  struct Case {
    std::string line;
    int16_t result;
  };
  // Writes answer -105, but reads, FOC and AZZ answer 0 even when refused. The result alone
  // therefore proves little, and the loop also checks the open flag, the files and G1.
  const Case refused[] = {
      {"-FWA/" + longer + ".TXT,1", -105},
      {"-FWR/" + longer + ".TXT,TIME", -105},
      {"-SCR/" + longer + ".TXT,TIME", -105},
      {"-FRD/" + longer + ".TXT,0,G1,G2,G3,G4", 0},
      {"-LEG/" + longer + ".TXT,G1,G4", 0},
      {"-FOC/" + longer + ".TXT", 0},
      {"-AZZ/" + longer + ".TXT", 0},
      {"-FWA/DATA.TXT,\"" + text63 + "\"", -105},
      {"-FWR/DATA.TXT," + text63 + ",G1", -105},
  };
  // The file with the 64-character name really exists, so an instruction that accepted the name
  // would read, extend, empty or delete it visibly.
  WriteUser(longer + ".TXT", "5 6\r\n");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.line);
    CommandRecord* task = NewTask(c.line.c_str());
    EXPECT_EQ(Run(task), c.result);
    EXPECT_EQ(task->fileOpen, 0);
    EXPECT_EQ(ReadUser(longer + ".TXT"), "5 6\r\n");
    EXPECT_FALSE(UserExists("DATA.TXT"));
    EXPECT_EQ(GlobalVariables[1], -1.0);
  }
  ASSERT_EQ(Run(("-FWA/" + fits + ".TXT,1").c_str()), 0);
  EXPECT_EQ(ReadUser(fits + ".TXT"), "1.0000\r\n");
  // FWA and FWR append to the same file, so both texts of 62 characters must stand there in full,
  // one per line.
  ASSERT_EQ(Run(("-FWA/DATA.TXT,\"" + text62 + "\"").c_str()), 0);
  ASSERT_EQ(Run(("-FWR/DATA.TXT," + text62).c_str()), 0);
  EXPECT_EQ(ReadUser("DATA.TXT"), text62 + "\r\n" + text62 + "\r\n");
}

TEST_F(DataFilesTest, BadReadArgumentsDoNothingAndAWriteClosesTheReadFile) {
  WriteUser("DATA.TXT", "1 2\r\n");
  // In turn: a reversed range, a range without its end, a broken expression, a constant where a
  // variable is needed, a missing file and a path that leaves the folder. Each returns 0, so the
  // untouched G1 and the closed file are the evidence.
  for (const char* line : {"-FRD/DATA.TXT,0,G1,G2,G4,G3", "-FRD/DATA.TXT,0,G1,G2,G3",
                           "-FRD/DATA.TXT,1+*,G1,G2,G3,G4", "-FRD/DATA.TXT,0,G1,5,G3,G4",
                           "-FRD/MISSING.TXT,0,G1,G2,G3,G4", "-FRD/..\\X.TXT,0,G1,G2,G3,G4"}) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Run(task), 0) << line;
    EXPECT_EQ(task->fileOpen, 0) << line;
    EXPECT_EQ(GlobalVariables[1], -1.0) << line;
  }
  CommandRecord* task = NewTask("-FRD/DATA.TXT,0,G1,G2,L1,L2", nullptr);
  EXPECT_EQ(Run(task), 0) << "L out of range without context: not a variable";
  CommandRecord* reader = NewTask("-FRD/DATA.TXT,0,G1,G2,G3,G4");
  ASSERT_EQ(Run(reader), 0);
  ASSERT_NE(reader->fileOpen, 0);
  // Only the instruction code changes, so the same task keeps its open file. ODC leaves that file
  // open, while FOC closes it.
  reader->instruction->code = PackInstructionCode("ODC");
  Run(reader);
  EXPECT_NE(reader->fileOpen, 0);
  reader->instruction->code = PackInstructionCode("FOC");
  Run(reader);
  EXPECT_EQ(reader->fileOpen, 0) << "FOC closes the task's read file";
}

TEST_F(DataFilesTest, FwrWritesRecordLinesInTheirStates) {
  GlobalVariables[1] = 1.5;
  GlobalVariables[2] = -2.0;
  GlobalVariables[3] = 12.9;
  struct Case {
    const char* line;
    int16_t result;
    const char* written;  // null: nothing
  };
  // Range values take 13 columns with four decimals: 1.5 is seven blanks and 1.5000. In G3:7 the
  // state 12.9 is cut to 12 and leads the line, and 7 follows the text as 7.000. The reversed
  // range G2,G1 adds no values, and the quotes round q are written too.
  const Case cases[] = {
      {"-FWR/REC.TXT", 0, "\r\n"},
      {"-FWR/REC.TXT,TIME", 0, "16/12/2026 18:30:15  \r\n"},
      {"-SCR/REC.TXT,TIME,Part,G1,G2", 0,
       "16/12/2026 18:30:15  Part       1.5000      -2.0000\r\n"},
      {"-FWR/REC.TXT,Tot,G1,G2,G3:7", 0, "12Tot       7.000       1.5000      -2.0000\r\n"},
      {"-FWR/REC.TXT,V,G1,G1:255,4,-1", 0, "V00ff       1.5000\r\n"},
      {"-FWR/REC.TXT,\"q\",G2,G1", 0, "\"q\"\r\n"},
      {"-FWR/REC.TXT,5", -105, nullptr},
      {"-FWR/REC.TXT,Text,More", -105, nullptr},
      {"-FWR/REC.TXT,G1,G2,G3:(1/", -105, nullptr},
      {"-FWR/REC.TXT,G1,G2:1,X", -105, nullptr},
  };
  for (const Case& c : cases) {
    const std::string before = UserExists("REC.TXT") ? ReadUser("REC.TXT") : "";
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    const std::string after = UserExists("REC.TXT") ? ReadUser("REC.TXT") : "";
    EXPECT_EQ(after, before + (c.written != nullptr ? c.written : "")) << c.line;
  }
  // Without a context L1 and L2 cannot be read. The result is -8888, yet the line is still
  // written.
  CommandRecord* task = NewTask("-FWR/LOC.TXT,X,L1,L2", nullptr);
  EXPECT_EQ(Run(task), -8888);
  EXPECT_EQ(ReadUser("LOC.TXT"), "X       0.0000       0.0000\r\n") << "written, with zeros";
}

}  // namespace
