#pragma once
// The five tokenizers of the evaluator and the variables they read. All of it is used only
// under ExpressionLock. See expression_evaluator.cpp.
#include <cstdint>

#include "server/config/expression_evaluator_machine.h"

// The evaluation context: what a variable reference reads.
struct ExpressionVariables {
  const double* globals = nullptr;  // element n is global n; element 0 is no variable
  int16_t globalCount = 0;          // highest valid global number
  const double* locals = nullptr;   // the caller's locals, or none
  int16_t localCount = 0;           // locals in the array (0 when there is none)
};

ExpressionVariables& EvaluationContext();
ExpressionMachine& IndexExpressionMachine();

// Longest text the evaluator takes: positions are 16-bit.
constexpr int kMaxExpressionTextLength = 32767;
// Longest number, name or index text; tokens are read into buffers of 64 characters.
constexpr int kMaxTokenTextLength = 63;

// Tokenizer contract: from position, skips blanks; returns true when only blanks remain.
// Otherwise returns false with the next token's code (Unknown when not recognised), its value
// for a Value, and position just after it. The text is NUL-terminated, lower case and at most
// kMaxExpressionTextLength characters long.
using ExpressionTokenizer = bool (*)(const char* text, int16_t& position, ExpressionCode& code,
                                     double& value);

bool TokenizeExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                            double& value);  // generic
bool TokenizeIsoExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                               double& value);  // CNC
bool TokenizeIsoBracketExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                                      double& value);  // drilling
bool TokenizeIsoMacroExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                                    double& value);  // lathe
bool TokenizeExpression(const char* text, int16_t& position, ExpressionCode& code,
                        double& value);  // index texts

// Runs a whole text through one machine with one tokenizer; the value is the bottom operand.
ExpressionResult RunExpressionMachine(ExpressionMachine& machine, ExpressionTokenizer tokenizer,
                                      const char* text, double& value);
