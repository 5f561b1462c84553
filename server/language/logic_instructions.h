#pragma once
// The relay-logic family (PL) of the automation language: networks of contacts, compares,
// timers and counters on a logic word of the task's own (bit 0 is the top), outputs, inputs
// and variables driven from it, and one embedded instruction run when the logic allows (PEX).
//
// A task has no logic state until its first NET; the state is the command's (plTaskState)
// and goes with it. Timers and counters are the PLC's algorithms in their per-task form
// (outputs 1 and 0, no PLC image).
#include <cstdint>
#include <string_view>

#include "server/language/plc_slots.h"

struct CommandRecord;

constexpr int kPlNetworks = 128;
constexpr int kPlTimers = 128;
constexpr int kPlCounters = 32;

struct PlTaskState {
  uint32_t history[kPlNetworks];         // the values loaded in each network, newest in bit 0
  uint32_t network;                      // current network
  uint32_t logic;                        // logic word, bit 0 the top
  PlcTimerSlot timers[kPlTimers];        // T1-T128
  PlcCounterSlot counters[kPlCounters];  // C1-C32
};

// Most operands of one instruction, and the longest point name.
constexpr int kPlMostOperands = 16;
constexpr size_t kPlPointNameChars = 15;

// Operand kinds of ParseLogicInput and ParseLogicOperand.
constexpr int16_t kPlOperandNone = 0;
constexpr int16_t kPlOperandCounter = 3;
constexpr int16_t kPlOperandTimer = 4;
constexpr int16_t kPlOperandBoolean = 5;  // ParseLogicInput: '#' and an expression
constexpr int16_t kPlOperandLocal = 5;    // ParseLogicOperand: "#L" and an expression
constexpr int16_t kPlOperandGlobal = 6;   // ParseLogicOperand: "#G" and an expression

// Runs a PL instruction; the caller holds ExecutiveLock.
int16_t ExecLogicInstruction(CommandRecord& command);

// An input: "C1"-"C32" (counter, index n - 1), "T1"-"T128" (timer, index n - 1), '#' and an
// expression that evaluates (index 1 when not 0, else 0); else kPlOperandNone. The letter may
// be of either case, its number starts with 1-9.
int16_t ParseLogicInput(const CommandRecord* command, std::string_view text, int32_t* index);
// A target: counters and timers as above, "#L" and an expression of 1 to the task's locals
// (the local's number), "#G" and an expression of 1-32767 (the global's number).
int16_t ParseLogicOperand(const CommandRecord* command, std::string_view text, int32_t* index);

// The task's logic state, null before its first NET.
PlTaskState* TaskLogicState(const CommandRecord& command);
