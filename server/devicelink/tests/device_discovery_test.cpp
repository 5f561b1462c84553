// Device discovery against scripted devices: the order of the names, the instance choice,
// the exchange area and timer, the TwinCAT images and the core creation record.
#include "server/devicelink/device_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/win32/user_mappings.h"
#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/twincat_io.h"
#include "server/records/general_parameters.h"
#include "server/testing/device_link_environment.h"

namespace server_testing {
namespace {

using win32::testing::Dword;
using win32::testing::FakeAnswer;
using win32::testing::ScopedFakeDevice;
using win32::testing::Word;

// The control codes are written out as numbers, so the recorded requests are compared with fixed
// values.
constexpr uint32_t kReadNumberDevice = 0x22200C;
constexpr uint32_t kCycleValue = 0x224850;
constexpr uint32_t kExchangeArea = 0x224C64;
constexpr uint32_t kInputImageSize = 0x22485C;
constexpr uint32_t kOutputImageSize = 0x224860;
constexpr uint32_t kMov = 0x222000;

std::string Dev(const std::string& name) { return "\\\\.\\" + name; }

std::vector<std::string> Devs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(Dev(n));
  return out;
}

// Little-endian bytes written by hand, independent of the code under test.
void PutLe(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int size) {
  // The lowest byte goes first: 159 in two bytes becomes 9F 00. The vector must already reach
  // offset + size, because nothing here grows it.
  for (int i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutDouble(std::vector<uint8_t>& bytes, size_t offset, double value) {
  // Copying the bit pattern through memcpy avoids reading a double through a pointer of another
  // type, which C++ does not allow.
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  PutLe(bytes, offset, bits, 8);
}
// Builds the 8-byte input of the set-up requests, two 32-bit values in a row: Words(0, 10000) is
// 00 00 00 00 10 27 00 00.
std::vector<uint8_t> Words(int32_t first, int32_t second) {
  std::vector<uint8_t> bytes(8, 0);
  PutLe(bytes, 0, static_cast<uint32_t>(first), 4);
  PutLe(bytes, 4, static_cast<uint32_t>(second), 4);
  return bytes;
}

// Adds configured axes to the device link fixture. The global AxisTable holds plain pointers into
// axes_, so the table has to be emptied whenever the axes go, and also at the end of a test, or
// the next one would find dangling entries.
class DiscoveryTest : public DeviceLinkTest {
 protected:
  ~DiscoveryTest() override { ClearAxes(); }
  void ClearAxes() {
    // The table entries are cleared while AxisCount still tells how many there are; the records
    // themselves are freed last.
    for (int i = 0; i < AxisCount; ++i) AxisTable[i] = nullptr;
    AxisCount = 0;
    axes_.clear();
  }
  // One configured axis whose KIND_BOARD_DAC is kind.
  void AddAxisWithDac(int32_t kind) {
    axes_.push_back(std::make_unique<AxisDefinition>());
    // Zeroing the whole record leaves the DAC kind as the one setting that can influence the
    // choice of names.
    std::memset(axes_.back().get(), 0, sizeof(AxisDefinition));
    axes_.back()->kindBoardDac = kind;
    AxisTable[AxisCount++] = axes_.back().get();
  }
  std::vector<std::unique_ptr<AxisDefinition>> axes_;
};

// The names tried between the first and the last "Orvdrv" when no axis is configured. Names that
// depend on the axis kind come in right after "TarvikDevice0".
const std::vector<std::string> kPlainOrder = {
    "VelomarchUSBDevice0", "VemoCavrelDevice0",     "VelomarchDevice0", "M_LINKDevice0",
    "ZelmirDevice0",       "TarvikDevice0",         "RTL8139Device0",   "BroddaDevice0",
    "ORV2000Device0",      "VelomarchTimerDevice0", "TimerHWDevice0"};

// With nothing to open, the search runs through to its end, which makes the complete order
// visible. For kind 220, for example, "DXTebDevice0" comes between "TarvikDevice0" and
// "RTL8139Device0", and the other names keep their places.
TEST_F(DiscoveryTest, WithNoDeviceEveryNameIsTriedInOrder) {
  struct Case {
    int32_t dacKind;  // 0: no axis
    std::vector<std::string> afterTarvik;
  } cases[] = {
      {0, {}},
      {200, {"SercosDevice0", "SercosIIIDevice0"}},
      {202, {"SercosDevice0", "SercosIIIDevice0"}},
      {220, {"DXTebDevice0"}},
      {210, {"YaskawaIIDevice0"}},
  };
  for (const Case& c : cases) {
    ClearAxes();
    if (c.dacKind != 0) AddAxisWithDac(c.dacKind);
    // The attempts pile up over the cases, so the comparison starts at the count reached before
    // this one.
    const size_t before = OpenAttempts().size();

    OpenDriverDevice();

    std::vector<std::string> expected = {"Orvdrv"};
    for (const auto& name : kPlainOrder) {
      expected.push_back(name);
      if (name == "TarvikDevice0") {
        expected.insert(expected.end(), c.afterTarvik.begin(), c.afterTarvik.end());
      }
    }
    // "Orvdrv" is tried a second time after the other names have failed.
    expected.push_back("Orvdrv");
    const auto all = OpenAttempts();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), Devs(expected))
        << "KIND_BOARD_DAC " << c.dacKind;
    EXPECT_EQ(DriverDevice().main, kNoHandle);
    EXPECT_EQ(DriverDevice().presence, kNoHandle);
    EXPECT_TRUE(NoDriverDevice());
    // The log is not cleared between cases either: the case at index 2 must find the message three
    // times.
    EXPECT_EQ(LogCount("Nessun dispositivo driver aperto"), static_cast<int>(&c - cases) + 1);
    EXPECT_EQ(DeviceFlags().sercosIIIWanted, c.dacKind == 200 || c.dacKind == 202);
  }
}

// Opening "Orvdrv" at the first attempt ends the search. The timer device is present and a CANopen
// module is switched on, so a search that went on would show up as attempts or requests.
TEST_F(DiscoveryTest, OrvdrvAloneIsThePresenceHandleAndNothingElseIsTried) {
  ScopedFakeDevice orvdrv(Dev("Orvdrv"));
  ScopedFakeDevice timer(Dev("VelomarchTimerDevice0"));
  Settings().ModuloCanOpenDS = 1;

  OpenDriverDevice();

  EXPECT_EQ(OpenAttempts(), Devs({"Orvdrv"}));
  EXPECT_EQ(DriverDevice().main, kNoHandle);
  EXPECT_NE(DriverDevice().presence, kNoHandle);
  EXPECT_EQ(ExchangeArea().address, 0u);
  EXPECT_EQ(ExchangeTimer().kind, ExchangeTimerKind::None);
  EXPECT_TRUE(orvdrv->Requests().empty());
  EXPECT_TRUE(timer->Requests().empty());
}

TEST_F(DiscoveryTest, AVelomarchDeviceThatAnswers65Stays) {
  ScopedFakeDevice device0(Dev("VelomarchDevice0"));
  // Instance 1 exists too, but an answer of 65 from instance 0 must keep the search from trying
  // it.
  ScopedFakeDevice device1(Dev("VelomarchDevice1"));
  device0->Script(kReadNumberDevice, {Word(0, 65)});

  OpenDriverDevice();

  EXPECT_EQ(OpenAttempts(),
            Devs({"Orvdrv", "VelomarchUSBDevice0", "VemoCavrelDevice0", "VelomarchDevice0"}));
  EXPECT_EQ(device0->RequestsWithCode(kReadNumberDevice).size(), 1u);
  EXPECT_EQ(device0->Closes(), 0);
  // A command of nothing but its header goes to the main handle, so the device that records it is
  // the one that was chosen.
  VosDrvCommandRecord probe;
  probe.length = kCommandHeaderBytes;
  SendDriverCommand(&probe);
  EXPECT_EQ(device0->RequestsWithCode(kMov).size(), 1u);
}

// An answer other than 65 closes the instance and moves on to the next number. Instances 0 to 6
// are each asked once; instance 7 is kept without being asked, as the last one there is to try.
TEST_F(DiscoveryTest, VelomarchInstancesThatNeverAnswerEndOnTheSeventhWithTheOthersClosed) {
  std::vector<std::unique_ptr<ScopedFakeDevice>> devices;
  for (int n = 0; n <= 7; ++n) {
    devices.push_back(
        std::make_unique<ScopedFakeDevice>(Dev("VelomarchDevice" + std::to_string(n))));
    (*devices.back())->Script(kReadNumberDevice, {Word(0, 64)});
  }
  // This replaces the answer set in the loop for instance 3, to show that a failed call moves the
  // search on just like a wrong number.
  devices[3]->operator->()->Script(kReadNumberDevice, {}, 0, false);  // a failed call: no answer

  OpenDriverDevice();

  for (int n = 0; n <= 6; ++n) {
    EXPECT_EQ((*devices[n])->RequestsWithCode(kReadNumberDevice).size(), 1u) << n;
    EXPECT_EQ((*devices[n])->Closes(), 1) << n;
  }
  EXPECT_TRUE((*devices[7])->RequestsWithCode(kReadNumberDevice).empty());
  EXPECT_EQ((*devices[7])->Closes(), 0);
  EXPECT_NE(DriverDevice().main, kNoHandle);
  VosDrvCommandRecord probe;
  probe.length = kCommandHeaderBytes;
  SendDriverCommand(&probe);
  EXPECT_EQ((*devices[7])->RequestsWithCode(kMov).size(), 1u);
}

// Neither instance is scripted to answer 65, so both are closed, and instance 2 cannot be opened.
// That ends the search for good: it goes straight to the last "Orvdrv" and skips the names left in
// the order, among them the timer device that is present here.
TEST_F(DiscoveryTest, AMissingVelomarchInstanceEndsWithNoDevice) {
  ScopedFakeDevice device0(Dev("VelomarchDevice0"));
  ScopedFakeDevice device1(Dev("VelomarchDevice1"));
  ScopedFakeDevice timer(Dev("VelomarchTimerDevice0"));  // never reached

  OpenDriverDevice();

  const auto attempts = OpenAttempts();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_EQ(attempts[attempts.size() - 2], Dev("VelomarchDevice2"));
  EXPECT_EQ(attempts.back(), Dev("Orvdrv"));
  EXPECT_EQ(device0->Closes(), 1);
  EXPECT_EQ(device1->Closes(), 1);
  EXPECT_EQ(DriverDevice().main, kNoHandle);
  EXPECT_TRUE(timer->Requests().empty());
}

// A timer device with a mapped exchange area.
class ExchangeTest : public DiscoveryTest {
 protected:
  // The area has 20 bytes before the input image and 1024 for each image: 20 + 1024 = 1044 is
  // where the output starts, and 1044 + 1024 = 2068 is the size. The 0xAA filling shows which
  // bytes the code writes.
  ExchangeTest() : area_(2068, 0xAA) {
    // The device answer has room for a 32-bit address only, so the test memory gets one through a
    // mapping.
    address_ = win32::MapIntoProcess(area_.data(), static_cast<uint32_t>(area_.size()));
    timer_->Script(kExchangeArea, {Dword(4, address_)});
  }
  ~ExchangeTest() override {
    // The timer has to stop before the mapping goes, so that no tick comes after the area is gone.
    StopExchangeTimer();
    win32::UnmapFromProcess(address_);
  }
  ScopedFakeDevice timer_{Dev("VelomarchTimerDevice0")};
  std::vector<uint8_t> area_;
  uint32_t address_ = 0;
};

// Each case switches on one module. For CANopen DS a period of exactly 10 selects the thread
// timer, 20 a multimedia timer at 20, and 11 a multimedia timer at 10. Softing differs: there 20
// selects the thread timer, which runs at 10.
TEST_F(ExchangeTest, TheExchangeTimerFollowsTheModulesAndThePeriod) {
  struct Case {
    const char* what;
    int16_t GeneralParameters::*module;
    int32_t period;
    ExchangeTimerKind kind;
    uint32_t periodMs;
  } cases[] = {
      {"CANopen DS 10", &GeneralParameters::ModuloCanOpenDS, 10, ExchangeTimerKind::ThreadTimer,
       10},
      {"CANopen DS 20", &GeneralParameters::ModuloCanOpenDS, 20, ExchangeTimerKind::Multimedia, 20},
      {"CANopen DS 11", &GeneralParameters::ModuloCanOpenDS, 11, ExchangeTimerKind::Multimedia, 10},
      {"controller 9", &GeneralParameters::ModuloController, 9, ExchangeTimerKind::Multimedia, 10},
      {"Softing 20", &GeneralParameters::ModuloFieldBusSofting, 20, ExchangeTimerKind::ThreadTimer,
       10},
      {"Hilscher 10", &GeneralParameters::ModuloFieldBusHilscher, 10, ExchangeTimerKind::Multimedia,
       10},
  };
  for (const Case& c : cases) {
    // Puts the settings back after each case, so that module switches do not add up over the
    // table.
    ScopedSettings restore;
    Settings().*c.module = 1;
    DeviceLinkSettings().TempoScansioneFieldBusMS = c.period;
    // Both bytes are spoiled again, since the case before has already left the expected 1 and 0 in
    // them.
    area_[0] = area_[1] = 0xAA;

    OpenDriverDevice();

    EXPECT_EQ(ExchangeArea().address, address_) << c.what;
    EXPECT_EQ(area_[0], 1) << c.what;  // in use
    EXPECT_EQ(area_[1], 0) << c.what;
    EXPECT_EQ(ExchangeArea().InputImage(), area_.data() + 20);
    EXPECT_EQ(ExchangeArea().OutputImage(), area_.data() + 1044);
    EXPECT_EQ(ExchangeTimer().kind, c.kind) << c.what;
    EXPECT_EQ(ExchangeTimer().periodMs, c.periodMs) << c.what;
    EXPECT_EQ(ExchangeTimer().multimediaInUse, c.kind == ExchangeTimerKind::Multimedia);
    EXPECT_EQ(ExchangeTimer().threadTimerId, c.kind == ExchangeTimerKind::ThreadTimer ? 10u : 0u);
    StopExchangeTimer();
    CloseDriverDevice();
  }
}

TEST_F(ExchangeTest, TheMultimediaTimerTicksOnTheClock) {
  Settings().ModuloCanOpenDS = 1;
  DeviceLinkSettings().TempoScansioneFieldBusMS = 20;
  // The counter is atomic because the tick may arrive on another thread than the one waiting
  // below.
  std::atomic<int> ticks{0};
  DeviceLinkNeighbours().FieldBusTimerCallback = [&] { ++ticks; };
  OpenDriverDevice();
  ASSERT_EQ(ExchangeTimer().kind, ExchangeTimerKind::Multimedia);
  clock_->Advance(20);
  // Advancing the test clock makes the tick due but does not wait for it. The loop therefore waits
  // in real time, with a limit of five seconds so that a missing tick fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticks.load() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no tick";
    std::this_thread::yield();
  }
  StopExchangeTimer();  // before ticks goes out of scope
  CloseDriverDevice();
}

