// vision.ini: the first start writes every key with its default in read order; keys that
// hold "-999" are rewritten, long values cut, a missing folder keeps the defaults in memory.
#include "pages/BLOB/impostazioni_visione.h"

#include <gtest/gtest.h>

#include <string>

#include "hmibase/log.h"
#include "pages/BLOB/tests/blob_fixture.h"
#include "platform/win32/profile_file.h"

namespace visione::testing {
namespace {

// The path in the form the win32 profile calls take. The tests read the same file through the host
// folder, as Utente() + "/vision.ini", so the two spellings must keep naming one file.
constexpr const char* kIni = "C:\\VelomarchStation\\Utente\\vision.ini";

using ImpostazioniTest = BlobTest;

TEST_F(ImpostazioniTest, AFirstStartWritesEveryKeyInReadOrder) {
  CPaginaVisione& page = Page();
  EXPECT_EQ(page.NomeFileVisione(), kIni);
  // The whole text is compared with the stored file, so the order and spelling of keys count as
  // much as their values. A new key or a changed default needs vision_default.ini changed too.
  EXPECT_EQ(win32::testing::TempFolder::Read(Utente() + "/vision.ini"),
            win32::testing::TempFolder::Read(BLOB_TEST_DATA "/vision_default.ini"));
  const ImpostazioniVisione& v = page.Impostazioni();
  EXPECT_EQ(v.blob.SogliaAutomatica, 100) << "kept although no level of the dialog has it";
  EXPECT_EQ(v.blob.Chiave, 12);
  EXPECT_EQ(v.blob.Bianco, 1);
  EXPECT_DOUBLE_EQ(v.blob.SogliaCorrettoreAutomatica, 0.9);
  EXPECT_DOUBLE_EQ(v.pm.MinScore, 0.9);
  EXPECT_EQ(v.fft.psf[ParametriFFT::Righe], 10);
  EXPECT_EQ(v.fft.testiPsf[ParametriFFT::Colonne], "10");
  // A second start finds every key and writes nothing.
  const std::string prima = win32::testing::TempFolder::Read(Utente() + "/vision.ini");
  // The first page is destroyed before the second start, which then reads a file that is already
  // complete.
  page_.reset();
  Page();
  EXPECT_EQ(win32::testing::TempFolder::Read(Utente() + "/vision.ini"), prima);
}

TEST_F(ImpostazioniTest, MissingMarkersAreRewrittenAndLongValuesCut) {
  const std::string lungo(70, '7');
  VisionIni("[ParametriBlob]\r\nFlagRettangolo=-999\r\nChiave=" + lungo +
            "\r\nValoreFiltro=12abc\r\n[MisuraBase]\r\nT1=" + std::string(70, 'x') + "\r\n");
  struct Caso {
    const char* flag;
    unsigned char atteso;
  };
  // Only the marker is replaced in the file: "-999" gives the default 0 and is stored as "0". A
  // "7" is read as the flag 1, yet the file keeps its "7".
  for (const Caso& c : {Caso{"-999", 0}, Caso{"7", 1}, Caso{"0", 0}}) {
    SCOPED_TRACE(c.flag);
    ASSERT_TRUE(win32::WritePrivateProfileString("ParametriBlob", "FlagRettangolo", c.flag, kIni));
    const ImpostazioniVisione v = LeggiImpostazioni(kIni);
    EXPECT_EQ(v.blob.FlagRettangolo, c.atteso);
    char testo[16] = {};
    win32::GetPrivateProfileString("ParametriBlob", "FlagRettangolo", "", testo, sizeof testo,
                                   kIni);
    EXPECT_STREQ(testo, std::string(c.flag) == "-999" ? "0" : c.flag);
    EXPECT_EQ(v.blob.ValoreFiltro, 12) << "atoi reads the leading number";
  }
  // Values of 70 characters come back as their first 63, for text and for numeric keys alike.
  EXPECT_EQ(LeggiChiave("MisuraBase", "T1", "", kIni), std::string(63, 'x'));
  EXPECT_EQ(LeggiChiave("ParametriBlob", "Chiave", "12", kIni), std::string(63, '7'));
}

TEST_F(ImpostazioniTest, ACameraCountOutsideTheGrabbersInputsIsHeldToThem) {
  struct Caso {
    const char* scritto;
    short letto;
    size_t righe;
  };
  // Counts are held to 0-4 and a log line appears only when the number had to change: "-5" becomes
  // 0 and "7" becomes 4. "x" reads as 0, which is already in range, so it logs nothing.
  for (const Caso& c : {Caso{"-5", 0, 1}, Caso{"7", 4, 1}, Caso{"3", 3, 0}, Caso{"x", 0, 0}}) {
    SCOPED_TRACE(c.scritto);
    ASSERT_TRUE(
        win32::WritePrivateProfileString("ParametriVisione", "NumeroTelecamere", c.scritto, kIni));
    tavix::SetLogSink([this](const std::string& line) { log_.push_back(line); });
    log_.clear();
    EXPECT_EQ(LeggiImpostazioni(kIni).NumeroTelecamere, c.letto);
    ASSERT_EQ(log_.size(), c.righe);
    if (c.righe)
      EXPECT_NE(log_[0].find("NumeroTelecamere " + std::string(c.scritto)), std::string::npos);
  }
}

TEST_F(ImpostazioniTest, AMissingFolderKeepsTheDefaultsInMemoryWithOneLogLine) {
  // With the folder gone no key can be stored. The read must neither create the folder again nor
  // log once per key.
  std::filesystem::remove_all(Utente());
  log_.clear();
  const ImpostazioniVisione v = LeggiImpostazioni(kIni);
  EXPECT_EQ(v.blob.Chiave, 12);
  EXPECT_EQ(v.blob.AreaMinima, 200);
  EXPECT_FALSE(std::filesystem::exists(Utente()));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("vision.ini"), std::string::npos) << log_[0];
}

}  // namespace
}  // namespace visione::testing
