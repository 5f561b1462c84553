#pragma once
// The PLC's three tables of 64 slots: interrupt slots that release a routine when a PLC
// memory value changes (armed ones linked in attach order), timers and counters.
//
// The armed chain and the busy flags sit under a leaf lock of their own; a firing moves its
// command to the cycle list after that lock is let go. The timer and counter tables are
// stepped under the executor's state lock (plc_executor.h).
//
// One timer and one counter algorithm serve both forms: the PLC form (outputs 0xFF and 0,
// the output and the value mirrored into the PLC image) and the per-task form of the
// automation language (outputs 1 and 0, no image).
#include <cstdint>

struct CommandRecord;

constexpr int kPlcSlotCount = 64;

struct PlcInterruptSlot {
  int16_t number;
  int16_t edgeKind;  // 0 any change, 1 rise, 2 fall (unsigned); others never fire
  int16_t armed;
  int16_t busy;         // from the firing until the routine's return
  int16_t triggerArea;  // PlcOperandArea; 0 no trigger
  int16_t triggerByte;
  int16_t triggerWidth;
  int16_t triggerBit;
  uint32_t triggerValue;
  uint32_t routineStart;
  CommandRecord* command;
  PlcInterruptSlot* previous;
  PlcInterruptSlot* next;
};

struct PlcTimerSlot {
  int16_t number;
  int16_t kind;  // 1 on-delay, 3 toggling, others pulsing
  uint8_t output;
  uint32_t preset;  // ms
  uint32_t elapsed;
  uint32_t lastTick;
  uint32_t startTick;  // 0: not started
  uint32_t held;       // retentive time kept while the input is off
};

struct PlcCounterSlot {
  int16_t number;
  int16_t kind;   // 1 up, 2 up/down, 3 quadrature
  int16_t state;  // 0 counting; kPlcCounterError frozen until a reset
  uint8_t output;
  uint32_t lastA;
  uint32_t lastB;
  uint32_t preset;
  int32_t count;
};

constexpr int16_t kPlcCounterError = 0x1111;

// ---- interrupts (each takes the chain lock) ----

// 1 armed; 0 when the slot is outside 0-63 or already armed.
int16_t AttachPlcInterrupt(int slot, int16_t edgeKind, int16_t area, int16_t byte, int16_t width,
                           int16_t bit, CommandRecord* command);
// 1 disarmed and unlinked; 0 when outside 0-63 or not armed.
int16_t DetachPlcInterrupt(int slot);
// The head of the armed chain, null when none is armed.
PlcInterruptSlot* FirstArmedPlcInterrupt();
// Reads the slot's trigger and, on its edge, releases its routine to the cycle list (the
// cycle thread's lock taken after the chain lock is let go). The next armed slot, or null.
PlcInterruptSlot* EvaluatePlcInterrupt(PlcInterruptSlot* slot);
// The routine of command's slot has returned: the slot may fire again.
void EndPlcInterruptRoutine(const CommandRecord* command);
// The slot whose routine command runs is detached (the command is being destroyed).
void DetachPlcInterruptOf(const CommandRecord* command);
// The 64 slots (index = slot number), for the chain walk; read them under the chain's rules.
PlcInterruptSlot* PlcInterruptSlots();
// A copy of the slot (tests, clients); zeroed outside 0-63.
PlcInterruptSlot PlcInterruptSlotAt(int slot);
// Evaluation gate of the armed slots; ENI and DISI set it, the scan thread's start sets 1.
int32_t PlcInterruptsEnabled();
void SetPlcInterruptsEnabled(int32_t value);

// ReadPlcMemory's value of the operand; 0 when it reads nothing.
uint32_t ReadPlcMemoryValue(int16_t area, int16_t byte, int16_t width, int16_t bit);
// 1 when bit n-1 of word is set (n 1-32), else 0.
int TestFlagBit(int n, uint32_t word);

// ---- timers and counters ----

// The per-task form: on is the output's on value (0xFF in the PLC, 1 in the automation
// language). Bit 0 of input enables the timer; bits 0, 1 and 2 of a counter's input are its
// reset and its two count inputs.
void StepTimerSlot(PlcTimerSlot& timer, uint32_t input, uint32_t preset, int16_t kind, int16_t hold,
                   uint32_t now, uint8_t on);
void StepCounterSlot(PlcCounterSlot& counter, uint32_t input, uint32_t preset, int16_t kind,
                     uint8_t on);

// The PLC form on slot n (0-63): the current tick, output into the T or C status, elapsed time
// or count into its value. 1; 0 for n outside 0-63.
int StepPlcTimer(int n, uint32_t input, uint32_t preset, int16_t kind, int16_t hold);
int StepPlcCounter(int n, uint32_t input, uint32_t preset, int16_t kind);
PlcTimerSlot PlcTimerSlotAt(int n);
PlcCounterSlot PlcCounterSlotAt(int n);
// Every slot of the three tables zeroed and the chain emptied (tests).
void ClearPlcSlots();