// The timer device is opened, but without a module it is not even asked for its area, and the
// first byte keeps its filling.
TEST_F(ExchangeTest, NoModuleSwitchedOnMapsNothing) {
  OpenDriverDevice();
  EXPECT_TRUE(timer_->RequestsWithCode(kExchangeArea).empty());
  EXPECT_EQ(ExchangeArea().address, 0u);
  EXPECT_EQ(area_[0], 0xAA);
  EXPECT_EQ(ExchangeTimer().kind, ExchangeTimerKind::None);
}

// ---- TwinCAT images, through a fake TCatIoDrv ----

int32_t g_openResult, g_outputResult, g_inputResult;
// The results and counters are globals because the API table takes plain function pointers, which
// cannot carry a fixture with them.
int g_closes;
uint8_t g_inputImage[8], g_outputImage[8];
int32_t FakeOpen() { return g_openResult; }
int32_t FakeClose() { return ++g_closes, 0; }
int32_t FakeGetInputPtr(uint16_t port, void** image, int32_t) {
  // The image is handed out on port 301 alone, so a request for another port leaves the caller's
  // pointer as it was. It is handed out even when the result reports a failure, so the caller has
  // to go by the result.
  if (port == 301) *image = g_inputImage;
  return g_inputResult;
}
int32_t FakeGetOutputPtr(uint16_t port, void** image, int32_t) {
  if (port == 301) *image = g_outputImage;
  return g_outputResult;
}

