// The drilling-list library that ships in the module folder (Gorvel.so), bound as the server
// binds it: its lists read through the host's path map into the records the drilling head
// and the drilling-list methods take, and the reasons of its refusals in the event log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/com/drill_list_methods.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/records/event_log.h"
#include "server/testing/event_test_support.h"

namespace server_testing {
namespace {

// Binds the real library against a temporary C: drive. registry_ is built from folder_ and so must
// be declared after it. The library folder is global state, which is why the destructor closes the
// library and then clears the folder.
class GorvelLibraryTest : public ::testing::Test {
 protected:
  GorvelLibraryTest() : registry_(folder_) {
    SetDrillLibraryFolder(win32::DefaultModuleFolder());
    InstallDrillLibraryHooks();
  }
  ~GorvelLibraryTest() override {
    CloseDrillLibrary();
    SetDrillLibraryFolder({});
  }
  // Files are written under c/Drill but opened as C:\DRILL or c:\drill, so each open also
  // exercises the case-blind path map.
  void Program(const std::string& name, const std::string& text) {
    folder_.Write("c/Drill/" + name, text);
  }

  ScopedSystemFolder system_;
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_;
};

TEST_F(GorvelLibraryTest, APlateIsAToolChangeAndItsHolesInOrder) {
  // Stops here when the library has not been built, rather than failing later with a less clear
  // refusal.
  ASSERT_TRUE(std::filesystem::exists(win32::DefaultModuleFolder() / "Gorvel.so"));
  Program("Plate.f", "; two holes\nTOOL 3 V12.5 A1000\nHOLE X50 Y20\nHOLE X80 Y20 D6\n");
  const int32_t list = OpenDrillInstructionFile("C:\\DRILL\\", "plate.f");
  ASSERT_GT(list, 0) << ReadWholeFile(EventLogPath());
  const struct {
    int32_t line, code, tool;
    double x, y, value;
    int32_t allowance;
  } expected[] = {{2, 1999, 3, 0.0, 0.0, 12.5, 1000},
                  {3, 2001, 0, 50.0, 20.0, 0.0, 0},
                  {4, 2001, 0, 80.0, 20.0, 6.0, 0}};
  for (const auto& e : expected) {
    DrillInstruction r{};
    int result = -1;
    ASSERT_TRUE(ReadDrillInstruction(DrillInstructionList::Drilling, list, &r, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.instructionNumber, e.line);
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.toolNumber, e.tool);
    EXPECT_EQ(r.x, e.x);
    EXPECT_EQ(r.y, e.y);
    EXPECT_EQ(r.value, e.value);
    EXPECT_EQ(r.allowance, e.allowance);
    EXPECT_EQ(r.identifier, list);
  }
  DrillInstruction r{};
  int result = 0;
  // The end of a list is not a failed read: the function still returns true and reports
  // kDrillListEnd through result.
  ASSERT_TRUE(ReadDrillInstruction(DrillInstructionList::Drilling, list, &r, &result));
  EXPECT_EQ(result, kDrillListEnd);
  ASSERT_TRUE(ReadDrillInstruction(DrillInstructionList::Measurement, list, &r, &result));
  EXPECT_EQ(result, kDrillListEnd) << "no reference holes";
  CloseDrillInstructionFile(list);

  // A reference hole: its place, type and diameter where the head's measurement reads them.
  Program("REF.F", "MEASURE X10 Y-5 K2 D6.5\nHOLE X1 Y1\n");
  const int32_t ref = OpenDrillInstructionFile("C:\\DRILL\\", "REF.F");
  ASSERT_GT(ref, 0);
  ASSERT_TRUE(ReadDrillInstruction(DrillInstructionList::Measurement, ref, &r, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.instructionNumber, 1);
  EXPECT_EQ(r.x, 10.0);
  EXPECT_EQ(r.y, -5.0);
  EXPECT_EQ(r.holeType, 2);
  EXPECT_EQ(r.value, 6.5);
  ASSERT_TRUE(ReadDrillInstruction(DrillInstructionList::Measurement, ref, &r, &result));
  EXPECT_EQ(result, kDrillListEnd);
  CloseDrillInstructionFile(ref);

  // The drilling-list methods walk the same list to its holes alone.
  int handle = -1;
  int error = -1;
  ASSERT_EQ(CreateDrillRoutListMethod(&handle, "c:\\drill\\", "PLATE.F", &error), 0);
  double block[32] = {};
  ASSERT_EQ(GetElementDrillRoutListMethod(handle, block, &error), 0);
  EXPECT_EQ(block[0], 3.0);
  EXPECT_EQ(block[2], 50.0);
  ASSERT_EQ(GetElementDrillRoutListMethod(handle, block, &error), 0);
  EXPECT_EQ(block[2], 80.0);
  // Here the end is reported as a failure: result 1 with kDrillListEnd in error, unlike
  // ReadDrillInstruction.
  EXPECT_EQ(GetElementDrillRoutListMethod(handle, block, &error), 1);
  EXPECT_EQ(error, kDrillListEnd);
  // The information call still works after the walk has ended, and it counts the tool change along
  // with the two holes.
  EXPECT_EQ(GetInformationsDrillRoutListMethod(handle, block, &error), 0);
  EXPECT_EQ(block[2], 3.0) << "three instructions";
  EXPECT_EQ(CloseDrillRoutListMethod(handle, &error), 0);
}

TEST_F(GorvelLibraryTest, AStartTheLibraryRefusesIsLoggedWithItsReason) {
  Program("HALF.F", "TOOL 3\nHOLE X50\n");
  Program("ZED.F", "HOLE X50 Y20 Z-5\n");
  const struct {
    const char* name;
    const char* logged;
  } cases[] = {
      {"HALF.F",
       "Programma di foratura C:\\DRILL\\HALF.F rifiutato: codice -3: line 2: HOLE "
       "lacks its Y"},
      {"ZED.F", "C:\\DRILL\\ZED.F rifiutato: codice -3: line 1: 'Z-5' is not a word of HOLE"},
      {"NONE.F", "C:\\DRILL\\NONE.F rifiutato: codice -2: the file cannot be read"},
  };
  for (const auto& c : cases) {
    EXPECT_LE(OpenDrillInstructionFile("C:\\DRILL\\", c.name), 0) << c.name;
    // The whole log is searched and it grows from case to case. Each expected text contains its
    // own file name, so an entry from an earlier case cannot satisfy a later one.
    EXPECT_NE(ReadWholeFile(EventLogPath()).find(c.logged), std::string::npos)
        << ReadWholeFile(EventLogPath());
  }
  // No library in the folder: the start says so with the loader's reason.
  CloseDrillLibrary();
  win32::testing::TempFolder empty;
  SetDrillLibraryFolder(empty.Path());
  // PLATE.F is not written in this test, yet the log blames the library, because loading it comes
  // before reading the program.
  EXPECT_LE(OpenDrillInstructionFile("C:\\DRILL\\", "PLATE.F"), 0);
  EXPECT_NE(ReadWholeFile(EventLogPath())
                .find("Programma di foratura C:\\DRILL\\PLATE.F rifiutato: libreria Gorvel non "
                      "caricata (cannot load module"),
            std::string::npos)
      << ReadWholeFile(EventLogPath());
}

}  // namespace
}  // namespace server_testing
