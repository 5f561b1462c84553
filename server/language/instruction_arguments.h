#pragma once
// The argument splitter of the automation language: the executors read their arguments from
// the instruction's argument text one at a time, at run time.
//
//   G1, L(2+1):X   ->  G1 (variable, ','), L(2+1) (variable, ':'), X (name, end)
//
// An argument ends at ',' outside parentheses or at ':' anywhere; ';', '[' and "//" end the
// whole text, except the "[n]" of a drive command text of WFB and RFB (see below). Forms:
// numbers (decimal, 0x hexadecimal), Gn (1-32767), Ln (1-local count), Pn (1-32000), In (the
// global named by Ln), and G(..), L(..), P(..) with an expression as index. Every number
// that becomes an index is checked before it narrows: out of range, NaN and overflow give
// kind 0, never a wrapped index.
#include <cstdint>

struct CommandRecord;

enum class ArgumentKind : int16_t {
  Malformed = -1,  // starts as a number and is not one
  Other = 0,       // a name, a text, an expression, or a reference out of range
  Number = 1,
  Variable = 2,   // G or L (In gives its G)
  Parameter = 3,  // P
};

constexpr int kArgumentTextChars = 131;

struct InstructionArgument {
  int16_t kind;           // ArgumentKind
  int16_t index;          // the variable's or parameter's number
  int16_t indirectIndex;  // n of an In reference
  char variableLetter;    // 'G', 'L' or 'P' for kinds 2 and 3
  double value;           // the number, or the variable's value at the call
  char letter;            // first character upper-cased for variable forms; 0 out of range
  char separator;         // ',' or ':' when the argument ended at one, else 0
  char rawText[132];      // the characters as written
  char compactText[138];  // the characters without blanks
};

inline bool IsVariable(const InstructionArgument& argument) {
  return argument.kind == static_cast<int16_t>(ArgumentKind::Variable);
}

inline bool IsNumberOrVariable(const InstructionArgument& argument) {
  return argument.kind == static_cast<int16_t>(ArgumentKind::Number) || IsVariable(argument);
}

// A number, a variable or a P parameter: a kind that carries its value.
inline bool IsValueKind(const InstructionArgument& argument) {
  return IsNumberOrVariable(argument) ||
         argument.kind == static_cast<int16_t>(ArgumentKind::Parameter);
}

// An L reference of a command without context reads as a text (kind 0), yet it names a
// variable place: the executors answer -8888 for it rather than -102.
bool IsLocalWithoutContext(const InstructionArgument& argument, const CommandRecord& command);

// WFB and RFB name a drive command's index as "[n]" in its text ("PXA[3]:"), which a '['
// that ends the text would cut off. Their splitters keep a '[' that stands as the fourth
// character of an argument and is followed by digits, ']' and (after blanks) ':': the form
// no comment takes. Everywhere else '[' ends the text as before.
bool KeepsDriveCommandIndex(uint32_t instructionCode);
// at points at a '['; argumentChars are the argument's characters before it, blanks not
// counted.
bool OpensDriveCommandIndex(const char* at, int argumentChars);

// One argument of text into *argument (cleared first); *stop is where the next one starts.
// Answers the characters after *stop (0 when the text is used up). The command's context
// gives the locals; without one L and I references are out of range.
int GetNextArgument(const char* text, int16_t* stop, InstructionArgument* argument,
                    const CommandRecord* command);

// One number-like token (a '.' outside parentheses ends it unconsumed; ',' and ':' do not),
// for the '#' numbers in file names: decimal or 0x number, Gn, In, Ln, G(..), L(..); anything
// else 0. Answers the characters after *stop.
int GetNumericArgument(const char* text, int16_t* stop, double* value,
                       const CommandRecord* command);

// The value of an argument as the executors read numbers: a number, a variable or a P
// parameter gives its value, any other text is evaluated in the command's context. False
// when it cannot be evaluated.
bool ArgumentValue(InstructionArgument& argument, const CommandRecord* command, double& value);

// Writes value into the variable argument (kind 2): L into the command's context's local,
// G into the global. NoContext (-8888) for an L without context, NotAVariable (-102) for an
// argument that is not a variable; 0 when written.
int16_t WriteVariable(const InstructionArgument& argument, CommandRecord& command, double value);

// Every argument that the 194 characters of an argument text can carry: one character and a
// comma each.
constexpr int kMostArguments = 98;

// The command's instruction's arguments in order, at most capacity; answers how many were
// read. Empty ones are skipped unless keepEmpty (where an empty place means something).
int ReadArguments(const CommandRecord& command, InstructionArgument* out, int capacity,
                  bool keepEmpty = false);