// Puts the fake functions into the shared API table and switches TwinCAT on with a period of 10.
// The destructor empties the table again, so later tests do not call the fakes.
class TwinCatImagesTest : public ExchangeTest {
 protected:
  TwinCatImagesTest() {
    TwinCatIoApi& api = TwinCatIo();
    api.Open = &FakeOpen;
    api.Close = &FakeClose;
    api.GetInputPtr = &FakeGetInputPtr;
    api.GetOutputPtr = &FakeGetOutputPtr;
    g_openResult = g_outputResult = g_inputResult = 0;
    g_closes = 0;
    Settings().ModuloTwinCAT = 1;
    DeviceLinkSettings().TempoScansioneFieldBusMS = 10;
  }
  ~TwinCatImagesTest() override {
    TwinCatIoApi& api = TwinCatIo();
    api.Open = nullptr;
    api.Close = nullptr;
    api.GetInputPtr = nullptr;
    api.GetOutputPtr = nullptr;
  }
};

TEST_F(TwinCatImagesTest, TwinCatAloneConnectsItsImagesOnTheMultimediaTimer) {
  OpenDriverDevice();
  EXPECT_EQ(ExchangeTimer().kind, ExchangeTimerKind::Multimedia);
  EXPECT_EQ(ExchangeTimer().periodMs, 10u);  // no period rule: 10 stays multimedia
  EXPECT_EQ(TwinCatImages().input, g_inputImage);
  EXPECT_EQ(TwinCatImages().output, g_outputImage);
  EXPECT_EQ(Settings().ModuloTwinCAT, 1);
  EXPECT_EQ(LogRecords(), 0);
}

