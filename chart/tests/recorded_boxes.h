#pragma once
// A test fixture that records the message boxes shown instead of showing them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/messages.h"

namespace diagrex {

class RecordedBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = mfc::SetMessageBoxSeam(
        [this](QWidget*, const mfc::CString& text, const mfc::CString& caption, unsigned type) {
          shown.push_back({text.Str(), caption.Str(), type});
          return mfc::IDOK;
        });
  }
  void TearDown() override { mfc::SetMessageBoxSeam(saved_); }
  struct Shown {
    std::string text, caption;
    unsigned type;
  };
  std::vector<Shown> shown;

 private:
  mfc::MessageBoxSeam saved_;
};

}  // namespace diagrex
