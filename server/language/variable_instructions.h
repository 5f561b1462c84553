#pragma once
// The variable and event family (LM): assignment and arithmetic on the globals G and the
// task's locals L (LET/SET, ADD, SUB, MUL, DIV, NEG, LBF), the locals' size (DIM), and the
// 128 event signals the tasks meet on (EVS, EVC, EVG, EVW), and the task groups (CSA, DSA,
// WSA: task_group_instructions.h).
//
// A target is a G or L variable. ADD, SUB, MUL and DIV read every target and value before
// anything changes; LET/SET checks the targets first and then evaluates each value at its
// turn, so a pair sees the pairs before it.
#include <cstdint>

struct CommandRecord;

// Runs an LM instruction; the caller holds ExecutiveLock.
int16_t ExecVariableInstruction(CommandRecord& command);

constexpr int16_t kDivisionByZero = -115;
// The longest DIM: local numbers are 16-bit.
constexpr int32_t kMostLocals = 32767;
// An EVW time-out below this jumps to its label at once.
constexpr int32_t kShortestEventTimeoutMs = 10;
// The wait code of a parked EVW (event-wait and I/O-wait lists).
constexpr int32_t kEventWaitCode = 5;
