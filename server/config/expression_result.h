#pragma once
// What the evaluator's entry points and its machine share: the result codes and the one
// double-to-integer conversion (defined with the machine's bitwise functions).
#include <cstdint>

// Result codes of an evaluation.
enum class ExpressionResult : int16_t {
  Ok = 0,
  UnknownToken = 3,         // character, name, number or variable reference not recognised;
                            // a text, number, name or index text too long
  MissingOperand = 4,       // an operator or function with fewer values than it needs
  Unbalanced = 5,           // parenthesis or comma out of place, wrong argument count,
                            // an expression deeper than the machine's stacks
  DivisionByZero = 6,       // x / 0 or mod(x, 0)
  ZeroToNegativePower = 7,  // 0 ^ negative
  ZeroByZero = 8,           // 0 / 0
  DomainError = 9,          // negative base of "^", square root of a negative value
};

// Double to 32-bit integer as the evaluator's bitwise functions and the configuration
// readers convert: truncate toward zero into 64 bits (NaN gives 0, out of range saturates),
// then keep the low 32 bits as a signed value.
int32_t DoubleToInt32(double value);
