// Device objects, the object directory, and the link between a named device and user mode.
//
//   \Device\Name  --IoCreateSymbolicLink(\DosDevices\Name)-->  win32::Devices()["\\.\Name"]
//        ^                                                            |
//        +---- LinkEndpoint: one per device, builds the IRPs ---------+
//              CreateFile -> IRP_MJ_CREATE, DeviceIoControl -> IRP_MJ_DEVICE_CONTROL with a
//              system buffer, CloseHandle -> IRP_MJ_CLEANUP then IRP_MJ_CLOSE
//
// Requests go to the top of the device's stack. An endpoint is retired when its device goes
// (IoDeleteDevice, or the host's unload before REMOVE): no request starts after that, the
// requests in flight are waited for, and the files still open are closed.
#include "platform/wdm/device_object.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/wdm/device_node.h"
#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/trace.h"
#include "platform/win32/device.h"
#include "platform/win32/text.h"

namespace wdm {

namespace {

const char* const kDevicePrefix = "\\DEVICE\\";
// Upper case, because names are compared after ToUpperAscii; a prefix added in mixed case would
// match nothing.
const char* const kLinkPrefixes[] = {"\\DOSDEVICES\\", "\\??\\", "\\GLOBAL??\\"};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The bare upper-case name of a link ("NAME"), or empty when the form is not a link's.
std::string LinkKey(const std::string& linkName) {
  const std::string upper = win32::ToUpperAscii(linkName);
  for (const char* prefix : kLinkPrefixes) {
    if (StartsWith(upper, prefix) && upper.size() > std::strlen(prefix)) {
      const std::string bare = upper.substr(std::strlen(prefix));
      if (bare.find('\\') == std::string::npos) return bare;
    }
  }
  return {};
}

DeviceObject* TopOf(DeviceObject* device) {
  while (device->attachedDevice != nullptr) device = device->attachedDevice;
  return device;
}

// A driver routine must leave the level and the interrupt flag as it found them.
void CheckBalancedAfter(const char* what) {
  // Repairs the state as well as tracing it, because the same thread goes on in Dispatch, where it
  // may wait, and then returns to the user-mode caller.
  if (ProcessorInterruptsDisabled()) {
    HostTrace().Printf("%s returned with processor interrupts disabled", what);
    EnableProcessorInterrupts();
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    HostTrace().Printf("%s returned at interrupt level %u", what, KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
}

}  // namespace

// Turns the handle calls of user mode into IRPs for one device, whichever of its links they came
// through. Requests run between Enter and Leave, which lets Retire refuse new ones and wait for
// the rest. mutex_ guards files_, inFlight_ and retired_, and is not held while the driver runs,
// so a driver routine may come back into the endpoint.
class LinkEndpoint final : public win32::DeviceEndpoint {
 public:
  explicit LinkEndpoint(DeviceObject* device) : device_(device) {}

  bool IoControl(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                 uint32_t& returned) override {
    returned = 0;
    return false;  // every request comes through DeviceControl, with its handle
  }

  // The driver sees the new FileObject before files_ does: it is entered under its handle when the
  // create succeeds. A refused open is deleted here and gets no cleanup or close request.
  win32::NtStatus Create(uint32_t handle) override {
    if (!Enter()) return STATUS_DELETE_PENDING;
    auto* file = new FileObject{device_, nullptr, nullptr, handle};
    Irp irp;
    irp.stack.majorFunction = IrpMajor::Create;
    irp.stack.fileObject = file;
    const NTSTATUS status = Dispatch(irp, "IRP_MJ_CREATE");
    if (NT_SUCCESS(status)) {
      // Must come before Leave: a Retire that waits for this request then finds the file in files_
      // and closes it.
      std::lock_guard<std::mutex> lk(mutex_);
      files_[handle] = file;
    } else {
      delete file;
    }
    Leave();
    return status;
  }

  win32::NtStatus DeviceControl(uint32_t handle, uint32_t code, const uint8_t* in,
                                uint32_t inLength, uint8_t* out, uint32_t outLength,
                                uint32_t& returned) override {
    returned = 0;
    if (!Enter()) return STATUS_DELETE_PENDING;
    FileObject* file = FileOf(handle);
    if (file == nullptr) {
      Leave();
      return STATUS_INVALID_HANDLE;
    }
    // One system buffer of exactly the larger length: the input, then zeros.
    const uint32_t size = std::max(inLength, outLength);
    // The parentheses zero the array. With 4 bytes in and room for 16 out, the driver gets 16
    // bytes, the last 12 zero; with both lengths 0 it gets a null buffer.
    std::unique_ptr<uint8_t[]> buffer(size > 0 ? new uint8_t[size]() : nullptr);
    if (inLength > 0) std::memcpy(buffer.get(), in, inLength);

    Irp irp;
    irp.stack.majorFunction = IrpMajor::DeviceControl;
    irp.stack.fileObject = file;
    irp.stack.deviceIoControl.ioControlCode = code;
    irp.stack.deviceIoControl.inputBufferLength = inLength;
    irp.stack.deviceIoControl.outputBufferLength = outLength;
    irp.systemBuffer = buffer.get();
    const NTSTATUS status = Dispatch(irp, "IRP_MJ_DEVICE_CONTROL");

    // An error status copies nothing and leaves returned at 0.
    if (!win32::NtError(status)) {
      uint64_t written = irp.ioStatus.information;
      // The count comes from the driver. If it reports 20 bytes for an output of 16, 16 are
      // copied; as the system buffer is at least outLength long, the cut bounds both the read and
      // the write.
      if (written > outLength) {
        HostTrace().Printf("request 0x%06X reported %llu bytes for an output of %u; cut", code,
                           static_cast<unsigned long long>(written), outLength);
        written = outLength;
      }
      if (written > 0) std::memcpy(out, buffer.get(), written);
      returned = static_cast<uint32_t>(written);
    }
    Leave();
    return status;
  }

  void Close(uint32_t handle) override {
    FileObject* file = nullptr;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      auto it = files_.find(handle);
      if (it == files_.end()) return;
      file = it->second;
      // Taking the file out of the map under the lock decides who closes it: either this call or
      // Retire gets the pointer, and that one deletes it.
      files_.erase(it);
    }
    // Once the endpoint is retired, Enter refuses and the file is freed without a request to the
    // driver.
    if (Enter()) {
      CleanupAndClose(file);
      Leave();
    }
    delete file;
  }

  // No request starts from now on; returns once those in flight (but the caller's own) have
  // ended, then closes the files still open.
  void Retire() {
    {
      std::unique_lock<std::mutex> lk(mutex_);
      retired_ = true;
      // A driver may delete its device from inside a request. That request is in flight until this
      // very thread returns, so waiting for zero would never end: with one own request the wait
      // ends at inFlight_ 1.
      const int own =
          static_cast<int>(std::count(Dispatching().begin(), Dispatching().end(), this));
      cv_.wait(lk, [this, own] { return inFlight_ <= own; });
    }
    std::map<uint32_t, FileObject*> files;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      // Swapped out so that the requests below run without the mutex. A second Retire, as when
      // IoDeleteDevice follows RetireUserAccess, finds an empty map and sends nothing.
      files.swap(files_);
    }
    for (auto& [handle, file] : files) {
      // Sent without Enter, which would refuse now that retired_ is set.
      CleanupAndClose(file);
      delete file;
    }
  }

