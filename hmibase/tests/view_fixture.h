#pragma once
// The scratch installation with its global data loaded and a page for views to live in.
#include <memory>
#include <vector>

#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"

namespace tavix::testing {

class ViewTest : public TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    page_ = std::make_unique<RecordingPage>(&dati_, "TestPage.dll", std::vector<CString>{});
    page_->resize(640, 520);
  }

  CDatiGlobali dati_;
  std::unique_ptr<RecordingPage> page_;
};

}  // namespace tavix::testing
