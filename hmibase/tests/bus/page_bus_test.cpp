// The TestPage host on the real server of the sample machine, over the bus: the global data
// from the copy's registry, the server through the bus proxy, X jogged from soft key 1.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "hmibase/dati_globali.h"
#include "hmibase/plugin.h"
#include "hmibase/tests/page_support.h"
#include "platform/com/bus_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls until done or the deadline (generous: a loaded machine only makes it slower).
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PageOnTheBus : public ::testing::Test {
 protected:
  double Read(int kind) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error);
    return value;
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(PageOnTheBus, KeyOneJogsXAndKeyTwoShowsWhereItStopped) {
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strFileSistemaCNF, "sistema.txt");
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
  dati.m_pServer = proxy_.get();

  ASSERT_EQ(proxy_->SystemCommand(2), com::S_OK);
  // Servo on has ended once X's status (12) has 0x400 (0x1: no drive).
  ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; },
                         std::chrono::seconds(60)));

  PaginaPlugin plugin =
      CaricaPaginaPlugin(&dati, "C:\\Pagine\\TestPage.dll", HMIBASE_TEST_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  CPagina* page = plugin.pagina;
  QWidget frame;
  frame.resize(900, 480);
  ASSERT_EQ(page->Crea(&frame), 1);
  page->setGeometry(0, 0, 900, 480);
  frame.show();
  page->Attiva();

  const double start = Read(1);
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonPress, QPoint(20, 20));
  EXPECT_TRUE(
      Eventually([&] { return std::fabs(Read(1) - start) > 1e-3; }, std::chrono::seconds(30)))
      << "X did not move from " << start;
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonRelease, QPoint(20, 20));
  // 28: X's manual command busy flag.
  EXPECT_TRUE(Eventually([&] { return Read(28) == 0; }, std::chrono::seconds(10)));

  // The busy flag clears while the servo still settles X: the label is compared with a read
  // that equals the one before the click, X at rest across it.
  const auto shown = tavix::testing::ShownXAtRest(page, [&] { return Read(1); });
  ASSERT_TRUE(shown) << "X never came to rest";
  EXPECT_EQ(shown->first, shown->second);

  QDir().mkpath(HMIBASE_SCREENS);
  EXPECT_TRUE(frame.grab().save(HMIBASE_SCREENS "/page_bus.png"));
  delete page;
  proxy_->SystemCommand(1);
}

}  // namespace
