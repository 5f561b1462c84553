// The per-head tables on CRLF fixtures (tests/data) against golden files: the count readers
// on files created from nothing, the rows read at first use, the slot tables, the row and
// count writers with their register reads on the FakeDriver and the module fakes, and the
// files that cannot be written.
#include "server/iso/heads/head_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/atomic_file.h"
#include "platform/win32/lock.h"
#include "platform/win32/profile_batch.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"
#include "server/testing/device_link_environment.h"
#include "server/testing/machine_folder.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

namespace fs = std::filesystem;
using win32::testing::FakeAnswer;
using win32::testing::FakePatch;
using win32::testing::Word;

// The area readers and writers reach through command_ is the one for this head, because the
// constructor stores the same number in the channel record. Area() looks it up directly, so the
// two must agree.
constexpr int16_t kHead = 5;
// The register reads go out under this control code. Tests script answers for it and filter the
// recorded requests by it.
constexpr uint32_t kMotionIoControl = IoControlCode(DriverIoControl::HandlingMov);

// Returns the bytes unchanged, line ends included, so a comparison with OnDisk also checks CRLF
// and key order.
std::string Fixture(const std::string& name) {
  return ReadWholeFile(
      (fs::path(SERVER_TEST_DATA) / ".." / ".." / "iso" / "testing" / "data" / name).string());
}

// Copies the raw bytes of the double, because the offset inside a driver answer need not be
// aligned: the register answers use offset 23.
FakePatch DoubleAt(uint32_t offset, double value) {
  FakePatch patch{offset, std::vector<uint8_t>(sizeof value)};
  std::memcpy(patch.bytes.data(), &value, sizeof value);
  return patch;
}

// Replaces counted, so that a test sees how many replaces a read made.
int g_replaces = 0;
// The write hook is a plain function pointer, so the count lives in a global. Tests set it back to
// 0 just before the step they measure.
void CountReplace() { ++g_replaces; }

// Gives each test a cleared head, four named axes, a command with a channel record and an empty
// log folder. The head areas, axis table, global variables and write hook are process-wide, so
// what one test leaves there would reach the next.
class HeadTablesTest : public DeviceLinkTest {
 protected:
  HeadTablesTest() {
    OpenAsMain(device_.Name());
    PrepareHeadAreas();
    // The expression evaluator is pointed at the real global array, so a test sets g1 by writing
    // GlobalVariables[1].
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    const char* names[] = {"X", "Y", "Z", "U"};
    for (int i = 0; i < 4; ++i) {
      std::strncpy(axes_[i].name, names[i], sizeof axes_[i].name);
      // Numbers start at 1 while table positions start at 0: Z is AxisTable[2] with number 3.
      axes_[i].number = static_cast<int16_t>(i + 1);
      AxisTable[i] = &axes_[i];
    }
    AxisCount = 4;
    // The channel record comes from a shared pool, and this lock is held whenever the tests
    // allocate or release one.
    win32::Guard guard(AllocatorLock());
    command_.cncChannel = AllocIsoChannelRecord();
    command_.cncChannel->headNumber = kHead;
    // A value easy to recognise in a driver request. It shows that the register reads are sent for
    // the process command and not for command_.
    process_.handle = 321;
    g_replaces = 0;
    win32::SetAtomicWriteHookForTesting(&CountReplace);
  }
  // Undoes the process-wide state. The inner block gives the allocator lock back before the head
  // areas are cleared.
  ~HeadTablesTest() override {
    win32::SetAtomicWriteHookForTesting(nullptr);
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(command_.cncChannel);
    }
    // The table points into axes_, which dies with this fixture, so the pointers must go first.
    for (int i = 0; i < 4; ++i) AxisTable[i] = nullptr;
    AxisCount = 0;
    PrepareHeadAreas();
  }

  HeadArea& Area() { return *GetHeadArea(kHead); }
  // Path is the Windows name the server code is given, Host the place of the same file on the test
  // machine. Passing one where the other belongs misses the file.
  static std::string Path(const std::string& name) { return "C:\\SISTEMA\\" + name; }
  std::string Host(const std::string& name) const { return machine_.SystemFile(name); }
  std::string OnDisk(const std::string& name) const { return ReadWholeFile(Host(name)); }
  // Counts over the whole log of the test, so later expectations are running totals. A log file
  // that does not exist counts as 0.
  int Logged(const std::string& part) const {
    const std::string log = FileExists(Host("VosError.txt")) ? OnDisk("VosError.txt") : "";
    int count = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }

  // A process node whose slots 1-3 (and 7, U) name the axes X, Y, Z (and U).
  ChannelHeadRecord* Node() {
    win32::Guard guard(AllocatorLock());
    ChannelHeadRecord* node = AddChannelHead(command_.cncChannel, &command_, &process_, 1);
    // The third value is a position in AxisTable, not an axis number: slot 2 holds 2 and so names
    // Z.
    for (int slot = 0; slot < 3; ++slot) node->slots[slot] = {1, 1, static_cast<int16_t>(slot)};
    // Slots follow the order X Y Z A B C U V W, so index 6 is U. Its axis sits at position 3 of
    // the table, which shows that slot and table position are independent.
    node->slots[6] = {1, 1, 3};
    return node;
  }
  // A block with the given axis words (index 0 = X).
  static IsoBlock Block(std::initializer_list<std::pair<int, double>> words) {
    // Zeroed first, so an axis not listed has flag 0 and counts as not programmed, which differs
    // from a word with the value 0.
    IsoBlock block{};
    for (auto [axis, value] : words) {
      block.axisFlag[axis] = 1;
      block.axisValue[axis] = value;
    }
    return block;
  }
  // The registers of the driver's reads, in turn.
  void Registers(std::vector<double> values) {
    std::vector<FakeAnswer> answers;
    // One answer for each read, with the register's double at byte 23. A measurement takes two
    // reads per axis, so the values are given in pairs.
    for (double value : values) answers.push_back({{DoubleAt(23, value)}});
    device_->ScriptSequence(kMotionIoControl, std::move(answers));
  }
  // Reads the six files that belong to a head, in a fixed order. It serves both to create them and
  // to show that a second pass writes nothing.
  void CountAll() {
    ReadToolCountCnc(&command_, Path("tool.dat"));
    ReadDataToolCountCnc(&command_, Path("datatool.dat"));
    ReadOriginCountCnc(&command_, Path("origin.dat"));
    ReadSlotGmCnc(&command_, Path("slotGM.dat"));
    ReadSlotParamsCnc(&command_, Path("slotparam.dat"));
    ReadCorrectorCountCnc(&command_, Path("correz.dat"));
  }

  // Members are built in this order and the constructor body opens the device by its name, so the
  // fake must already exist by then.
  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  ScopedMachineFolder machine_;  // after the device link's folder: the log goes here
  AxisDefinition axes_[4]{};
  CommandRecord command_{};
  CommandRecord process_{};
};