// The steps run in the order open, output, input, and the first failure ends them. A failed open
// leaves nothing to close, so it expects no Close call; the two later failures expect one.
TEST_F(TwinCatImagesTest, AFailedStepSwitchesTwinCatOffWithItsMessage) {
  struct Case {
    int32_t open, output, input;
    const char* message;
    int closes;
  } cases[] = {
      {1, 0, 0, "Anomalia TwinCAT non avviato", 0},
      {0, 1, 0, "TwinCAT non avviato o numero bytes output errato", 1},
      {0, 0, 1, "TwinCAT numero bytes input errato", 1},
  };
  for (const Case& c : cases) {
    g_openResult = c.open;
    g_outputResult = c.output;
    g_inputResult = c.input;
    g_closes = 0;
    // The case before has switched the module off, so it must be switched on again or the
    // connection would not be tried.
    Settings().ModuloTwinCAT = 1;
    const int before = LogCount(c.message);

    OpenDriverDevice();

    EXPECT_EQ(Settings().ModuloTwinCAT, 0) << c.message;
    EXPECT_EQ(LogCount(c.message), before + 1) << c.message;
    EXPECT_EQ(g_closes, c.closes) << c.message;
    EXPECT_EQ(TwinCatImages().input, nullptr);
    StopExchangeTimer();
    CloseDriverDevice();
  }
}

