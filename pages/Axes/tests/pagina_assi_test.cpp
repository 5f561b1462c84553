// The axes and spindles watch page on the FakeServer: its rows (physical axes, virtual pairs,
// spindles), the registers it reads and shows, and its keys.
#include "pages/Axes/pagina_assi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <tuple>

#include "hmibase/plugin.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/device_context.h"

namespace {

// A small machine with three physical axes, one virtual pair and two spindles. The lists and
// descriptions are set before Page() builds the page, which reads them as it fills its rows.
class AxesTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaAssi> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    server_.SetElementList(1, {"1", "X", "2", "Y", "3", "Z"});
    // Virtual axes are listed name first and number second, the reverse of the other two lists.
    server_.SetElementList(2, {"XT", "10", "ZT", "11"});
    server_.SetElementList(3, {"1", "S1", "2", "S2"});
    server_.SetFieldText(6, "Y", 2, "Asse Y");
    // The two axes of a pair take their descriptions from different I/O kinds, 7 for the first and
    // 8 for the second.
    server_.SetFieldText(7, "XT", 2, "Prima del pari");
    server_.SetFieldText(8, "ZT", 2, "Seconda del pari");
    server_.SetFieldText(9, "S2", 2, "Mandrino 2");
  }
  CPaginaAssi& Page() { return PaginaOsservazioneTest::Page("Axes.dll"); }
};

// Both sizes are the minimums: 3 + 2 rows and a header are 6, below 21, and 2 spindles and a
// header are 3, below 10.
TEST_F(AxesTest, PhysicalAxesThenVirtualPairsThenSpindles) {
  CPaginaAssi& page = Page();
  const mfc::GridCtrl& assi = *page.GrigliaAssi();
  const mfc::GridCtrl& mandrini = *page.GrigliaMandrini();
  EXPECT_EQ(std::tuple(assi.rowCount(), assi.columnCount()), std::tuple(21, 7));
  EXPECT_EQ(mandrini.rowCount(), 10);
  EXPECT_EQ(assi.GetItemText(0, 3).Str() + "|" + assi.GetItemText(0, 6).Str(),
            "Pos.Reale|Velocit\xE0 Max");  // the station's texts are Windows-1252
  EXPECT_EQ(mandrini.GetItemText(0, 1).Str(), "Nome Mandrino");
  struct Riga {
    int riga;
    const char *numero, *nome, *descrizione;
    bool virtuale;
  };
  // Row 6 is the first one after the data and must be blank and untinted.
  for (const Riga& r :
       {Riga{1, "1", "X", "", false}, Riga{2, "2", "Y", "Asse Y", false},
        Riga{3, "3", "Z", "", false}, Riga{4, "10", "XT", "Prima del pari", true},
        Riga{5, "11", "ZT", "Seconda del pari", true}, Riga{6, "", "", "", false}}) {
    SCOPED_TRACE(r.riga);
    EXPECT_EQ(assi.GetItemText(r.riga, 0).Str(), r.numero);
    EXPECT_EQ(assi.GetItemText(r.riga, 1).Str(), r.nome);
    EXPECT_EQ(assi.GetItemText(r.riga, 2).Str(), r.descrizione);
    for (int c = 1; c < 7; ++c)
      EXPECT_EQ(assi.GetItemBkColour(r.riga, c) == CPaginaAssi::kColoreVirtuali, r.virtuale) << c;
  }
  EXPECT_NE(assi.GetItemBkColour(4, 0), CPaginaAssi::kColoreVirtuali) << "the number column";
  EXPECT_EQ(mandrini.GetItemText(2, 1).Str() + "|" + mandrini.GetItemText(2, 2).Str(),
            "S2|Mandrino 2");
}

// The minimum sizes hold with empty lists too, and a refresh finds row 1 empty in both grids and
// stops before reading.
TEST_F(AxesTest, NoElementsLeaveTheHeadersAndEmptyRows) {
  server_.SetElementList(1, {});
  server_.SetElementList(2, {});
  server_.SetElementList(3, {});
  CPaginaAssi& page = Page();
  EXPECT_EQ(page.GrigliaAssi()->rowCount(), 21);
  EXPECT_EQ(page.GrigliaMandrini()->rowCount(), 10);
  EXPECT_EQ(page.GrigliaAssi()->GetItemText(0, 1).Str(), "Nome Asse");
  page.Attiva();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Chiamate("ReadAxisRegister").empty());
}

