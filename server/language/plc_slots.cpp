/*
 * Keeps the PLC's interrupt, timer and counter slots and advances them. Armed interrupt slots form
 * a doubly linked chain through a fixed table: a walk starts at FirstArmedPlcInterrupt and follows
 * what EvaluatePlcInterrupt returns, which compares the trigger's memory value with the last
 * sample and queues the routine on a matching edge. A fired slot stays busy until
 * EndPlcInterruptRoutine clears it. Timers and counters advance one step per call, and the StepPlc
 * forms add the clock and the exchange with the memory image.
 */
#include "server/language/plc_slots.h"

#include <atomic>
#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/worker_threads.h"
#include "server/language/plc_memory.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

PlcInterruptSlot g_interrupts[kPlcSlotCount] = {};
PlcInterruptSlot* g_head = nullptr;
PlcInterruptSlot* g_tail = nullptr;
PlcTimerSlot g_timers[kPlcSlotCount] = {};
PlcCounterSlot g_counters[kPlcSlotCount] = {};
std::atomic<int32_t> g_enabled{0};

// The largest value that int32_t can hold, since StepPlcTimer stores the elapsed time as a signed
// number.
constexpr uint32_t kLongestElapsed = 0x7FFFFFFFu;

win32::CriticalSection& ChainLock() {
  static win32::CriticalSection lock("PlcInterruptChainLock", win32::LockRank::Leaf);
  return lock;
}

bool InTable(int n) { return n >= 0 && n < kPlcSlotCount; }

// The caller holds ChainLock and unlinks before it zeroes the slot, because the neighbours are
// found through the slot's own links. A sole slot is head and tail at once, so both ends become
// null.
void Unlink(PlcInterruptSlot& slot) {
  if (slot.previous != nullptr) slot.previous->next = slot.next;
  if (slot.next != nullptr) slot.next->previous = slot.previous;
  if (g_head == &slot) g_head = slot.next;
  if (g_tail == &slot) g_tail = slot.previous;
  slot.previous = nullptr;
  slot.next = nullptr;
}

// The comparison is unsigned: a step from 0xFFFFFFFF to 0 is a fall, although as signed numbers it
// would be a rise from -1.
bool Fires(int16_t kind, uint32_t now, uint32_t old) {
  switch (kind) {
    case 0:
      return now != old;
    case 1:
      return now > old;
    case 2:
      return now < old;
    default:
      return false;
  }
}

// The fired routine's command onto the cycle list, under the cycle thread's lock.
void Release(CommandRecord* command, uint32_t routineStart) {
  WorkerControl& cycle = Worker(WorkerId::PlcCycle);
  win32::CriticalSection* lock = cycle.lock.get();
  if (lock != nullptr) lock->Enter();
  ReadPlcInputs();
  if (command->programContext != nullptr && PlcCycleList != nullptr) {
    // The fetch adds step before it reads, so with routineStart 10 the first instruction run is
    // the one at position 11.
    command->programContext->step = 1;
    command->programContext->programCounter = static_cast<int32_t>(routineStart);
    command->plcLogic = 0;  // each firing starts the routine afresh
    command->plcNetwork = 0;
    // Noted before the move, while owner still names the list that the command is leaving.
    command->returnList = command->owner;
    CommandPool.MoveCommand(command->owner, PlcCycleList, command);
    if (cycle.event != nullptr) cycle.event->Set();
  }
  if (lock != nullptr) lock->Leave();
}

uint32_t Bit(uint32_t input, int n) { return (input >> n) & 1u; }

}  // namespace

int16_t AttachPlcInterrupt(int slot, int16_t edgeKind, int16_t area, int16_t byte, int16_t width,
                           int16_t bit, CommandRecord* command) {
  if (!InTable(slot)) return 0;
  win32::Guard guard(ChainLock());
  PlcInterruptSlot& s = g_interrupts[slot];
  // An armed slot is already in the chain; linking it a second time would break its neighbours'
  // links, so it must be detached first.
  if (s.armed != 0) return 0;
  s = PlcInterruptSlot{};
  s.number = static_cast<int16_t>(slot);
  s.edgeKind = edgeKind;
  s.armed = 1;
  s.triggerArea = area;
  s.triggerByte = byte;
  s.triggerWidth = width;
  s.triggerBit = bit;
  // The present value is the baseline, so attaching does not itself count as an edge.
  s.triggerValue = ReadPlcMemoryValue(area, byte, width, bit);
  s.command = command;
  if (command != nullptr && command->programContext != nullptr) {
    // The routine's start is the context's position at this moment, so the caller must set
    // programCounter before it attaches.
    s.routineStart = static_cast<uint32_t>(command->programContext->programCounter);
  }
  s.previous = g_tail;
  if (g_tail != nullptr) {
    g_tail->next = &s;
  } else {
    g_head = &s;
  }
  g_tail = &s;
  return 1;
}

int16_t DetachPlcInterrupt(int slot) {
  if (!InTable(slot)) return 0;
  win32::Guard guard(ChainLock());
  PlcInterruptSlot& s = g_interrupts[slot];
  if (s.armed == 0) return 0;
  Unlink(s);
  s = PlcInterruptSlot{};
  return 1;
}

