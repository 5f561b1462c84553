// The server's start of the kernel EtherCAT line on a scripted driver: the requests in the
// server's order with their payloads, the MAC address alone without a description, and the
// warnings of the failing steps. The configuration and execution modules are the shipped ones.
#include "server/devicelink/ethercat_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/device.h"
#include "platform/win32/event.h"
#include "platform/win32/event_handles.h"
#include "platform/win32/hpet_device.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/notifier.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/tests/fakes/fake_module_probe.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/ethercat_remap.h"
#include "server/devicelink/fieldbus_exchange.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/mac_addresses.h"
#include "server/records/general_parameters.h"
#include "server/testing/machine_folder.h"

namespace {

using win32::testing::FakeAnswer;
using win32::testing::FakePatch;

constexpr uint32_t kRemap = 0x224CCC, kArea = 0x224CD0, kNames = 0x224CD4, kBusInit = 0x224CC0,
                   kClose = 0x224CD8;

class EtherCatLineTest : public ::testing::Test {
 protected:
  EtherCatLineTest() : driver_("\\\\.\\VelomarchTimerDevice0") {
    handle_ = win32::Devices().Open(driver_.Name());
    savedMain_ = DriverDevice().main;
    DriverDevice().main = handle_;
    savedMacs_ = MacAddresses();
    MacAddresses().FirstPort = {0x02, 0, 0, 0, 0, 0x01};
    Settings().EtherCAT = 1;
    win32::SetCurrentNotifier(&notices_);
    for (uint32_t code : {kRemap, kArea, kNames, kBusInit}) {
      driver_->Script(code, {FakePatch{0, {1}}}, 1);
    }
  }
  ~EtherCatLineTest() override {
    CloseEtherCat();
    ::unsetenv("VELOMARCH_REGISTRY");
    win32::SetCurrentNotifier(nullptr);
    DriverDevice().main = savedMain_;
    MacAddresses() = savedMacs_;
    win32::Devices().Close(handle_);
  }
  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const auto& r : driver_->Requests()) codes.push_back(r.code);
    return codes;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& n : notices_.Notices()) texts.push_back(n.caption + ": " + n.text);
    return texts;
  }
  void WithDescription() {
    // The configuration module maps the description's Windows path through its own view of
    // the registry, named by the environment as the server's process has it.
    ::setenv("VELOMARCH_REGISTRY", machine_.Folder().File("registry.reg").c_str(), 1);
    std::filesystem::create_directories(machine_.Folder().File("c/EtherCAT"));
    std::filesystem::copy_file(std::string(ETHERCAT_TEST_DATA) + "/two_io_slaves.xml",
                               machine_.Folder().File("c/EtherCAT/two_io_slaves.xml"));
    machine_.WriteSystemFile(
        "sistema.txt",
        "[ParametriGenerali]\r\nEtherCAT_File=C:\\EtherCAT\\two_io_slaves.xml\r\n"
        "[EtherCAT_RemapInput]\r\nBitSize_1=48\r\nBitOffsEtherCAT_1=80\r\n"
        "ByteOffsFieldBus_1=800\r\n");
  }

  server_testing::ScopedMachineFolder machine_;
  win32::testing::ScopedFakeDevice driver_;
  win32::DeviceHandle handle_ = 0;
  win32::HANDLE savedMain_ = 0;
  EtherCatMacAddresses savedMacs_;
  win32::RecordingNotifier notices_;
};

TEST_F(EtherCatLineTest, ADescriptionGoesToTheDriverInTheServersOrder) {
  WithDescription();
  StartEtherCat();
  EXPECT_TRUE(Texts().empty()) << Texts().front();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kRemap, kArea, kNames, kBusInit}));
  const auto requests = driver_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].input.size(), 24576u);
  uint32_t triple[3];
  std::memcpy(triple, requests[0].input.data(), sizeof triple);
  EXPECT_EQ(triple[0], 48u);
  EXPECT_EQ(triple[2], 800u * 8);
  EXPECT_GT(requests[1].input.size(), 118u);  // the area, its MAC the first port's
  EXPECT_EQ(std::vector<uint8_t>(requests[1].input.begin(), requests[1].input.begin() + 6),
            (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x01}));
  uint32_t count = 0;
  std::memcpy(&count, requests[2].input.data(), 4);
  EXPECT_EQ(requests[2].input.size(), 4 + count * 512u);
  EXPECT_EQ(requests[3].input, std::vector<uint8_t>{0});
  EXPECT_TRUE(EtherCatLine().lineStarted);
  CloseEtherCat();
  EXPECT_EQ(driver_->Requests().back().code, kClose);
}

