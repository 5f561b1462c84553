#pragma once
// The one arithmetic evaluator of the server: values and arguments of the automation
// language, expressions of the ISO part programs of the three head kinds, expressions in the
// settings files and set-up tables, motion commands and the debugger's value query.
//
// Every entry point lowers the text in place (on success and on failure), evaluates it under
// ExpressionLock and writes the value only on success. Variables are read, never written.
// How the evaluation works is told at the top of expression_evaluator.cpp.
#include <cstdint>

#include "platform/win32/lock.h"
#include "server/config/expression_result.h"

struct ExecutionContext;

// Generic dialect (g global, l/p local, i indirect, parentheses); the locals are the
// context's, none without a context.
ExpressionResult EvaluateExpression(const ExecutionContext* context, char* text, double& value);

// Generic dialect with locals handed in by the caller: ISO channels, macros, slot tables.
ExpressionResult EvaluateChannelExpression(int16_t localCount, const double* locals, char* text,
                                           double& value);
// The CNC line parser's generic evaluation; the same as EvaluateChannelExpression.
ExpressionResult EvaluateCncParserExpression(int16_t localCount, const double* locals, char* text,
                                             double& value);
// CNC dialect: l global, e local, i indirect, parentheses.
ExpressionResult EvaluateIsoExpression(int16_t localCount, const double* locals, char* text,
                                       double& value);
// Drilling dialect: e global (e1050 is global 150), l local from 0, square brackets.
ExpressionResult EvaluateIsoBracketExpression(int16_t localCount, const double* locals, char* text,
                                              double& value);
// Lathe dialect: g global, # local, square brackets.
ExpressionResult EvaluateIsoMacroExpression(int16_t localCount, const double* locals, char* text,
                                            double& value);

// Hands the evaluator the global-variable image and its highest valid number. Called once
// by the global set-up before any evaluation; until then every global reference is invalid.
void SetExpressionGlobals(const double* globalArray, int16_t globalCount);

// The evaluator's own lock: taken on top of any other lock of the server, takes none.
win32::CriticalSection& ExpressionLock();
