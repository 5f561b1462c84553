#pragma once
// EventSinkTable: the process's 256 slots of connected event sinks. The slot index is the
// client's cookie and the target of a completion report.
//
// Claiming, emptying and reading a slot are atomic with respect to each other (one lock);
// firing copies the sinks it will call under the lock and calls them outside it, so a
// sink being unadvised is never released while a call on it is starting, and a sink may
// call back into the server (even Advise or Unadvise) from inside an event.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/com/ivelomarch.h"

namespace com {

class EventSinkTable {
 public:
  static constexpr int kSlots = 256;

  // Lowest empty slot; CONNECT_E_ADVISELIMIT (cookie 0) when all are taken; the sink's
  // own answer (E_NOINTERFACE) when it is not an _IVelomarchEventi, the slot left empty.
  HRESULT Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie);
  // CONNECT_E_NOCONNECTION for a cookie outside 0-255 or an empty slot; nothing changes.
  HRESULT Unadvise(uint32_t cookie);
  void Clear();

  // The sink of a slot; null for an empty slot or a target outside 0-255.
  std::shared_ptr<_IVelomarchEventi> SinkAt(int64_t slot) const;
  int OccupiedCount() const;

  using SinkCall = std::function<void(_IVelomarchEventi& sink)>;
  // Calls every occupied slot, 0 to 255; results of the calls are not looked at.
  void ForEachSink(const SinkCall& call) const;
  // Target -1: every sink; 0-255: that slot if occupied; anything else: nobody.
  void ForTarget(int64_t target, const SinkCall& call) const;

 private:
  int LowestEmptySlot() const;  // -1 when full; caller holds mutex_

  mutable std::mutex mutex_;
  std::array<std::shared_ptr<_IVelomarchEventi>, kSlots> slots_;
};

}  // namespace com