TEST_F(EtherCatLineTest, WithoutADescriptionTheMacAloneAndZeroWrittenBack) {
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nEtherCAT=1\r\n");
  StartEtherCat();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kArea, kNames, kBusInit}));
  EXPECT_EQ(driver_->Requests()[0].input, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(ReadSettingRaw(Paths().FileSistemaTxt, "ParametriGenerali", "EtherCAT_File", "none"),
            "0");
}

TEST_F(EtherCatLineTest, EachFailingStepWarnsAndEndsTheSetUp) {
  const struct {
    uint32_t code;
    bool callFails;  // else the answer byte is 0
    std::vector<uint32_t> sent;
    std::string warning;
  } cases[] = {
      {kRemap, true, {kRemap}, "EtherCAT_Driver: KO_CARICA_LE_MAPPE"},
      {kRemap, false, {kRemap}, ""},
      {kArea, true, {kRemap, kArea}, "EtherCAT_Driver: KO_TRASFERISCI_CONFIGURAZIONE"},
      {kNames, true, {kRemap, kArea, kNames}, "EtherCAT_Driver: KO_CARICA_GLI_ADAPTER"},
      {kNames, false, {kRemap, kArea, kNames}, ""},
      {kBusInit, true, {kRemap, kArea, kNames, kBusInit}, "EtherCAT_Driver: KO_BUS_INIZIALIZE"},
  };
  WithDescription();
  for (const auto& c : cases) {
    CloseEtherCat();
    driver_->ClearRequests();
    notices_.Clear();
    for (uint32_t code : {kRemap, kArea, kNames, kBusInit}) {
      driver_->Script(code, {FakePatch{0, {1}}}, 1);
    }
    FakeAnswer answer;
    answer.patches = {FakePatch{0, {0}}};
    answer.bytesReturned = 1;
    answer.result = !c.callFails;
    driver_->ScriptSequence(c.code, {answer});
    StartEtherCat();
    std::vector<uint32_t> sent = Codes();
    EXPECT_EQ(sent, c.sent) << std::hex << c.code;
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(texts.empty() ? "" : texts.front(), c.warning) << std::hex << c.code;
  }
}

TEST_F(EtherCatLineTest, ModeTenWithoutTheHpetServiceRunsAsModeOne) {
  win32::RegistryStore readOnly("");  // the service cannot be installed
  win32::SetCurrentRegistry(&readOnly);
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nEtherCAT_File=0\r\n");
  Settings().EtherCAT = 10;
  StartEtherCat();
  win32::SetCurrentRegistry(nullptr);
  EXPECT_EQ(Settings().EtherCAT, 1);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"EtherCAT_Driver: HPET NOT INSTALLED"}));
  ASSERT_FALSE(driver_->Requests().empty());
  EXPECT_EQ(driver_->Requests().back().input, std::vector<uint8_t>{0});  // selector 0
}

// Mode 10 with the timer's service: installed in the registry, started, its device given the
// interrupt setting and the cycle, the line paced by it (selector 2), the event it sets once a
// cycle; the shutdown stops it. A device that refuses the set-up would never pace the line:
// "HPET NOT CREATED" and selector 0.
TEST_F(EtherCatLineTest, ModeTenStartsTheTimersServiceAndItPacesTheLine) {
  win32::RegistryStore registry(machine_.Folder().File("services.reg"));
  win32::SetCurrentRegistry(&registry);
  machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nEtherCAT_File=0\r\n");
  const struct {
    int32_t cycle;
    uint8_t selector;
    uint32_t periodMs;
    std::vector<std::string> warnings;
  } cases[] = {
      {20000, 2, 2, {}},
      {0, 0, 0, {"EtherCAT_Driver: HPET NOT CREATED"}},
  };
  const int32_t savedCycle = Settings().Campionatura;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    CloseEtherCat();
    driver_->ClearRequests();
    notices_.Clear();
    Settings().EtherCAT = 10;
    Settings().Campionatura = c.cycle;
    const std::shared_ptr<win32::Event> paced =
        win32::OpenOrCreateNamedEvent("EventoHPET", true, false, nullptr);
    StartEtherCat();
    EXPECT_EQ(Texts(), c.warnings);
    EXPECT_EQ(Settings().EtherCAT, 1);
    ASSERT_FALSE(driver_->Requests().empty());
    EXPECT_EQ(Codes().back(), kBusInit);
    EXPECT_EQ(driver_->Requests().back().input, std::vector<uint8_t>{c.selector});
    EXPECT_TRUE(win32::ServiceRunning(win32::kHpetServiceName));
    EXPECT_EQ(win32::HpetPeriodMs(), c.periodMs);
    uint32_t type = 0, start = 0;
    const std::string key = std::string(win32::kServicesKey) + win32::kHpetServiceName;
    EXPECT_EQ(registry.QueryDword(key, "Type", &type), win32::RegStatus::Success);
    EXPECT_EQ(registry.QueryDword(key, "Start", &start), win32::RegStatus::Success);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(start, 3u);
    if (c.periodMs != 0) EXPECT_TRUE(paced->Wait(10000)) << "the timer sets the event";
    CloseEtherCat();
    EXPECT_EQ(StopHpetService(), 1);
    EXPECT_FALSE(win32::ServiceRunning(win32::kHpetServiceName));
    EXPECT_EQ(win32::HpetPeriodMs(), 0u);
    EXPECT_EQ(win32::CreateFile(win32::kHpetDeviceName), win32::INVALID_HANDLE_VALUE);
  }
  Settings().Campionatura = savedCycle;
  win32::SetCurrentRegistry(nullptr);
}

}  // namespace

