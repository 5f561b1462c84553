#pragma once
// Random expressions of the subset that our evaluator and muparser read alike, each written
// in both spellings. Shared by the cross-check test and the evaluator benchmark.
//
// The subset: numbers without exponent, binary + - * /, a sign only at the start of an
// expression (the whole text, after "(" or after ","), parentheses, one-argument functions
// both know, always with parentheses, pi, max and min of two or three arguments, globals
// g1-g9, and "^" only as (a^b) with a positive number as base and a single operand as
// exponent: inside that subset the two grammars agree.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

// "g1" to "g9", the names of the globals bound on both sides.
inline std::string SubsetGlobalName(int n) {
  const char name[3] = {'g', static_cast<char>('0' + n), '\0'};
  return name;
}

struct SubsetExpression {
  std::string ours;    // our spelling
  std::string theirs;  // muparser's spelling
};

class SubsetExpressionGenerator {
 public:
  explicit SubsetExpressionGenerator(uint32_t seed) : random_(seed) {}

  SubsetExpression Next() {
    SubsetExpression e;
    Expression(0, e);
    return e;
  }

 private:
  struct FunctionName {
    const char* ours;
    const char* theirs;
    // Wraps the argument into the function's domain ("abs" or "tanh"), or none: outside it
    // the result is NaN, and max and min treat a NaN argument differently on each side.
    const char* argumentWrap;
  };
  static constexpr FunctionName kFunctions[] = {
      {"sin", "sin", nullptr},   {"cos", "cos", nullptr},   {"tan", "tan", nullptr},
      {"asin", "asin", "tanh"},  {"acos", "acos", "tanh"},  {"atan", "atan", nullptr},
      {"sinh", "sinh", nullptr}, {"cosh", "cosh", nullptr}, {"tanh", "tanh", nullptr},
      {"exp", "exp", nullptr},   {"abs", "abs", nullptr},   {"sqr", "sqrt", "abs"},
      {"logn", "ln", "abs"},     {"logd", "log10", "abs"},
  };
  static constexpr int kMaxDepth = 3;

  // The standard fixes mt19937's sequence; the mapping below is ours, so the draws are the
  // same everywhere.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  static void Add(SubsetExpression& e, const std::string& both) {
    e.ours += both;
    e.theirs += both;
  }

  // Numbers are printed into a small buffer: g++ 12 at -O2 warns falsely on string sums.
  void Number(SubsetExpression& e) {
    char text[16];
    if (Below(2) == 0) {
      std::snprintf(text, sizeof text, "%u", Below(100));
    } else {
      const uint32_t whole = Below(100);
      std::snprintf(text, sizeof text, "%u.%03u", whole, Below(1000));
    }
    Add(e, text);
  }

  void PositiveNumber(SubsetExpression& e) {
    char text[16];
    const uint32_t whole = 1 + Below(9);
    std::snprintf(text, sizeof text, "%u.%u", whole, Below(10));
    Add(e, text);
  }

  // An exponent literal, small enough that most powers stay finite.
  void SmallNumber(SubsetExpression& e) {
    char text[16];
    const uint32_t whole = Below(10);
    std::snprintf(text, sizeof text, "%u.%02u", whole, Below(100));
    Add(e, text);
  }

  // expression := [sign] term { ("+" | "-") term }
  void Expression(int depth, SubsetExpression& e) {
    if (Below(5) == 0) Add(e, Below(2) == 0 ? "-" : "+");
    Term(depth, e);
    const uint32_t more = depth < kMaxDepth ? Below(3) : 0;
    for (uint32_t i = 0; i < more; ++i) {
      Add(e, Below(2) == 0 ? "+" : "-");
      Term(depth, e);
    }
  }

  // term := factor { ("*" | "/") factor }
  void Term(int depth, SubsetExpression& e) {
    Factor(depth, e);
    const uint32_t more = depth < kMaxDepth ? Below(4) / 2 : 0;  // 0, 0, 1, 1
    for (uint32_t i = 0; i < more; ++i) {
      Add(e, Below(2) == 0 ? "*" : "/");
      Factor(depth, e);
    }
  }

  void Factor(int depth, SubsetExpression& e) {
    const uint32_t kind = depth < kMaxDepth ? Below(10) : Below(3);
    switch (kind) {
      case 0:
        Number(e);
        break;
      case 1:
        Add(e, SubsetGlobalName(1 + static_cast<int>(Below(9))));
        break;
      case 2:
        if (Below(4) == 0) {
          e.ours += "pi";
          e.theirs += "_pi";
        } else {
          Number(e);
        }
        break;
      case 3:
      case 4: {
        Call(depth, e);
        break;
      }
      case 5:
      case 6:
        Add(e, "(");
        Expression(depth + 1, e);
        Add(e, ")");
        break;
      case 7: {
        Add(e, Below(2) == 0 ? "max(" : "min(");
        const uint32_t arguments = 2 + Below(2);
        for (uint32_t i = 0; i < arguments; ++i) {
          if (i > 0) Add(e, ",");
          Expression(depth + 1, e);
        }
        Add(e, ")");
        break;
      }
      default:  // (a^b)
        Add(e, "(");
        PositiveNumber(e);
        Add(e, "^");
        Exponent(depth + 1, e);
        Add(e, ")");
        break;
    }
  }

  // A one-argument function, its argument wrapped where it needs it.
  void Call(int depth, SubsetExpression& e) {
    const FunctionName& f = kFunctions[Below(std::size(kFunctions))];
    e.ours += f.ours;
    e.theirs += f.theirs;
    Add(e, "(");
    if (f.argumentWrap != nullptr) {
      Add(e, f.argumentWrap);
      Add(e, "(");
    }
    Expression(depth + 1, e);
    if (f.argumentWrap != nullptr) Add(e, ")");
    Add(e, ")");
  }

  // A single operand: a number, a global, a function call or a parenthesised expression.
  void Exponent(int depth, SubsetExpression& e) {
    switch (depth < kMaxDepth ? Below(4) : Below(2)) {
      case 0:
        SmallNumber(e);
        break;
      case 1:
        Add(e, SubsetGlobalName(1 + static_cast<int>(Below(9))));
        break;
      case 2: {
        Call(depth, e);
        break;
      }
      default:
        Add(e, "(");
        Expression(depth + 1, e);
        Add(e, ")");
        break;
    }
  }

  std::mt19937 random_;
};

// Values of g1-g9 for both sides: negative, fractional, large and small.
inline double SubsetGlobalValue(int n) {
  static constexpr double kValues[10] = {0, 2.5, -1.25, 0.5, 7, 0.3, -42.125, 1e3, 0.001, 3.75};
  return kValues[n];
}
