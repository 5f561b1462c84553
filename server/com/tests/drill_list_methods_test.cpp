// The drilling-list methods on an in-process stand-in of the library (and on the Gorvel fake
// module when it is built): list creation, the walk to the next drilling element, the
// information blocks, missing entries, and the dump file.
#include "server/com/drill_list_methods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_module_probe.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/records/execution_context.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"

namespace server_testing {
namespace {

// The list the stand-in hands out: each entry is (kind, int0, d16).
struct StandInList {
  std::vector<DrillInstruction> records;
  // The read position, rewound when a list is created. All this state is global because the
  // library entries are plain function pointers and cannot carry an object.
  size_t next = 0;
  int created = 0;
  int deleted = 0;
  std::string folder, program;
} g_list;

// Gives the fields distinct values, so that a field copied to the wrong slot of the block is
// noticed. The three arguments are the ones the tests follow: int0 ends in block[0], d16 in
// block[2] and kind in block[12].
DrillInstruction Instruction(int32_t kind, int32_t int0, double d16) {
  DrillInstruction r{};
  r.code = kind;
  r.instructionNumber = int0;
  r.element16 = 4;
  r.identifier = 8;
  r.x = d16;
  r.y = 24.0;
  r.element4 = 32.0;
  r.element5 = 40.0;
  r.toolNumber = 48;
  r.value = 56.0;
  r.holeType = 112;
  r.element21 = 160.0;
  r.element22 = 168.0;
  r.element20 = 176.0;
  return r;
}

int Create(const char* folder, const char* program) {
  ++g_list.created;
  g_list.folder = folder;
  g_list.program = program;
  g_list.next = 0;
  // The name is compared in upper case because the create method folds it before the call. A
  // negative result stands for the library's failure, 5 for a valid list.
  return g_list.program == "MISSING.F" ? -7 : 5;
}
// Kept outside StandInList, so the fixture does not reset it. A test that reads it must clear it
// first.
std::vector<int> g_cancelled;
int Delete(int list) {
  g_cancelled.push_back(list);
  return ++g_list.deleted;
}
// Ignores the list number and walks the one global list. At the end it zeroes the caller's record,
// so code that copied it without looking at the result would lose the last instruction read.
int Next(int, DrillInstruction* out) {
  if (g_list.next >= g_list.records.size()) {
    std::memset(out, 0, sizeof *out);
    return kDrillListEnd;
  }
  *out = g_list.records[g_list.next++];
  return 0;
}
int Info(int, int* info) {
  info[0] = 42;
  // Writing the last integer as well would overrun a caller's buffer that is too small.
  info[61] = 1;  // the block is at least 62 integers
  return 0;
}

class DrillListMethodsTest : public ::testing::Test {
 protected:
  DrillListMethodsTest() {
    g_list = StandInList{};
    g_list.records = {Instruction(1000, 1, 1.5), Instruction(1000, 2, 2.5),
                      Instruction(2001, 3, 3.5)};
    // Only these four entries are supplied. The methods have to manage without the others.
    entries_.CreaFileIstruzioniForatura = &Create;
    entries_.CancellaFileIstruzioniForatura = &Delete;
    entries_.DammiProssimaIstruzioniForatura = &Next;
    entries_.DammiInfoFile = &Info;
    UseDrillLibraryEntries(&entries_);
  }
  ~DrillListMethodsTest() override {
    UseDrillLibraryEntries(nullptr);
    CloseDrillLibrary();
  }

  DrillLibraryEntries entries_;
  int error_ = -1;
};

TEST_F(DrillListMethodsTest, ElementsStopAtTheNextDrillingElementThenTheEnd) {
  int handle = -1;
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, "c:\\drill\\", "part.f", &error_), 0);
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(g_list.folder, "C:\\DRILL\\");
  EXPECT_EQ(g_list.program, "PART.F");

  double block[32];
  // Filled with -1 to tell slots that are never written (7, 10, 23 and 31) from those written as 0
  // (13, 15, 17 and 18).
  for (double& v : block) v = -1.0;
  // One call reads three records: the two of kind 1000 are skipped and the third, of kind 2001, is
  // returned. That is why block[0] is 3 and block[2] is 3.5.
  EXPECT_EQ(GetElementDrillRoutListMethod(handle, block, &error_), 0);
  EXPECT_EQ(error_, 0);
  const std::vector<std::pair<int, double>> expected = {
      {0, 3.0},    {1, 8.0},    {2, 3.5},   {3, 24.0},  {4, 32.0},    {5, 40.0},
      {6, 56.0},   {7, -1.0},   {10, -1.0}, {11, 48.0}, {12, 2001.0}, {13, 0.0},
      {15, 0.0},   {16, 4.0},   {17, 0.0},  {18, 0.0},  {19, 112.0},  {20, 176.0},
      {21, 160.0}, {22, 168.0}, {23, -1.0}, {31, -1.0}};
  for (const auto& [index, value] : expected) EXPECT_EQ(block[index], value) << index;