namespace {

// A line on fake modules (test_modules/ethercat) whose calls are traced: the mode and the
// module whose trace is read.
class TracedLineTest : public ::testing::Test {
 protected:
  TracedLineTest(int16_t mode, const char* module) {
    savedFolder_ = FieldbusLoaderSettings().moduleFolder;
    FieldbusLoaderSettings().moduleFolder = win32::testing::TestModuleFolder() / "ethercat";
    savedTimer_ = ExchangeTimer().kind;
    ExchangeTimer().kind = ExchangeTimerKind::Multimedia;  // the field-bus tick paces it
    Settings().EtherCAT = mode;
    win32::SetCurrentNotifier(&notices_);
    machine_.WriteSystemFile("sistema.txt",
                             "[ParametriGenerali]\r\nEtherCAT_File=C:\\EtherCAT\\line.xml\r\n");
    module_ = win32::ModuleLoader(FieldbusLoaderSettings().moduleFolder).Load(module);
    if (module_ != nullptr) {
      module_->Bind<void (*)()>("FakeModuleClearTrace")();
      win32::testing::FakeModuleProbe(*module_).Reset();
    }
  }
  ~TracedLineTest() override {
    CloseEtherCat();
    win32::SetCurrentNotifier(nullptr);
    ExchangeTimer().kind = savedTimer_;
    FieldbusLoaderSettings().moduleFolder = savedFolder_;
    Settings().EtherCAT = 0;
  }
  // Every call of the module, in order.
  std::vector<std::string> AllCalls() const {
    std::vector<char> text(65536);
    module_->Bind<int (*)(char*, int)>("FakeModuleTrace")(text.data(),
                                                          static_cast<int>(text.size()));
    std::vector<std::string> lines;
    std::string line;
    for (const char* c = text.data(); *c != '\0'; ++c) {
      if (*c != '\n') {
        line += *c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }

  server_testing::ScopedMachineFolder machine_;
  std::filesystem::path savedFolder_;
  ExchangeTimerKind savedTimer_ = ExchangeTimerKind::None;
  win32::RecordingNotifier notices_;
  std::unique_ptr<win32::LoadedModule> module_;
};

// The user-mode master (mode 3) on fake modules whose calls are traced.
class UserModeLineTest : public TracedLineTest {
 protected:
  UserModeLineTest() : TracedLineTest(3, "VelomarchEtherCATExecute") {}
  // The calls of the entries that matter here, in order.
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    for (const std::string& line : AllCalls()) {
      if (line.rfind("RequestState", 0) == 0 || line == "OnTimerEcDeviceExecute") {
        lines.push_back(line);
      }
    }
    return lines;
  }
  const std::unique_ptr<win32::LoadedModule>& execute_ = module_;
};

TEST_F(UserModeLineTest, PreopOnTheFirstTickOpOnTheEleventhCyclingFromThe22nd) {
  ASSERT_NE(execute_, nullptr);
  StartEtherCat();
  ASSERT_TRUE(EtherCatLine().moduleLoaded) << FieldbusLoaderSettings().moduleFolder;
  ASSERT_TRUE(notices_.Notices().empty());
  ASSERT_TRUE(FieldBusExchangeNeighbours().EtherCatExecuteLoaded());
  std::vector<std::string> atTick;
  for (int tick = 1; tick <= 23; ++tick) {
    const size_t before = Trace().size();
    FieldBusExchangeNeighbours().ExchangeEtherCatOnce();  // as the field-bus tick calls it
    const std::vector<std::string> trace = Trace();
    for (size_t i = before; i < trace.size(); ++i)
      atTick.push_back(std::to_string(tick) + " " + trace[i]);
  }
  EXPECT_EQ(atTick, (std::vector<std::string>{
                        "1 RequestStateMasterExecute 2", "11 RequestStateMasterExecute 8",
                        "22 OnTimerEcDeviceExecute", "23 OnTimerEcDeviceExecute"}));
  CloseEtherCat();
  EXPECT_FALSE(FieldBusExchangeNeighbours().EtherCatExecuteLoaded());
}

// The timer device as the main device, scripted to map a fresh area (2068 bytes of 0xAA) on
// the first field-bus map request, and no exchange area mapped yet.
struct UnmappedExchangeArea {
  win32::testing::ScopedFakeDevice timer{"\\\\.\\VelomarchTimerDevice0"};
  std::vector<uint8_t> area = std::vector<uint8_t>(2068, 0xAA);
  uint32_t address = win32::MapIntoProcess(area.data(), static_cast<uint32_t>(area.size()));
  win32::HANDLE savedMain = DriverDevice().main;
  win32::DeviceHandle handle = 0;
  UnmappedExchangeArea() {
    timer->Script(0x224C64, {win32::testing::Dword(4, address)});
    handle = win32::Devices().Open(timer.Name());
    DriverDevice().main = handle;
    ExchangeArea() = ExchangeAreaState{};
  }
  ~UnmappedExchangeArea() {
    ExchangeArea() = ExchangeAreaState{};
    DriverDevice().main = savedMain;
    win32::Devices().Close(handle);
    win32::UnmapFromProcess(address);
  }
};

// With no field-bus module the server has no exchange area yet: the line maps it itself, both
// images cleared and the area in use, so that its points reach the remaps.
TEST_F(UserModeLineTest, TheLineMapsTheExchangeAreaWhenNoFieldBusModuleDid) {
  ASSERT_NE(execute_, nullptr);
  UnmappedExchangeArea fake;
  std::vector<uint8_t>& area = fake.area;
  const uint32_t address = fake.address;

  StartEtherCat();
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_EQ(ExchangeArea().address, address);
  EXPECT_EQ(area[0], 1);
  EXPECT_EQ(area[1], 0);
  EXPECT_EQ(std::count(area.begin() + 20, area.begin() + 2068, 0), 2048);
  const auto maps = [&] {
    const auto requests = fake.timer->Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.code == 0x224C64; });
  };
  EXPECT_EQ(maps(), 1);

