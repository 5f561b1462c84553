/*
 * Sets up what manual axis commands touch: a driver that records requests and answers from a
 * script, drive modules that take or decline an offered request, and tables with a few axes, a
 * virtual pair and a spindle. A test scripts answers first, lets the server run, then reads copies
 * of what was recorded. The driver and the modules each guard their records with a mutex, since
 * calls may come from other threads. Construction installs these objects in process globals and
 * destruction removes them, so they must outlive the server's use of them.
 */
#include "server/testing/manual_axis_rig.h"

#include <array>

#include "platform/win32/lock.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace server_testing {

// ---- the driver ----

ManualDriver::ManualDriver() { SetCurrentDriverLink(this); }
ManualDriver::~ManualDriver() { SetCurrentDriverLink(nullptr); }

void ManualDriver::Answer(int16_t code, ManualAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[code] = answer;
}

void ManualDriver::SendDriverCommand(VosDrvCommandRecord* record) {
  std::lock_guard lock(mutex_);
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  // The request is copied before the answer is written into it, so tests see the bytes as sent.
  // The record's length must cover the whole record, as that many bytes are read.
  requests_.emplace_back(bytes, bytes + record->length);
  ManualAnswer answer;
  auto it = answers_.find(record->code);
  if (it != answers_.end()) answer = it->second;
  record->status = answer.status;
  record->pending = answer.pending;
  // An axis parameter request carries the axis name at byte 15 and takes the position back as a
  // double at byte 23. A value set by PositionOf for that name wins over the common position_. The
  // offset is not aligned for a double, hence memcpy.
  if (record->code == kAxisParameterCode && record->length >= sizeof(AxisParameterRequest)) {
    const auto named = positions_.find(TextAt(requests_.back(), 15));
    const double value = named != positions_.end() ? named->second : position_;
    std::memcpy(reinterpret_cast<uint8_t*>(record) + 23, &value, sizeof value);
  }
}

void ManualDriver::PositionOf(const std::string& axis, double value) {
  std::lock_guard lock(mutex_);
  positions_[axis] = value;
}

void ManualDriver::SendServiceCommand(VosDrvServiceRecord* record) {
  std::lock_guard lock(mutex_);
  services_.push_back(*record);
}

std::vector<std::vector<uint8_t>> ManualDriver::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::vector<uint8_t>> ManualDriver::WithCode(int16_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : requests_) {
    if (ValueAt<int16_t>(r, 0) == code) out.push_back(r);
  }
  return out;
}

std::vector<int16_t> ManualDriver::Codes() const {
  std::lock_guard lock(mutex_);
  std::vector<int16_t> out;
  for (const auto& r : requests_) out.push_back(ValueAt<int16_t>(r, 0));
  return out;
}

std::vector<VosDrvServiceRecord> ManualDriver::Services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

// Forgets the recorded traffic only; scripted answers and positions stay in force.
void ManualDriver::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  services_.clear();
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::string text;
  // Stops at a zero byte, at size, or at the end of the bytes, so a name that fills its field
  // without a terminator is still read correctly.
  for (size_t i = offset; i < offset + size && i < bytes.size() && bytes[i] != 0; ++i) {
    text.push_back(static_cast<char>(bytes[i]));
  }
  return text;
}

// ---- the modules ----

namespace {

struct ModuleState {
  std::map<int, std::pair<int16_t, double>> takes;  // type -> (answer, position)
};

// The modules are called through plain function pointers that carry no object, so their state
// lives at file scope under this mutex.
std::mutex g_moduleMutex;
std::array<ModuleState, 5> g_modules;
std::vector<ModuleOffer> g_offers;

// Each module gets its own instance, and M picks its slot in g_modules. M must equal the module's
// DriveModule value, because Take indexes the same array by that value.
template <int M>
int FakeIfDrive(int token, VosDrvCommandRecord* request, int type, int16_t* answer) {
  std::lock_guard lock(g_moduleMutex);
  const auto* bytes = reinterpret_cast<const uint8_t*>(request);
  const bool read = request->code == kAxisParameterCode;
  // The view has a fixed size per kind of request, 143 bytes for a parameter read and 338
  // otherwise, whatever length says; the request must be at least that large. The axis name then
  // sits at byte 15 or 82.
  std::vector<uint8_t> view(bytes, bytes + (read ? 143 : 338));
  g_offers.push_back({static_cast<DriveModule>(M), type, request->code, ValueAt<int16_t>(view, 14),
                      TextAt(view, read ? 15 : 82), token, request->length});
  auto it = g_modules[M].takes.find(type);
  // A type with no Take entry is declined with 0 and answer is left alone, but the offer has
  // already been recorded.
  if (it == g_modules[M].takes.end()) return 0;
  *answer = it->second.first;
  if (read)
    std::memcpy(reinterpret_cast<uint8_t*>(request) + 23, &it->second.second, sizeof(double));
  return 1;
}

DriveBus BusOf(DriveModule module) {
  switch (module) {
    case DriveModule::TwinCat:
      return DriveBus::TwinCat;
    case DriveModule::CanOpen:
      return DriveBus::CanOpenDS;
    case DriveModule::Pellor:
      return DriveBus::Pellor;
    default:
      return DriveBus::Controller;
  }
}

}  // namespace

ModuleFakes::ModuleFakes() {
  ResetDriveBuses();
  // Clear locks g_moduleMutex itself and the mutex is not recursive, so it must run before the
  // guard below is taken.
  Clear();
  std::lock_guard lock(g_moduleMutex);
  g_modules = {};
}

