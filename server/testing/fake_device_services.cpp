/*
 * Stands in for the driver link, the drive modules and the emergency stop at once, and logs their
 * calls in one sequence. Each entry point turns its request into a DeviceCall and passes it to
 * Record, which appends under mutex_. Scripted answers and loaded modules share that mutex, so the
 * code under test may call from other threads while the test reads.
 */
#include "server/testing/fake_device_services.h"

#include <cstring>

namespace server_testing {

namespace {
// Not BytesOf: with device_link_environment.h in view, its BytesOf(const Record&) would win
// the call for a non-const pointer and copy the pointer's own bytes.
template <class Record>
std::vector<uint8_t> BytesAt(const Record* record, size_t size) {
  // A copy is needed because the caller may change or reuse the record after the call.
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), record, size);
  return bytes;
}
}  // namespace

const char* DriveModuleName(DriveModule module) {
  switch (module) {
    case DriveModule::Etel:
      return "ETEL";
    case DriveModule::TwinCat:
      return "TwinCAT";
    case DriveModule::CanOpen:
      return "CANopen";
    case DriveModule::Pellor:
      return "Pellor";
    case DriveModule::Controller:
      return "controller";
  }
  // Reached only by a value outside the enumeration, since each named case returns above.
  return "?";
}

FakeDeviceServices::FakeDeviceServices() {
  SetCurrentDriverLink(this);
  SetCurrentDriveModules(this);
  SetCurrentEmergencyStop(this);
}

// Clears all three registrations, so no global pointer to this object is left once it is gone.
FakeDeviceServices::~FakeDeviceServices() {
  SetCurrentDriverLink(nullptr);
  SetCurrentDriveModules(nullptr);
  SetCurrentEmergencyStop(nullptr);
}

void FakeDeviceServices::LoadModule(DriveModule module) {
  std::lock_guard<std::mutex> lk(mutex_);
  loaded_.insert(module);
}

void FakeDeviceServices::SetDriverAnswer(int16_t status, int16_t pending) {
  std::lock_guard<std::mutex> lk(mutex_);
  status_ = status;
  pending_ = pending;
}

void FakeDeviceServices::Record(DeviceCall call) {
  std::lock_guard<std::mutex> lk(mutex_);
  calls_.push_back(std::move(call));
}

void FakeDeviceServices::SendDriverCommand(VosDrvCommandRecord* record) {
  // The length word gives the bytes sent, as the real link sends them.
  Record({"driver", BytesAt(record, record->length), nullptr, 0, 0.0});
  // Locked only after Record has returned, because Record takes the same non-recursive mutex. The
  // log therefore holds the request as it was before status and pending are overwritten.
  std::lock_guard<std::mutex> lk(mutex_);
  record->status = status_;
  record->pending = pending_;
}

void FakeDeviceServices::SendServiceCommand(VosDrvServiceRecord* record) {
  // Here the whole structure is logged, not a part given by a length word.
  Record({"service", BytesAt(record, sizeof *record), nullptr, 0, 0.0});
}

bool FakeDeviceServices::HasHandlerDrive(DriveModule module) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return loaded_.count(module) != 0;
}

int FakeDeviceServices::HandlerDrive(DriveModule module, CommandRecord* command,
                                     VosDrvCommandRecord* request, int type) {
  // Whether the module was loaded is not checked; callers learn that from HasHandlerDrive. The
  // command is kept as a pointer, so reading it later shows its state at that time.
  Record({DriveModuleName(module), BytesAt(request, request->length), command, type, 0.0});
  return 0;
}

void FakeDeviceServices::SendEmergencyCommand(double value) {
  Record({"emergency", {}, nullptr, 0, value});
}

std::vector<DeviceCall> FakeDeviceServices::Calls() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return calls_;
}

std::vector<std::string> FakeDeviceServices::Targets() const {
  std::vector<std::string> targets;
  // Calls returns a copy, so the loop runs without the lock and sees one consistent log.
  for (const DeviceCall& c : Calls()) targets.push_back(c.target);
  return targets;
}

}  // namespace server_testing