// ---- readers ----

TEST_F(HeadTablesTest, TheCountReadersCreateTheirFilesAndTheFirstUseOfAToolAddsItsRow) {
  // Only tool.dat exists, and it is empty. The other five files are absent, so both starting
  // points must end in the same kind of complete file.
  machine_.WriteSystemFile("tool.dat", "");
  CountAll();
  const char* files[] = {"tool.dat",   "datatool.dat",  "origin.dat",
                         "slotGM.dat", "slotparam.dat", "correz.dat"};
  for (const char* file : files)
    EXPECT_EQ(OnDisk(file), Fixture(std::string("fresh_") + file)) << file;
  EXPECT_EQ(Area().toolCount, 99);
  EXPECT_EQ(Area().dataToolCount, 99);
  EXPECT_EQ(Area().TipoTool, 99);
  EXPECT_EQ(Area().originCount, 33);
  EXPECT_EQ(Area().correctorCount, 99);
  EXPECT_EQ(std::string(Area().toolFile), Path("tool.dat"));
  EXPECT_EQ(Area().tools[4].number, 0) << "a count read loads no row";

  // From here only the row read is counted, not the replaces that created the files.
  g_replaces = 0;
  // Row indexes start at 0 and sections at 1, so row 4 is section T5 and gets number 5.
  ReadToolRow(4, kHead, Area().toolFile);
  EXPECT_EQ(OnDisk("tool.dat"), Fixture("tool_t5_golden.dat"));
  EXPECT_EQ(g_replaces, 1) << "the defaults of a fresh row go in one replace";
  EXPECT_EQ(Area().tools[4].number, 5);
  // A number other than 0 marks the row as loaded, and the read then returns without touching the
  // file.
  ReadToolRow(4, kHead, Area().toolFile);
  EXPECT_EQ(g_replaces, 1) << "a loaded row is not read again";
  // The table holds rows 0 to 99, so 100 and -1 lie just outside it. They must add no section to
  // the file.
  ReadToolRow(100, kHead, Area().toolFile);
  ReadToolRow(-1, kHead, Area().toolFile);
  EXPECT_EQ(OnDisk("tool.dat"), Fixture("tool_t5_golden.dat"));

  g_replaces = 0;
  // The counts are already in the files, so a second pass finds no key to add.
  CountAll();
  EXPECT_EQ(g_replaces, 0) << "complete files are read, not written";
}