 private:
  // One entry per Enter that has not yet left. It is per thread, so Leave must run on the thread
  // that entered, and a list because a request can lead to another one on the same or another
  // endpoint.
  static std::vector<LinkEndpoint*>& Dispatching() {
    thread_local std::vector<LinkEndpoint*> endpoints;  // requests this thread is inside
    return endpoints;
  }

  bool Enter() {
    std::lock_guard<std::mutex> lk(mutex_);
    // Tested and counted under the one lock that Retire sets the flag under, so a request is
    // either refused or waited for.
    if (retired_) return false;
    ++inFlight_;
    Dispatching().push_back(this);
    return true;
  }

  void Leave() {
    auto& mine = Dispatching();
    // Removes one entry, not all that match, so an outer request of this thread on the same
    // endpoint stays counted.
    mine.erase(std::find(mine.begin(), mine.end(), this));
    std::lock_guard<std::mutex> lk(mutex_);
    --inFlight_;
    // Notifies on each drop, not just at zero, because Retire may be waiting for a count above
    // zero.
    cv_.notify_all();
  }

  FileObject* FileOf(uint32_t handle) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : it->second;
  }

  // Sends cleanup, then close, each with a fresh Irp, and ignores their status: a close cannot be
  // refused. The caller has already taken the file out of files_ and deletes it afterwards.
  void CleanupAndClose(FileObject* file) {
    for (IrpMajor major : {IrpMajor::Cleanup, IrpMajor::Close}) {
      Irp irp;
      irp.stack.majorFunction = major;
      irp.stack.fileObject = file;
      Dispatch(irp, major == IrpMajor::Cleanup ? "IRP_MJ_CLEANUP" : "IRP_MJ_CLOSE");
    }
  }

