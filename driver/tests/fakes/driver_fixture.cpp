/*
 * Runs the driver on a simulated machine for the tests. ListedDevice describes a device,
 * DriverMachine builds the kernel and the host and loads the driver with such a list, and Ioctl
 * sends requests through the Win32 side as a program would. The kernel has to exist before the
 * host and outlive it.
 */
#include "driver/tests/fakes/driver_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/entry/velomarch_driver.h"
#include "sim/boards.h"

namespace driver_testing {

// Splits the IDs at semicolons and keeps their order: "A;B" gives two IDs.
wdm::DeviceEntry ListedDevice(const std::string& hardwareIds, std::shared_ptr<wdm::SimBoard> board,
                              uint32_t portBase) {
  wdm::DeviceEntry listed;
  size_t start = 0;
  // With <= an empty string still gives one empty ID instead of an empty list. The min below turns
  // "no semicolon found" into the end of the string.
  while (start <= hardwareIds.size()) {
    const size_t end = std::min(hardwareIds.find(';', start), hardwareIds.size());
    listed.hardwareIds.push_back(hardwareIds.substr(start, end - start));
    start = end + 1;
  }
  listed.settings.hardwareIds = listed.hardwareIds;
  // Port 0 means no port: the setting is then left out, not stored as 0.
  if (portBase != 0) listed.settings.values["port"] = portBase;
  listed.board = std::move(board);
  return listed;
}

// The fixture's own clock replaces whatever clock the caller put in the options.
DriverMachine::DriverMachine(wdm::KernelOptions options) {
  options.clock = &clock_;
  kernel_ = std::make_unique<wdm::Kernel>(options);
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
}

DriverMachine::~DriverMachine() {
  // The host was built on a reference to the kernel, so it goes first.
  host_.reset();
  kernel_.reset();
}

// Without an entry the driver's real one is used; a test can pass a wrapper to arm failures
// between the entry and the first device.
wdm::LoadReport DriverMachine::Load(std::vector<wdm::DeviceEntry> devices,
                                    wdm::PDRIVER_INITIALIZE entry) {
  return host_->Load(entry != nullptr ? entry : &VelomarchFrameworkEntry, std::move(devices));
}

wdm::UnloadReport DriverMachine::Unload() { return host_->Unload(); }

// Needs a loaded driver, as the pointer is dereferenced unchecked.
DriverState& DriverMachine::State() { return *DriverStateCell; }

// Gives null when no driver is loaded or no device has the name. Objects that have no KernelDevice
// are skipped.
KernelDevice* DriverMachine::Device(const std::string& name) const {
  wdm::DriverObject* driver = host_->Driver();
  if (driver == nullptr) return nullptr;
  for (wdm::DeviceObject* object = driver->deviceObject; object != nullptr;
       object = object->nextDevice) {
    KernelDevice* device = KernelDevice::FromObject(object);
    if (device != nullptr && device->Name() == name) return device;
  }
  return nullptr;
}

std::vector<std::string> DriverMachine::DeviceNames() const {
  std::vector<std::string> names;
  wdm::DriverObject* driver = host_->Driver();
  if (driver == nullptr) return names;
  for (wdm::DeviceObject* object = driver->deviceObject; object != nullptr;
       object = object->nextDevice) {
    if (KernelDevice* device = KernelDevice::FromObject(object)) names.push_back(device->Name());
  }
  std::reverse(names.begin(), names.end());  // the driver's list is newest first
  return names;
}

Answer Ioctl(win32::HANDLE device, uint32_t code, const std::vector<uint8_t>& in,
             uint32_t outLength) {
  // Exact-size heap buffers, so that a read or write past either shows under the sanitizer.
  std::unique_ptr<uint8_t[]> input(in.empty() ? nullptr : new uint8_t[in.size()]);
  // Skipped for empty input, where the buffer is null.
  if (!in.empty()) std::memcpy(input.get(), in.data(), in.size());
  // The trailing parentheses zero the buffer, so bytes the driver did not write read as 0.
  std::unique_ptr<uint8_t[]> output(outLength == 0 ? nullptr : new uint8_t[outLength]());
  Answer answer;
  // Clears an older error, so that the one read after the call belongs to this request.
  win32::SetLastError(win32::Win32Error::Success);
  answer.ok = win32::DeviceIoControl(device, code, input.get(), static_cast<uint32_t>(in.size()),
                                     output.get(), outLength, &answer.returned);
  answer.error = win32::GetLastError();
  // Copies the whole buffer, not just the returned bytes; how much the driver reported is in
  // answer.returned.
  if (outLength > 0) answer.out.assign(output.get(), output.get() + outLength);
  return answer;
}

std::vector<uint8_t> RequestWords(uint32_t first, uint32_t second) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &first, 4);
  std::memcpy(bytes.data() + 4, &second, 4);
  return bytes;
}

// Reads the second word, at offset 4. A reply under 8 bytes gives 0, which looks the same as a
// real zero.
uint32_t ReplyWord(const Answer& answer) {
  uint32_t word = 0;
  if (answer.out.size() >= 8) std::memcpy(&word, answer.out.data() + 4, 4);
  return word;
}

}  // namespace driver_testing