  // At the end: -999, the block keeps the last instruction read.
  g_list.records.push_back(Instruction(1000, 9, 9.5));
  // The added record has kind 1000, so the walk reads it, goes on and meets the end. The call
  // fails, but the block shows number 9 and not the zeroed record.
  EXPECT_EQ(GetElementDrillRoutListMethod(handle, block, &error_), 1);
  EXPECT_EQ(error_, kDrillListEnd);
  EXPECT_EQ(block[0], 9.0);

  EXPECT_EQ(CloseDrillRoutListMethod(handle, &error_), 0);
  EXPECT_EQ(g_list.deleted, 1);
}

TEST_F(DrillListMethodsTest, CreationFailuresAndInformationBlocks) {
  int handle = -1;
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, "c:\\drill\\", "missing.f", &error_), 1);
  EXPECT_EQ(error_, -7) << "the library's code";
  // The handle started at -1, so a failed creation writes 0 and leaves no stale value to the
  // caller.
  EXPECT_EQ(handle, 0);
  // A folder of 300 characters is refused with the method's own error 1, unlike the library's -7
  // above.
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, std::string(300, 'p').c_str(), "part.f", &error_),
            1);
  EXPECT_EQ(error_, 1);

  double block[32];
  // Each slot gets its index plus 100, so an untouched one can be recognised: block[7] still holds
  // 107 and block[10] still holds 110, while 0, 6 and 11 are zeroed.
  for (int i = 0; i < 32; ++i) block[i] = i + 100.0;
  error_ = -5;
  EXPECT_EQ(GetInformationsDrillRoutListMethod(5, block, &error_), 0);
  EXPECT_EQ(error_, -5) << "not written";
  // The first integer of the library's block lands in slot 2.
  EXPECT_EQ(block[2], 42.0);
  EXPECT_EQ(block[0], 0.0);
  EXPECT_EQ(block[6], 0.0);
  EXPECT_EQ(block[7], 107.0);
  EXPECT_EQ(block[10], 110.0);
  EXPECT_EQ(block[11], 0.0);

  for (int i = 0; i < 32; ++i) block[i] = i + 100.0;
  EXPECT_EQ(SetInformationsDrillRoutListMethod(block, &error_), 0);
  EXPECT_EQ(block[6], 0.0);
  EXPECT_EQ(block[8], 108.0);
  EXPECT_EQ(block[31], 0.0);
}

// A missing entry gives return 1 and error 1, except on close, which succeeds with nothing to
// call. The second half repeats this with no library at all.
TEST_F(DrillListMethodsTest, MissingEntriesAreNeverCalled) {
  DrillLibraryEntries partial;  // a library without the walk and the information entries
  UseDrillLibraryEntries(&partial);
  double block[32] = {};
  int handle = -1;
  EXPECT_EQ(GetElementDrillRoutListMethod(5, block, &error_), 1);
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(GetInformationsDrillRoutListMethod(5, block, &error_), 1);
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, "", "part.f", &error_), 1);
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(CloseDrillRoutListMethod(5, &error_), 0);

  // No library in the folder: error 1, and a close before any list does nothing.
  win32::testing::TempFolder empty;
  SetDrillLibraryFolder(empty.Path());
  UseDrillLibraryEntries(nullptr);
  EXPECT_FALSE(BindDrillLibrary());
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, "", "part.f", &error_), 1);
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(CloseDrillRoutListMethod(5, &error_), 0);
  SetDrillLibraryFolder({});
}

TEST_F(DrillListMethodsTest, TheDumpTruncatesItsFileAndDeletesItsList) {
  win32::testing::TempFolder temp;
  win32::testing::ScopedRegistry registry(temp);
  const std::string file = registry.DriveC() + "/CA2159.FAB";
  // The old text is far longer than the dump. Without truncation, some x would remain after the
  // new lines.
  WriteWholeFile(file, std::string(2000, 'x'));
  ASSERT_TRUE(DumpDrillProgram());
  // The folder and the program keep their lower-case letters here, unlike those passed through
  // CreateDrillRoutListMethod.
  EXPECT_EQ(g_list.folder, "c:\\Foratrice\\");
  EXPECT_EQ(g_list.program, "CA2159.f");
  EXPECT_EQ(g_list.deleted, 1);
  const std::string text = ReadWholeFile(file);
  EXPECT_EQ(text.find('x'), std::string::npos) << "the old text is gone";
  // Three instructions, the end record, then one more line end.
  size_t lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  // Three instructions, the end record and the closing empty line make 5. The dump thus writes a
  // line for the end record too, where the element walk only reports it.
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  const std::string first = text.substr(0, text.find("\r\n"));
  // Six fields of 12 characters, each with a blank, give 6 * 13 = 78.
  EXPECT_EQ(first.size(), 78u)
      << "six fields (width 10, 3 decimals: 12 characters) and a blank each";
  EXPECT_NE(first.find("1.000"), std::string::npos);
  EXPECT_NE(first.find("56.000"), std::string::npos);
  EXPECT_NE(first.find("1.500"), std::string::npos);
}

