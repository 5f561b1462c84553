/*
 * Forwards each call of the driver's core interface unchanged to a free function; the object
 * itself holds no state.
 */
#include "driver/core/entry/rt_core_entries.h"

#include "driver/core/entry/rt_command_entry.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/points/rt_plc_entry.h"

namespace {

class CoreEntries final : public RealTimeCore {
 public:
  CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) override {
    return RtCommandEntry(record, length);
  }
  void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) override {
    RtPlcEntry(record, inputLength, bufferLength);  // a malformed record stays as it came
  }
  void Tick() override { RtTick(); }
};

}  // namespace

RealTimeCore& RtCoreEntries() {
  // Constructed on the first call and shared by every later one, so callers all reach the same
  // object.
  static CoreEntries entries;
  return entries;
}
