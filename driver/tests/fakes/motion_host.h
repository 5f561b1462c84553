#pragma once
// The server's side of a motion, played against the real driver on the driver host: the
// sample machine's device list (its axis models stepping after each tick of the core), the
// periodic-timer device opened and a motion event (kind 1) registered, command records sent
// by DeviceIoControl and sent again while they stay pending, and time moved 1 ms a tick on
// the manual clock. After each tick, still inside the core mutex and before the driver takes
// the motion-event word, the host notes that word, every queued block and every defined axis.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/definition_records.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/win32/win32_api.h"

namespace sim {
class AxisModel;
class AxisModelBoard;
class TickFollowingCore;
}  // namespace sim

namespace driver_testing {

// A file of the sample machine (machine/ of this tree).
std::string SampleMachinePath(const std::string& name);
// KEY=value lines of one element of a sistema.txt ("[X]" up to its "e=}"), keys upper-case,
// quotes taken off; empty when there is no such element.
std::map<std::string, std::string> ElementValues(const std::string& sistemaPath,
                                                 const std::string& element);
// A -12 record of a physical axis from an element's values, each at its offset as the server
// writes it (0 where the element has none). Switches name I/O points the host never
// declares: every switch field is "not used".
core_testing::CommandRecord PhysicalAxisRecord(const std::string& name,
                                               const std::map<std::string, std::string>& values);

// One axis of the sample machine to declare, with values put in place of the element's.
struct SampleAxis {
  std::string name;
  std::map<std::string, std::string> values;  // keys as in sistema.txt
};

// The parts of the running core a refused record must leave as they were, each by name:
// the configuration (less the nested routines' error word), the handles in use, axes and
// positions, spindles, the levels and their queues, every hold memory, the server slots in
// use and the bytes of those asked for, and of each pool of records the free count, which
// records are free and the bytes of those in use (a record taken and given back again may
// come back at another place in its free chain, and a handle defined and released again
// has a new generation).
struct CoreParts {
  std::map<std::string, std::vector<uint8_t>> parts;
};
// The names of the parts that differ.
std::vector<std::string> Changed(const CoreParts& before, const CoreParts& after);
std::string Joined(const std::vector<std::string>& names);

struct HostBlock {
  const RtMotionBlock* block = nullptr;  // identity only: freed since, perhaps
  uint16_t handle = 0;                   // the handle's number (slot index and generation)
  int32_t v = 0;                         // path speed of the cycle
  int32_t s = 0;                         // path step of the cycle
  int64_t L = 0;                         // remaining length
  int32_t a = 0, d = 0;                  // the profile's acceleration and deceleration
  uint16_t flags[6] = {};
};

struct HostAxis {
  uint16_t axis = 0;  // 1-based core axis
  int64_t commanded = 0;
  int64_t setPoint = 0;
  int64_t actual = 0;
  int32_t step = 0;
  int64_t positioningWindow = 0;  // counts
};

struct HostTick {
  uint64_t tick = 0;            // 1 for the first tick the host ran
  uint32_t events = 0;          // the motion-event word as the tick left it
  bool motionEventSet = false;  // the kind-1 event was set after it
  std::vector<HostBlock> blocks;
  std::vector<HostAxis> axes;
};

class MotionHost {
 public:
  MotionHost();
  ~MotionHost();  // unloads
  MotionHost(const MotionHost&) = delete;
  MotionHost& operator=(const MotionHost&) = delete;

  // Loads the driver with the sample machine's device list, opens the periodic-timer device
  // and registers the motion event. Why not, or empty.
  std::string Load();
  bool Loaded() const { return device_ != win32::INVALID_HANDLE_VALUE; }
  // After Load: the core created (P = 1 ms, 1000 counts a unit), the axes declared from
  // sistema.txt in their order, the kernel wait (-1) and the servo-on (-2) run to their
  // ends and 5 ticks more. Why not, or empty.
  // Definitions (a pair's -13) go after the axes, before the axis start.
  std::string BringUp(const std::vector<SampleAxis>& axes,
                      const std::vector<core_testing::CommandRecord>& definitions = {});
  size_t AxisModelCount() const;
  // The model that follows a core axis (1-based), or null.
  sim::AxisModel* ModelOf(uint16_t axis) const;

  // One DeviceIoControl of the record through the motion request; the record becomes what
  // the driver answered. False when the call failed.
  bool Send(core_testing::CommandRecord& record);
  // The same call as it answered: the record is left as it was when the call failed.
  Answer Call(core_testing::CommandRecord& record);
  // Sends and, while the record stays pending, ticks once and sends again, at most ticks
  // times; the ticks it took.
  int RunToEnd(core_testing::CommandRecord& record, int ticks);

  // One cycle: 1 ms on the clock (the core must run at P = 1 ms).
  void Tick();
  void TickN(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }

  const std::vector<HostTick>& Ticks() const { return ticks_; }
  void ClearTicks() { ticks_.clear(); }
  // The samples of one axis or block, in tick order (with the tick number).
  std::vector<std::pair<uint64_t, HostAxis>> OfAxis(uint16_t axis) const;
  std::vector<std::pair<uint64_t, HostBlock>> OfBlock(const RtMotionBlock* block) const;

  RtCoreDescriptor* Core() const { return RtCoreRoot(); }
  // The axis of the name on the running core, or null (read between ticks).
  RtAxis* Axis(const std::string& name) const;
  // The server slot of an identifier, or null.
  RtAxisHandleSlot* Slot(int16_t identifier) const;
  wdm::ManualKernelClock& Clock() { return clock_; }
  // The core's parts as they stand, with the bytes of the slots of the identifiers given
  // (empty when none has it). Read between ticks.
  CoreParts Snapshot(const std::vector<int16_t>& slots = {}) const;

 private:
  void AfterTick();

  wdm::ManualKernelClock clock_;
  std::unique_ptr<wdm::Kernel> kernel_;
  std::unique_ptr<wdm::DriverHost> host_;
  std::vector<sim::AxisModelBoard*> models_;
  std::unique_ptr<sim::TickFollowingCore> following_;
  win32::HANDLE device_ = win32::INVALID_HANDLE_VALUE;
  win32::HANDLE motionEvent_ = 0;
  uint64_t tick_ = 0;
  std::vector<HostTick> ticks_;
};

}  // namespace driver_testing