// The same period of 10 that gives TwinCAT alone a multimedia timer selects the thread timer here,
// because the CANopen module brings its period rule with it.
TEST_F(TwinCatImagesTest, WithACanOpenModuleThePeriodRuleAppliesAndNoImagesAreConnected) {
  Settings().ModuloCanOpenDS = 1;
  OpenDriverDevice();
  EXPECT_EQ(ExchangeTimer().kind, ExchangeTimerKind::ThreadTimer);
  EXPECT_EQ(TwinCatImages().input, nullptr);
  EXPECT_EQ(TwinCatImages().output, nullptr);
}

// ---- the timer device and the core creation ----

std::vector<uint8_t> CoreCreationGolden() {
  // The expected record is zero except for the fields set below. The word at offset 10 repeats the
  // size of 159 bytes, which is also the length the request must be sent with.
  std::vector<uint8_t> g(159, 0);
  PutLe(g, 0, static_cast<uint16_t>(-11), 2);
  PutLe(g, 2, static_cast<uint16_t>(-1), 2);
  PutLe(g, 10, 159, 2);
  PutLe(g, 16, 100000, 4);
  PutLe(g, 20, 10000, 4);
  PutLe(g, 24, 1, 4);
  const uint32_t sizes[] = {64, 1024, 1024, 32, 128, 160};
  // Six 4-byte values in a row, at offsets 64, 68 and so on up to 84.
  for (int i = 0; i < 6; ++i) PutLe(g, 64 + 4 * i, sizes[i], 4);
  PutDouble(g, 96, 100000.0);
  g[114] = 1;
  // Offset 123 is not a multiple of four: the record is packed, and padding would shift this
  // field.
  PutLe(g, 123, 1, 4);
  return g;
}

