#pragma once
// What the drilling-instruction library hands the server: its instruction record, the
// element block made of it (one order for the drilling channel and the drilling-list
// methods), and the reader through which the drilling channel asks for the next instruction
// (set by whoever binds the library, com/drill_list_methods.h).
#include <cstddef>
#include <cstdint>

// One drilling instruction as the library fills it (248 bytes, little-endian).
struct DrillInstruction {
  int32_t instructionNumber;  // the block's line number
  int32_t element16;          // element block entry 16
  int32_t identifier;         // stored in the head area
  uint8_t reserved12[4];
  double x;
  double y;
  double element4;  // element block entries 4 and 5
  double element5;
  int32_t toolNumber;
  uint8_t reserved52[4];
  double value;       // a tool change's tool value; a hole's diameter
  int32_t allowance;  // a tool change's tool allowance
  int32_t code;       // 1998 preselection, 1999 tool change, 2001 positioning, other: data only
  uint8_t reserved72[40];
  int32_t holeType;  // of a hole to measure (element 19)
  uint8_t reserved116[44];
  double element21;  // element block entries 21, 22 and 20
  double element22;
  double element20;
  uint8_t reserved184[64];
};
static_assert(sizeof(DrillInstruction) == 248);
static_assert(offsetof(DrillInstruction, toolNumber) == 48);
static_assert(offsetof(DrillInstruction, value) == 56);
static_assert(offsetof(DrillInstruction, allowance) == 64);
static_assert(offsetof(DrillInstruction, code) == 68);
static_assert(offsetof(DrillInstruction, holeType) == 112);
static_assert(offsetof(DrillInstruction, element21) == 160);
static_assert(offsetof(DrillInstruction, element20) == 176);

inline constexpr int32_t kDrillToolPreselection = 1998;
inline constexpr int32_t kDrillToolChange = 1999;
constexpr int32_t kDrillElementKind = 2001;
constexpr int32_t kDrillListEnd = -999;

// The 32 doubles of an instruction's element block: 0 the instruction number, 1 the
// identifier, 2 X, 3 Y, 4 and 5, 6 the value, 11 the tool, 12 the code, 16, 19 the hole type,
// 20-22; 13-15, 17 and 18 are cleared, the others left as they are.
void FillDrillElements(const DrillInstruction& record, double* elements);

enum class DrillInstructionList { Drilling, Measurement };
// The next instruction of the library's file: true with the library's answer in *result
// (kDrillListEnd at the end), false when no library is bound or it lacks the list's entry.
// The reader calls the library under the drilling-list lock.
using DrillInstructionReader = bool (*)(DrillInstructionList list, int file, DrillInstruction* out,
                                        int* result);
void SetDrillInstructionReader(DrillInstructionReader reader);
bool ReadDrillInstruction(DrillInstructionList list, int file, DrillInstruction* out, int* result);

// The first integer of the library's information block of an instruction file (DammiInfoFile);
// false when no library is bound or it lacks the entry. Called under the drilling-list lock.
using DrillFileInformationReader = bool (*)(int file, int32_t* first);
void SetDrillFileInformationReader(DrillFileInformationReader reader);
bool ReadDrillFileInformation(int file, int32_t* first);
