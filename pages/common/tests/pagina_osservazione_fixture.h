#pragma once
// The watch pages' tests on the FakeServer: the page P made in a frame on the test's
// installation, its refresh fired by the test, the server's calls by prefix.
#include <gtest/gtest.h>

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/mfc/timers.h"

namespace osservazione::testing {

template <class P, class Server = tavix::testing::FakeServer>
class PaginaOsservazioneTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
  }
  void TearDown() override {
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  // The page made anew, its calls so far forgotten.
  P& Page(const char* modulo) {
    page_ = std::make_unique<P>(&dati_, modulo);
    EXPECT_EQ(page_->Crea(&frame_), 1);
    server_.ClearCalls();
    return *page_;
  }
  bool Tick() { return page_->m_timer.Fire(P::kTimerAggiorna); }
  std::vector<std::string> Chiamate(const std::string& prefisso) const {
    std::vector<std::string> out;
    for (const std::string& c : server_.Calls())
      if (c.rfind(prefisso, 0) == 0) out.push_back(c);
    return out;
  }
  void Premi(int tasto) { InoltroEventi::OnTasto(*page_, tasto); }

  Server server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<P> page_;
};

}  // namespace osservazione::testing