// The pointer leads into a static table, so it stays valid memory after the lock is let go, though
// the slot may be detached by then.
PlcInterruptSlot* FirstArmedPlcInterrupt() {
  win32::Guard guard(ChainLock());
  return g_head;
}

PlcInterruptSlot* EvaluatePlcInterrupt(PlcInterruptSlot* slot) {
  if (slot == nullptr) return nullptr;
  CommandRecord* fired = nullptr;
  uint32_t start = 0;
  PlcInterruptSlot* next = nullptr;
  {
    win32::Guard guard(ChainLock());
    next = slot->next;
    // A busy slot is not sampled. A change during its routine is therefore noticed at the first
    // evaluation afterwards, unless the value has returned to the old sample by then.
    if (slot->armed == 0 || slot->busy != 0 || slot->triggerArea == 0) return next;
    const uint32_t now = ReadPlcMemoryValue(slot->triggerArea, slot->triggerByte,
                                            slot->triggerWidth, slot->triggerBit);
    const uint32_t old = slot->triggerValue;
    // Stored whether or not the slot fires, so edges are judged between successive samples: with
    // kind 1, the samples 2, 5, 3, 4 fire at 5 and at 4.
    slot->triggerValue = now;
    if (!Fires(slot->edgeKind, now, old) || slot->command == nullptr) return next;
    // Set under the lock, so that another evaluation cannot queue the same command twice. The
    // command and start are copied out because the slot may change once the lock is released.
    slot->busy = 1;
    fired = slot->command;
    start = slot->routineStart;
  }
  Release(fired, start);
  return next;
}

void EndPlcInterruptRoutine(const CommandRecord* command) {
  if (command == nullptr) return;
  win32::Guard guard(ChainLock());
  // The whole table is searched without stopping at a match, since one command may be attached to
  // several slots.
  for (PlcInterruptSlot& s : g_interrupts) {
    if (s.armed != 0 && s.command == command) s.busy = 0;
  }
}

void DetachPlcInterruptOf(const CommandRecord* command) {
  if (command == nullptr) return;
  win32::Guard guard(ChainLock());
  // Walks the table and not the chain, so unlinking a slot does not disturb the loop.
  for (PlcInterruptSlot& s : g_interrupts) {
    if (s.armed == 0 || s.command != command) continue;
    Unlink(s);
    s = PlcInterruptSlot{};
  }
}

PlcInterruptSlot* PlcInterruptSlots() { return g_interrupts; }

PlcInterruptSlot PlcInterruptSlotAt(int slot) {
  if (!InTable(slot)) return PlcInterruptSlot{};
  win32::Guard guard(ChainLock());
  return g_interrupts[slot];
}

int32_t PlcInterruptsEnabled() { return g_enabled.load(); }
void SetPlcInterruptsEnabled(int32_t value) { g_enabled.store(value != 0 ? 1 : 0); }

uint32_t ReadPlcMemoryValue(int16_t area, int16_t byte, int16_t width, int16_t bit) {
  uint32_t value = 0;
  // ReadPlcMemory takes width before byte, the reverse of this function's own parameter order.
  if (ReadPlcMemory(area, width, byte, bit, &value) == 0) return 0;
  return value;
}

int TestFlagBit(int n, uint32_t word) {
  // Keeps the shift within 0 to 31; a shift by a negative count or by 32 is undefined.
  if (n < 1 || n > 32) return 0;
  return ((word >> (n - 1)) & 1u) != 0 ? 1 : 0;
}

// ---- timers and counters ----

void StepTimerSlot(PlcTimerSlot& timer, uint32_t input, uint32_t preset, int16_t kind, int16_t hold,
                   uint32_t now, uint8_t on) {
  timer.kind = kind;
  timer.preset = preset;
  if (Bit(input, 0) == 0) {
    if (hold != 0) {
      // The measurement restarts when the input returns; the time so far is kept.
      timer.held += timer.elapsed;
      // Zeroed so that further steps with the input off do not add the same time to held again.
      timer.elapsed = 0;
      timer.startTick = 0;
      return;
    }
    timer.held = 0;
    timer.elapsed = 0;
    timer.output = 0;
    timer.lastTick = now;
    // While the input is off the start follows the clock, so time counts from the last step that
    // saw it off.
    timer.startTick = now;
    return;
  }
  if (timer.startTick == 0) timer.startTick = now;
  timer.lastTick = now;
  // Unsigned: the tick's wrap needs no restart.
  uint32_t elapsed = now - timer.startTick;
  if (elapsed > kLongestElapsed) elapsed = kLongestElapsed;
  timer.elapsed = elapsed;
  // Added in 64 bits so that the sum cannot wrap. With held 300 and elapsed 250, a preset of 500
  // is reached at 550.
  const uint64_t measured = static_cast<uint64_t>(timer.held) + elapsed;
  if (measured >= preset) {
    if (kind == 3) {
      timer.output = timer.output == 0 ? on : 0;
    } else {
      timer.output = on;
    }
    // Kind 1 keeps its time, so its output stays on while the input does. The other kinds begin a
    // new period at once.
    if (kind != 1) {
      timer.elapsed = 0;
      timer.held = 0;
      timer.startTick = now;
    }
  } else if (kind != 3) {
    // Ends a pulse at the next step that is below the preset; kind 3 holds its level until its
    // next toggle.
    timer.output = 0;
  }
}