  // An area already mapped (a field-bus module's) is kept as it is.
  CloseEtherCat();
  area[20] = 0x55;
  StartEtherCat();
  EXPECT_EQ(area[20], 0x55);
  EXPECT_EQ(maps(), 1);

  CloseEtherCat();
}

TEST_F(UserModeLineTest, AFailedOpenWarnsAndClosesTheLine) {
  ASSERT_NE(execute_, nullptr);
  win32::testing::FakeModuleProbe(*execute_).SetResult("OpenEcDeviceExecute", 1);
  StartEtherCat();
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].text, "Failed to open EtherCAT device");
  EXPECT_FALSE(EtherCatLine().moduleLoaded);
  FieldBusExchangeNeighbours().ExchangeEtherCatOnce();  // nothing left to drive
  EXPECT_TRUE(Trace().empty());
}

}  // namespace

namespace {

// Mode 2 on a fake Kolvane whose calls are traced: its images claim more than the server's.
class ExternalModuleLineTest : public TracedLineTest {
 protected:
  ExternalModuleLineTest() : TracedLineTest(2, "Kolvane") {}
  std::vector<std::string> Trace() const { return AllCalls(); }
};

TEST_F(ExternalModuleLineTest, EachTickExchangesInputsThenOutputsWithinTheServersImages) {
  ASSERT_NE(module_, nullptr);
  StartEtherCat();
  ASSERT_TRUE(notices_.Notices().empty());
  ASSERT_TRUE(FieldBusExchangeNeighbours().EtherCatExecuteLoaded());
  FieldBusExchangeNeighbours().ExchangeEtherCatOnce();
  FieldBusExchangeNeighbours().ExchangeEtherCatOnce();
  // The module said 10000 bytes at its open and at every call: it is still given 8192.
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "OpenKolvane C:\\EtherCAT\\line.xml 0", "ExchangeInputEtherCATArea 8192",
                         "ExchangeOutputEtherCATArea 8192", "ExchangeInputEtherCATArea 8192",
                         "ExchangeOutputEtherCATArea 8192"}));
  CloseEtherCat();
  EXPECT_FALSE(FieldBusExchangeNeighbours().EtherCatExecuteLoaded());
  EXPECT_EQ(Trace().back(), "CloseKolvane");
}

