#pragma once
// What the CO family's executors share to read their arguments: variable references as a
// request stores them, whole numbers in a range, and writing a result.
#include <cstdint>

#include "server/language/instruction_arguments.h"

struct CommandRecord;

namespace communication {

// A variable argument as stored in a request: letter and index; a local named without a
// context is kept (it is written as nothing, and answers -8888).
struct VariableRef {
  bool given = false;
  char letter = 0;
  int32_t index = 0;
  const InstructionArgument* argument = nullptr;
};

// Ln written as a plain number: its index, else 0.
int32_t PlainLocalIndex(const InstructionArgument& a);
// The reference of a; null or an empty argument is "not given". false when a is given and
// is not a variable.
bool ReadRef(const InstructionArgument* a, const CommandRecord& command, VariableRef* ref);
// Writes the variable: 0; -8888 for a local without a context; nothing when not given.
int16_t Store(CommandRecord& command, const VariableRef& ref, double value);
// The value of a whole number in [low, high]; false otherwise (evaluation errors included).
bool ReadInt(InstructionArgument& a, const CommandRecord& command, int64_t low, int64_t high,
             int64_t* out);
// An empty argument (nothing between its separators).
inline bool IsEmpty(const InstructionArgument* a) {
  return a == nullptr || a->compactText[0] == '\0';
}

}  // namespace communication