// A missing row gets its defaults in the file; the row the station then writes there (as its
// table dialogs do, one section update) is the row the next program reads, not the defaults.
TEST_F(HeadTablesTest, ARowWrittenAfterItsDefaultsIsTheRowTheNextProgramReads) {
  machine_.WriteSystemFile("tool.dat", "");
  machine_.WriteSystemFile("origin.dat", "");
  // Edits one key behind the server's back. ASSERT_TRUE leaves only this lambda, so after a failed
  // update the test still runs on.
  auto station = [&](const char* file, const char* section, const char* key, const char* value) {
    win32::ProfileSectionBatch batch{section, false, {}};
    batch.steps.push_back({win32::ProfileBatchStep::Action::Write, key, value});
    ASSERT_TRUE(win32::UpdateProfileSection(Host(file), batch));
  };
  auto program = [&] {  // a program start reads the counts, its blocks the rows they use
    // The count reads matter here: they set the row numbers back to 0. Without them the second
    // call of this lambda would find the rows loaded and never see the station's values.
    ReadToolCountCnc(&command_, Path("tool.dat"));
    ReadOriginCountCnc(&command_, Path("origin.dat"));
    ReadToolRow(4, kHead, Area().toolFile);
    ReadOriginRow(1, kHead, Area().originFile);
  };
  program();
  EXPECT_EQ(Area().tools[4].LC, 0.0) << "the defaults";
  EXPECT_EQ(Area().origins[1].axis[0], 0.0);
  // The section must already be on disk, so that the station's update changes an existing row and
  // does not create one.
  ASSERT_NE(OnDisk("tool.dat").find("[T5]"), std::string::npos);
  station("tool.dat", "T5", "LC", "12.5");
  // Row 1 of the origins is section O2, and its key X lands in axis[0].
  station("origin.dat", "O2", "X", "-40.25");
  program();
  EXPECT_EQ(Area().tools[4].LC, 12.5);
  EXPECT_EQ(Area().origins[1].axis[0], -40.25);
  const std::string tools = OnDisk("tool.dat");
  // The first and the last match being the same place proves that the update did not append a
  // second T5.
  EXPECT_EQ(tools.find("[T5]"), tools.rfind("[T5]")) << "one section: " << tools;
  EXPECT_NE(tools.find("LC=12.5"), std::string::npos) << "the station's value stays";
}