  // Sends irp to the top of the stack at PASSIVE_LEVEL from user mode and waits for a pending
  // one. Returns the status the caller sees.
  NTSTATUS Dispatch(Irp& irp, const char* what) {
    irp.requestorMode = KProcessorMode::UserMode;
    // Set up before the call, since the driver may complete the request before IoCallDriver
    // returns. A notification event stays signalled, so the wait below then ends at once.
    KeInitializeEvent(&irp.completion, EventType::Notification, false);
    NTSTATUS status = IoCallDriver(TopOf(device_), &irp);
    // Comes before the wait, which has to run at PASSIVE_LEVEL.
    CheckBalancedAfter(what);
    if (status == STATUS_PENDING) {
      // The Irp and its system buffer belong to the callers' stack frames, so a pending request
      // must end before this returns; the final status is then the one in the Irp.
      KeWaitForSingleObject(&irp.completion, KProcessorMode::KernelMode, false, nullptr);
      status = irp.ioStatus.status;
    } else if (!irp.completed) {
      HostTrace().Printf("%s returned 0x%08X without completing the request", what,
                         static_cast<unsigned>(status));
    }
    return status;
  }

  // Not owned. The endpoint can outlive the device through other shared pointers; after Retire,
  // the refusal in Enter keeps later requests from using this pointer.
  DeviceObject* const device_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  bool retired_ = false;
  std::map<uint32_t, FileObject*> files_;  // open files by user handle
};

namespace {

// Takes the device's links out of the directory and win32::Devices(); returns its endpoint.
std::shared_ptr<LinkEndpoint> DetachEndpoint(Kernel::State& k, DeviceObject* device,
                                             bool forgetLinks) {
  // With forgetLinks false, the links and the endpoint stay in the directory and just the win32
  // names go, so the driver's own IoDeleteSymbolicLink still finds its link. Names are gathered
  // under objectMutex and unregistered after it is released.
  std::vector<std::string> win32Names;
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> lk(k.objectMutex);
    auto& endpoints = k.endpoints;
    auto it = endpoints.find(device);
    // A device that never had a link has no endpoint, so there is nothing to retire.
    if (it == endpoints.end()) return nullptr;
    endpoint = it->second;
    if (forgetLinks) endpoints.erase(it);
    for (auto link = k.links.begin(); link != k.links.end();) {
      if (link->second.endpoint == endpoint) {
        win32Names.push_back(link->second.win32Name);
        if (forgetLinks) {
          link = k.links.erase(link);
          continue;
        }
      }
      ++link;
    }
  }
  for (const auto& name : win32Names) win32::Devices().Unregister(name);
  return endpoint;
}

}  // namespace