// The order counts: cycle value, exchange area, the two image sizes, and the core creation record
// last. An area answer of 0 rules out the timer but does not stop the set-up.
TEST_F(DiscoveryTest, TheTimerDeviceGetsItsSetUpThenTheCoreCreationRecord) {
  ScopedFakeDevice timer(Dev("VelomarchTimerDevice0"));
  Settings().ModuloCanOpenDS = 1;  // the area answer is 0: no timer

  InitSystemDevices();

  const auto requests = timer->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].code, kCycleValue);
  EXPECT_EQ(requests[0].input, Words(0, 10000));
  EXPECT_EQ(requests[0].outLength, 0u);
  EXPECT_EQ(requests[1].code, kExchangeArea);
  EXPECT_EQ(requests[1].input, Words(0, 0));
  EXPECT_EQ(requests[1].outLength, 8u);
  EXPECT_EQ(requests[2].code, kInputImageSize);
  EXPECT_EQ(requests[2].input, Words(0, 8));
  EXPECT_EQ(requests[3].code, kOutputImageSize);
  EXPECT_EQ(requests[3].input, Words(0, 8));
  EXPECT_EQ(requests[4].code, kMov);
  EXPECT_EQ(requests[4].input, CoreCreationGolden());
  EXPECT_EQ(requests[4].outLength, 159u);
  EXPECT_EQ(ExchangeTimer().kind, ExchangeTimerKind::None);
  EXPECT_EQ(StandInCalls(),
            (std::vector<std::string>{"StartDsteb3Board", "ResetWatchedDataCounter"}));
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(DiscoveryTest, TheIoErrorCountFollowsTheCycleValueWhenAsked) {
  ScopedFakeDevice tarvik(Dev("TarvikDevice0"));
  // The setting works as a switch: with 5 configured, the request still carries 1.
  DeviceLinkSettings().Tarvik_IOErrCnt = 5;
  OpenDriverDevice();
  const auto requests = tarvik->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, kCycleValue);
  EXPECT_EQ(requests[1].code, 0x224C88u);
  EXPECT_EQ(requests[1].input, Words(0, 1));
}

