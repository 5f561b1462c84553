/*
 * Lets a test run the ring code against a hosted driver with one simulated board. The constructor
 * empties the global axis table and takes over the notifier; the destructor puts the table back.
 * In between, AddAxis fills table slots and LoadBoard starts the board and sets the main handle
 * that requests go through. In recorded mode that handle leads to a RequestRecorder, which logs
 * each request and passes it on to the board's own handle.
 */
#include "server/process/tests/host/sercos_ring_fixture.h"

#include <cstring>
#include <fstream>

#include "platform/win32/win32_api.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/sercos_parameters.h"

namespace server_host_testing {

namespace {
constexpr const char* kRecorderName = "\\\\.\\SercosRequestRecorder";
}

bool RequestRecorder::IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                uint32_t outLength, uint32_t& returned) {
  {
    // The lock covers only the log, so a slow device call never blocks a reader of the requests. A
    // request is logged even if the device then fails it.
    std::lock_guard<std::mutex> lk(mutex_);
    requests_.push_back({code, std::vector<uint8_t>(in, in + inLength)});
  }
  return win32::DeviceIoControl(device_, code, in, inLength, out, outLength, &returned);
}

std::vector<RequestRecorder::Request> RequestRecorder::Requests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return requests_;
}

std::vector<RequestRecorder::Request> RequestRecorder::RequestsOf(uint32_t code) const {
  std::vector<Request> of;
  // Works on the copy from Requests(), which takes the lock itself; the mutex is not recursive.
  for (const Request& r : Requests()) {
    if (r.code == code) of.push_back(r);
  }
  return of;
}

SercosRingFixture::SercosRingFixture() {
  std::memcpy(savedAxes_, AxisTable, sizeof savedAxes_);
  for (AxisDefinition*& slot : AxisTable) slot = nullptr;
  win32::SetCurrentNotifier(&notices_);
  ResetDriverCallFailures();
}

SercosRingFixture::~SercosRingFixture() {
  SetSercosParameterReader(nullptr);
  // The main handle closes before the board's handle, because the recorder behind it forwards
  // there. Unrecorded, device_ stays 0 and this is the only close.
  if (DriverDevice().main != kNoHandle) win32::CloseHandle(DriverDevice().main);
  DriverDevice().main = kNoHandle;
  if (recorder_ != nullptr) win32::Devices().Unregister(kRecorderName);
  if (device_ != 0) win32::CloseHandle(device_);
  if (loaded_) EXPECT_TRUE(host_.Unload().Clean());
  win32::SetCurrentNotifier(nullptr);
  std::memcpy(AxisTable, savedAxes_, sizeof savedAxes_);
  ResetDriverCallFailures();
}

void SercosRingFixture::AddAxis(int slot, int16_t number, int32_t kind, int32_t drive,
                                double revolution) {
  // The table will point into axes_, so slot must be 0 to 3.
  AxisDefinition& a = axes_[slot];
  a = AxisDefinition{};
  a.number = number;
  a.kindBoardTransducerPosition = a.kindBoardDac = kind;
  a.physicalNumberTransducerPosition = a.physicalNumberDac = drive;
  a.revolution = revolution;
  AxisTable[slot] = &a;
}

void SercosRingFixture::LoadBoard(const std::string& line, const std::string& device,
                                  bool recorded) {
  const std::string list = machine_.Folder().File("devices.txt");
  // The temporary stream closes at the end of this statement, so the list is on disk before it is
  // loaded.
  std::ofstream(list) << line << "\n";
  const wdm::LoadReport report = host_.LoadDeviceListFile(list);
  // Set before the assertions, so the destructor unloads even when one fails.
  loaded_ = true;
  ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
  const win32::HANDLE handle = win32::CreateFile(device);
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  if (!recorded) {
    DriverDevice().main = handle;
    return;
  }
  device_ = handle;
  recorder_ = std::make_shared<RequestRecorder>(handle);
  win32::Devices().Register(kRecorderName, recorder_);
  DriverDevice().main = win32::CreateFile(kRecorderName);
  ASSERT_NE(DriverDevice().main, win32::INVALID_HANDLE_VALUE);
}

std::vector<std::string> SercosRingFixture::Notices() const {
  std::vector<std::string> texts;
  for (const auto& n : notices_.Notices()) texts.push_back(n.caption + ": " + n.text);
  return texts;
}

std::vector<uint8_t> SercosRingFixture::Words(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) {
    // Low byte first: 0x0100 becomes 00 01.
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

}  // namespace server_host_testing