TEST_F(HeadTablesTest, CountsAreHeldWithinTheRowsAndMarkOnlyThoseRowsNotLoaded) {
  using Reader = void (*)(CommandRecord*, std::string_view);
  // The pointer to member lets one loop check a different count field for each reader.
  struct Case {
    const char* file;
    std::string text;
    Reader read;
    int16_t HeadArea::*count;
    int16_t expected;
  };
  // A count above the table is cut to its size and one below 0 becomes 0: 250 tools give 100, 40
  // origins 33, 45 macro slots 30, and -4 correctors 0. Text gives 0, while a number too big for
  // an integer ends at the upper limit and does not wrap.
  const Case cases[] = {
      {"tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=250\r\n", ReadToolCountCnc,
       &HeadArea::toolCount, 100},
      {"origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=40\r\n", ReadOriginCountCnc,
       &HeadArea::originCount, 33},
      {"origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=abc\r\n", ReadOriginCountCnc,
       &HeadArea::originCount, 0},
      {"correz.dat", "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=99999999999\r\n",
       ReadCorrectorCountCnc, &HeadArea::correctorCount, 100},
      {"correz.dat", "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=-4\r\n",
       ReadCorrectorCountCnc, &HeadArea::correctorCount, 0},
      {"slotGM.dat",
       "[ParametriGeneraliMoG]\r\nNumeroMoG=45\r\nEsecuzione_M_maggiore_o_uguale_di=-1\r\n"
       "Esecuzione_G_maggiore_o_uguale_di=-1\r\n",
       ReadSlotGmCnc, &HeadArea::macroSlotCount, 30},
      {"slotGM.dat",
       "[ParametriGeneraliMoG]\r\nNumeroMoG=-5\r\nEsecuzione_M_maggiore_o_uguale_di=-1\r\n"
       "Esecuzione_G_maggiore_o_uguale_di=-1\r\n",
       ReadSlotGmCnc, &HeadArea::macroSlotCount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    machine_.WriteSystemFile(c.file, c.text);
    c.read(&command_, Path(c.file));
    EXPECT_EQ(Area().*c.count, c.expected);
    // The limit applies in memory only. The reader must not correct the file, even when its count
    // is out of range.
    EXPECT_EQ(OnDisk(c.file), c.text) << "the file keeps its count";
  }

  // Only the rows below the count are marked not loaded.
  for (OriginRow& row : Area().origins) row.number = 7;
  // With a count of 2, rows 0 and 1 are reset to 0 and will be read again, while row 2 keeps the 7
  // set above.
  machine_.WriteSystemFile("origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=2\r\n");
  ReadOriginCountCnc(&command_, Path("origin.dat"));
  EXPECT_EQ(Area().origins[1].number, 0);
  EXPECT_EQ(Area().origins[2].number, 7);
  // The file says 250 but the table has 100 rows, so the marking must use the limited count. Row
  // 99 is the last one it may reach.
  for (ToolRow& row : Area().tools) row.number = 7;
  machine_.WriteSystemFile("tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=250\r\n");
  ReadToolCountCnc(&command_, Path("tool.dat"));
  EXPECT_EQ(Area().tools[99].number, 0);
}

TEST_F(HeadTablesTest, RowsReadEveryKeyIntoItsFieldAndMalformedLinesStay) {
  // Every key of a tool row is present, so nothing has to be added and the file can be compared
  // whole at the end. The odd values are deliberate: blanks around the text, a comma in Passo, an
  // integer over 16 bits, a word for PM and an exponent in PD.
  const std::string tools =
      "[T2]\r\nDescrizione=  drill 6 \r\nPartProgramGAL=T2.PP\r\nDiametro=6.5\r\nPasso=1,25\r\n"
      "FlagMMInchPasso=99999\r\nRT=3.25\r\nLC=-120.5\r\nNM=2\r\nPM=abc\r\nPD=1e3\r\nSpec=1\r\n"
      "Size=2\r\nMaxLife=60\r\nMinLife=5\r\nRealLife=42.5\r\nCP=3\r\nSC=1\r\nFree1=1\r\n"
      "Free2=2\r\nFree3=3\r\nFree4=4\r\nthis line is no key\r\n";
  machine_.WriteSystemFile("tool.dat", tools);
  ReadToolRow(1, kHead, Path("tool.dat"));
  const ToolRow& t = Area().tools[1];
  EXPECT_STREQ(t.Descrizione, "drill 6");
  EXPECT_STREQ(t.PartProgramGAL, "T2.PP");
  EXPECT_EQ(t.Diametro, 6.5);
  // Parsing stops at the comma, so 1,25 reads as 1 and not as 1.25.
  EXPECT_EQ(t.Passo, 1.0);
  EXPECT_EQ(t.FlagMMInchPasso, 32767) << "huge integers saturate";
  EXPECT_EQ(t.PM, 0.0) << "a number that does not parse reads 0";
  // The two arrays are matched by position, so a field added to one needs its value at the same
  // place in the other.
  const double numbers[] = {t.RT,       t.LC, t.NM, t.PD,    t.Spec,  t.Size,  t.MaxLife, t.MinLife,
                            t.RealLife, t.CP, t.SC, t.Free1, t.Free2, t.Free3, t.Free4};
  const double expected[] = {3.25, -120.5, 2, 1000, 1, 2, 60, 5, 42.5, 3, 1, 1, 2, 3, 4};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(numbers[i], expected[i]) << i;
  EXPECT_EQ(OnDisk("tool.dat"), tools);

  machine_.WriteSystemFile("correz.dat",
                           "[C3]\r\nDescrizione=wear\r\nRT=0.1\r\nLC=2\r\n"
                           "Free1=1\r\nFree2=2\r\nFree3=3\r\nFree4=4\r\n");
  // Row 2 is section C3, and the row is numbered 3 after the read.
  ReadCorrectorRow(2, kHead, Path("correz.dat"));
  const CorrectorRow& c = Area().correctors[2];
  EXPECT_EQ(c.number, 3);
  EXPECT_STREQ(c.Descrizione, "wear");
  EXPECT_EQ(c.RT, 0.1);
  EXPECT_EQ(c.LC, 2.0);
  EXPECT_EQ(c.Free4, 4.0);

  machine_.WriteSystemFile("datatool.dat",
                           "[D1]\r\nVX=1\r\nVX_O=2\r\nDX=3\r\nVW=4\r\nVW_O=5\r\n"
                           "DZ=6\r\nRaggio=7\r\nV_O_L3=8\r\nV_shift_4=9\r\n");
  // A marker put in before the read. It would be overwritten if the reader went through all axes
  // for D as it does for V and V_O.
  Area().dataTools[0].D[5] = 11.0;
  ReadDataToolRow(0, kHead, Path("datatool.dat"));
  const DataToolRow& d = Area().dataTools[0];
  EXPECT_EQ(d.V[0], 1.0);
  EXPECT_EQ(d.V_O[0], 2.0);
  EXPECT_EQ(d.D[0], 3.0);
  // W has index 8 in the axis order X Y Z A B C U V W.
  EXPECT_EQ(d.V[8], 4.0);
  EXPECT_EQ(d.V_O[8], 5.0);
  EXPECT_EQ(d.D[2], 6.0);
  EXPECT_EQ(d.D[5], 11.0) << "only DX, DY and DZ are read";
  EXPECT_EQ(d.Raggio, 7.0);
  // The numbered keys start at 1, so V_O_L3 goes to index 2 and V_shift_4 to index 3.
  EXPECT_EQ(d.V_O_L[2], 8.0);
  EXPECT_EQ(d.V_shift[3], 9.0);
  // The missing keys were added in read order after those present.
  const std::string written = OnDisk("datatool.dat");
  EXPECT_LT(written.find("V_shift_4=9"), written.find("Descrizione="));
  // For one axis the reads go V, V_O, D, so the missing keys of Y appear in the file as VY, VY_O,
  // DY.
  EXPECT_LT(written.find("VY=0"), written.find("VY_O=0"));
  EXPECT_LT(written.find("VY_O=0"), written.find("DY=0"));
  EXPECT_LT(written.find("V_L1=0"), written.find("V_O_L1=0"));
  EXPECT_LT(written.find("V_O_L2=0"), written.find("V_shift_1=0"));
}

// Parameter n is stored at index n - 1, so p3 is Parameters[2]. The entries are applied one after
// the other, which lets a later one use what an earlier one has set.
TEST_F(HeadTablesTest, SlotParamsSetTheParametersTheyNameInOrderAndWriteNothing) {
  const std::string file = Fixture("slotparam.dat");
  machine_.WriteSystemFile("slotparam.dat", file);
  Area().Parameters[4] = 55.0;  // E5: its value does not evaluate
  Area().Parameters[0] = 11.0;  // E1: named by no entry
  // The last parameter, E8000. An entry for 8001 must be dropped, not moved to the nearest valid
  // place.
  Area().Parameters[7999] = 1.0;
  ReadSlotParamsCnc(&command_, Path("slotparam.dat"));
  EXPECT_EQ(Area().Parameters[2], 2.5);
  EXPECT_EQ(Area().Parameters[3], 5.0) << "p3 set by the entry before";
  EXPECT_EQ(Area().Parameters[4], 55.0);
  // The parameter number is cut to an integer, so 7.9 names parameter 7 and the value 3 lands at
  // index 6.
  EXPECT_EQ(Area().Parameters[6], 3.0) << "7.9 ; cut,3: part 1 ends at the blank";
  EXPECT_EQ(Area().Parameters[0], 11.0);
  EXPECT_EQ(Area().Parameters[7999], 1.0) << "8001,7 names no parameter";
  EXPECT_EQ(std::string(Area().slotParamFile), Path("slotparam.dat"));
  EXPECT_EQ(OnDisk("slotparam.dat"), file) << "a missing Slot_2 is not written back";
}

TEST_F(HeadTablesTest, SlotGmFillsPositionsFromTheSectionsFoundAndPutsTheCatchAllsAtTheCount) {
  machine_.WriteSystemFile("slotGM.dat", Fixture("slotGM.dat"));
  // The slot fields can hold expressions, so the variables need their values before the read.
  // Globals are stored at their own number and parameters one lower: g1 is GlobalVariables[1] and
  // p1 is Parameters[0].
  GlobalVariables[1] = 1.0;  // g1, in SlotInput_4
  Area().Parameters[0] = 4.0;
  // Position 2 lies inside the count of 3 but gets no section from the file. The values set here
  // show whether the reader clears such a position.
  MacroSlot& kept = Area().macroSlots[2];
  kept.kind = 2;
  kept.code = 77;
  ReadSlotGmCnc(&command_, Path("slotGM.dat"));
  EXPECT_EQ(OnDisk("slotGM.dat"), Fixture("slotGM_golden.dat"));
  EXPECT_EQ(Area().macroSlotCount, 3);

  const MacroSlot& probe = Area().macroSlots[0];
  EXPECT_EQ(probe.kind, 1) << "Kind 5 makes an M slot";
  EXPECT_EQ(probe.code, 100);
  EXPECT_STREQ(probe.Descrizione, "probe cycle");
  EXPECT_STREQ(probe.PartProgramGAL, "PROBE.PP");
  // The stored count is limited along with the entries, so a loop up to inputCount stays within
  // the arrays.
  EXPECT_EQ(probe.inputCount, 32) << "40 inputs store 32";
  EXPECT_EQ(probe.inputLocal[0], 1);
  EXPECT_STREQ(probe.inputName[0], "SPEED") << "entry 33 is never read into the slot";
  EXPECT_EQ(probe.inputLocal[1], 0) << "65 is no local";
  EXPECT_EQ(probe.inputLocal[2], 0) << "a 40-character name ignores its entry";
  EXPECT_STREQ(probe.inputName[2], "");
  EXPECT_EQ(probe.inputLocal[3], 3);
  EXPECT_STREQ(probe.inputName[3], "DEPTH");
  EXPECT_EQ(probe.outputCount, 0);

  const MacroSlot& g6 = Area().macroSlots[1];
  EXPECT_EQ(g6.kind, 2);
  EXPECT_EQ(g6.code, 6);
  EXPECT_EQ(g6.outputCount, 2);
  EXPECT_EQ(g6.outputParameter[0], 10);
  // Kept as text: p1 is 4 during this read, yet the slot holds p1*2 and not 8.
  EXPECT_STREQ(g6.outputExpression[0], "p1*2");
  // The count still includes an output whose parameter number is 0, so whoever walks the outputs
  // has to check each number.
  EXPECT_EQ(g6.outputParameter[1], 0);

  EXPECT_EQ(kept.code, 77) << "a position the read leaves unfilled keeps what it held";
  // The catch-all M slot sits at the count and the G slot right after it: count 3 gives positions
  // 3 and 4. With the highest count, 30, they take 30 and 31, so the table must have two places
  // more than the limit.
  const MacroSlot& m = Area().macroSlots[3];
  EXPECT_EQ(m.kind, 1);
  // An M threshold of 0 still makes an active slot. The G slot differs: it needs at least 1.
  EXPECT_EQ(m.code, 0);
  EXPECT_STREQ(m.PartProgramGAL, "");
  const MacroSlot& g = Area().macroSlots[4];
  EXPECT_EQ(g.kind, 0) << "a missing G threshold leaves the catch-all G slot inactive";
  EXPECT_EQ(Logged("over 31 characters ignored"), 1) << "two long entries, one record";
}

TEST_F(HeadTablesTest, CatchAllSlotsFollowTheirThresholds) {
  machine_.WriteSystemFile("slotGM.dat",
                           "[ParametriGeneraliMoG]\r\nNumeroMoG=1\r\n"
                           "Esecuzione_M_maggiore_o_uguale_di=100\r\nPartProgramGAL_M=ALLM.PP\r\n"
                           "Esecuzione_G_maggiore_o_uguale_di=500\r\nPartProgramGAL_G=ALLG.PP\r\n");
  ReadSlotGmCnc(&command_, Path("slotGM.dat"));
  // With a count of 1 the catch-alls are at positions 1 and 2, and each takes its threshold as its
  // code.
  EXPECT_EQ(Area().macroSlots[1].kind, 1);
  EXPECT_EQ(Area().macroSlots[1].code, 100);
  EXPECT_STREQ(Area().macroSlots[1].PartProgramGAL, "ALLM.PP");
  EXPECT_EQ(Area().macroSlots[2].kind, 2);
  EXPECT_EQ(Area().macroSlots[2].code, 500);
  EXPECT_STREQ(Area().macroSlots[2].PartProgramGAL, "ALLG.PP");

  machine_.WriteSystemFile("slotGM.dat",
                           "[ParametriGeneraliMoG]\r\nNumeroMoG=1\r\n"
                           "Esecuzione_M_maggiore_o_uguale_di=-1\r\n"
                           "Esecuzione_G_maggiore_o_uguale_di=0\r\n");
  // The same positions are read again with both catch-alls switched off, over the values of the
  // first file.
  ReadSlotGmCnc(&command_, Path("slotGM.dat"));
  EXPECT_EQ(Area().macroSlots[1].kind, 0);
  // Switching off clears only the kind. The old program name stays, so kind must be checked before
  // the rest of the slot is used.
  EXPECT_STREQ(Area().macroSlots[1].PartProgramGAL, "ALLM.PP") << "left as it was";
  EXPECT_EQ(Area().macroSlots[2].kind, 0) << "a G threshold below 1 is no catch-all";
}

TEST(SplitSlotInputField, TakesEitherPartUpToItsDelimiter) {
  struct Case {
    const char* source;
    int part;
    const char* expected;
  };
  // Part 1 ends at a comma, a blank or a semicolon. Part 2 begins right after the first comma,
  // wherever part 1 ended, so 12;note,x still gives x. A blank straight after that comma ends part
  // 2 at once, so "e5 , x" gives an empty text. A part other than 1 or 2 is empty too.
  const Case cases[] = {
      {"3,SPEED", 1, "3"},    {"3,SPEED", 2, "SPEED"}, {"e5 , x", 1, "e5"}, {"e5 , x", 2, ""},
      {"12;note,x", 1, "12"}, {"12;note,x", 2, "x"},   {"3,SPEED", 3, ""},  {"3,SPEED", 0, ""},
      {"7", 2, ""},           {"1,a,b", 2, "a"},       {"1,a\tb", 2, "a"},  {"", 1, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so an empty result proves that the terminator was written and the buffer
    // was not just left alone.
    char out[8] = "garbage";
    SplitSlotInputField(c.part, out, sizeof out, c.source);
    EXPECT_STREQ(out, c.expected) << c.source << " part " << c.part;
  }
  // Room for three characters and the terminator.
  char small[4];
  SplitSlotInputField(2, small, sizeof small, "1,ABCDEFGH");
  EXPECT_STREQ(small, "ABC") << "cut to the destination";
}

// ---- writers ----

TEST_F(HeadTablesTest, AToolWriteMeasuresTheLastAxisWordOnTheDriver) {
  machine_.WriteSystemFile("tool.dat", "[T3]\r\nDescrizione=probe\r\nLC=1\r\n");
  Node();
  // The first value answers the read of register 2, the second that of register 9.
  Registers({150.0, -20.0});
  // Both X and Z are programmed. Only the last of them, Z, is measured.
  IsoBlock block = Block({{0, 4.0}, {2, 10.0}});
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  // LC is the sum of both registers less the programmed word: 150 - 20 - 10 = 120. LC_O is the
  // word itself. Numbers have four decimals and at least seven characters, hence the blank before
  // 0.0000. Descrizione is left alone.
  EXPECT_EQ(OnDisk("tool.dat"),
            "[T3]\r\nDescrizione=probe\r\nLC=120.0000\r\nLC_O=10.0000\r\nLC_I= 0.0000\r\n");
  // The X word is used up as well, although no register was read for it.
  EXPECT_EQ(block.axisFlag[0], 0);
  EXPECT_EQ(block.axisFlag[2], 0);
  const auto reads = device_->RequestsWithCode(kMotionIoControl);
  // Two requests in all, both for Z: one per register.
  ASSERT_EQ(reads.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ValueAt<int16_t>(reads[i].input, 0), 13);
    EXPECT_EQ(ValueAt<int16_t>(reads[i].input, 2), 321) << "the node's process command";
    EXPECT_EQ(ValueAt<int16_t>(reads[i].input, 10), 143);
    EXPECT_EQ(ValueAt<int16_t>(reads[i].input, 12), 1);
    EXPECT_EQ(TextAt(reads[i].input, 15), "Z");
  }
  // Byte 14 holds the register number. The order counts, because the scripted answers are handed
  // out in turn.
  EXPECT_EQ(ValueAt<uint8_t>(reads[0].input, 14), 2);
  EXPECT_EQ(ValueAt<uint8_t>(reads[1].input, 14), 9);

  // A corrector row: the same keys in its own section.
  Registers({5.0, 1.0});
  block = Block({{1, 2.0}});
  WriteCorrectorRow(block, 0, 0, Path("correz.dat"), &command_);
  // 5 + 1 - 2 = 4. The file did not exist and is created with this one section, without a count.
  EXPECT_EQ(OnDisk("correz.dat"), "[C1]\r\nLC= 4.0000\r\nLC_O= 2.0000\r\nLC_I= 0.0000\r\n");
}

TEST_F(HeadTablesTest, AModuleThatTakesTheReadsKeepsThemFromTheDriver) {
  Node();
  ModuleFakes modules;
  modules.LoadAll();
  // The module answers both registers with 65, so LC is 65 + 65 - 10 = 120.
  modules.Take(DriveModule::Pellor, kAxisParameterType, 0, 65.0);
  IsoBlock block = Block({{2, 10.0}});
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(OnDisk("tool.dat"), "[T3]\r\nLC=120.0000\r\nLC_O=10.0000\r\nLC_I= 0.0000\r\n");
  EXPECT_TRUE(device_->RequestsWithCode(kMotionIoControl).empty());
  const std::vector<DriveModule> offered = modules.OfferedModules(kAxisParameterType);
  // Each register read is offered from the start of the list again, four offers per read. The
  // module that takes it is the fourth, at index 3.
  ASSERT_EQ(offered.size(), 8u) << "ETEL, TwinCAT, CANopen decline, Pellor takes; twice";
  EXPECT_EQ(offered[3], DriveModule::Pellor);
}

TEST_F(HeadTablesTest, WritesThatCannotMeasureLeaveTheFileAlone) {
  const std::string file = "[T3]\r\nLC=1\r\n";
  machine_.WriteSystemFile("tool.dat", file);
  // No process node: nothing, and the words stay.
  IsoBlock block = Block({{2, 10.0}});
  // Without a node there is no axis to read from, and the word stays in the block as if it had not
  // been handled.
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(block.axisFlag[2], 1);
  ChannelHeadRecord* node = Node();
  // No X, Y or Z word.
  block = Block({{3, 10.0}, {6, 1.0}});
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(block.axisFlag[3], 1);
  EXPECT_TRUE(device_->RequestsWithCode(kMotionIoControl).empty());
  // A refused register read: logged once, with the axis and the status.
  device_->ScriptSequence(kMotionIoControl, {{{DoubleAt(23, 150.0)}}, {{Word(8, 43)}}});
  block = Block({{2, 10.0}});
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(Logged("register read refused"), 1);
  EXPECT_EQ(Logged("Axis: Z\rRegister: 9\rCodice: 43"), 1);
  // A slot the node holds no axis in.
  node->slots[1].present = 0;
  block = Block({{1, 10.0}});
  WriteToolRow(block, 2, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(Logged("no axis to measure on"), 1);
  // Rows outside the table.
  block = Block({{2, 10.0}});
  // First index past each table: 100 for tools, 33 for origins. Both calls name tool.dat, so the
  // single comparison below covers them.
  WriteToolRow(block, 100, 0, Path("tool.dat"), &command_);
  WriteOriginRow(block, 33, 0, Path("tool.dat"), &command_);
  EXPECT_EQ(OnDisk("tool.dat"), file);
}

TEST_F(HeadTablesTest, AnOriginWriteMeasuresXYZUVWAndNeverABC) {
  ChannelHeadRecord* node = Node();
  node->slots[3] = {1, 1, 3};  // A on U's axis: it must not be read
  // Two registers for each of X, Y and U. A read for A would use up U's pair and spoil the result.
  Registers({100.0, 1.0, 200.0, 2.0, 300.0, 3.0});
  IsoBlock block = Block({{0, 10.0}, {1, 20.0}, {3, 5.0}, {6, 30.0}});
  WriteOriginRow(block, 0, 0, Path("origin.dat"), &command_);
  // Same sum as for a tool: X is 100 + 1 - 10 = 91, Y is 200 + 2 - 20 = 182 and U is 300 + 3 - 30
  // = 273. Unlike a tool write, every origin word is measured, not just the last.
  EXPECT_EQ(OnDisk("origin.dat"),
            "[O1]\r\nX=91.0000\r\nX_O=10.0000\r\nY=182.0000\r\nY_O=20.0000\r\n"
            "U=273.0000\r\nU_O=30.0000\r\n");
  EXPECT_EQ(block.axisFlag[3], 1) << "A is not an origin word";
  const auto reads = device_->RequestsWithCode(kMotionIoControl);
  ASSERT_EQ(reads.size(), 6u);
  // Requests 0 and 1 belong to X, 2 and 3 to Y, so index 4 is the first one for U.
  EXPECT_EQ(TextAt(reads[4].input, 15), "U");
}

TEST_F(HeadTablesTest, CountWritersStoreTheNumberInTheFileAndTheArea) {
  machine_.WriteSystemFile("tool.dat",
                           "[ParametriGeneraliTool]\r\nNumeroTool=20\r\n[T1]\r\nLC=1\r\n");
  IsoBlock block{};
  block.words.tNumber = 42;
  block.words.oNumber = 12;
  block.words.dNumber = 7;
  // The new count replaces the old one in place and the T1 section below it must survive. For the
  // two files that do not exist, the section is created.
  WriteToolCount(block, kHead, Path("tool.dat"));
  WriteOriginCount(block, kHead, Path("origin.dat"));
  WriteCorrectorCount(block, kHead, Path("correz.dat"));
  EXPECT_EQ(OnDisk("tool.dat"), "[ParametriGeneraliTool]\r\nNumeroTool=42\r\n[T1]\r\nLC=1\r\n");
  EXPECT_EQ(OnDisk("origin.dat"), "[ParametriGeneraliOrigini]\r\nNumeroOrigini=12\r\n");
  EXPECT_EQ(OnDisk("correz.dat"), "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=7\r\n");
  EXPECT_EQ(Area().toolCount, 42);
  EXPECT_EQ(Area().originCount, 12);
  EXPECT_EQ(Area().correctorCount, 7);
  // One table size is 33, so 40 must be limited in the area, or later loops would run past the
  // rows.
  block.words.oNumber = 40;
  WriteOriginCount(block, kHead, Path("origin.dat"));
  EXPECT_EQ(Area().originCount, 33) << "never more than the rows held";
}

// ---- files that cannot be written ----

TEST_F(HeadTablesTest, AFileThatCannotBeWrittenGivesTheDefaultsInMemoryAndIsLoggedOnce) {
  // A folder where the file would be: unreadable and never replaced.
  fs::create_directories(Host("tool.dat"));
  ReadToolCountCnc(&command_, Path("tool.dat"));
  EXPECT_EQ(Area().toolCount, 99);
  // The row reads fail to write as well, but the three failures on this file leave one record.
  ReadToolRow(0, kHead, Path("tool.dat"));
  ReadToolRow(1, kHead, Path("tool.dat"));
  // The defaults still load the row, so the program can go on without the file.
  EXPECT_EQ(Area().tools[1].number, 2);
  EXPECT_TRUE(fs::is_directory(Host("tool.dat")));
  EXPECT_EQ(Logged("file not written"), 1);

  // A file the writer cannot replace: its temporary file's place is taken.
  const std::string origins = "[ParametriGeneraliOrigini]\r\n";
  machine_.WriteSystemFile("origin.dat", origins);
  // A folder with the temporary file's name blocks the replace while origin.dat itself stays
  // readable.
  fs::create_directories(Host(".origin.dat.tmp"));
  ReadOriginCountCnc(&command_, Path("origin.dat"));
  EXPECT_EQ(Area().originCount, 33);
  EXPECT_EQ(OnDisk("origin.dat"), origins);
  EXPECT_EQ(Logged("file not written"), 2);
  // Once the place is free, the next count read adds the missing key. The earlier failure does not
  // stop later attempts.
  fs::remove(Host(".origin.dat.tmp"));
  ReadOriginCountCnc(&command_, Path("origin.dat"));
  EXPECT_EQ(OnDisk("origin.dat"), origins + "NumeroOrigini=33\r\n");

  // A path that maps to no folder.
  ReadToolCountCnc(&command_, "Q:\\tool.dat");
  // The default count applies here too, and the failure gets a record of its own although the file
  // name was used before.
  EXPECT_EQ(Area().toolCount, 99);
  EXPECT_EQ(Logged("file not written"), 3);
}

TEST_F(HeadTablesTest, MissingRecordsAndPathsHaveNoEffect) {
  // A command without a channel record leads to no head, so there is no area to fill.
  CommandRecord bare{};
  ReadToolCountCnc(nullptr, Path("tool.dat"));
  ReadToolCountCnc(&bare, Path("tool.dat"));
  ReadSlotGmCnc(&bare, Path("slotGM.dat"));
  ReadToolCountCnc(&command_, "");
  ReadToolCountCnc(&command_, std::string(300, 'A'));
  // 32 is not a head number, so neither the row read nor the count write further down may touch
  // the file.
  ReadToolRow(0, 32, Path("tool.dat"));
  IsoBlock block = Block({{2, 1.0}});
  WriteToolRow(block, 0, 0, Path("tool.dat"), nullptr);
  WriteToolCount(block, 32, Path("tool.dat"));
  EXPECT_FALSE(FileExists(Host("tool.dat")));
  EXPECT_FALSE(FileExists(Host("slotGM.dat")));
  // A refused call must not store its path, since later row reads take the path from the area.
  EXPECT_EQ(Area().toolFile[0], '\0');
  EXPECT_EQ(Logged("file path too long"), 1);
}

}  // namespace
}  // namespace server_testing