TEST_F(DiscoveryTest, ARefusedCoreCreationShowsMessage185) {
  ScopedFakeDevice timer(Dev("VelomarchTimerDevice0"));
  // The word at offset 8 is the status of the answer, and 1003 counts as a failure.
  timer->Script(kMov, {Word(8, 1003)});
  InitSystemDevices();
  const auto notices = notifier_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Periferiche Velomarch\x99");
  EXPECT_EQ(notices[0].text, "Errore nell'inizializzazione del sistema ");

  // The device goes on refusing in the second round, so the missing notice is due to NoMessageBox
  // alone.
  notifier_->Clear();
  CloseDriverDevice();
  Settings().NoMessageBox = 1;
  InitSystemDevices();
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(DiscoveryTest, NoDeviceIsLoggedOnceAndNothingIsReportedAfter) {
  InitSystemDevices();
  // A command sent without a device completes at once with status 0, so the missing device is not
  // reported a second time as a failed command.
  VosDrvCommandRecord servoOn;
  servoOn.code = -2;
  servoOn.length = kCommandHeaderBytes;
  SendDriverCommand(&servoOn);
  EXPECT_EQ(servoOn.status, 0);
  EXPECT_EQ(servoOn.pending, 0);
  EXPECT_TRUE(notifier_->Notices().empty());
  EXPECT_EQ(LogRecords(), 1);
  EXPECT_EQ(LogCount("Nessun dispositivo driver aperto"), 1);
}

TEST_F(DiscoveryTest, SercosIIIStartsItsRingAndTheBroddaBoardMapsItsMailbox) {
  {
    AddAxisWithDac(201);
    ScopedFakeDevice sercos3(Dev("SercosIIIDevice0"));
    OpenDriverDevice();
    EXPECT_TRUE(DeviceFlags().sercosIIIWanted);
    EXPECT_EQ(StandInCalls(),
              (std::vector<std::string>{"CSercosIIIRing::Start", "StartDsteb3Board"}));
    CloseDriverDevice();
  }
  ClearStandInCalls();
  ScopedFakeDevice brodda(Dev("BroddaDevice0"));
  OpenDriverDevice();
  EXPECT_TRUE(DeviceFlags().brodda);
  // The board shares the main handle here; no second one is opened.
  EXPECT_EQ(DriverDevice().board, DriverDevice().main);
  EXPECT_EQ(brodda->RequestsWithCode(kCycleValue).size(), 1u);
  EXPECT_EQ(StandInCalls(), (std::vector<std::string>{"MapBoardMailbox"}));
}

// Instance 0 becomes the main device, and instances 1 and 2 go into extra slots 0 and 1. The first
// number that cannot be opened, 3, ends the search and leaves slot 2 free.
TEST_F(DiscoveryTest, MlinkBoardsGetTheirDspDownloadAndFillTheExtraSlots) {
  ScopedFakeDevice board0(Dev("M_LINKDevice0"));
  ScopedFakeDevice board1(Dev("M_LINKDevice1"));
  ScopedFakeDevice board2(Dev("M_LINKDevice2"));
  OpenDriverDevice();
  EXPECT_EQ(OpenAttempts().back(), Dev("M_LINKDevice3"));
  EXPECT_NE(DriverDevice().extra[0], kFreeHandle);
  EXPECT_NE(DriverDevice().extra[1], kFreeHandle);
  EXPECT_EQ(DriverDevice().extra[2], kFreeHandle);
  for (auto* board : {&board0, &board1, &board2}) {
    const auto requests = (**board).Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().code, 0x224458u);  // begin; the program files are absent
    EXPECT_EQ(requests[1].code, 0x22445Cu);       // end
  }
  CloseDriverDevice();
  EXPECT_EQ(board1->Closes(), 1);
  EXPECT_EQ(board2->Closes(), 1);
}

TEST_F(DiscoveryTest, TheErrorReportersLogTheNamedTexts) {
  // The code follows its label directly, and a carriage return separates it from the name of the
  // axis or spindle.
  ReportAxisCommandError(nullptr, MessageId::ErrorCodeLabel, 1001, "X");
  ReportSpindleCommandError(nullptr, MessageId::ErrorCodeLabel, 43, "S1");
  EXPECT_EQ(LogCount("Codice errore:1001\rAsse: X"), 1);
  EXPECT_EQ(LogCount("Codice errore:43\rMandrino: S1"), 1);
}

}  // namespace
}  // namespace server_testing