// The module's line carries field-bus points too: with no field-bus module it maps the
// exchange area itself, else its remaps copy nothing and its outputs go out as zero.
TEST_F(ExternalModuleLineTest, TheLineMapsTheExchangeAreaWhenNoFieldBusModuleDid) {
  ASSERT_NE(module_, nullptr);
  UnmappedExchangeArea fake;
  StartEtherCat();
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_EQ(ExchangeArea().address, fake.address);
  EXPECT_EQ(std::count(fake.area.begin() + 20, fake.area.end(), 0), 2048);

  CloseEtherCat();
}

// A second port's address (or the RTL8139 card) gives mode 2 a second line on the kernel
// master: the configuration and execution modules loaded, the driver given that address
// alone, the adapter names and the bus start, while the module's line goes on as before; the
// close stops the kernel master. A failed address request warns with the second port's text
// and ends the set-up; with neither, nothing of it is loaded or sent.
TEST_F(ExternalModuleLineTest, ASecondPortsAddressSetsUpTheKernelMasterOnThatPort) {
  ASSERT_NE(module_, nullptr);
  win32::testing::ScopedFakeDevice driver("\\\\.\\VelomarchTimerDevice0");
  const win32::DeviceHandle handle = win32::Devices().Open(driver.Name());
  const win32::HANDLE savedMain = DriverDevice().main;
  const EtherCatMacAddresses savedMacs = MacAddresses();
  const bool savedRtl8139 = DeviceFlags().rtl8139;
  DriverDevice().main = handle;
  const MacAddress second = {0x02, 0, 0, 0, 0, 0x02};
  const struct {
    MacAddress secondPort;
    bool rtl8139;
    bool areaFails;
    bool loaded;                 // the configuration and execution modules
    std::vector<uint32_t> sent;  // the kernel master's requests
    std::vector<uint8_t> address;
    std::vector<std::string> warnings;
  } cases[] = {
      {second, false, false, true, {kArea, kNames, kBusInit, kClose}, {2, 0, 0, 0, 0, 2}, {}},
      {{}, true, false, true, {kArea, kNames, kBusInit, kClose}, {0, 0, 0, 0, 0, 0}, {}},
      {second,
       false,
       true,
       true,
       {kArea, kClose},
       {0x02, 0, 0, 0, 0, 0x02},
       {"DAVRO_Driver: KO_TRASFERISCI_MAC_ADDRESS_2"}},
      {{}, false, false, false, {kClose}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rtl8139 " << c.rtl8139 << " fails " << c.areaFails);
    driver->ClearRequests();
    notices_.Clear();
    module_->Bind<void (*)()>("FakeModuleClearTrace")();
    for (uint32_t code : {kArea, kNames, kBusInit}) driver->Script(code, {FakePatch{0, {1}}}, 1);
    if (c.areaFails) {
      FakeAnswer failed;
      failed.result = false;
      driver->ScriptSequence(kArea, {failed});
    }
    MacAddresses().SecondPort = c.secondPort;
    DeviceFlags().rtl8139 = c.rtl8139;
    StartEtherCat();
    EXPECT_EQ(EtherCatLine().moduleLoaded, c.loaded);
    FieldBusExchangeNeighbours().ExchangeEtherCatOnce();  // the module's line still exchanges
    CloseEtherCat();
    std::vector<uint32_t> sent;
    std::vector<uint8_t> address;
    for (const auto& r : driver->Requests()) {
      if (r.code == kArea) address = r.input;
      if (r.code == kArea || r.code == kNames || r.code == kBusInit || r.code == kClose)
        sent.push_back(r.code);
      if (r.code == kNames && c.rtl8139) {
        EXPECT_TRUE(r.input.empty()) << "the card's line names no adapter";
      } else if (r.code == kNames && r.input.size() < 4 + 5) {
        ADD_FAILURE() << "no adapter list";
      } else if (r.code == kNames) {
        uint32_t count = 0;
        std::memcpy(&count, r.input.data(), 4);
        EXPECT_EQ(count, 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(r.input.data() + 4), "ecm1");
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(address, c.address);
    std::vector<std::string> texts;
    for (const auto& n : notices_.Notices()) texts.push_back(n.caption + ": " + n.text);
    EXPECT_EQ(texts, c.warnings);
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ExchangeInputEtherCATArea 8192"), 1);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "CloseKolvane");
  }
  MacAddresses() = savedMacs;
  DeviceFlags().rtl8139 = savedRtl8139;
  DriverDevice().main = savedMain;
  win32::Devices().Close(handle);
}

TEST_F(ExternalModuleLineTest, AFailedOpenWarnsAndNothingIsExchanged) {
  ASSERT_NE(module_, nullptr);
  win32::testing::FakeModuleProbe(*module_).SetResult("OpenKolvane", 1);
  StartEtherCat();
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].text, "Failed to open EtherCAT device");
  EXPECT_FALSE(FieldBusExchangeNeighbours().EtherCatExecuteLoaded());
  CloseEtherCat();
  // No exchange; the module stayed loaded until the close, which closes and unloads it.
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"OpenKolvane C:\\EtherCAT\\line.xml 0", "CloseKolvane"}));
}

