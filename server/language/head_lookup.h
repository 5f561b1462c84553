#pragma once
// Whether a channel command drives the head of a given number: the CNC (owner kind 4), lathe
// (7) and drilling (8) variants each read only their own kind's head list. Numbers compare
// as signed 16-bit values (the low 16 bits of the argument: 65535 matches -1). 1 when a node
// carries the number, else 0 (a command without heads included). Callers hold ExecutiveLock.
#include <cstdint>

struct CommandRecord;

int16_t FindProcessNodeByKey(const CommandRecord* command, int32_t headNumber);   // CNC
int16_t FindProcessNodeByKey2(const CommandRecord* command, int32_t headNumber);  // lathe
int16_t FindProcessNodeByKey3(const CommandRecord* command, int32_t headNumber);  // drilling