void StepCounterSlot(PlcCounterSlot& counter, uint32_t input, uint32_t preset, int16_t kind,
                     uint8_t on) {
  counter.kind = kind;
  counter.preset = preset;
  if (Bit(input, 0) != 0) {
    counter.state = 0;
    counter.output = 0;
    counter.count = 0;
    return;
  }
  // After an error, steps change nothing until the reset input, handled above, clears the state.
  if (counter.state != 0) return;
  // Counts wrap in 32 bits (no signed overflow).
  auto add = [&counter](uint32_t step) {
    counter.count = static_cast<int32_t>(static_cast<uint32_t>(counter.count) + step);
  };
  constexpr uint32_t kUp = 1u;
  // Adding this is subtracting 1 modulo 2^32: a count of 5 becomes 4.
  constexpr uint32_t kDown = 0xFFFFFFFFu;
  if (kind == 1) {
    const uint32_t a = Bit(input, 1);
    if (a == 1 && counter.lastA == 0) add(kUp);
    counter.lastA = a;
  } else if (kind == 2) {
    // Here bit 1 counts down and bit 2 counts up, unlike kind 1, where bit 1 counts up. Rises of
    // both in one step cancel out.
    const uint32_t b = Bit(input, 1);
    if (b == 1 && counter.lastB == 0) add(kDown);
    counter.lastB = b;
    const uint32_t a = Bit(input, 2);
    if (a == 1 && counter.lastA == 0) add(kUp);
    counter.lastA = a;
  } else if (kind == 3) {
    const uint32_t a = Bit(input, 1);
    const uint32_t b = Bit(input, 2);
    const bool aChanged = a != counter.lastA;
    const bool bChanged = b != counter.lastB;
    counter.lastA = a;
    counter.lastB = b;
    // When both inputs change in one step the direction cannot be told, so the counter freezes
    // with its count and output as they are.
    if (aChanged && bChanged) {
      counter.state = kPlcCounterError;
      return;
    }
    // The (a, b) sequence 00, 10, 11, 01, 00 counts up by one at each change, four for the cycle;
    // the reverse sequence counts down by four.
    if (aChanged) add((a == 1) == (b == 1) ? kDown : kUp);
    if (bChanged) add((b == 1) == (a == 1) ? kUp : kDown);
  }
  counter.output = static_cast<uint32_t>(counter.count) >= preset ? on : 0;
}

int StepPlcTimer(int n, uint32_t input, uint32_t preset, int16_t kind, int16_t hold) {
  if (!InTable(n)) return 0;
  PlcTimerSlot& timer = g_timers[n];
  timer.number = static_cast<int16_t>(n);
  StepTimerSlot(timer, input, preset, kind, hold, win32::CurrentClock().TickCount(), 0xFF);
  PlcMemoryImage& memory = PlcMemory();
  // Status and value are separate relaxed stores, so a reader may see one of them new and the
  // other still old.
  std::atomic_ref<uint8_t>(memory.timerStatus[n]).store(timer.output, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(memory.timerValue[n])
      .store(static_cast<int32_t>(timer.elapsed), std::memory_order_relaxed);
  return 1;
}

int StepPlcCounter(int n, uint32_t input, uint32_t preset, int16_t kind) {
  if (!InTable(n)) return 0;
  PlcCounterSlot& counter = g_counters[n];
  counter.number = static_cast<int16_t>(n);
  PlcMemoryImage& memory = PlcMemory();
  // A write to the counter's operand sets its count.
  std::atomic_ref<int32_t> value(memory.counterValue[n]);
  counter.count = value.load(std::memory_order_relaxed);
  StepCounterSlot(counter, input, preset, kind, 0xFF);
  std::atomic_ref<uint8_t>(memory.counterStatus[n])
      .store(counter.output, std::memory_order_relaxed);
  value.store(counter.count, std::memory_order_relaxed);
  return 1;
}

PlcTimerSlot PlcTimerSlotAt(int n) { return InTable(n) ? g_timers[n] : PlcTimerSlot{}; }
PlcCounterSlot PlcCounterSlotAt(int n) { return InTable(n) ? g_counters[n] : PlcCounterSlot{}; }

void ClearPlcSlots() {
  {
    win32::Guard guard(ChainLock());
    std::memset(static_cast<void*>(g_interrupts), 0, sizeof g_interrupts);
    // The links were just zeroed, so the chain's ends must be cleared under the same lock.
    g_head = nullptr;
    g_tail = nullptr;
  }
  std::memset(static_cast<void*>(g_timers), 0, sizeof g_timers);
  std::memset(static_cast<void*>(g_counters), 0, sizeof g_counters);
}