// The kernel line (mode 1, no description) on the fake execution module, whose calls are
// traced, and a scripted driver. With the RTL8139 card present the card carries the line: no
// packet driver is installed, no adapter listed, and the names request goes without a list.
class KernelLineOnModulesTest : public TracedLineTest {
 protected:
  KernelLineOnModulesTest()
      : TracedLineTest(1, "VelomarchEtherCATExecute"), driver_("\\\\.\\RTL8139Device0") {
    handle_ = win32::Devices().Open(driver_.Name());
    savedMain_ = DriverDevice().main;
    DriverDevice().main = handle_;
    savedFlags_ = DeviceFlags();
    machine_.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\nEtherCAT_File=0\r\n");
  }
  ~KernelLineOnModulesTest() override {
    CloseEtherCat();
    DeviceFlags() = savedFlags_;
    DriverDevice().main = savedMain_;
    win32::Devices().Close(handle_);
  }

  win32::testing::ScopedFakeDevice driver_;
  win32::DeviceHandle handle_ = 0;
  win32::HANDLE savedMain_ = 0;
  DeviceFlagsState savedFlags_;
};

TEST_F(KernelLineOnModulesTest, TheCardsLineNeitherInstallsNorNamesAdapters) {
  ASSERT_NE(module_, nullptr);
  const struct {
    const char* what;
    bool card, listFails;
    std::vector<std::string> calls;  // of the two entries, in order
    size_t namesBytes;
    std::string warning;
  } cases[] = {
      {"timer device", false, false, {"InstallEtherCATDriver", "CaricaNomiAdapter"}, 516, ""},
      {"no list",
       false,
       true,
       {"InstallEtherCATDriver", "CaricaNomiAdapter"},
       0,
       "EtherCAT_Driver: KO_ADAPTER_LOAD"},
      {"card", true, false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloseEtherCat();
    driver_->ClearRequests();
    notices_.Clear();
    module_->Bind<void (*)()>("FakeModuleClearTrace")();
    win32::testing::FakeModuleProbe(*module_).Reset();
    if (c.listFails) win32::testing::FakeModuleProbe(*module_).SetResult("CaricaNomiAdapter", 1);
    for (uint32_t code : {kArea, kNames, kBusInit}) driver_->Script(code, {FakePatch{0, {1}}}, 1);
    DeviceFlags().rtl8139 = c.card;
    StartEtherCat();
    std::vector<std::string> calls;
    for (const std::string& line : AllCalls()) {
      if (line == "InstallEtherCATDriver" || line == "CaricaNomiAdapter") calls.push_back(line);
    }
    EXPECT_EQ(calls, c.calls);
    const auto requests = driver_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, kArea);
    EXPECT_EQ(requests[1].code, kNames);
    EXPECT_EQ(requests[1].input.size(), c.namesBytes);
    EXPECT_EQ(requests[2].code, kBusInit);
    std::vector<std::string> texts;
    for (const auto& n : notices_.Notices()) texts.push_back(n.caption + ": " + n.text);
    EXPECT_EQ(texts.empty() ? "" : texts.front(), c.warning);
    EXPECT_TRUE(EtherCatLine().lineStarted);
  }
}

}  // namespace