ModuleFakes::~ModuleFakes() {
  ResetDriveBuses();
  std::lock_guard lock(g_moduleMutex);
  g_modules = {};
  g_offers.clear();
}

void ModuleFakes::Load(DriveModule module) {
  switch (module) {
    case DriveModule::Etel:
      EtelModule().loaded = true;
      EtelModule().api.IfDriveEtel = &FakeIfDrive<0>;
      // Etel has its own loaded flag and no DriveBus, so it returns before the opened flag is set
      // below; BusOf would map it to Controller.
      return;
    case DriveModule::TwinCat:
      DriveBusOf(BusOf(module)).api.IfDrive = &FakeIfDrive<1>;
      break;
    case DriveModule::CanOpen:
      DriveBusOf(BusOf(module)).api.IfDrive = &FakeIfDrive<2>;
      break;
    case DriveModule::Pellor:
      DriveBusOf(BusOf(module)).api.IfDrive = &FakeIfDrive<3>;
      break;
    case DriveModule::Controller:
      DriveBusOf(BusOf(module)).api.IfDrive = &FakeIfDrive<4>;
      break;
  }
  DriveBusOf(BusOf(module)).opened = true;
}

void ModuleFakes::LoadAll() {
  for (DriveModule module : kEveryModule) Load(module);
}

void ModuleFakes::Take(DriveModule module, int type, int16_t answer, double position) {
  std::lock_guard lock(g_moduleMutex);
  g_modules[static_cast<int>(module)].takes[type] = {answer, position};
}

std::vector<ModuleOffer> ModuleFakes::Offers() const {
  std::lock_guard lock(g_moduleMutex);
  return g_offers;
}

std::vector<DriveModule> ModuleFakes::OfferedModules(int type) const {
  std::vector<DriveModule> out;
  // Offers locks and returns a copy, so no lock is taken here. Modules come out in the order they
  // were asked, with repeats.
  for (const ModuleOffer& offer : Offers()) {
    if (offer.type == type) out.push_back(offer.module);
  }
  return out;
}

void ModuleFakes::Clear() {
  std::lock_guard lock(g_moduleMutex);
  g_offers.clear();
}

// ---- the machine ----

namespace {

void NameInto(char (&field)[32], const char* name) {
  // Clearing first and copying at most 31 characters keeps the last byte zero for a name of any
  // length.
  std::memset(field, 0, sizeof field);
  std::strncpy(field, name, sizeof field - 1);
}

// A scale and limits that let the axis move, as the sample machine's.
void Movable(AxisDefinition& axis) {
  axis.step = 0.001;
  axis.velMax = 20000.0;
  axis.accMax = 2000.0;
  axis.decMax = 2000.0;
}

}  // namespace

ManualAxisRig::ManualAxisRig() {
  ResetManualAxisState();
  NameInto(x_.name, "X");
  x_.number = 1;
  NameInto(y_.name, "Y");
  y_.number = 2;
  NameInto(long_.name, "ABCDEFGH");
  // This axis sits in slot 2 with number 5, so table index and axis number are not
  // interchangeable.
  long_.number = 5;
  Movable(x_);
  Movable(y_);
  Movable(long_);
  NameInto(pair_.abscissaName, "A");
  NameInto(pair_.ordinateName, "B");
  pair_.number = 3;
  NameInto(spindle_.name, "S");
  spindle_.number = 1;
  spindle_.turnMax = 3000.0;
  // The tables point at members of this rig, so the destructor must clear them before the members
  // go.
  AxisTable[0] = &x_;
  AxisTable[1] = &y_;
  AxisTable[2] = &long_;
  AxisCount = 3;
  VirtualAxesTable[0] = &pair_;
  VirtualAxesCount = 1;
  SpindleTable[0] = &spindle_;
  SpindleCount = 1;
  savedRunning_ = MachineRunning;
  MachineRunning = 1;
}

ManualAxisRig::~ManualAxisRig() {
  // Waiting commands are completed first, while the axis tables and manual state they may refer to
  // are still in place.
  Drain();
  ResetManualAxisState();
  AxisTable[0] = AxisTable[1] = AxisTable[2] = nullptr;
  AxisCount = 0;
  VirtualAxesTable[0] = nullptr;
  VirtualAxesCount = 0;
  SpindleTable[0] = nullptr;
  SpindleCount = 0;
  MachineRunning = savedRunning_;
}

std::vector<CommandRecord*> ManualAxisRig::OnList(CommandList* list) {
  std::vector<CommandRecord*> out;
  // List positions count from 1, and a null record marks the end.
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(list, p);
    if (c == nullptr) return out;
    out.push_back(c);
  }
}

void ManualAxisRig::Drain() {
  win32::Guard guard(ExecutiveLock());
  for (CommandList* list : {MotionWaitList, EtelWaitList, TwinCatWaitList, CanOpenWaitList,
                            PellorWaitList, ControllerWaitList}) {
    if (list == nullptr) continue;
    while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
      c->returnList = nullptr;
      CompleteCommand(c);
      // If completing the command left it at the head of the list, the loop would never end, so
      // this list is given up.
      if (CommandPool.ListGetAt(list, 1) == c) break;
    }
  }
}

std::string ManualAxisRig::Log() const {
  const std::string path = folder_.File("VosError.txt");
  return FileExists(path) ? ReadWholeFile(path) : std::string();
}

int ManualAxisRig::LogCount(const std::string& part) const {
  const std::string log = Log();
  int count = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found three times
  // in "aaaa".
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
  return count;
}

}  // namespace server_testing
