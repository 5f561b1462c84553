/*
 * Sets up a plotter page against a fake server and gives tests the means to drive it and look at
 * the outcome. A test first prepares what the page will read, with Assi and Imposta, then calls
 * Page, and from there moves it on with Tick and Premi. Results are read back from three places:
 * the calls the server recorded, the settings file and the plot's image. The page, the settings
 * helpers and the server all meet in dati_, which SetUp must load and point at the server before a
 * page is made.
 */
#pragma once
// The plotter pages' tests on the FakeServer: the page P made in a frame on the test's
// installation, its ticks fired by the test, calvorin.ini read and written by its own path,
// the server's calls by prefix and the plot's pixels by logical point.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "pages/common/pagina_plotter.h"
#include "platform/mfc/timers.h"

namespace plotter::testing {

// The element AT/OT of the sample machine as the server answers it: a 40-text configuration
// with the mask as stored (read as hexadecimal), the component names in quotes.
inline std::vector<std::string> ConfigurazioneCoppia(const std::string& maschera,
                                                     const std::string& c1, const std::string& c2,
                                                     double braccio1 = 0, double offset1 = 0,
                                                     double offset2 = 0) {
  // Matched by index with valori below, so an entry added or moved here must be added or moved
  // there too: the mask at index 1 belongs to "Kind_Axis_0", c1 at index 5 to "Axis_name_1".
  const char* chiavi[20] = {
      "Kind_Axis",          "Kind_Axis_0",    "Kind_Axis_1",    "Axis_name_abscissa",
      "Axis_name_ordinate", "Axis_name_1",    "Axis_name_2",    "Axis_name_3",
      "Axis_name_4",        "Lenght_arm_1",   "Lenght_arm_2",   "Abs_offset_A",
      "Vel_max_axis_A",     "Acc_max_axis_A", "Dec_max_axis_A", "Abs_offset_O",
      "Vel_max_axis_O",     "Acc_max_axis_O", "Dec_max_axis_O", "Lenght_arm_3"};
  const std::string valori[20] = {
      "-999",           maschera, "-999", "\"AT\"",           "\"OT\"", "\"" + c1 + "\"",
      "\"" + c2 + "\"", "-999",   "-999", FormatoG(braccio1), "0",      FormatoG(offset1),
      "20000",          "2000",   "2000", FormatoG(offset2),  "20000",  "2000",
      "2000",           "-999"};
  std::vector<std::string> out;
  // Key and value alternate, so 20 pairs give the 40 texts.
  for (int i = 0; i < 20; ++i) out.push_back(chiavi[i]), out.push_back(valori[i]);
  return out;
}

template <class P>
class PaginaPlotterTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    frame_.resize(1000, 700);
  }
  // The page goes first, while the timer test mode and the installation it was made under still
  // stand.
  void TearDown() override {
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  // Each name follows its number counted from 1: {"X", "Y"} is sent as "1", "X", "2", "Y".
  void Assi(const std::vector<std::string>& nomi) {
    std::vector<std::string> testi;
    for (size_t i = 0; i < nomi.size(); ++i)
      testi.push_back(std::to_string(i + 1)), testi.push_back(nomi[i]);
    server_.SetElementList(1, testi);
  }
  std::string Calvorin() const { return dati_.m_strPathUtente.Str() + "calvorin.ini"; }
  std::string Chiave(const std::string& sezione, const std::string& chiave) const {
    return FileImpostazioni(Calvorin()).Leggi(sezione, chiave, "-999");
  }
  void Imposta(const std::string& sezione, const std::string& chiave, const std::string& v) {
    FileImpostazioni(Calvorin()).Scrivi(sezione, chiave, v);
  }
  std::string TestoFile() const {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  // The old page is destroyed before the new one is built, so two never share dati_. Calls made
  // during creation and sizing are cleared, and a test counts only what comes later.
  P& Page(const char* modulo) {
    page_.reset();
    page_ = std::make_unique<P>(&dati_, modulo);
    EXPECT_EQ(page_->Crea(&frame_), 1);
    page_->setGeometry(0, 0, 1000, 700);
    server_.ClearCalls();
    return *page_;
  }
  bool Tick() { return page_->m_timer.Fire(P::kTimer); }
  std::vector<std::string> Chiamate(const std::string& prefisso) const {
    std::vector<std::string> out;
    for (const std::string& c : server_.Calls())
      if (c.rfind(prefisso, 0) == 0) out.push_back(c);
    return out;
  }
  void Premi(int tasto) { InoltroEventi::OnTasto(*page_, tasto); }
  QRgb Pixel(QPoint logico) {
    const QPoint d = page_->Finestra().LogicoInDispositivo(logico);
    return page_->Finestra().Immagine().pixel(d);
  }
  // The whole value is compared, alpha included: a transparent pixel 0x00000000 is not counted as
  // kNero.
  static int Conta(const QImage& image, QRgb colore) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == colore;
    return n;
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<P> page_;
};

inline constexpr QRgb kNero = 0xFF000000u, kRosso = 0xFFFF0000u, kGiallo = 0xFFFFFF00u,
                      kVerde = 0xFF00FF00u;

}  // namespace plotter::testing
