/*
 * Runs the server's settings start-up, LoadGlobalSettings, on a machine folder prepared for the
 * test, and checks what it leaves in the process-wide tables, pools, files and messages. A test
 * writes its configuration files or registry lines first, then loads, then looks at the globals,
 * since the load reads its input from there. GlobalSettingsStepReached tells how far a load came:
 * 13 after a complete one, 2 when a required registry entry is missing. Because the state is
 * shared by the whole process, the fixture tears it down after each test and compares the count of
 * live blocks with the one taken at the start. Tests that load more than once tear down between
 * the loads.
 */
#include "server/process/global_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/fake_module_probe.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/configuration_tables.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/mac_addresses.h"
#include "server/devicelink/twincat_io.h"
#include "server/executive/variable_recorder.h"
#include "server/iso/channel/iso_channel_slots.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/list_header_pool.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

using namespace server_testing;

namespace {

// Gives the raw bytes of consecutive doubles in the machine's own layout: ImageOf(3, 1.0) is 24
// bytes holding 1.0, 2.0 and 3.0. A count of 0 gives an empty string.
std::string ImageOf(int doubles, double first) {
  std::vector<double> values(static_cast<size_t>(doubles));
  for (int i = 0; i < doubles; ++i) values[static_cast<size_t>(i)] = first + i;
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// The member order matters: blocksAtStart_ is initialised before the clock, notifier and machine
// folder are built, and the destructor's body runs while those three still exist, so the teardown
// still has its folder and notifier.
class GlobalSettingsTest : public ::testing::Test {
 protected:
  // A machine whose sistema.txt holds only its settings section (one that is missing says so).
  // Its instruction tables hold one row each (a missing one is logged).
  GlobalSettingsTest() : blocksAtStart_(LiveBlockCount()) {
    machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\n");
    machine_.WriteSystemFile("TabIstr.txt", "1,3\r\nEND^PC END\r\n");
    machine_.WriteSystemFile("TabIsplc.txt", "1,8\r\nMEND^LM MEND\r\n");
  }
  // Also runs after a load that stopped early, so the teardown has to cope with a set-up that
  // never got past step 2. The block count is compared last, once the teardown and the handle
  // pools have given back what they hold.
  ~GlobalSettingsTest() override {
    TeardownGlobalSettings();
    FreeHandlePools();
    SetServerModuleFolder({});
    // The array outlives the test, so values a test or an image put there would otherwise be seen
    // by the next one.
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the teardown left blocks behind";
  }

  int64_t blocksAtStart_;
  // The two clocks start at different values, so a start tick taken from the wrong one shows up in
  // the checks of 5000 and 7000.
  win32::testing::ScopedManualClock clock_{5000, 7000};
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedMachineFolder machine_;
};

TEST_F(GlobalSettingsTest, RunsEveryStepInOrder) {
  // TempoScansione is written in seconds and kept in milliseconds: 0.020 is expected back as 20.
  // The switches are left out on purpose, as the load has to add them to the file.
  machine_.WriteSystemFile("sistema.txt",
                           "[ParametriGenerali]\r\nNumeroLocali=40\r\nTempoScansione=0.020\r\n");
  // Any non-null address does here: the test only looks whether the load puts null in its place.
  IsoChannelSlots[3] = reinterpret_cast<IsoChannelRecord*>(&blocksAtStart_);  // left from before
  MachineRunning = 1;
  GlobalVariables[9] = 4.0;

  ASSERT_TRUE(LoadGlobalSettings());
  EXPECT_EQ(GlobalSettingsStepReached(), 13);
  EXPECT_TRUE(notifier_->Notices().empty());

  // 1: start tick and age of the server.
  EXPECT_EQ(StartTickCount(), 5000u);
  EXPECT_EQ(StartMonotonicMs(), 7000u);
  // 3: the event log goes to the system folder.
  EXPECT_EQ(SystemFolder(), machine_.SystemFolder());
  // 4: run-time state.
  EXPECT_EQ(IsoChannelSlots[3], nullptr);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(LastDisplayText(), "ORV");
  // 5: settings.
  EXPECT_EQ(Settings().NumeroLocali, 40);
  EXPECT_EQ(Settings().TempoScansioneMs, 20);
  // 6: the switches were written back with the settings.
  const std::string sistema = ReadWholeFile(machine_.SystemFile("sistema.txt"));
  // One search string spans the four lines, so it also fixes their order and that nothing stands
  // between them.
  EXPECT_NE(sistema.find(
                "FALSETRUE_LOGIC_SAMPLE_SWITCH=1\r\nGSM_GPRS&EMail=0\r\nTELEFONO=0\r\nX10=0\r\n"),
            std::string::npos);
  // 7: globals cleared (no image) and handed to the evaluator.
  EXPECT_EQ(GlobalVariables[9], 0.0);
  // Set after the load: the evaluator must read the live array and not a copy taken during step 7,
  // so g5*2 gives 2.5 * 2 = 5.
  GlobalVariables[5] = 2.5;
  char text[] = "g5*2";
  double value = 0;
  EXPECT_EQ(EvaluateExpression(nullptr, text, value), ExpressionResult::Ok);
  EXPECT_EQ(value, 5.0);
  // 8: pools and lists.
  EXPECT_TRUE(CommandPool.IsInitialised());
  EXPECT_NE(TransmitList, nullptr);
  EXPECT_NE(ProgramControlListB, nullptr);
  EXPECT_NE(ArgumentList, nullptr);
  // 9: instruction tables.
  EXPECT_EQ(GpInstructionTable.LoadedPath(), "C:\\SISTEMA\\TabIstr.txt");
  EXPECT_EQ(PlcInstructionTable.LoadedPath(), "C:\\SISTEMA\\TabIsplc.txt");
  EXPECT_EQ(GpInstructionTable.RowCount(), 1);
  EXPECT_EQ(PlcInstructionTable.RowCount(), 1);
  // 10: head areas.
  for (int h = 0; h < kHeadAreaCount; ++h) {
    ASSERT_NE(GetHeadArea(h), nullptr);
    // Each area carries its own index, which shows that the areas are distinct and not one record
    // returned for every head.
    EXPECT_EQ(GetHeadArea(h)->headNumber, h);
  }
  // 12: recorders on globals 1, 2, 3.
  for (int i = 0; i < kBufferedEventCount; ++i) {
    EXPECT_EQ(BufferedEvents[i].Kind(), PlcVariableKind::Global);
    EXPECT_EQ(BufferedEvents[i].Index(), i + 1);
  }
  // 13: no TwinCAT without ModuloTwinCAT.
  EXPECT_EQ(TwinCatIo().module, nullptr);
  // Handles work.
  EXPECT_EQ(AllocHandle(HandleKind::Task), 151);
}

TEST_F(GlobalSettingsTest, MissingPathSistemaStopsAfterStep2AndTheNotifierNamesIt) {
  std::string lines = ServerPathLines();
  const size_t at = lines.find("\"PathSistema\"");
  // The length runs from the opening quote through the line's closing \r\n, hence the + 2: with
  // the quote at 100 and the \r\n at 140, 42 characters go and the next line moves up whole.
  lines.erase(at, lines.find("\r\n", at) + 2 - at);
  ScopedMachineFolder broken(ServerRegistryLines() + lines);
  // Compared with the value before the load rather than with false, so the check says only that
  // the stopped load did not change the pools.
  const bool poolsBefore = CommandPool.IsInitialised();

  EXPECT_FALSE(LoadGlobalSettings());
  EXPECT_EQ(GlobalSettingsStepReached(), 2);
  ASSERT_EQ(notifier_->Notices().size(), 1u);
  EXPECT_NE(notifier_->Notices()[0].text.find("SOFTWARE\\Orvo\\VelomarchSRV\\Paths\\PathSistema"),
            std::string::npos);
  // Only the missing value may be named; one that is present must not appear in the message.
  EXPECT_EQ(notifier_->Notices()[0].text.find("PathUtente"), std::string::npos);
  // Nothing after step 2: no settings file written, no pools, no tables.
  EXPECT_FALSE(FileExists(broken.SystemFile("sistema.txt")));
  EXPECT_EQ(CommandPool.IsInitialised(), poolsBefore);
}

// A sistema.txt that is missing, empty or no file would leave the machine without axes in
// silence (the settings then write their defaults there): one line names the file and what
// was found, in the log and on the notifier, and the element loop adds nothing of its own.
TEST_F(GlobalSettingsTest, AMissingEmptyOrUnreadableSistemaTxtIsToldInOneLine) {
  const std::string path = machine_.SystemFile("sistema.txt");
  // make brings the path into the state under test, and said is the text expected both on the
  // notifier and in the log.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove(path); }, path + " does not exist: no axis"},
      {"empty", [&] { machine_.WriteSystemFile("sistema.txt", ""); }, path + " is empty: no axis"},
      {"a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       path + " cannot be read (not a file): no axis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also takes away a folder, which plain file handling would not. The log goes too,
    // so that the count of records below covers this case alone.
    std::filesystem::remove_all(path);
    std::filesystem::remove(machine_.SystemFile("VosError.txt"));
    c.make();
    notifier_->Clear();
    // The load still succeeds: a sistema.txt without content is reported, not treated as a failed
    // start-up. The notice is counted only after LoadSystemElements has run as well, so a second
    // message from there would be caught.
    ASSERT_TRUE(LoadGlobalSettings());
    ZeroSystemElementCounters();
    LoadSystemElements();
    ASSERT_EQ(notifier_->Notices().size(), 1u);
    EXPECT_EQ(notifier_->Notices()[0].caption, "VelomarchSRV");
    // rfind with position 0 can match only at the very start, so this checks that the notice
    // begins with the text; what follows it is free.
    EXPECT_EQ(notifier_->Notices()[0].text.rfind("sistema.txt " + c.said, 0), 0u)
        << notifier_->Notices()[0].text;
    const std::string log = ReadWholeFile(machine_.SystemFile("VosError.txt"));
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    // The inner search finds the first record's closing mark and the outer one starts just behind
    // it, so npos means that no second record was closed.
    EXPECT_EQ(log.find("*/", log.find("*/") + 2), std::string::npos) << "one record: " << log;
    TeardownGlobalSettings();
  }
  // The last case leaves a folder under the file's name.
  std::filesystem::remove_all(path);
  ResetSistemaFileReport();
}

// A head's queue that is still full at the shutdown goes back with every node: the fixture's
// end finds no block left behind.
TEST_F(GlobalSettingsTest, TheTeardownFreesAFullLookAheadQueue) {
  ASSERT_TRUE(LoadGlobalSettings());
  LookAheadHeadWords& words = *GetLookAheadHeadWords(2);
  // The queue comes from AllocateBlock and is handed to the head's words, which makes it the
  // teardown's to free; a queue left over would show in the fixture's block count.
  words.queue =
      ClearLookAheadQueue(static_cast<LookAheadQueue*>(AllocateBlock(sizeof(LookAheadQueue))));
  static const LookAheadPayload move{};
  // The append returns the queue's new length, here 1, 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AppendLookAheadNode(words.queue, move), i + 1);
  (void)PopLookAheadNode(words.queue);  // one node in the pool, two queued
  TeardownGlobalSettings();
  EXPECT_EQ(words.queue, nullptr);
  // The node popped above sits in this pool and not in the queue, so freeing the queue alone would
  // leave it behind.
  EXPECT_EQ(LookAheadNodePool.count, 0);
}

// A registry file that is not there is named as missing, not as a registry without keys.
TEST_F(GlobalSettingsTest, AMissingRegistryFileIsNamedAsMissing) {
  win32::RegistryStore& machineRegistry = win32::CurrentRegistry();
  win32::RegistryStore absent(machine_.Folder().File("no-such.reg"), [](const std::string&) {});
  win32::SetCurrentRegistry(&absent);
  EXPECT_FALSE(LoadGlobalSettings());
  // Put back before the first ASSERT, which returns from the test on failure: absent is a local,
  // and the current registry must not go on pointing to it.
  win32::SetCurrentRegistry(&machineRegistry);
  ASSERT_EQ(notifier_->Notices().size(), 1u);
  EXPECT_NE(notifier_->Notices()[0].text.find(machine_.Folder().File("no-such.reg") +
                                              " (VELOMARCH_REGISTRY) is missing"),
            std::string::npos)
      << notifier_->Notices()[0].text;
}

TEST_F(GlobalSettingsTest, MissingServerKeyStopsAfterStep2) {
  // Only the path lines are given, without ServerRegistryLines, so the paths are there and the
  // server's own key is not.
  ScopedMachineFolder broken(ServerPathLines());
  EXPECT_FALSE(LoadGlobalSettings());
  EXPECT_EQ(GlobalSettingsStepReached(), 2);
  ASSERT_EQ(notifier_->Notices().size(), 1u);
  EXPECT_NE(notifier_->Notices()[0].text.find("VelomarchSRV\\PathRegistry"), std::string::npos);
}

TEST_F(GlobalSettingsTest, GlobalImageFillsWhatItHolds) {
  struct Case {
    size_t bytes;
    int filled;  // elements taken from the file
  };
  // Only whole doubles count: 1000 bytes give 125, and the odd byte of 1001 is dropped. The last
  // file holds 262944 bytes, or 32868 doubles, of which the first 32768 are taken and the
  // remaining 100 ignored.
  const Case cases[] = {{1000, 125}, {1001, 125}, {0, 0}, {262144 + 800, 32768}};
  for (const Case& c : cases) {
    // The size is rounded up to whole doubles and then cut back to the exact bytes: 1001 makes 126
    // doubles, 1008 bytes, of which 1001 are kept.
    std::string image = ImageOf(static_cast<int>((c.bytes + 7) / 8), 1.0).substr(0, c.bytes);
    machine_.WriteSystemFile("globali.zet", image);
    ASSERT_TRUE(LoadGlobalSettings());
    // Looks at the first and last filled slots. For the empty file the indexes are 0 and -1, and
    // the check inside skips both.
    for (int i : {0, c.filled - 1}) {
      if (i >= 0 && i < c.filled) {
        EXPECT_EQ(GlobalVariables[i], 1.0 + i) << c.bytes;
      }
    }
    // When the image fills the array there is no slot after it to look at. Otherwise the first
    // slot behind the data and the last of the array must be zero.
    if (c.filled < kGlobalVariableSlots) {
      EXPECT_EQ(GlobalVariables[c.filled], 0.0) << c.bytes;
      EXPECT_EQ(GlobalVariables[kGlobalVariableSlots - 1], 0.0) << c.bytes;
    }
    TeardownGlobalSettings();
  }
  // Odd, empty and oversized images are all accepted without a word, in the log as on the
  // notifier.
  EXPECT_TRUE(ReadWholeFile(machine_.SystemFile("VosError.txt")).empty());
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(GlobalSettingsTest, MissingImageLeavesEveryVariableZero) {
  // A value left from before shows that the array is really cleared when there is no image, and
  // not just left as it was.
  GlobalVariables[100] = 3.0;
  ASSERT_TRUE(LoadGlobalSettings());
  EXPECT_EQ(GlobalVariables[100], 0.0);
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(GlobalSettingsTest, TwinCatLibraryIsBoundByNameWhenSwitchedOn) {
  // Has to precede the load, because the library is looked up in this folder while the settings
  // are loaded.
  SetServerModuleFolder(win32::testing::TestModuleFolder());
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nModuloTwinCAT=1\r\n");
  ASSERT_TRUE(LoadGlobalSettings());
  TwinCatIoApi& api = TwinCatIo();
  ASSERT_NE(api.module, nullptr);
  EXPECT_NE(api.Open, nullptr);
  EXPECT_NE(api.Close, nullptr);
  EXPECT_NE(api.InputUpdate, nullptr);
  EXPECT_NE(api.OutputUpdate, nullptr);
  EXPECT_NE(api.GetInputPtr, nullptr);
  EXPECT_NE(api.GetOutputPtr, nullptr);
  EXPECT_NE(api.GetCpuTime, nullptr);
  EXPECT_NE(api.Reset, nullptr);
  EXPECT_EQ(api.GetCpuCounter, nullptr);  // the library lacks it

  // The probe reads the call counters of the very module the table was bound to, so the counts
  // prove that the entries lead into that library.
  win32::testing::FakeModuleProbe probe(*api.module);
  ASSERT_TRUE(probe.Valid());
  void* image = nullptr;
  EXPECT_EQ(api.GetInputPtr(kTwinCatIoPort, &image, 8), 0);
  EXPECT_NE(image, nullptr);
  int64_t time = 0;
  EXPECT_EQ(api.GetCpuTime(&time), 0);
  EXPECT_EQ(time, 123456789);
  EXPECT_EQ(probe.CallCount("TCatIoGetInputPtr"), 1);
  EXPECT_EQ(probe.CallCount("TCatIoOpen"), 0);  // opened by the module loader, not here

  // Unloading closes it once and clears every entry. A second handle keeps the library (and
  // its counters) loaded to look at afterwards.
  std::unique_ptr<win32::LoadedModule> keep =
      win32::ModuleLoader(win32::testing::TestModuleFolder()).Load(kTwinCatIoLibrary);
  ASSERT_NE(keep, nullptr);
  UnloadTwinCatIo(api);
  EXPECT_EQ(win32::testing::FakeModuleProbe(*keep).CallCount("TCatIoClose"), 1);
  EXPECT_EQ(api.module, nullptr);
  EXPECT_EQ(api.Open, nullptr);
  EXPECT_EQ(api.GetCpuTime, nullptr);
  // The first unload cleared the module, so this one must not reach the library again: the close
  // count stays at 1.
  UnloadTwinCatIo(api);  // nothing left to close
  EXPECT_EQ(win32::testing::FakeModuleProbe(*keep).CallCount("TCatIoClose"), 1);
}

TEST_F(GlobalSettingsTest, MissingTwinCatLibraryLeavesEveryEntryNull) {
  SetServerModuleFolder(machine_.Folder().Path());  // no modules there
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nModuloTwinCAT=1\r\n");
  ASSERT_TRUE(LoadGlobalSettings());
  // A library that cannot be found does not stop the start-up; the load runs through to its last
  // step with the table empty.
  EXPECT_EQ(GlobalSettingsStepReached(), 13);
  EXPECT_EQ(TwinCatIo().module, nullptr);
  EXPECT_EQ(TwinCatIo().Open, nullptr);
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(GlobalSettingsTest, TcpIoSectionIsReadOnlyWithItsModule) {
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nModuloFieldBusTCP-IO=0\r\n");
  ASSERT_TRUE(LoadGlobalSettings());
  // The load writes missing settings back, so a section absent from the file afterwards is one
  // that was not read. With the module on, the same load adds NumeroCPU=0 by itself.
  EXPECT_EQ(ReadWholeFile(machine_.SystemFile("sistema.txt")).find("[TCP-IO]"), std::string::npos);
  TeardownGlobalSettings();

  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nModuloFieldBusTCP-IO=1\r\n");
  ASSERT_TRUE(LoadGlobalSettings());
  EXPECT_NE(ReadWholeFile(machine_.SystemFile("sistema.txt")).find("[TCP-IO]\r\nNumeroCPU=0\r\n"),
            std::string::npos);
}

TEST_F(GlobalSettingsTest, MacAddressesComeFromTheSettingsAndTheirFile) {
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nMAC_ADDRESS=0A1b2C3d4E5f\r\n");
  ASSERT_TRUE(LoadGlobalSettings());
  // The twelve digits are taken in pairs, in either case: 0A, 1b, 2C and so on become one byte
  // each. The address file keeps the text as it was typed, and gets the second port's section even
  // with no address for it.
  EXPECT_EQ(MacAddresses().FirstPort, (MacAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(
      ReadWholeFile(machine_.SystemFile("File_MAC_ADDRESS.txt")),
      "[MacAddress]\r\nMacAddress=0A1b2C3d4E5f\r\n[MacAddress_SecondPort]\r\nMacAddress=\r\n");
}

TEST_F(GlobalSettingsTest, TeardownIsSafeTwiceAndAfterAStoppedSetUp) {
  ASSERT_TRUE(LoadGlobalSettings());
  TeardownGlobalSettings();
  // Repeats the teardown on state already given back; the fixture's end makes a third call.
  TeardownGlobalSettings();
  EXPECT_FALSE(CommandPool.IsInitialised());
  // The teardown drops the rows but keeps the path they were loaded from, so a set path does not
  // mean that a table is loaded.
  EXPECT_EQ(GpInstructionTable.LoadedPath(), "C:\\SISTEMA\\TabIstr.txt");
  EXPECT_EQ(GpInstructionTable.RowCount(), 0);
}

}  // namespace
