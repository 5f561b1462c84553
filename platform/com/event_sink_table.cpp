/*
 * Keeps connected event sinks in numbered slots and fires events to one slot or to all. Advise
 * fills the lowest free slot, Unadvise and Clear empty slots, and ForTarget chooses who is called.
 * They share slots_ under mutex_, which is not recursive, so sink code must run with it released.
 */
#include "platform/com/event_sink_table.h"

#include <vector>

namespace com {

int EventSinkTable::LowestEmptySlot() const {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!slots_[slot]) return slot;
  }
  return -1;
}

HRESULT EventSinkTable::Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) {
  // The sink is asked outside the lock: its QueryInterface is the client's code.
  std::shared_ptr<IUnknown> answer;
  HRESULT query = sink ? sink->QueryInterface(IID__IVelomarchEventi, &answer) : E_POINTER;
  std::shared_ptr<_IVelomarchEventi> events =
      query == S_OK ? std::dynamic_pointer_cast<_IVelomarchEventi>(answer) : nullptr;
  if (query == S_OK && !events) query = E_NOINTERFACE;

  std::lock_guard lock(mutex_);
  const int slot = LowestEmptySlot();
  // Tested before the sink's own answer, so with a full table even a null sink gets
  // CONNECT_E_ADVISELIMIT, not E_POINTER.
  if (slot < 0) {
    if (cookie) *cookie = 0;
    return CONNECT_E_ADVISELIMIT;
  }
  if (cookie) *cookie = static_cast<uint32_t>(slot);
  // The cookie is already written here: with slots 0 and 1 taken, a null sink yields cookie 2 and
  // E_POINTER.
  if (!events) return query;
  slots_[slot] = std::move(events);
  return S_OK;
}

HRESULT EventSinkTable::Unadvise(uint32_t cookie) {
  std::shared_ptr<_IVelomarchEventi> released;
  {
    std::lock_guard lock(mutex_);
    if (cookie >= static_cast<uint32_t>(kSlots) || !slots_[cookie]) return CONNECT_E_NOCONNECTION;
    released = std::move(slots_[cookie]);
    slots_[cookie].reset();
  }
  // The table's reference goes here, outside the lock.
  return S_OK;
}

void EventSinkTable::Clear() {
  // Declared before the lock, so destroyed after it: sink destructors run with mutex_ free.
  std::array<std::shared_ptr<_IVelomarchEventi>, kSlots> released;
  std::lock_guard lock(mutex_);
  released.swap(slots_);
}

std::shared_ptr<_IVelomarchEventi> EventSinkTable::SinkAt(int64_t slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  std::lock_guard lock(mutex_);
  return slots_[slot];
}

int EventSinkTable::OccupiedCount() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& s : slots_) count += s ? 1 : 0;
  return count;
}

void EventSinkTable::ForEachSink(const SinkCall& call) const {
  std::vector<std::shared_ptr<_IVelomarchEventi>> sinks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : slots_) {
      if (s) sinks.push_back(s);
    }
  }
  // A sink unadvised since the copy still gets this call.
  for (const auto& sink : sinks) call(*sink);
}

void EventSinkTable::ForTarget(int64_t target, const SinkCall& call) const {
  if (target == kCookieAllSinks) {
    ForEachSink(call);
    return;
  }
  if (auto sink = SinkAt(target)) call(*sink);
}

}  // namespace com
