#pragma once
// One context of each kind the completion path handles, taken from the tables of a real
// created core: an axis, a motion block (on a motion handle of its own), a timed wait, a
// gear, a 30-byte coordination record, a 48-byte hold request, a spindle and the timing
// record. Each context that signals a word gets one of the fixtures' own words (0 until
// something writes it), so a test sees what the completion wrote without a slot. Finish()
// gives a context its end code and posts it to level 18 as a level routine does; the next
// tick dispatches it.
//
// Call between ticks: the functions take the core mutex themselves.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

class ContextFixtures {
 public:
  explicit ContextFixtures(RtCoreDescriptor& core);
  ContextFixtures(const ContextFixtures&) = delete;
  ContextFixtures& operator=(const ContextFixtures&) = delete;

  // A defined axis of the core by its 1-based index (the test fails when there is none).
  RtAxis& Axis(uint16_t index);
  // A motion handle defined on the core with its defaults (null and a failure when the
  // table is full).
  RtMotionHandle* Handle();
  // A block taken from the pool onto the handle's chain and counted as queued there.
  RtMotionBlock* Block(RtMotionHandle& handle);
  // A timer context from the free list, not posted to level 14.
  RtTimedWait* TimedWait();
  // A gear from the free list onto the active chain, master driving slave, end code 10.
  RtGearRecord* Gear(RtAxis& master, RtAxis& slave);
  RtCoordinationRecord* Coordination();
  RtHoldRequest* HoldRequest();
  // A spindle the core has defined (-17), by its 1-based index.
  RtSpindle* Spindle(uint16_t index);
  RtTimingRecord& Timing();

  // The fixtures' word that the context signals (pointed at by its own word field).
  int16_t& WordOf(const void* context);

  // The context's end code := code, then posted to level 18.
  void Finish(RtAxis& axis, uint16_t code);
  void Finish(RtMotionBlock& block, uint16_t code);
  void Finish(RtTimedWait& wait, uint16_t code);
  void Finish(RtGearRecord& gear, uint16_t code);
  void Finish(RtCoordinationRecord& record, uint16_t code);
  void Finish(RtHoldRequest& request, uint16_t code);
  void Finish(RtSpindle& spindle, uint16_t code);
  void Finish(RtTimingRecord& timing, uint16_t code);

  // True while context is a live context of level (1..18).
  bool OnLevel(RtLevel level, const void* context) const;
  // Records on the free list of each pool.
  uint16_t FreeBlocks() const;
  uint16_t FreeTimedWaits() const;
  uint16_t FreeGears() const;
  uint16_t FreeCoordination() const;
  uint16_t FreeHoldRequests() const;

 private:
  int16_t* NewWord(const void* context);
  void Post(void* context);

  RtCoreDescriptor& core_;
  std::map<const void*, std::unique_ptr<int16_t>> words_;
};

}  // namespace core_testing
