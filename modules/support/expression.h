#pragma once
// The modules' arithmetic on the value texts of their INI files: numbers (decimal, or
// hexadecimal after "0x"), + - * / ^, parentheses and 29 named functions. It is the modules'
// own: "^" binds its exponent to the end of the text or parenthesis, a sign is only a sign
// where an operand is expected, and variable names (g1, l2, p3, i4) are never bound here.
#include <cstdint>

namespace modules {

// EvaluateText's codes: 0 is a value.
enum ExpressionError : int16_t {
  kExpressionOk = 0,
  kExpressionUnknownToken = 3,  // unknown name, malformed number, stray character, variable
  kExpressionMissingOperand = 4,
  kExpressionUnbalanced = 5,  // parenthesis or comma, a wrong argument count, too deep
  kExpressionDivideByZero = 6,
  kExpressionZeroToNegative = 7,
  kExpressionZeroByZero = 8,
  kExpressionNegativeRoot = 9,  // "^" on a negative base, sqr of a negative value
};

// Lower-cases text in place, then evaluates it; out holds the value when the code is 0. An
// empty text is 0; surplus operands are ignored ("2 3" is 2).
int16_t EvaluateText(char* text, double& out);

// A value text of a module's INI file as an integer: the leading run of letters, digits,
// blanks and "+-._" (so "1000 ; a comment" is 1000); one "x" reads the hexadecimal digits
// after it as a signed 32-bit number, two give 0; anything else is evaluated and truncated
// toward zero (saturated to 32 bits). Any failure is 0.
int32_t ProfileTextToInt(const char* text);

}  // namespace modules
