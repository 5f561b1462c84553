// What the channels read of the set-up page's tables: the page's table layer saves origins,
// tools and correctors into a scratch machine's system folder, the server's own readers load
// them as a program start and its blocks do, and each value is the one typed in the cell.
#include <gtest/gtest.h>

#include <string>

#include "pages/Setup/tabelle_setup.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_record.h"
#include "server/records/server_globals.h"
#include "server/testing/machine_folder.h"

namespace {

constexpr int16_t kHead = 3;

class TabelleCanaliTest : public ::testing::Test {
 protected:
  TabelleCanaliTest() {
    PrepareHeadAreas();
    win32::Guard guard(AllocatorLock());
    command_.cncChannel = AllocIsoChannelRecord();
    command_.cncChannel->headNumber = kHead;
  }
  ~TabelleCanaliTest() override {
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(command_.cncChannel);
    }
    PrepareHeadAreas();
  }

  static RigheTabella Vuote(TipoTabella tipo) {
    return RigheTabella(static_cast<size_t>(Forma(tipo).capacita),
                        std::vector<std::string>(static_cast<size_t>(Forma(tipo).colonne)));
  }
  // A row's first cells as typed, the others empty.
  static void Riga(RigheTabella& righe, size_t riga, std::initializer_list<const char*> celle) {
    size_t colonna = 0;
    for (const char* c : celle) righe[riga][colonna++] = c;
  }
  // The page saves to the host file, the channel reads the Windows path of the same file.
  void Salva(TipoTabella tipo, const char* nome, const RigheTabella& righe) {
    std::string errore;
    ASSERT_TRUE(ScriviTabella(tipo, machine_.SystemFile(nome), righe, &errore)) << errore;
  }
  static std::string Windows(const char* nome) { return std::string("C:\\SISTEMA\\") + nome; }
  std::string SuDisco(const char* nome) const {
    return win32::testing::TempFolder::Read(machine_.SystemFile(nome));
  }
  HeadArea& Area() { return *GetHeadArea(kHead); }

  server_testing::ScopedMachineFolder machine_;
  CommandRecord command_{};
};

TEST_F(TabelleCanaliTest, TheChannelReadsEveryValueThePageSavedAndRewritesNothing) {
  // What an earlier run left in the files: values the operator then cleared on the page.
  machine_.WriteSystemFile("tool.dat", "[T3]\r\nDiametro=8\r\nRT=4\r\n");
  machine_.WriteSystemFile("origin.dat", "[O2]\r\nY=99\r\n");

  RigheTabella utensili = Vuote(TipoTabella::Utensili);
  utensili[0][0] = "Punta";                                // T1: only its description
  Riga(utensili, 2, {"Fresa D10", "T3.PP", "", "125.5"});  // T3: diameter and radius cleared
  utensili[3][0] = "Alesatore";                            // T4 after the empty T2 keeps its number
  utensili[3][4] = "-0.25";                                // RT
  Salva(TipoTabella::Utensili, "tool.dat", utensili);

  RigheTabella origini = Vuote(TipoTabella::Origini);
  Riga(origini, 1, {"Morsa 2", "-40.25", "", "12"});  // O2: X negative, Y cleared, Z
  origini[1][9] = "3.5";                              // W
  Salva(TipoTabella::Origini, "origin.dat", origini);

  RigheTabella correttori = Vuote(TipoTabella::Correttori);
  Riga(correttori, 1, {"Usura", "0.125", "-0.05"});  // C2: LC, RT
  Salva(TipoTabella::Correttori, "correz.dat", correttori);

  const std::string scritti[] = {SuDisco("tool.dat"), SuDisco("origin.dat"), SuDisco("correz.dat")};
  {
    win32::Guard guard(ExecutiveLock());  // a program start, then the rows its blocks use
    ReadToolCountCnc(&command_, Windows("tool.dat"));
    ReadOriginCountCnc(&command_, Windows("origin.dat"));
    ReadCorrectorCountCnc(&command_, Windows("correz.dat"));
    for (int row = 0; row < 4; ++row) ReadToolRow(row, kHead, Area().toolFile);
    ReadOriginRow(1, kHead, Area().originFile);
    ReadCorrectorRow(1, kHead, Area().correctorFile);
  }
  EXPECT_EQ(Area().toolCount, 4);
  EXPECT_EQ(Area().originCount, 2);
  EXPECT_EQ(Area().correctorCount, 2);

  const ToolRow& t3 = Area().tools[2];
  EXPECT_STREQ(t3.Descrizione, "Fresa D10");
  EXPECT_STREQ(t3.PartProgramGAL, "T3.PP");
  EXPECT_EQ(t3.LC, 125.5);
  EXPECT_EQ(t3.Diametro, 0.0) << "a cleared cell is 0, not what the file held";
  EXPECT_EQ(t3.RT, 0.0);
  const ToolRow& t1 = Area().tools[0];
  EXPECT_STREQ(t1.Descrizione, "Punta");
  EXPECT_STREQ(t1.PartProgramGAL, "");
  EXPECT_EQ(t1.LC, 0.0);
  EXPECT_EQ(Area().tools[1].number, 2) << "the empty row is an entry the channel loads";
  EXPECT_STREQ(Area().tools[1].Descrizione, "");
  EXPECT_STREQ(Area().tools[3].Descrizione, "Alesatore");
  EXPECT_EQ(Area().tools[3].RT, -0.25);

  const OriginRow& o2 = Area().origins[1];
  EXPECT_STREQ(o2.Descrizione, "Morsa 2");
  const double assi[] = {-40.25, 0.0, 12.0, 0.0, 0.0, 0.0, 0.0, 0.0, 3.5};  // X Y Z A B C U V W
  for (size_t i = 0; i < std::size(assi); ++i) EXPECT_EQ(o2.axis[i], assi[i]) << "axis " << i;

  const CorrectorRow& c2 = Area().correctors[1];
  EXPECT_STREQ(c2.Descrizione, "Usura");
  EXPECT_EQ(c2.LC, 0.125);
  EXPECT_EQ(c2.RT, -0.05);
  EXPECT_EQ(c2.Free1, 0.0);

  // The page wrote every key the channel reads: the channel added no default to the files.
  EXPECT_EQ(SuDisco("tool.dat"), scritti[0]);
  EXPECT_EQ(SuDisco("origin.dat"), scritti[1]);
  EXPECT_EQ(SuDisco("correz.dat"), scritti[2]);
}

}  // namespace
