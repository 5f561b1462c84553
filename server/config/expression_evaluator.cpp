// The expression evaluator: six entry points, five tokenizers, two machines, one context.
//
//   entry point ──► context ◄───────────── tokenizer of the dialect ──► main machine
//   (locals of      globals + count          generic, CNC,                  │
//    the caller)    locals + count           drilling or lathe              │ index form
//                                                 │                         ▼  "g(2+3)"
//                                                 └──── index tokenizer ──► index machine
//
// Context: the global image and its highest number (set once by SetExpressionGlobals) and the
// locals of the evaluation now running (set by each entry point).
// Main machine: evaluates the caller's text. Index machine: evaluates the bracketed text of an
// index form, in the middle of a token of the main text; the index dialect has no index
// forms, so it never needs a third machine.
//
// Passes of one evaluation, all under ExpressionLock:
//   1. set the context's locals; lower the text in place (the caller sees it lowered);
//   2. reset the main machine; read tokens from position 0 and push each one (a push
//      applies the operators it displaces, see expression_evaluator_machine.cpp);
//   3. reduce the stacks; the bottom operand is the value, whatever is left above it.
// The first failing token, push or application ends it with its code; the caller's value is
// written only on success. Nothing allocates: fixed stacks, fixed token buffers.
#include "server/config/expression_evaluator.h"

#include "server/config/expression_evaluator_tokenizers.h"
#include "server/records/execution_context.h"

namespace {

ExpressionVariables g_context;
ExpressionMachine g_mainMachine;
ExpressionMachine g_indexMachine;

// Lowers ASCII letters in place; returns the length, or -1 when it is over the limit (the
// text is then lowered all the same, as every evaluation leaves it).
int LowerInPlace(char* text) {
  int length = 0;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    if (length <= kMaxExpressionTextLength) ++length;
  }
  return length > kMaxExpressionTextLength ? -1 : length;
}

ExpressionResult Evaluate(ExpressionTokenizer tokenizer, int16_t localCount, const double* locals,
                          char* text, double& value) {
  if (text == nullptr) return ExpressionResult::UnknownToken;
  win32::Guard lock(ExpressionLock());
  g_context.locals = locals;
  g_context.localCount = (locals != nullptr && localCount > 0) ? localCount : 0;
  if (LowerInPlace(text) < 0) return ExpressionResult::UnknownToken;

  double result = 0.0;
  const ExpressionResult code = RunExpressionMachine(g_mainMachine, tokenizer, text, result);
  if (code == ExpressionResult::Ok) value = result;
  return code;
}

}  // namespace

ExpressionVariables& EvaluationContext() { return g_context; }
ExpressionMachine& IndexExpressionMachine() { return g_indexMachine; }

win32::CriticalSection& ExpressionLock() {
  static win32::CriticalSection lock("ExpressionLock", win32::LockRank::Expression);
  return lock;
}

ExpressionResult RunExpressionMachine(ExpressionMachine& machine, ExpressionTokenizer tokenizer,
                                      const char* text, double& value) {
  machine.ResetExpressionStacks();
  int16_t position = 0;
  ExpressionToken token;
  // Every token but an unknown one advances the position, and an unknown one ends the loop.
  while (!tokenizer(text, position, token.code, token.value)) {
    const ExpressionResult result = machine.PushExpressionItem(token);
    if (result != ExpressionResult::Ok) return result;
  }
  const ExpressionResult result = machine.ReduceExpressionStacks();
  if (result != ExpressionResult::Ok) return result;
  value = machine.BottomValue();
  return ExpressionResult::Ok;
}

void SetExpressionGlobals(const double* globalArray, int16_t globalCount) {
  win32::Guard lock(ExpressionLock());
  g_context.globals = globalArray;
  g_context.globalCount = (globalArray != nullptr && globalCount > 0) ? globalCount : 0;
}

ExpressionResult EvaluateExpression(const ExecutionContext* context, char* text, double& value) {
  if (context == nullptr) return Evaluate(TokenizeExpressionText, 0, nullptr, text, value);
  return Evaluate(TokenizeExpressionText, context->localCount, context->locals, text, value);
}

ExpressionResult EvaluateChannelExpression(int16_t localCount, const double* locals, char* text,
                                           double& value) {
  return Evaluate(TokenizeExpressionText, localCount, locals, text, value);
}

ExpressionResult EvaluateCncParserExpression(int16_t localCount, const double* locals, char* text,
                                             double& value) {
  return Evaluate(TokenizeExpressionText, localCount, locals, text, value);
}

ExpressionResult EvaluateIsoExpression(int16_t localCount, const double* locals, char* text,
                                       double& value) {
  return Evaluate(TokenizeIsoExpressionText, localCount, locals, text, value);
}

ExpressionResult EvaluateIsoBracketExpression(int16_t localCount, const double* locals, char* text,
                                              double& value) {
  return Evaluate(TokenizeIsoBracketExpressionText, localCount, locals, text, value);
}

ExpressionResult EvaluateIsoMacroExpression(int16_t localCount, const double* locals, char* text,
                                            double& value) {
  return Evaluate(TokenizeIsoMacroExpressionText, localCount, locals, text, value);
}
