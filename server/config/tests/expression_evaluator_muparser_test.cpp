// Cross-check against muparser on the subset both read alike, and the places where we
// deliberately differ.
#include <gtest/gtest.h>
#include <muParser.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/tests/expression_subset.h"

namespace {

class MuparserCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 9; ++n) {
      GlobalVariables[n] = SubsetGlobalValue(n);
      parser_.DefineVar(SubsetGlobalName(n), &GlobalVariables[n]);
    }
    // This muparser's own _pi is 3.141592653589: give it the double nearest to pi, as ours.
    parser_.DefineConst("_pi", 3.141592653589793);
    // Its optimizer regroups operations: a last-bit difference, or NaN where an intermediate
    // infinity meets another. Unoptimised it computes in the order the text gives, as ours.
    parser_.EnableOptimizer(false);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  }
  // Leaves the globals as the server's set-up does: other tests share them.
  void TearDown() override {
    std::copy(saved_.begin(), saved_.end(), GlobalVariables);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  }
  std::vector<double> saved_{std::begin(GlobalVariables), std::end(GlobalVariables)};

  double Theirs(const std::string& text) {
    parser_.SetExpr(text);
    return parser_.Eval();
  }

  mu::Parser parser_;
};

bool Agree(double ours, double theirs) {
  return std::fabs(ours - theirs) <= 1e-12 * std::fmax(std::fabs(ours), std::fabs(theirs));
}

TEST_F(MuparserCrossCheck, TenThousandSubsetExpressionsAgree) {
  SubsetExpressionGenerator generator(20240611u);
  int compared = 0;
  int arithmeticFaults = 0;
  for (int i = 0; i < 10000; ++i) {
    const SubsetExpression e = generator.Next();
    std::string text = e.ours;
    double ours = 0;
    const ExpressionResult result = EvaluateExpression(nullptr, text.data(), ours);
    double theirs = 0;
    try {
      theirs = Theirs(e.theirs);
    } catch (const mu::Parser::exception_type& error) {
      ADD_FAILURE() << "muparser refused " << e.theirs << ": " << error.GetMsg();
      continue;
    }
    if (result != ExpressionResult::Ok) {
      // Only arithmetic faults may differ: muparser answers them with inf or NaN.
      EXPECT_TRUE(result == ExpressionResult::DivisionByZero ||
                  result == ExpressionResult::ZeroByZero ||
                  result == ExpressionResult::ZeroToNegativePower ||
                  result == ExpressionResult::DomainError)
          << e.ours << " gave " << static_cast<int>(result);
      ++arithmeticFaults;
      continue;
    }
    if (!std::isfinite(ours)) {  // overflow or a library NaN: theirs must be one as well
      EXPECT_FALSE(std::isfinite(theirs)) << e.ours << " = " << ours << ", muparser " << theirs;
      continue;
    }
    ++compared;
    EXPECT_TRUE(std::isfinite(theirs) && Agree(ours, theirs))
        << e.ours << " = " << ours << ", muparser " << e.theirs << " = " << theirs;
  }
  // The draw must mostly reach the comparison, or the check says little.
  EXPECT_GT(compared, 7000) << arithmeticFaults << " arithmetic faults";
}

TEST_F(MuparserCrossCheck, DeliberateDifferences) {
  // "^" takes everything up to the next ")" as its exponent here.
  std::string text = "2^3*4";
  double ours = 0;
  ASSERT_EQ(EvaluateExpression(nullptr, text.data(), ours), ExpressionResult::Ok);
  EXPECT_EQ(ours, 4096.0);
  EXPECT_EQ(Theirs("2^3*4"), 32.0);

  // A sign only at the start, after "(" or after ",".
  text = "2*-3";
  ours = 99;
  EXPECT_EQ(EvaluateExpression(nullptr, text.data(), ours), ExpressionResult::MissingOperand);
  EXPECT_EQ(ours, 99);
  EXPECT_EQ(Theirs("2*-3"), -6.0);
}

}  // namespace
