// The find-in-files engine on a scratch tree: the names the editors' mask takes, subfolders
// before their parent, a text across two reads and in either case, NULs dropped, the stop,
// and the result rows' texts.
#include "pages/common/ricerca_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Nomi = std::vector<std::string>;

class RicercaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modello = (fs::temp_directory_path() / "ricerca_XXXXXX").string();
    ASSERT_NE(mkdtemp(modello.data()), nullptr);
    radice_ = modello + "/";
  }
  void TearDown() override { fs::remove_all(radice_); }
  void Scrivi(const std::string& nome, const std::string& testo) {
    fs::create_directories(fs::path(radice_ + nome).parent_path());
    std::ofstream(radice_ + nome, std::ios::binary) << testo;
  }
  // The request the ISO editor's dialog makes: names containing .PRG, the archive bit, the
  // text when there is one.
  static OpzioniRicerca Richiesta(const std::string& cartella, const std::string& testo) {
    OpzioniRicerca o;
    o.cartellaBase = cartella;
    o.maschera = "**.PRG*";
    o.sottocartelle = 1;
    o.opzioni = OpzioniRicerca::kAttributi | (testo.empty() ? 0 : OpzioniRicerca::kTesto);
    o.attributi = OpzioniRicerca::kAttributoArchivio;
    o.testo = testo;
    return o;
  }
  Nomi Trovati(RicercaFile& r) {
    Nomi nomi;
    for (int i = 0; i < r.NumeroRisultati(); ++i)
      nomi.push_back(r.Risultato(i).substr(radice_.size()));
    return nomi;
  }
  std::string radice_;
};

TEST_F(RicercaFileTest, WithoutTextEveryNameHoldingTheExtensionSubfoldersFirst) {
  Scrivi("B.PRG", "");
  Scrivi("a.prg", "");
  Scrivi("P.PRG.BAK", "");
  Scrivi("X.PRGOLD", "");
  Scrivi("nota.txt", "");
  Scrivi("sub/Z.PRG", "");
  Scrivi("sub/fondo/Y.PRG", "");
  fs::create_directories(radice_ + "CARTELLA.PRG");                 // a folder has no archive bit
  fs::create_directory_symlink(radice_ + "sub", radice_ + "giro");  // never entered
  RicercaFile r;
  std::vector<int> codici;
  r.ImpostaAvanzamento([&](int c) { codici.push_back(c); });
  // Without a slash at its end, the base folder gets one.
  EXPECT_EQ(r.Cerca(Richiesta(radice_.substr(0, radice_.size() - 1), "")), 6);
  EXPECT_EQ(Trovati(r),
            (Nomi{"sub/fondo/Y.PRG", "sub/Z.PRG", "a.prg", "B.PRG", "P.PRG.BAK", "X.PRGOLD"}));
  EXPECT_EQ(r.CartellaInRicerca(), radice_);
  EXPECT_EQ(std::count(codici.begin(), codici.end(), RicercaFile::kTrovato), 6);
  EXPECT_EQ(std::count(codici.begin(), codici.end(), RicercaFile::kCartella), 4);
  EXPECT_EQ(std::count(codici.begin(), codici.end(), RicercaFile::kScartato), 1);  // the folder
  EXPECT_EQ(r.Risultato(6), "");
  EXPECT_EQ(r.Risultato(-1), "");
  // A folder that cannot be read: no result, no error.
  r.CancellaRisultati();
  EXPECT_EQ(r.Cerca(Richiesta(radice_ + "manca/", "")), 0);
}

TEST_F(RicercaFileTest, TheTextAcrossReadsInEitherCaseWithNulsDropped) {
  struct Caso {
    std::string contenuto, testo;
    bool trovato;
  } casi[] = {
      {std::string(118, 'x') + "G01 X10", "g01 x10", true},  // across the first two reads
      {std::string(500, 'y') + "m30", "M30", true},
      {std::string(65532, 'x') + "G01 X10", "G01 X10", true},  // across a block of the reader
      {std::string(65532, 'x') + std::string("G0\0\0"
                                             "1 X10",
                                             9),
       "G01 X10", true},
      {std::string(300, 'y') + std::string("T1\0\0M6", 6), "t1m6", true},  // NULs dropped
      {"G01 X10", "G02", false},
      {std::string(1050, 'a') + std::string(100, 'b'), std::string(100, 'B'), true},
      {std::string(1050, 'a') + std::string(99, 'b'), std::string(100, 'b'), false},
      {"anything", "", false},
  };
  RicercaFile r;
  for (size_t i = 0; i < std::size(casi); ++i) {
    const std::string nome = "T" + std::to_string(i) + ".PRG";
    Scrivi(nome, casi[i].contenuto);
    EXPECT_EQ(r.CercaTesto(radice_ + nome, casi[i].testo), casi[i].trovato) << i;
  }
  EXPECT_FALSE(r.CercaTesto(radice_ + "manca.PRG", "X"));
  // Through the search: only the files holding it.
  EXPECT_EQ(r.Cerca(Richiesta(radice_, "m30")), 1);
  EXPECT_EQ(Trovati(r), Nomi{"T1.PRG"});
}

TEST_F(RicercaFileTest, AStopEndsTheSearchAfterTheEntryInHand) {
  for (int i = 0; i < 5; ++i) Scrivi("F" + std::to_string(i) + ".PRG", "");
  RicercaFile r;
  r.ImpostaAvanzamento([&](int c) {
    if (c == RicercaFile::kTrovato && r.NumeroRisultati() == 2) r.Ferma();
  });
  EXPECT_EQ(r.Cerca(Richiesta(radice_, "")), 2);
  // The next search starts afresh.
  r.ImpostaAvanzamento({});
  r.CancellaRisultati();
  EXPECT_EQ(r.Cerca(Richiesta(radice_, "")), 5);
}

TEST(RicercaFileMaskTest, WildcardsWithoutRegardToCase) {
  struct Caso {
    const char *nome, *maschera;
    bool corrisponde;
  } casi[] = {{"A.PRG", "**.PRG*", true}, {"p.prg.bak", "**.PRG*", true},
              {"APRG", "**.PRG*", false}, {"x.pp", "**.pp*", true},
              {"X.PP", "**.pp*", true},   {"x.ppt", "**.pp*", true},
              {"noext", "*.*", true},     {"ab", "a?", true},
              {"abc", "a?", false},       {"MAIN.PP", "*.PP", true}};
  for (const Caso& c : casi)
    EXPECT_EQ(RicercaFile::Corrisponde(c.nome, c.maschera), c.corrisponde)
        << c.nome << " " << c.maschera;
}

TEST(PercorsoFileTest, RowsTexts) {
  const PercorsoFile p("C:\\CNC\\SUB/A.B.PRG");
  EXPECT_EQ(p.unita, "C:");
  EXPECT_EQ(p.Cartella(), "C:\\CNC\\SUB\\");
  EXPECT_EQ(p.Nome(), "A.B.PRG");
  EXPECT_EQ(p.estensione, "PRG");
  EXPECT_EQ(PercorsoFile("C:\\CNC\\LEGGIMI").Nome(), "LEGGIMI");
  EXPECT_EQ(DimensioneRisultato(10239), "10239 B");
  EXPECT_EQ(DimensioneRisultato(10240), "10 KB");
  EXPECT_EQ(DimensioneRisultato(0), "0 B");
  // Universal time, twelve-hour clock.
  EXPECT_EQ(ModificaRisultato(1704207000), "02-01-2024 02:50 PM");
}

}  // namespace