// The Gorvel fake module, bound by name from the module folder.
TEST(DrillLibraryBinding, TheFakeModuleIsBoundAndOpened) {
  SetDrillLibraryFolder(win32::testing::TestModuleFolder());
  if (!BindDrillLibrary()) {
    // The folder is restored before the skip, because GTEST_SKIP leaves the test at once.
    SetDrillLibraryFolder({});
    GTEST_SKIP() << "the Gorvel fake module is not built in this tree";
  }
  const DrillLibraryEntries bound = BoundDrillLibraryEntries();
  // The entries have different signatures, so they are cast to one pointer type to be checked in a
  // single loop. The index in the message tells which name was not bound.
  const void* entries[] = {
      reinterpret_cast<const void*>(bound.ApriForatrice),
      reinterpret_cast<const void*>(bound.ChiudiForatrice),
      reinterpret_cast<const void*>(bound.CreaFileIstruzioniForatura),
      reinterpret_cast<const void*>(bound.CancellaFileIstruzioniForatura),
      reinterpret_cast<const void*>(bound.DammiProssimaIstruzioniForatura),
      reinterpret_cast<const void*>(bound.DammiProssimaIstruzioniMisura),
      reinterpret_cast<const void*>(bound.DammiInfoFile),
      reinterpret_cast<const void*>(bound.PosizionaPrimaIstruzioniForatura),
      reinterpret_cast<const void*>(bound.DammiInfoIstruzione),
      reinterpret_cast<const void*>(bound.ScriviInfoFile),
      reinterpret_cast<const void*>(bound.PosizionaPrimaIstruzioniMisura),
      reinterpret_cast<const void*>(bound.DammiProssimaIstruzioniFresatura),
      reinterpret_cast<const void*>(bound.PosizionaPrimaIstruzioniFresatura),
      reinterpret_cast<const void*>(bound.DammiProssimoDiametro),
      reinterpret_cast<const void*>(bound.PosizionaPrimoDiametro),
      reinterpret_cast<const void*>(bound.DammiProssimoUtensile),
      reinterpret_cast<const void*>(bound.PosizionaPrimoUtensile),
  };
  for (size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  int handle = -1;
  int error = -1;
  EXPECT_EQ(CreateDrillRoutListMethod(&handle, "C:\\Drill\\", "part.f", &error), 0);
  EXPECT_EQ(handle, 1);
  double block[32] = {};
  EXPECT_EQ(GetElementDrillRoutListMethod(handle, block, &error), 0);
  EXPECT_EQ(block[12], 2001.0);
  EXPECT_EQ(block[0], 3.0) << "the third instruction";
  // The module's list has nothing after its third instruction, so the second walk goes straight to
  // the end.
  EXPECT_EQ(GetElementDrillRoutListMethod(handle, block, &error), 1);
  EXPECT_EQ(error, kDrillListEnd);
  CloseDrillLibrary();
  EXPECT_FALSE(DrillLibraryLoaded());
  SetDrillLibraryFolder({});
}

// Without a folder of its own the library comes from the modules' folder (PathModuli).
TEST(DrillLibraryBinding, TheModulesFolderIsWhereTheLibraryIsLoadedFrom) {
  // The module folder is a global setting shared with other loaders, so it is saved here and put
  // back below.
  const std::filesystem::path saved = FieldbusLoaderSettings().moduleFolder;
  SetDrillLibraryFolder({});
  win32::testing::TempFolder empty;
  FieldbusLoaderSettings().moduleFolder = empty.Path();
  EXPECT_FALSE(BindDrillLibrary()) << "no library in that folder";
  const std::filesystem::path modules = win32::testing::TestModuleFolder();
  FieldbusLoaderSettings().moduleFolder = modules;
  // The result is kept and checked last. The library is closed and the setting restored first,
  // since the skip below returns from the test.
  const bool bound = BindDrillLibrary();
  CloseDrillLibrary();
  FieldbusLoaderSettings().moduleFolder = saved;
  if (!std::filesystem::exists(modules / "Gorvel.so")) GTEST_SKIP() << "no Gorvel fake module";
  EXPECT_TRUE(bound);
}

// A drilling channel's library instruction file (state 9) goes back to the library once,
// with its identifier, when its context is freed.
TEST_F(DrillListMethodsTest, ALibraryInstructionFileOfAChannelIsCancelledOnceWhenFreed) {
  // Opening a program context takes records from the executive's pools, which the drill fixture
  // does not set up.
  ExecutivePoolsEnvironment pools;
  g_cancelled.clear();
  ExecutionContext* context = OpenIsoProgramForatrice(5, "", "LIB", -1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->state, kIsoDrillLibraryState);
  FreeIsoContextForatrice(context);
  EXPECT_EQ(g_cancelled, std::vector<int>{5});
}

}  // namespace
}  // namespace server_testing