NTSTATUS IoCreateDevice(DriverObject* driver, uint32_t extensionSize, const std::string* name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive,
                        DeviceObject** device) {
  if (driver == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  Kernel::State& k = detail::K();
  std::string key;
  if (name != nullptr && !name->empty()) {
    key = win32::ToUpperAscii(*name);
    // "\Device\" with nothing after it is refused too.
    if (!StartsWith(key, kDevicePrefix) || key.size() == std::strlen(kDevicePrefix)) {
      return STATUS_OBJECT_NAME_INVALID;
    }
  }
  if (k.ShouldFail(KernelCall::CreateDevice)) return STATUS_INSUFFICIENT_RESOURCES;

  auto* object = new DeviceObject;
  object->driverObject = driver;
  object->deviceType = deviceType;
  object->characteristics = characteristics;
  object->exclusive = exclusive;
  object->flags = DO_DEVICE_INITIALIZING;
  object->extensionSize = extensionSize;
  if (name != nullptr) object->name = *name;
  {
    // Lookup and insertion share one lock, so two devices cannot both take a name. The name is
    // held from here on, which is why a failed extension allocation below must give it back.
    std::lock_guard<std::mutex> lk(k.objectMutex);
    if (!key.empty()) {
      if (k.devices.count(key) != 0) {
        delete object;
        return STATUS_OBJECT_NAME_COLLISION;
      }
      k.devices[key] = object;
    }
  }
  if (extensionSize > 0) {
    object->deviceExtension = std::calloc(1, extensionSize);  // zeroed, max-aligned
    if (object->deviceExtension == nullptr) {
      std::lock_guard<std::mutex> lk(k.objectMutex);
      if (!key.empty()) k.devices.erase(key);
      delete object;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  object->nextDevice = driver->deviceObject;
  driver->deviceObject = object;
  *device = object;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DeviceObject* device) {
  if (device == nullptr) return;
  Kernel::State& k = detail::K();
  // Comes first, while the device and its stack are still whole: Retire sends cleanup and close
  // for the open files through the top of that stack.
  if (auto endpoint = DetachEndpoint(k, device, true)) endpoint->Retire();
  {
    std::lock_guard<std::mutex> lk(k.objectMutex);
    // Searched by pointer, because the map key is the upper-cased name while device->name keeps
    // the caller's spelling, and an unnamed device has no entry.
    for (auto it = k.devices.begin(); it != k.devices.end(); ++it) {
      if (it->second == device) {
        k.devices.erase(it);
        break;
      }
    }
  }
  if (device->lowerDevice != nullptr) {
    HostTrace().Printf("device %s deleted while still attached: detached",
                       device->name.empty() ? "(unnamed)" : device->name.c_str());
    IoDetachDevice(device->lowerDevice);
  }
  // A device still attached on top survives; it just loses its pointer to the memory freed below.
  if (device->attachedDevice != nullptr) device->attachedDevice->lowerDevice = nullptr;
  if (DriverObject* driver = device->driverObject) {
    // Walks the pointers that lead to each device, so unlinking the head, driver->deviceObject,
    // needs no case of its own.
    for (DeviceObject** link = &driver->deviceObject; *link != nullptr;
         link = &(*link)->nextDevice) {
      if (*link == device) {
        *link = device->nextDevice;
        break;
      }
    }
  }
  // Pairs with the calloc in IoCreateDevice; the extension is raw memory and no destructor runs
  // for what the driver built in it.
  std::free(device->deviceExtension);
  delete device;
}

NTSTATUS IoCreateSymbolicLink(const std::string& linkName, const std::string& deviceName) {
  const std::string key = LinkKey(linkName);
  if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
  Kernel::State& k = detail::K();
  if (k.ShouldFail(KernelCall::CreateSymbolicLink)) return STATUS_INSUFFICIENT_RESOURCES;
  const std::string target = win32::ToUpperAscii(deviceName);
  // Keeps the caller's spelling: for "\DosDevices\Foo" the key "FOO" has 3 characters, so the last
  // 3 of the link name, "Foo", follow the win32 prefix.
  const std::string win32Name = "\\\\.\\" + linkName.substr(linkName.size() - key.size());
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> lk(k.objectMutex);
    auto device = k.devices.find(target);
    if (device == k.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (k.links.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    // Later links of the device share this endpoint, and with it the open files and the count of
    // requests. The slot is made after both checks, so a refused link leaves no empty one behind.
    auto& slot = k.endpoints[device->second];  // made with the first link
    if (!slot) slot = std::make_shared<LinkEndpoint>(device->second);
    endpoint = slot;
    k.links[key] = Kernel::State::Link{target, win32Name, endpoint};
  }
  win32::Devices().Register(win32Name, endpoint);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const std::string& linkName) {
  const std::string key = LinkKey(linkName);
  if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
  Kernel::State& k = detail::K();
  std::string win32Name;
  {
    std::lock_guard<std::mutex> lk(k.objectMutex);
    auto it = k.links.find(key);
    if (it == k.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    win32Name = it->second.win32Name;
    // The endpoint stays in k.endpoints even when its last link goes, so IoDeleteDevice can still
    // retire it and close the files opened through that link.
    k.links.erase(it);
  }
  win32::Devices().Unregister(win32Name);
  return STATUS_SUCCESS;
}

DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  if (source == nullptr || target == nullptr) return nullptr;
  // If F already sits on target P, source goes on F and F is returned, not P; that is the device
  // source should pass its requests to.
  DeviceObject* top = TopOf(target);
  top->attachedDevice = source;
  source->lowerDevice = top;
  return top;
}

void IoDetachDevice(DeviceObject* lower) {
  if (lower == nullptr || lower->attachedDevice == nullptr) return;
  // Both ends are cleared, the upper one first, because it is reached through
  // lower->attachedDevice.
  lower->attachedDevice->lowerDevice = nullptr;
  lower->attachedDevice = nullptr;
}

NTSTATUS IoGetDeviceProperty(DeviceObject* physicalDevice, DeviceProperty property,
                             uint32_t bufferLength, void* buffer, uint32_t* resultLength) {
  if (resultLength) *resultLength = 0;
  if (physicalDevice == nullptr || physicalDevice->node == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const DeviceNode& node = *physicalDevice->node;
  std::string value;
  if (property == DeviceProperty::HardwareId) {
    for (const auto& id : node.hardwareIds) {
      value += id;
      // Appends a character; the literal "\0" would append nothing. IDs "AB" and "C" make 3 + 2
      // bytes, and the closing zero brings the size to 6.
      value += '\0';
    }
    value += '\0';
  } else {
    // The description is the first hardware ID when a board is behind the device, otherwise an
    // empty text of size 1.
    value = node.board && !node.hardwareIds.empty() ? node.hardwareIds.front() : std::string();
    value += '\0';
  }
  const auto size = static_cast<uint32_t>(value.size());
  // Set before the buffer check, so a caller can ask with a null buffer, allocate that size and
  // call again.
  if (resultLength) *resultLength = size;
  if (buffer == nullptr || bufferLength < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.data(), size);
  return STATUS_SUCCESS;
}

NTSTATUS IoReadDeviceConfig(DeviceObject* physicalDevice, uint32_t offset, void* buffer,
                            uint32_t length, uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (physicalDevice == nullptr || physicalDevice->node == nullptr ||
      (buffer == nullptr && length > 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  const DeviceNode& node = *physicalDevice->node;
  const std::vector<uint8_t> config =
      node.board ? node.board->ConfigSpace() : std::vector<uint8_t>{};
  if (config.empty()) return STATUS_NOT_SUPPORTED;
  uint32_t count = 0;
  // Keeps the unsigned subtraction from wrapping. With 64 bytes of configuration, offset 60 and
  // length 16 copy 4 bytes; offset 64 copies none and still succeeds.
  if (offset < config.size()) {
    count = std::min<uint32_t>(length, static_cast<uint32_t>(config.size()) - offset);
    std::memcpy(buffer, config.data() + offset, count);
  }
  if (bytesRead) *bytesRead = count;
  return STATUS_SUCCESS;
}

bool IoIsWdmVersionAvailable(uint8_t major, uint8_t minor) {
  const KernelOptions& options = CurrentKernel().Options();
  // The minor number counts only when the majors are equal: with options at 1.10, 1.5 and 0.99 are
  // available, 1.20 and 2.0 are not.
  if (major != options.wdmMajor) return major < options.wdmMajor;
  return minor <= options.wdmMinor;
}

namespace detail {
void RetireUserAccess(DeviceObject* device) {
  Kernel::State& k = K();
  // Leaves the device, its name and its links in the directory; a later IoDeleteDevice takes them
  // out.
  if (auto endpoint = DetachEndpoint(k, device, false)) endpoint->Retire();
}
}  // namespace detail

}  // namespace wdm
