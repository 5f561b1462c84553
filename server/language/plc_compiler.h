#pragma once
// The PLC instruction-list compiler: one line into a PlcInstruction with its operands parsed
// and range-checked, source lines from a file, a whole file into the line list of a
// CompiledProgram (kind 5, PlcLinePool).
//
// A line is a mnemonic (letters and * + - / < = >) and up to four operands separated by ','.
// A line whose mnemonic the table does not know continues the previous instruction: its
// words become further operands of it, and the line stays as an instruction without family.
// Any operand error refuses the whole file (message 206 with the line).
#include <cstddef>
#include <cstdint>

#include "server/language/gp_compiler.h"
#include "server/records/execution_context.h"

enum class PlcOperandArea : int16_t {
  Constant = 0,  // a constant or a text
  Input = 1,     // I
  Output = 2,    // Q
  Variable = 3,  // V
  Marker = 4,    // M
  S = 5,
  Special = 6,  // SM, HC
  Timer = 7,
  Counter = 8,
  AnalogInput = 9,
  AnalogOutput = 10,
  Accumulator = 11,
  Global = 13,
};

// Operand widths.
constexpr int16_t kPlcWidthBit = 0;
constexpr int16_t kPlcWidthByte = 1;
constexpr int16_t kPlcWidthWord = 2;
constexpr int16_t kPlcWidthDouble = 3;
constexpr int16_t kPlcWidthNone = 153;  // no width letter and no bit

// Operand prefixes.
constexpr int16_t kPlcPrefixNone = 0;
constexpr int16_t kPlcPrefixAddress = 1;   // '&'
constexpr int16_t kPlcPrefixIndirect = 2;  // '*'

constexpr int kPlcOperands = 4;
constexpr size_t kPlcOperandChars = 63;
constexpr size_t kPlcLineChars = 127;
constexpr size_t kPlcMnemonicChars = 23;

// An instruction decoded for the executor once its program is compiled (PreparePlcInstruction):
// the rows that make the bulk of a scan, with their operands' cells in the image, so that a
// scan's run reads its line table alone. kind 0: the instruction's own dispatch.
struct PlcDecodedLine {
  uint8_t kind;      // the executor's
  uint8_t shift;     // a bit row's bit in its cell
  uint8_t row;       // a compare's row in the executor's table + 1
  uint8_t bytes[3];  // an operand's width in bytes; 0 the constant in constant[k]
  // A bit row's cell and a Q entry's changed flag; the byte, word and double word operands.
  uint8_t* cell[3];
  uint32_t constant[2];  // NETW's network; constant operands
};

// One compiled PLC instruction (zeroed when made; texts zero-terminated). What a scan reads of
// every instruction comes first, in as few cache lines as it takes.
struct PlcInstruction {
  uint32_t familyCode;  // the table's family ("LM" runs); 0 continuation line
  uint32_t code;        // instruction code
  PlcDecodedLine decoded;
  int16_t operandCount;          // 0 to 4
  int16_t area[kPlcOperands];    // PlcOperandArea
  int16_t prefix[kPlcOperands];  // kPlcPrefix*
  int16_t width[kPlcOperands];   // kPlcWidth*
  int16_t bit[kPlcOperands];     // the bit number after '.'
  int32_t value[kPlcOperands];   // byte or element number, or a constant's value
  int16_t isText[kPlcOperands];  // 1 for a quoted text
  float real[kPlcOperands];      // a decimal constant as a float
  // TCNC: its last start was refused and logged; the next refusal is logged only after a
  // start was taken.
  uint8_t refusalLogged;
  char mnemonic[24];                   // upper case
  char operandText[kPlcOperands][64];  // as written, blanks outside quotes removed; a
                                       // quoted text without its quotes
  char sourceLine[128];                // the line as read
};

// The first operand's text of an instruction, with its name packed as the codes are.
constexpr uint32_t kPlcLabelCode = 0x4E4C424Cu;       // "LBLN"
constexpr uint32_t kPlcSubroutineCode = 0x4E524253u;  // "SBRN"
constexpr uint32_t kPlcInterruptCode = 0x4E544E49u;   // "INTN"
constexpr uint32_t kPlcFamilyLm = 0x20204D4Cu;        // "LM"

// One entry of a compiled PLC program's line table (CompiledProgram::lineTable): what a fetch
// reads of the line, in one contiguous array.
struct PlcLineEntry {
  PlcInstruction* instruction;  // the line node's
  int32_t fileOffset;
  int32_t characterTotal;
  int32_t sourceLine;
  PlcDecodedLine decoded;  // the instruction's, beside its line (one cache line an entry)
};

// Parses operand index of instruction from its text: 0 ok, 1 error.
int ParsePlcOperand(PlcInstruction* instruction, int index);
// 1 when operand index lies within its area (and its prefix is allowed there), else 0.
int CheckPlcOperandRange(int index, const PlcInstruction* instruction);
// A new record (owned by the caller) or null for a line that yields none; *status -1 after an
// operand error (logged, nothing kept). previous is the last instruction of the file so far.
PlcInstruction* CompilePlcLine(const char* line, PlcInstruction* previous, int* status,
                               int32_t lineNumber);
// One line of at most 127 characters into line (128 bytes), as ReadGpLine reads; a read error
// logs message 205.
int ReadPlcLine(char* line, GpSourceReader& reader, int32_t* offset);
// The file into program's line list: 1 with at least one instruction, else 0 and no list.
int CompilePlcFile(CompiledProgram* program, GpSourceReader& reader);