// Axes read by number, spindles by name, four registers each; values with three decimals
// right-aligned, an unknown one 0.000; a cell redrawn only when its text changes.
TEST_F(AxesTest, TheRefreshShowsTheRegistersOfEachRow) {
  // The fake keeps an axis read by number under "#" and that number, a spindle under its name.
  server_.SetAxisRegister("#2", 1, 12.5);
  // Chosen to be rounded: with three decimals 12.4996 shows as 12.500.
  server_.SetAxisRegister("#2", 0, 12.4996);
  server_.SetAxisRegister("#2", 6, -1.25);
  server_.SetAxisRegister("#2", 25, 10000);
  server_.SetAxisRegister("S1", 1, 999.5);
  CPaginaAssi& page = Page();
  // The page exists but is not yet active, so this Tick must pass without a reading.
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Chiamate("ReadAxisRegister").empty()) << "a hidden page reads nothing";
  page.Attiva();
  ASSERT_TRUE(Tick());
  const std::vector<std::string> letture = Chiamate("ReadAxisRegister");
  // Four readings for five axis rows, virtual ones included, and two spindle rows: 28.
  ASSERT_EQ(letture.size(), 4u * (5 + 2));
  // Readings 4 to 7 belong to the second axis row. Their order is that of the registers, 0, 1, 6,
  // 25, not that of the columns.
  EXPECT_EQ(std::vector<std::string>(letture.begin() + 4, letture.begin() + 8),
            (std::vector<std::string>{
                "ReadAxisRegister(2, \"\", 2, 0)", "ReadAxisRegister(2, \"\", 2, 1)",
                "ReadAxisRegister(2, \"\", 2, 6)", "ReadAxisRegister(2, \"\", 2, 25)"}));
  // The five axis rows take readings 0 to 19, so 20 is the first spindle's, with its name and
  // number 0.
  EXPECT_EQ(letture[20], "ReadAxisRegister(1, \"S1\", 0, 0)");
  const mfc::GridCtrl& assi = *page.GrigliaAssi();
  // Columns 3 to 6 in order: real position from register 1, theoretical from 0, voltage from 6,
  // maximum speed from 25.
  EXPECT_EQ(assi.GetItemText(2, 3).Str() + " " + assi.GetItemText(2, 4).Str() + " " +
                assi.GetItemText(2, 5).Str() + " " + assi.GetItemText(2, 6).Str(),
            "12.500 12.500 -1.250 10000.000");
  EXPECT_EQ(assi.GetItemText(1, 3).Str(), "0.000") << "an element the server does not know";
  EXPECT_EQ(assi.GetItemFormat(2, 3) & mfc::DT_RIGHT, mfc::DT_RIGHT);
  EXPECT_EQ(page.GrigliaMandrini()->GetItemText(1, 3).Str(), "999.500");
  // The redraw count of both grids after the first refresh is the base: equal values add nothing,
  // and one changed register adds a single cell.
  const int celle = assi.RedrawnCells() + page.GrigliaMandrini()->RedrawnCells();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(assi.RedrawnCells() + page.GrigliaMandrini()->RedrawnCells(), celle)
      << "a machine at rest draws nothing";
  server_.SetAxisRegister("#2", 1, 12.75);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(assi.RedrawnCells() + page.GrigliaMandrini()->RedrawnCells(), celle + 1);
  EXPECT_EQ(assi.GetItemText(2, 3).Str(), "12.750");
}

TEST_F(AxesTest, OnlyKeysEightToTenActAndDoubleClicksDoNothing) {
  CPaginaAssi& page = Page();
  // Keys 8, 9 and 10 are left out here, and the list must still be empty after the rest and after
  // a double click.
  for (int k : {1, 2, 3, 4, 5, 6, 7, 11, 12}) Premi(k);
  if (page.GrigliaAssi()->notifica) page.GrigliaAssi()->notifica(mfc::kNotificaDoppioClic, 1, 1);
  EXPECT_TRUE(server_.Calls().empty());
  for (int k : {8, 9, 10}) Premi(k);
  // The command numbers run against the keys: 8 sends 3, 9 sends 2 and 10 sends 1.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"SystemCommand(3)", "SystemCommand(2)", "SystemCommand(1)"}));
}

TEST_F(AxesTest, StationLoadsThePlugIn) {
  // The page comes from the built module's folder although it is asked for by a Windows path; the
  // test owns it and deletes it.
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Axes.dll", AXES_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  delete plugin.pagina;
}

}  // namespace
